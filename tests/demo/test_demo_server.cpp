/*
 * Runs the demo vendor server as a real process and checks it from outside over HTTP: update
 * offers, packages with digests and signatures, resumed downloads, pairing, and how the process
 * ends. A test that talks to the server starts its own, so a release switch or pairing code in one
 * test cannot affect another. Downloaded packages are hashed and unpacked here with OpenSSL and
 * libarchive, so the server's own digests are not taken at their word. Flag errors are checked by
 * running the program to its end, and HTML escaping by a direct call.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "launcher/package/package_signature.hpp"
#include "tests/demo/server_process.hpp"
#include "tests/support/temp_data_dir.hpp"
#include "tools/demo/html.hpp"
#include "tools/sign/signing.hpp"

namespace {

using demotest::ServerProcess;
using nlohmann::json;
using namespace std::chrono_literals;

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// string, which shows up only in the caller's comparison.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Gives lower-case hex, high half of each byte first, so 0xa5 becomes "a5". The 32 bytes of a
// SHA-256 digest make 64 characters.
std::string sha256_of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        unsigned char b = digest[i];
        static const char* DIGITS = "0123456789abcdef";
        hex += DIGITS[b >> 4];
        hex += DIGITS[b & 15];
    }
    return hex;
}

struct TarEntry {
    std::string path;
    mode_t type = 0;
    mode_t perm = 0;
    std::string data;
};

// Reads a tar compressed with zstd from memory; no other format is enabled. The loop ends alike at
// the archive's end and on a read error, so a damaged package shows as missing entries and callers
// must check the count.
std::vector<TarEntry> unpack(const std::string& package) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    archive_read_support_filter_zstd(a.get());
    archive_read_support_format_tar(a.get());
    EXPECT_EQ(archive_read_open_memory(a.get(), package.data(), package.size()), ARCHIVE_OK);
    std::vector<TarEntry> entries;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
        // The path is copied because libarchive reuses the entry for the next header.
        TarEntry e{.path = archive_entry_pathname(entry),
                   .type = archive_entry_filetype(entry),
                   .perm = archive_entry_perm(entry)};
        char chunk[65536];
        la_ssize_t n = 0;
        // Zero is the end of this entry and a negative number an error; both end the loop.
        while ((n = archive_read_data(a.get(), chunk, sizeof chunk)) > 0)
            e.data.append(chunk, static_cast<std::size_t>(n));
        entries.push_back(std::move(e));
    }
    return entries;
}

// Anything but a 200 is recorded as a failure and gives a null value, which callers can still
// index, so the test goes on. An answer meant to have another status has to be fetched directly.
json get_json(httplib::Client& client, const std::string& path) {
    auto res = client.Get(path.c_str());
    if (!res || res->status != 200) {
        ADD_FAILURE() << path << " failed";
        return {};
    }
    return json::parse(res->body);
}

// `version_part` is empty or a whole further parameter with its leading ampersand.
std::string check_path(const std::string& version_part) {
    return "/api/orvo/check-update?platform=linux&arch=x86_64&component=cli" + version_part;
}

TEST(DemoServer, PrintsItsAddressAndOffersTheNextReleaseAfterTheSwitch) {
    ServerProcess server;
    EXPECT_EQ(server.banner(), "Demo vendor server on " + server.base_url());
    auto client = server.client();
    struct Case {
        std::string version_part, action, version;
    };
    // The address is expected in each answer, also when the action is "none".
    auto check = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            json answer = get_json(client, check_path(c.version_part));
            SCOPED_TRACE(c.version_part);
            EXPECT_TRUE(answer["error"].is_null());
            EXPECT_EQ(answer["data"]["action"], c.action);
            EXPECT_EQ(answer["data"]["version"], c.version);
            EXPECT_EQ(answer["data"]["url"],
                      server.base_url() + "/packages/orvo-cli-" + c.version + ".tar.zst");
        }
    };
    // A query without a version is offered the current release, as is an older version; an equal
    // one gets "none".
    check({{"", "update", "1.0.0"},
           {"&version=1.0.0", "none", "1.0.0"},
           {"&version=0.9.0", "update", "1.0.0"}});
    auto admin = client.Get("/");
    ASSERT_TRUE(admin);
    EXPECT_NE(admin->body.find("<button type=\"submit\">Release 1.1.0</button>"),
              std::string::npos);

    auto released = client.Post("/admin/release", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(released);
    // 303 makes a browser follow the form post with a GET, so reloading the page does not post
    // again.
    EXPECT_EQ(released->status, 303);
    // The same question from 1.0.0 that got "none" before the switch now gets an update.
    check({{"", "update", "1.1.0"},
           {"&version=1.0.0", "update", "1.1.0"},
           {"&version=1.1.0", "none", "1.1.0"}});
    EXPECT_EQ(client.Get("/")->body.find("Release 1.1.0"), std::string::npos);
}

TEST(DemoServer, AnswersAnErrorForAnotherComponentOrPlatform) {
    ServerProcess server;
    auto client = server.client();
    // An unknown component, an unknown platform and no parameters at all. These still come with
    // status 200, which get_json insists on; the refusal is in the body.
    for (std::string path : {"/api/orvo/check-update?platform=linux&arch=x86_64&component=gui",
                             "/api/orvo/check-update?platform=plan9&arch=x86_64&component=cli",
                             "/api/orvo/check-update"}) {
        json answer = get_json(client, path);
        SCOPED_TRACE(path);
        EXPECT_TRUE(answer["data"].is_null());
        EXPECT_TRUE(answer["error"].is_string());
    }
}

TEST(DemoServer, ServesPackagesThatMatchTheirDigestAndHoldTheRunnableAgent) {
    ServerProcess server;
    auto client = server.client();
    const std::string agent = file_bytes(DEMO_AGENT_PATH);
    // 1.1.0 can be downloaded although this test never makes the switch, which changes only what
    // is offered.
    for (std::string version : {"1.0.0", "1.1.0"}) {
        SCOPED_TRACE(version);
        const std::string path = "/packages/orvo-cli-" + version + ".tar.zst";
        auto package = client.Get(path.c_str());
        auto checksum = client.Get((path + ".sha256").c_str());
        ASSERT_TRUE(package && checksum);
        ASSERT_EQ(package->status, 200);
        ASSERT_EQ(checksum->status, 200);
        EXPECT_EQ(checksum->body, sha256_of(package->body) + "\n");

        auto entries = unpack(package->body);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].path, "orvo-cli");
        EXPECT_EQ(entries[0].type, AE_IFREG);
        EXPECT_EQ(entries[0].perm, 0755u);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole programs.
        EXPECT_TRUE(entries[0].data == agent);

        // The unpacked agent runs and answers as the desktop expects.
        testsupport::TempDataDir data;
        const auto unpacked = data.path() / "orvo-cli";
        data.write("orvo-cli", entries[0].data);
        // The mode from the archive is applied by hand, as only the data was written out. The
        // values of `perms` are the POSIX mode bits, so 0755 converts directly.
        std::filesystem::permissions(unpacked, std::filesystem::perms(entries[0].perm));
        auto status = demotest::run_to_end({unpacked.string(), "status", "--json"});
        // A run cut off at its deadline has no exit code, which does not equal 0 either.
        EXPECT_EQ(status.exit_code, 0);
        EXPECT_EQ(status.lines, std::vector<std::string>{R"({"connected":false})"});
    }
}

TEST(DemoServer, GivenAKeyItPublishesEachDigestSignedForItsVersion) {
    const auto key = signing::generate_key_pair().value();
    const auto key_file = ServerProcess::unique_temp_folder() / "demo.pem";
    // The temporary stream closes at the end of this statement, so the key is completely on disk
    // before the server starts and reads it.
    std::ofstream(key_file) << key.private_pem;
    ServerProcess server({"--signing-key", key_file.string()});
    auto client = server.client();
    const std::vector<std::string> keys{key.public_base64};
    for (std::string version : {"1.0.0", "1.1.0"}) {
        SCOPED_TRACE(version);
        const std::string path = "/packages/orvo-cli-" + version + ".tar.zst.sha256";
        auto checksum = client.Get(path.c_str());
        auto signature = client.Get((path + ".sig").c_str());
        ASSERT_TRUE(checksum && signature);
        ASSERT_EQ(signature->status, 200);
        auto read = orvo::read_package_signature(signature->body);
        ASSERT_TRUE(read) << read.error();
        // Cuts off the line feed after the 64 hex characters.
        const std::string digest = checksum->body.substr(0, 64);
        // Version and digest are checked together against the public half of the key made above.
        EXPECT_TRUE(orvo::verify_package_signature(version, digest, *read, keys));
    }
    std::filesystem::remove_all(key_file.parent_path());
}

TEST(DemoServer, ServesTheRestOfAPackageOnlyUnderItsOwnValidator) {
    ServerProcess server;
    auto client = server.client();
    const std::string path = "/packages/orvo-cli-1.0.0.tar.zst";
    auto whole = client.Get(path.c_str());
    ASSERT_TRUE(whole);
    const std::string etag = whole->get_header_value("ETag");
    EXPECT_EQ(etag, "\"" + sha256_of(whole->body) + "\"");

    // Acts as a download broken off at 60 percent: of 1000 bytes 600 are kept, the range is
    // "bytes=600-" and bytes 600 to 999 must come back.
    const std::size_t kept = whole->body.size() * 6 / 10;
    const std::string range = "bytes=" + std::to_string(kept) + "-";
    auto rest = client.Get(path.c_str(), {{"Range", range}, {"If-Range", etag}});
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->status, 206);
    EXPECT_TRUE(rest->body == whole->body.substr(kept));

    // With a validator that does not match, the range is ignored and the whole package sent.
    // Otherwise a client could join the start of one package to the end of another.
    auto changed = client.Get(path.c_str(), {{"Range", range}, {"If-Range", "\"other\""}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_TRUE(changed->body == whole->body);
}

TEST(DemoServer, ServesNothingButItsOwnPackages) {
    ServerProcess server;
    // Gives the climbing path below a real file to hit, so its 404 is a refusal and not just a
    // missing file.
    std::ofstream(server.work_dir() / "secret.txt") << "secret";
    auto client = server.client();
    // %2e is an encoded dot and %2f an encoded slash, so climbing out is tried both plainly and
    // encoded. The last path asks for a signature from a server that was given no key.
    for (std::string path :
         {"/packages/orvo-cli-9.9.9.tar.zst", "/packages/../port", "/packages/%2e%2e%2fport",
          "/packages/..%2fsecret.txt", "/packages/secret.txt",
          "/packages/orvo-cli-1.0.0.tar.zst.sha256.sig"}) {
        auto res = client.Get(path.c_str());
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }
}

TEST(DemoServer, PairingCodeIsApprovedOnceAndItsTokenOpensTheHeartbeat) {
    ServerProcess server;
    auto client = server.client();
    // An empty argument sends no header at all. A request without an answer gives -1, which no
    // expected status equals.
    auto heartbeat = [&](const std::string& authorization) {
        httplib::Headers headers;
        if (!authorization.empty()) headers.emplace("Authorization", authorization);
        auto res = client.Post("/api/agent/heartbeat", headers, "", "text/plain");
        return res ? res->status : -1;
    };
    EXPECT_EQ(heartbeat(""), 401);
    EXPECT_EQ(heartbeat("Bearer made-up"), 401);

    auto started = client.Post("/api/pair/start", "", "text/plain");
    ASSERT_TRUE(started);
    json start = json::parse(started->body);
    const std::string code = start["code"];
    EXPECT_EQ(start["url"], server.base_url() + "/pair/" + code);
    // The whole object is compared, so a token given before approval would fail here.
    EXPECT_EQ(get_json(client, "/api/pair/" + code), json({{"state", "pending"}}));

    auto page = client.Get(("/pair/" + code).c_str());
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("action=\"/pair/" + code + "/approve\""), std::string::npos);
    EXPECT_NE(page->body.find(">Approve</button>"), std::string::npos);
    EXPECT_NE(page->body.find(">Deny</button>"), std::string::npos);

    auto approved = client.Post(("/pair/" + code + "/approve").c_str(), "", "text/plain");
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->status, 303);
    // A later Deny does not take the approval back.
    client.Post(("/pair/" + code + "/deny").c_str(), "", "text/plain");
    json state = get_json(client, "/api/pair/" + code);
    EXPECT_EQ(state["state"], "approved");
    ASSERT_TRUE(state["token"].is_string());
    EXPECT_EQ(heartbeat("Bearer " + state["token"].get<std::string>()), 200);
    EXPECT_EQ(client.Get("/api/pair/UNKNOWN1")->status, 404);
}

TEST(DemoServer, DeniedOrExpiredCodesGiveNoToken) {
    // Codes live for one second here, so the first one has to be denied without delay.
    ServerProcess server({"--pair-ttl", "1"});
    auto client = server.client();
    auto new_code = [&] {
        return json::parse(client.Post("/api/pair/start", "", "text/plain")->body)["code"]
            .get<std::string>();
    };
    const std::string denied = new_code();
    client.Post(("/pair/" + denied + "/deny").c_str(), "", "text/plain");
    // The first decision stands: approving after a denial changes nothing.
    client.Post(("/pair/" + denied + "/approve").c_str(), "", "text/plain");
    EXPECT_EQ(get_json(client, "/api/pair/" + denied), json({{"state", "denied"}}));

    const std::string expired = new_code();
    // Sleeps past the one-second lifetime, so the approval that follows comes too late.
    std::this_thread::sleep_for(1200ms);
    client.Post(("/pair/" + expired + "/approve").c_str(), "", "text/plain");
    EXPECT_EQ(get_json(client, "/api/pair/" + expired), json({{"state", "expired"}}));
}

TEST(DemoServer, StopsCleanlyOnInterruptAndTerminate) {
    for (int sig : {SIGINT, SIGTERM}) {
        ServerProcess server;
        server.process().send_signal(sig);
        // `wait` reports death by a signal as 128 plus its number, 130 for SIGINT and 143 for
        // SIGTERM, so 0 shows that the server caught the signal and ended by itself.
        EXPECT_EQ(server.process().wait(10s), 0) << "signal " << sig;
        EXPECT_TRUE(std::filesystem::exists(server.work_dir() / "packages"))
            << "named folder stays";
    }
}

TEST(DemoServer, RefusesBadFlags) {
    // A port above 65535, a port that is no number, an unknown flag and a flag without its value.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--port", "70000"}, {"--port", "x"}, {"--bogus", "1"}, {"--port"}}) {
        args.insert(args.begin(), DEMO_SERVER_PATH);
        auto finished = demotest::run_to_end(args);
        // Code 2 is the server's own refusal; a program that could not be started would give 127.
        // A server that took the flags would run until the deadline and have no code.
        EXPECT_EQ(finished.exit_code, 2) << args[1];
    }
}

TEST(DemoServerHtml, EscapesMarkup) {
    // The ampersands that the replacements bring in must not be escaped a second time.
    EXPECT_EQ(demo::html_escape("<a href=\"x\">&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(demo::html_escape("plain 1.1.0"), "plain 1.1.0");
}

}  // namespace
