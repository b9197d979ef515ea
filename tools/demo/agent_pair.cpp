/*
 * Pairs this device with a server and reports progress as JSON lines. run_pair parses the address,
 * asks the server for a code and a page address, announces the page, then polls until there is a
 * decision. One client and one parsed address serve all requests. A failure at any step travels up
 * as an error text, which run_pair emits as one error event before returning 1.
 */
#include "tools/demo/agent_pair.hpp"

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "tools/demo/agent_config.hpp"
#include "tools/demo/agent_output.hpp"
#include "tools/demo/server_address.hpp"

namespace demo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The pause comes on top of the request time, so the five minutes below allow at most about 600
// polls.
constexpr auto POLL_INTERVAL = 500ms;
constexpr auto PAIR_DEADLINE = 5min;
// Consecutive failed polls (about five seconds) before the server counts as gone.
constexpr int MAX_POLL_FAILURES = 10;

// The code identifies the pairing in each later poll; the url goes out in the pair_url event.
struct PairStart {
    std::string code;
    std::string url;
};

// Accepts 1 to 64 letters or digits, so "AB12" passes while "a/b" or "a?b" fails and cannot alter
// the request path. The cast matters because isalnum is undefined for negative char values.
bool is_plain_code(const std::string& code) {
    if (code.empty() || code.size() > 64) return false;
    for (char c : code)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

std::expected<json, std::string> json_object_of(const httplib::Result& result,
                                                const ServerAddress& address) {
    if (!result)
        return std::unexpected("Cannot reach the server " + address.origin + ": " +
                               describe_failure(result));
    if (result->status != 200)
        return std::unexpected("The server refused: " + describe_failure(result));
    // With exceptions turned off, invalid JSON yields a discarded value, which is not an object
    // and so fails the next check.
    json value = json::parse(result->body, nullptr, false);
    if (!value.is_object()) return std::unexpected("Unexpected answer from the server");
    return value;
}

std::expected<PairStart, std::string> request_code(httplib::Client& client,
                                                   const ServerAddress& address) {
    auto answer =
        json_object_of(client.Post(address.prefix + "/api/pair/start", "", "text/plain"), address);
    if (!answer) return std::unexpected(answer.error());
    // The checks below depend on their order: the iterator is compared with end before it is read,
    // and the type is tested before get, which throws on a mismatch.
    auto code = answer->find("code");
    auto url = answer->find("url");
    // The code goes into the next request's path, so only a plain code is used.
    if (code == answer->end() || !code->is_string() || !is_plain_code(code->get<std::string>()) ||
        url == answer->end() || !url->is_string())
        return std::unexpected("Unexpected answer from the server");
    return PairStart{.code = code->get<std::string>(), .url = url->get<std::string>()};
}

// The token once approved; an error text once the pairing can no longer succeed.
std::expected<std::string, std::string> wait_for_decision(httplib::Client& client,
                                                          const ServerAddress& address,
                                                          const std::string& code) {
    const std::string path = address.prefix + "/api/pair/" + code;
    // The steady clock keeps the limit independent of changes to the system time. It is tested
    // only before each pause, so the last poll may finish slightly late.
    const auto deadline = std::chrono::steady_clock::now() + PAIR_DEADLINE;
    int failures = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Pausing first also spaces out retries, because each continue below comes back here.
        std::this_thread::sleep_for(POLL_INTERVAL);
        auto answer = json_object_of(client.Get(path.c_str()), address);
        if (!answer) {
            if (++failures >= MAX_POLL_FAILURES) return std::unexpected(answer.error());
            continue;
        }
        // Any usable answer resets the count, so nine failures, one answer and nine more failures
        // do not end the wait.
        failures = 0;
        auto found = answer->find("state");
        std::string state =
            found != answer->end() && found->is_string() ? found->get<std::string>() : "";
        // Only this state keeps the loop going; an unknown one ends the pairing at once.
        if (state == "pending") continue;
        if (state == "denied") return std::unexpected("Pairing was denied");
        if (state == "expired") return std::unexpected("The pairing code has expired");
        auto token = answer->find("token");
        if (state == "approved" && token != answer->end() && token->is_string() &&
            !token->get<std::string>().empty())
            return token->get<std::string>();
        return std::unexpected("Unexpected answer from the server");
    }
    return std::unexpected("Pairing timed out");
}

}  // namespace

int run_pair(const std::string& server_url) {
    auto address = parse_server_address(server_url);
    if (!address) {
        emit_error(address.error());
        return 1;
    }
    auto client = make_client(*address);
    auto start = request_code(*client, *address);
    if (!start) {
        emit_error(start.error());
        return 1;
    }
    // This must go out before the wait, since approval happens on that page.
    emit({{"event", "pair_url"}, {"url", start->url}});
    auto token = wait_for_decision(*client, *address, start->code);
    if (!token) {
        emit_error(token.error());
        return 1;
    }
    // The token is stored before success is announced, so "paired" means that it has been saved.
    if (auto stored = store_token(*token); !stored) {
        emit_error(stored.error());
        return 1;
    }
    emit({{"event", "paired"}});
    return 0;
}

}  // namespace demo
