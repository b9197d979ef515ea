/*
 * Exercises orvo::http_get against servers on the loopback interface, over plain HTTP and TLS, and
 * checks what its caller receives on success, on failure and when a transfer is cut short. In the
 * usual course a test registers its routes, starts the server and calls fetch, which records what
 * both handlers were given and returns that record next to the result. The tests tell failures
 * apart by stage: Request while no final headers have been delivered, Body once they have, with
 * timed_out kept as a separate flag. Routes run on server threads while a test waits, so state
 * they write is guarded by a mutex or is atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/net/http.hpp"
#include "tests/launcher/net/http_test_helpers.hpp"
#include "tests/launcher/net/tls_server.hpp"
#include "tests/support/loopback_server.hpp"

using namespace std::chrono_literals;
using orvo::HttpFailure;
using orvo::HttpHeaders;
using testsupport::Gate;
using testsupport::gzip;
using testsupport::LoopbackServer;
using testsupport::TlsServer;

namespace {

// The record is filled even when the transfer fails, so a test can check how much reached the
// caller before the failure.
struct Received {
    // Zero means no headers were delivered; a value above one would show that redirect answers
    // leak through to the caller.
    int header_calls = 0;
    // Stays empty when the request fails before the final headers, so a test may dereference it
    // only after a success.
    std::optional<HttpHeaders> headers;
    std::string body;
    std::size_t pieces = 0;
    std::size_t largest_piece = 0;
    // Set by the first piece that comes while header_calls is still zero, and never reset, so
    // headers that arrive later can't hide the wrong order.
    bool body_before_headers = false;
};

// Pairs the outcome with the record, because several tests need both: a failure at stage Body is
// expected to leave part of the body in `got`.
struct Fetched {
    std::expected<void, HttpFailure> result;
    Received got;
};

// With stop_after_pieces at 0 the receiver takes the whole body. Otherwise it refuses at that
// piece: with 2, the first piece returns true (1 < 2) and the second returns false, after it has
// been stored and counted, so `got.pieces` ends at 2.
Fetched fetch(const std::string& url, const orvo::HttpSettings& settings = {},
              std::size_t stop_after_pieces = 0) {
    Received got;
    orvo::HttpHandlers handlers{
        .on_headers =
            [&](const HttpHeaders& headers) {
                ++got.header_calls;
                got.headers = headers;
            },
        .on_body =
            [&](std::span<const std::byte> piece) {
                if (got.header_calls == 0) got.body_before_headers = true;
                got.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                got.largest_piece = std::max(got.largest_piece, piece.size());
                ++got.pieces;
                return stop_after_pieces == 0 || got.pieces < stop_after_pieces;
            },
    };
    auto result = orvo::http_get(url, handlers, settings);
    // Both handlers refer to the local `got`, so it may be moved out only now that http_get has
    // returned and won't call them again.
    return {std::move(result), std::move(got)};
}

// Makes repeatable text in which lost or swapped blocks show up. Steps of 7 walk through all 26
// letters, and i / 253 shifts that walk by one letter every 253 bytes: index 0 gives 'a', index 1
// gives 'h', and index 253 gives (1771 + 1) % 26 = 4, so 'e' where the plain walk would have 'd'.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 253) % 26);
    return text;
}

// Short limits for tests in which a server goes silent or can't be reached. The minimum speed and
// the deadline keep their defaults.
orvo::HttpSettings quick_stall() {
    return {.connect_timeout = 2s, .slow_window = 1s};
}

}  // namespace

TEST(HttpHeaders, LookupIgnoresCaseAndTheLastOneWins) {
    // X-Twice is given in two spellings, so the lookup has to treat both as one name before the
    // later value can win.
    const HttpHeaders headers(
        {{"Content-Length", "5"}, {"X-Twice", "first"}, {"x-twice", "second"}});
    EXPECT_EQ(headers.get("content-length"), "5");
    EXPECT_EQ(headers.get("X-TWICE"), "second");
    EXPECT_EQ(headers.get("Content-Type"), std::nullopt);
}

TEST(HttpGet, BodyArrivesWholeInPiecesOfAtMost64KiBAfterTheHeaders) {
    // 3 MiB is exactly 48 pieces of 65536 bytes, and the 17 extra bytes force a short piece, so a
    // lost remainder would be noticed.
    const std::string big = pattern(3 * 1024 * 1024 + 17);
    LoopbackServer server;
    server.http.Get("/fixed", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
        res.set_header("X-Kind", "fixed");
    });
    server.http.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        // A chunked answer carries no Content-Length, so the client learns the end of the body
        // from the closing chunk that done() sends.
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](std::size_t, httplib::DataSink& sink) {
                                             // One chunk far larger than a piece.
                                             sink.write(big.data(), big.size());
                                             sink.done();
                                             return true;
                                         });
    });
    server.start();

    for (const std::string path : {"/fixed", "/chunked"}) {
        SCOPED_TRACE(path);
        const auto [result, got] = fetch(server.base_url() + path);
        ASSERT_TRUE(result.has_value()) << result.error().description;
        EXPECT_EQ(got.header_calls, 1);
        EXPECT_FALSE(got.body_before_headers);
        // Compared inside EXPECT_TRUE, so a mismatch doesn't print two texts of 3 MiB each.
        EXPECT_TRUE(got.body == big);
        EXPECT_LE(got.largest_piece, 65536u);
        // The integer division gives 48, a lower bound that follows from the piece limit; the
        // client may deliver more and smaller pieces.
        EXPECT_GE(got.pieces, big.size() / 65536);
    }
    EXPECT_EQ(fetch(server.base_url() + "/fixed").got.headers->get("x-kind"), "fixed");
}

TEST(HttpGet, EmptyBodyStillDeliversTheHeadersOnce) {
    LoopbackServer server;
    server.http.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
        // Status 204 has no body by definition, so on_body has no reason to be called, and the
        // headers must be delivered without waiting for a first piece.
        res.status = 204;
        res.set_header("X-Empty", "yes");
    });
    server.start();

    const auto [result, got] = fetch(server.base_url() + "/empty");
    ASSERT_TRUE(result.has_value()) << result.error().description;
    EXPECT_EQ(got.header_calls, 1);
    EXPECT_EQ(got.headers->get("X-Empty"), "yes");
    EXPECT_EQ(got.pieces, 0u);
}

// The route echoes the number in its path as the status and sends a JSON body each time, so an
// error answer does have a body that could wrongly reach the receiver.
TEST(HttpGet, StatusOf400OrMoreFailsBeforeTheBodyNamingUrlAndStatus) {
    LoopbackServer server;
    server.http.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content(R"({"data":{"action":"none"}})", "application/json");
    });
    server.start();

    for (const int status : {400, 404, 500, 503}) {
        const std::string url = server.base_url() + "/status/" + std::to_string(status);
        const auto [result, got] = fetch(url);
        ASSERT_FALSE(result.has_value()) << status;
        EXPECT_EQ(result.error().stage, HttpFailure::Stage::Request);
        EXPECT_FALSE(result.error().timed_out);
        EXPECT_EQ(result.error().description, url + ": status code " + std::to_string(status));
        // The error status is found before on_headers is called, so the caller never sees the
        // headers of a failed answer either.
        EXPECT_EQ(got.header_calls, 0);
        EXPECT_EQ(got.pieces, 0u);
    }
    // 399 is the last status below the limit. It carries no Location, so there is nothing to
    // follow and its body is delivered as a normal answer.
    const auto [result, got] = fetch(server.base_url() + "/status/399");
    ASSERT_TRUE(result.has_value()) << result.error().description;
    EXPECT_EQ(got.body, R"({"data":{"action":"none"}})");
}

// The chain /start, /next, /final uses two redirect statuses, httplib's default 302 and then 307.
// Only /start sets X-Hop, so finding that header at the end would mean that headers of earlier
// hops are mixed into the final ones.
TEST(HttpGet, RedirectsAreFollowedAndOnlyTheFinalHeadersRemain) {
    int loop_hits = 0;
    std::mutex mutex;
    LoopbackServer server;  // after what its handlers use: it stops before they go
    server.http.Get("/start", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Hop", "first");
        res.set_redirect("/next");
    });
    server.http.Get("/next", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/final", 307);
    });
    server.http.Get("/final", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Final", "yes");
        res.set_content("done", "text/plain");
    });
    server.http.Get("/to-missing", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/gone");
    });
    server.http.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        ++loop_hits;
        res.set_redirect("/loop");
    });
    server.start();

    const auto [result, got] = fetch(server.base_url() + "/start");
    ASSERT_TRUE(result.has_value()) << result.error().description;
    EXPECT_EQ(got.body, "done");
    EXPECT_EQ(got.header_calls, 1);
    EXPECT_EQ(got.headers->get("X-Final"), "yes");
    EXPECT_EQ(got.headers->get("X-Hop"), std::nullopt);

    const auto missing = fetch(server.base_url() + "/to-missing").result;
    ASSERT_FALSE(missing.has_value());
    // The description names /gone, the address that failed, and not /to-missing, which the caller
    // asked for.
    EXPECT_EQ(missing.error().description, server.base_url() + "/gone: status code 404");

    const auto loop = fetch(server.base_url() + "/loop").result;
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().stage, HttpFailure::Stage::Request);
    std::lock_guard lock(mutex);
    EXPECT_EQ(loop_hits, 11);  // the first request and ten redirects
}

// Every hop is a request of its own: to another host as well, with the caller's header lines,
// at most ten redirects, and within the one deadline of the whole chain.
TEST(HttpGet, RedirectsAcrossHostsKeepTheRequestTheLimitAndTheDeadline) {
    std::mutex mutex;
    std::vector<std::string> seen;  // each hop's Host and X-Piece
    LoopbackServer server;
    const auto hop_url = [&](int hop, const char* kind) {
        const char* host = hop % 2 == 0 ? "http://127.0.0.1:" : "http://localhost:";
        return host + std::to_string(server.port()) + "/" + kind + "/" + std::to_string(hop);
    };
    // The number in the path counts the redirects still to come: /hop/2 leads to /hop/1 and then
    // to /hop/0, which answers with the body. The kind is passed on, so a slow chain stays slow at
    // every hop.
    server.http.Get(R"(/(hop|slow)/(\d+))", [&](const httplib::Request& req,
                                                httplib::Response& res) {
        const std::string kind = req.matches[1];
        const int left = std::stoi(req.matches[2]);
        // /slow/5 takes six requests and so at least 1800 ms, more than the 1000 ms deadline,
        // though each answer needs little over 300 ms. The sleep comes before the lock, which is
        // held just for the entry in `seen`.
        if (kind == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard lock(mutex);
            seen.push_back(req.get_header_value("Host") + " " + req.get_header_value("X-Piece"));
        }
        if (left == 0)
            res.set_content("arrived", "text/plain");
        else
            res.set_redirect(hop_url(left - 1, kind.c_str()));
    });
    server.http.Get("/blank", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "hop/0?to=a b");
    });
    server.start();
    // Used here in place of fetch because it adds a header line of the caller's own, which every
    // hop must repeat. It sets no on_headers, so it also covers a transfer without that handler.
    const auto get = [](const std::string& url, const orvo::HttpSettings& settings = {}) {
        std::string body;
        const orvo::HttpHandlers handlers{.on_body = [&](std::span<const std::byte> piece) {
            body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return true;
        }};
        auto result = orvo::http_get(url, handlers, settings, {"X-Piece: 7"});
        return std::pair(std::move(result), body);
    };

    // Hops 10 down to 0 make eleven requests joined by ten redirects, the longest chain that is
    // still allowed.
    const auto [arrived, body] = get(hop_url(10, "hop"));
    ASSERT_TRUE(arrived.has_value()) << arrived.error().description;
    EXPECT_EQ(body, "arrived");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 11u);
        for (int hop = 10; hop >= 0; --hop) {
            const char* host = hop % 2 == 0 ? "127.0.0.1:" : "localhost:";
            // Hop 10 was recorded first, at index 0, and hop 0 last, at index 10. The trailing 7
            // is the value of X-Piece, so an entry without it would mean that a redirect dropped
            // the caller's header line.
            EXPECT_EQ(seen[10 - hop], host + std::to_string(server.port()) + " 7") << hop;
        }
        seen.clear();
    }

    // A relative address with a blank in it, as curl would follow it.
    const auto [blank, blank_body] = get(server.base_url() + "/blank");
    ASSERT_TRUE(blank.has_value()) << blank.error().description;
    EXPECT_EQ(blank_body, "arrived");
    {
        std::lock_guard lock(mutex);
        // The blank redirect ended at /hop/0, which added an entry; without clearing it the next
        // count would be 12.
        seen.clear();
    }

    // One redirect too many: hops 11 to 1 are requested, and the answer of hop 1 would be the
    // eleventh redirect. It is refused before /hop/0 is asked for, so `seen` holds 11 entries
    // again.
    const auto too_many = get(hop_url(11, "hop")).first;
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().stage, HttpFailure::Stage::Request);
    EXPECT_EQ(too_many.error().description, "Maximum (10) redirects followed");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen.size(), 11u);
    }

    // Each hop alone is well within the deadline; together they are not.
    const auto late = get(hop_url(5, "slow"), {.deadline = std::chrono::milliseconds(1000)}).first;
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().timed_out) << late.error().description;
}

// The word in the path becomes the scheme of the redirect target. A refusal must be a failure at
// stage Request with no body, not a success that hands over the redirect answer itself.
TEST(HttpGet, RedirectToAnotherSchemeIsRefused) {
    LoopbackServer server;
    server.http.Get(R"(/to/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
        const std::string scheme = req.matches[1];
        res.set_redirect(scheme == "file" ? "file:///etc/passwd" : scheme + "://127.0.0.1/x");
    });
    server.start();

    for (const std::string scheme : {"ftp", "file", "gopher", "dict"}) {
        const auto [result, got] = fetch(server.base_url() + "/to/" + scheme);
        ASSERT_FALSE(result.has_value()) << scheme;
        EXPECT_EQ(result.error().stage, HttpFailure::Stage::Request) << scheme;
        EXPECT_EQ(got.pieces, 0u) << scheme;
    }
}

TEST(HttpGet, HttpsIsVerifiedAndNeverRedirectedToPlainHttp) {
    std::atomic<int> plain_hits{0};
    LoopbackServer plain;
    TlsServer tls;
    plain.http.Get("/up", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(tls.base_url() + "/final");
    });
    plain.http.Get("/up-and-down", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(tls.base_url() + "/to-http");
    });
    // httplib tries routes in the order they were registered, so this one must come after the two
    // above. It counts every other request that reaches the plain server, such as a redirect from
    // HTTPS that was followed after all.
    plain.http.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++plain_hits;
        res.set_content("in the clear", "text/plain");
    });
    tls.http().Get("/final", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("secure", "text/plain");
    });
    tls.http().Get("/to-https", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/final");
    });
    tls.http().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.base_url() + "/down");
    });
    plain.start();
    tls.start();

    // The TLS server's certificate is accepted only through this CA file.
    const orvo::HttpSettings trusted{.ca_file = tls.ca_file()};
    // https_only applies the chain rule from the first address on, as if an HTTPS hop had come
    // before: even /up is refused, though it would lead to HTTPS.
    const orvo::HttpSettings continuing{.ca_file = tls.ca_file(), .https_only = true};
    const std::string down = plain.base_url() + "/down: refused, plain http after https";
    struct Case {
        std::string url;
        orvo::HttpSettings settings;
        std::optional<std::string> body;  // nullopt: refused before any body
        std::string failure;              // when refused by the chain rule
    };
    // The address beginning with "HTTPS" replaces the first five characters of the base URL, to
    // show that the rule doesn't depend on the case of the scheme. /up-and-down starts on plain
    // HTTP, so the rule has to take effect from the first HTTPS hop in the middle of the chain.
    const Case cases[] = {
        {tls.base_url() + "/final", trusted, "secure"},
        {tls.base_url() + "/to-https", trusted, "secure"},
        {plain.base_url() + "/up", trusted, "secure"},
        {tls.base_url() + "/final", continuing, "secure"},
        {tls.base_url() + "/to-http", trusted, std::nullopt, down},
        {"HTTPS" + tls.base_url().substr(5) + "/to-http", trusted, std::nullopt, down},
        {plain.base_url() + "/up-and-down", trusted, std::nullopt, down},
        {plain.base_url() + "/up", continuing, std::nullopt,
         plain.base_url() + "/up: refused, plain http after https"},
        {tls.base_url() + "/final", {}, std::nullopt},  // a certificate nobody vouches for
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + (c.settings.ca_file.empty() ? " untrusted" : ""));
        const auto [result, got] = fetch(c.url, c.settings);
        if (c.body) {
            ASSERT_TRUE(result.has_value()) << result.error().description;
            EXPECT_EQ(got.body, *c.body);
            // Holds for /up as well, which began on plain HTTP: the final answer decides, not the
            // first address.
            EXPECT_TRUE(got.headers->over_https());
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().stage, HttpFailure::Stage::Request);
        // The certificate case leaves `failure` empty, because its message comes from the TLS
        // check and not from the chain rule.
        if (!c.failure.empty()) {
            EXPECT_EQ(result.error().description, c.failure);
        }
        EXPECT_EQ(got.pieces, 0u);
    }
    // Shows that the refused requests were never sent, not merely that their answers were dropped.
    // It must stand before the next fetch, which itself reaches the counting route.
    EXPECT_EQ(plain_hits, 0);
    EXPECT_FALSE(fetch(plain.base_url() + "/down").got.headers->over_https());
}

// The route keeps the request's headers as they arrived, so the test sees what was really sent,
// including lines the HTTP library might add by itself.
TEST(HttpGet, SendsNoHeaderOfItsOwnAndAcceptsGzip) {
    httplib::Headers seen;
    std::mutex mutex;
    LoopbackServer server;
    server.http.Get("/plain", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        seen = req.headers;
        res.set_content("ok", "text/plain");
    });
    server.start();

    ASSERT_TRUE(fetch(server.base_url() + "/plain").result.has_value());
    std::lock_guard lock(mutex);
    for (const char* name : {"User-Agent", "Authorization", "Cookie", "Proxy-Authorization"})
        EXPECT_EQ(seen.count(name), 0u) << name;
    ASSERT_EQ(seen.count("Accept-Encoding"), 1u);
    EXPECT_EQ(seen.find("Accept-Encoding")->second, "gzip");
}

TEST(HttpGet, ReceiverCanStopTheBody) {
    // 512 KiB needs at least eight pieces of 64 KiB, so a stop at the second piece falls well
    // before the end.
    const std::string big = pattern(512 * 1024);
    LoopbackServer server;
    server.http.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    server.start();

    const auto [result, got] = fetch(server.base_url() + "/big", {}, 2);
    ASSERT_FALSE(result.has_value());
    // A stop by the receiver is reported as a failure of the body and not as a success with a
    // short body.
    EXPECT_EQ(result.error().stage, HttpFailure::Stage::Body);
    EXPECT_FALSE(result.error().timed_out);
    EXPECT_EQ(got.pieces, 2u);
}

// The limit is inclusive: 200,000 bytes pass a limit of 200,000 and fail one of 199,999. The
// endless routes prove that the transfer is cut off while it runs, since their bodies never end.
TEST(HttpGet, BodyLimitStopsAnswersThatGrowTooLarge) {
    const std::string body = pattern(200'000);
    LoopbackServer server;
    server.http.Get("/fixed", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    server.http.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](std::size_t, httplib::DataSink& sink) {
                                             // Without a call to done(), httplib asks for more as
                                             // long as this returns true. Five writes fill the
                                             // limit of 1,000,000 exactly and the sixth goes over
                                             // it; once the client has gone, write fails and the
                                             // route ends.
                                             return sink.write(body.data(), body.size());
                                         });
    });
    // The limit counts decoded bytes: the coded body is a small fraction of them.
    server.http.Get("/gzip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(gzip(body), "application/octet-stream");
        res.set_header("Content-Encoding", "gzip");
    });
    server.http.Get("/gzip-endless", [](const httplib::Request&, httplib::Response& res) {
        testsupport::serve_endless_gzip(res);
    });
    server.start();
    // Keeps the gzip cases meaningful: with under 20,000 coded bytes, a limit that counted those
    // would let the 199,999 case pass.
    ASSERT_LT(gzip(body).size(), 20'000u);

    struct Case {
        std::string path;
        std::uint64_t limit;
        bool fits;
    };
    for (const auto& c : {Case{"/fixed", 200'000, true}, Case{"/fixed", 199'999, false},
                          Case{"/endless", 1'000'000, false}, Case{"/gzip", 200'000, true},
                          Case{"/gzip", 199'999, false}, Case{"/gzip-endless", 1'000'000, false}}) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
        const auto [result, got] = fetch(server.base_url() + c.path, {.max_body = c.limit});
        // Checked for failures too: the receiver must not be handed bytes beyond the limit before
        // the transfer is stopped.
        EXPECT_LE(got.body.size(), c.limit);
        if (c.fits) {
            EXPECT_TRUE(result.has_value());
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().stage, HttpFailure::Stage::Body);
        EXPECT_NE(result.error().description.find(std::to_string(c.limit)), std::string::npos)
            << result.error().description;
    }
}

// The server falls silent at three points: before the headers, after them, and after 10 of 100
// announced bytes. The stage must follow from whether headers were delivered, while timed_out is
// true in all three.
TEST(HttpGet, StalledServerTimesOutWithinSeconds) {
    LoopbackServer server;
    Gate gate;
    // Routes capture the handle by value, so each holds its own copy and none refers to the local
    // gate.
    auto open = gate.handle();
    server.http.Get("/before-headers", [open](const httplib::Request&, httplib::Response& res) {
        Gate::hold(open);
        res.set_content("late", "text/plain");
    });
    server.http.Get("/after-headers", [open](const httplib::Request&, httplib::Response& res) {
        // Announcing 100 bytes makes httplib send the headers before it asks for the body, so the
        // client has its headers and then waits for a body that doesn't come.
        res.set_content_provider(100, "text/plain", [open](std::size_t, std::size_t, auto&) {
            Gate::hold(open);
            return false;
        });
    });
    server.http.Get("/mid-body", [open](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100, "text/plain",
                                 [open](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write("0123456789", 10);
                                     Gate::hold(open);
                                     return false;
                                 });
    });
    server.start();

    struct Case {
        std::string path;
        HttpFailure::Stage stage;
        std::size_t body_bytes;
    };
    for (const auto& c : {Case{"/before-headers", HttpFailure::Stage::Request, 0},
                          Case{"/after-headers", HttpFailure::Stage::Body, 0},
                          Case{"/mid-body", HttpFailure::Stage::Body, 10}}) {
        SCOPED_TRACE(c.path);
        const auto started = std::chrono::steady_clock::now();
        const auto [result, got] = fetch(server.base_url() + c.path, quick_stall());
        // curl judges the speed over its last five seconds, so a stall after some bytes
        // is seen up to five seconds late.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().timed_out);
        EXPECT_EQ(result.error().stage, c.stage);
        EXPECT_FALSE(result.error().description.empty());
        // What arrived before the stall stays delivered: /mid-body leaves its 10 bytes with the
        // receiver although the transfer fails.
        EXPECT_EQ(got.body.size(), c.body_bytes);
        EXPECT_EQ(got.header_calls, c.stage == HttpFailure::Stage::Body ? 1 : 0);
    }
}

// A body that keeps coming, a byte now and then, never trips the stall limit.
TEST(HttpGet, DripEndsAtTheDeadlineOrBelowTheMinimumSpeed) {
    LoopbackServer server;
    Gate gate;
    auto open = gate.handle();
    server.http.Get("/drip", [open](const httplib::Request&, httplib::Response& res) {
        testsupport::serve_drip(res, open);
    });
    server.start();

    struct Case {
        orvo::HttpSettings settings;
        std::string text;
    };
    // Each case leaves the other limit at its default, and the text tells which one ended the
    // transfer: the first stops on total time, the second on a rate below 1024 bytes per second
    // over 2 seconds.
    const Case cases[] = {
        {{.connect_timeout = 2s, .deadline = 2s}, "Operation timed out after"},
        {{.connect_timeout = 2s, .min_speed = 1024, .slow_window = 2s},
         "Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto started = std::chrono::steady_clock::now();
        const auto [result, got] = fetch(server.base_url() + "/drip", c.settings);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().timed_out);
        EXPECT_EQ(result.error().stage, HttpFailure::Stage::Body);
        // Only the start is compared, because curl goes on with the elapsed time and the bytes
        // received, which differ from run to run.
        EXPECT_TRUE(result.error().description.starts_with(c.text)) << result.error().description;
        EXPECT_LT(got.body.size(), 100u);
    }
}

TEST(HttpGet, BrokenConnectionsAreFailuresWithoutTimeOut) {
    LoopbackServer server;
    server.http.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100, "text/plain",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write("0123456789", 10);
                                     // Returning false makes httplib give up the answer after 10
                                     // of the 100 announced bytes, so the client sees the
                                     // connection end early.
                                     return false;
                                 });
    });
    server.start();
    // Starts a server only to get a port, then lets it go at the end of the lambda. The address is
    // built before that, and a connection to it afterwards finds no listener.
    const std::string refused_url = [] {
        LoopbackServer closed;
        closed.start();
        return closed.base_url() + "/";
    }();

    const auto cut = fetch(server.base_url() + "/cut", quick_stall()).result;
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().stage, HttpFailure::Stage::Body);
    // Both limits of quick_stall are in force here, so this shows that a lost connection is
    // reported as such and not as a stall.
    EXPECT_FALSE(cut.error().timed_out);

    const auto refused = fetch(refused_url, quick_stall()).result;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, HttpFailure::Stage::Request);
    EXPECT_FALSE(refused.error().timed_out);
    EXPECT_FALSE(refused.error().description.empty());

    // No server is involved: an address that can't be used must come back as a failure at stage
    // Request, like a refused connection.
    const auto malformed = fetch("not a url at all").result;
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().stage, HttpFailure::Stage::Request);
}
