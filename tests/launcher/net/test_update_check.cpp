/*
 * Checks how an update check builds its request address, reads the JSON answer and turns each
 * outcome into UpdateData or a report text. Some tests hand strings straight to check_update_url()
 * and read_check_update_response(). The loopback tests register handlers under named prefixes,
 * start the server, write one prefix into orvo.json and call check_update(), so the path from the
 * settings file to the result runs over real HTTP. The wording of failures is compared too: it
 * tells a failed request, an unusable body and an error sent by the server apart. The last test
 * repeats the round trip over TLS.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/data/paths.hpp"
#include "launcher/net/update_check.hpp"
#include "tests/launcher/net/http_test_helpers.hpp"
#include "tests/launcher/net/tls_server.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_data_dir.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using orvo::UpdateData;
using testsupport::Gate;
using testsupport::gzip;
using testsupport::LoopbackServer;
using testsupport::TempDataDir;

namespace {

// Path and query in the order the client must produce them. The same text serves for expected
// addresses and for the targets the server records, so a reordered parameter fails both kinds of
// test.
const std::string CHECK_QUERY = "/api/orvo/check-update?platform=" + std::string(orvo::PLATFORM) +
                                "&arch=" + std::string(orvo::ARCH) + "&component=cli";

// check_update() takes no address; it finds the server through this file, so the file must be
// written before each call that should reach a different prefix.
void write_server_url(const TempDataDir& dir, const std::string& url) {
    dir.write("orvo.json", json{{"server_url", url}}.dump());
}

}  // namespace

// Without a version the parameter is left out altogether, rather than sent empty.
TEST(CheckUpdateUrl, FixedQueryThenTheVersionWhenKnown) {
    EXPECT_EQ(orvo::check_update_url("https://api.example", std::nullopt),
              "https://api.example" + CHECK_QUERY);
    EXPECT_EQ(orvo::check_update_url("https://api.example", "1.4.2"),
              "https://api.example" + CHECK_QUERY + "&version=1.4.2");
    // Inserted unchanged: nothing is escaped.
    EXPECT_EQ(orvo::check_update_url("http://h:1/base", "1.0 beta&x"),
              "http://h:1/base" + CHECK_QUERY + "&version=1.0 beta&x");
}

TEST(ReadCheckUpdateResponse, AcceptedForms) {
    // Members left off the end of an initialiser stay nullopt, so a row that names no error also
    // asserts that none was read.
    struct Case {
        std::string body;
        std::optional<UpdateData> data;
        std::optional<json> error;
    };
    const UpdateData full{.action = "update", .version = "2.0.0", .url = "https://x/p.tar.zst"};
    const std::vector<Case> cases = {
        {R"({"data":{"action":"update","version":"2.0.0","url":"https://x/p.tar.zst"}})", full},
        {R"({"data":{"url":"https://x/p.tar.zst","version":"2.0.0","action":"update"}})", full},
        {R"( {"error":null,"data":{"action":"none"}} )", UpdateData{.action = "none"}},
        {R"({"data":{"action":"none"},"other":[1,{"a":1,"a":2}],"more":{"x":null}})",
         UpdateData{.action = "none"}},
        {R"({"data":{"action":"","extra":[true],"version":null,"url":null}})",
         UpdateData{.action = ""}},
        {R"({"data":{"action":"update","version":"2.0.0","url":null}})",
         UpdateData{.action = "update", .version = "2.0.0"}},
        {R"({"data":null,"error":null})", std::nullopt},
        {"{}", std::nullopt},
        {"\n\t{ }\r\n ", std::nullopt},
        {R"({"error":"denied","data":{"action":"update"}})", UpdateData{.action = "update"},
         json("denied")},
        // The value of `error` is kept whole, duplicates inside it included.
        {R"({"error":{"b":1,"a":[2],"b":3}})", std::nullopt, json::parse(R"({"a":[2],"b":3})")},
        {R"([["update","2.0.0","https://x/p.tar.zst"],null])", full},
        {R"([{"action":"none"},"denied"])", UpdateData{.action = "none"}, json("denied")},
        {R"([null,null])", std::nullopt},
        {R"({"data":["none",null,null]})", UpdateData{.action = "none"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto read = orvo::read_check_update_response(c.body);
        // Stops the test here on a failure, because the lines below dereference the result.
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->data, c.data);
        EXPECT_EQ(read->error, c.error);
    }
}

TEST(ReadCheckUpdateResponse, RejectedForms) {
    struct Case {
        std::string body;
        std::string description;
        // The reader's own messages carry details such as the position of the error, so those rows
        // look for a fragment instead of comparing the full text.
        bool whole = true;  // false: a part of the JSON reader's own syntax text
    };
    // A repeated key is refused in the outer object and in data, even an unknown one such as "x",
    // whereas repeats deeper inside a skipped value pass in the accepted forms above. Arrays must
    // have their exact length, so an absent value has to be written as null: ["none",null] has 2
    // elements and fails where 3 are expected. A second document or stray text after the first is
    // an error, and so is the byte 0xff, which cannot occur in UTF-8.
    const std::vector<Case> cases = {
        {R"({"data":{"version":"2.0.0"}})", "missing field `action`"},
        {R"({"data":{}})", "missing field `action`"},
        {R"({"data":{"action":"none"},"data":null})", "duplicate field `data`"},
        {R"({"error":null,"error":null})", "duplicate field `error`"},
        {R"({"data":{"action":"a","url":null,"url":"u"}})", "duplicate field `url`"},
        {R"({"data":{"action":"a","x":1,"x":2}})", "duplicate field `x`"},
        {R"([{"action":"a","action":"b"},null])", "duplicate field `action`"},
        {R"({"data":{"action":"a","url":5}})", "invalid type: integer, expected a string"},
        {R"({"data":{"action":"a","version":1.5}})",
         "invalid type: floating point, expected a string"},
        {R"({"data":{"action":true}})", "invalid type: boolean, expected a string"},
        {R"({"data":{"action":null}})", "invalid type: null, expected a string"},
        {R"({"data":"update"})", "invalid type: string, expected struct UpdateData"},
        {R"({"data":7})", "invalid type: integer, expected struct UpdateData"},
        {R"("just text")", "invalid type: string, expected struct CheckUpdateResponse"},
        {"null", "invalid type: null, expected struct CheckUpdateResponse"},
        {R"([null])", "invalid length 1, expected 2 elements"},
        {R"([null,null,null])", "invalid length 3, expected 2 elements"},
        {R"({"data":["none",null]})", "invalid length 2, expected 3 elements"},
        {R"({"data":["none",null,null,null]})", "invalid length 4, expected 3 elements"},
        {R"([[5,null,null],null])", "invalid type: integer, expected a string"},
        {R"({"data":null} {"data":null})", "syntax error", false},
        {R"({"data":null}x)", "syntax error", false},
        {"", "parse error", false},
        {"   ", "parse error", false},
        {"<!DOCTYPE html><html><body>Hello</body></html>", "syntax error", false},
        {R"({"data":null)", "syntax error", false},
        {"{\"data\":{\"action\":\"\xff\"}}", "invalid string", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto read = orvo::read_check_update_response(c.body);
        ASSERT_FALSE(read.has_value());
        // Rows with whole set pin the complete message; the others need just their fragment
        // somewhere in it.
        if (c.whole)
            EXPECT_EQ(read.error(), c.description);
        else
            EXPECT_NE(read.error().find(c.description), std::string::npos) << read.error();
    }
}

// A depth of 3 gives "[[[]]]", so the text is twice as long as it is deep.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Copying or printing a value recurses once per level, so nesting is refused while reading.
TEST(ReadCheckUpdateResponse, NestingDeeperThan128LevelsIsRefused) {
    // Builds 200 objects, each the value of "a" in the one around it, with 1 at the centre.
    // Objects have to count towards the limit just as arrays do.
    std::string nested_objects;
    for (int i = 0; i < 200; ++i) nested_objects += R"({"a":)";
    nested_objects += "1" + std::string(200, '}');
    const std::string too_deep = "nesting deeper than 128 levels";
    // An empty second string means the body must be accepted. The pair 128 and 129 fixes the exact
    // border: 128 arrays pass as the value of error although the outer object encloses them, so
    // that object is not counted. The row with "other" shows that a skipped member is held to the
    // limit as well, and the last row that the outermost value is.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"data":null,"error":)" + nested_arrays(128) + "}", ""},
        {R"({"data":null,"error":)" + nested_arrays(129) + "}", too_deep},
        {R"({"data":null,"error":)" + nested_arrays(100000) + "}", too_deep},
        {R"({"data":{"action":"none"},"other":)" + nested_objects + "}", too_deep},
        {nested_arrays(100000), too_deep},
    };
    for (const auto& [body, failure] : cases) {
        // Bodies here reach 200,000 characters, so the trace shows just their beginning.
        SCOPED_TRACE(body.substr(0, 40));
        const auto read = orvo::read_check_update_response(body);
        EXPECT_EQ(read ? "" : read.error(), failure);
    }
}

// Gives each test one server with many answers. A test registers its handlers with serve() or
// serve_json(), calls server.start(), then picks an answer by name through check().
class CheckUpdateOnLoopback : public ::testing::Test {
  protected:
    TempDataDir dir;
    // Guards targets, which the server's threads append to while the test's own thread reads it.
    std::mutex mutex;
    // Request targets in order of arrival, query included.
    std::vector<std::string> targets;
    // After what its handlers use, so it stops before they go.
    LoopbackServer server;
    // After the server: it opens first, so a held handler lets the server stop.
    Gate gate;

    // Every answer is served below its own prefix: server_url = base + "/" + name.
    void serve(const std::string& name, httplib::Server::Handler handler) {
        // The handler is captured by value because it runs long after serve() has returned.
        server.http.Get("/" + name + "/api/orvo/check-update",
                        [this, handler](const httplib::Request& req, httplib::Response& res) {
                            {
                                // The inner block releases the lock before the handler runs. A
                                // handler held at the gate would otherwise keep the mutex and
                                // block every later request.
                                std::lock_guard lock(mutex);
                                targets.push_back(req.target);
                            }
                            handler(req, res);
                        });
    }
    void serve_json(const std::string& name, const std::string& body, int status = 200) {
        serve(name, [body, status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }
    // Rewrites orvo.json on each call, so one running server can play many servers in turn. The
    // server must be started first, as its address goes into the file.
    std::expected<UpdateData, std::string> check(
        const std::string& name, const std::optional<std::string>& version = {},
        const orvo::HttpSettings& settings = orvo::document_request()) {
        write_server_url(dir, server.base_url() + "/" + name);
        return orvo::check_update(version, settings);
    }
    // The address the client asks for when no version is given, as it appears in redirects and in
    // the report text for a bad status.
    std::string url_of(const std::string& name) const {
        return server.base_url() + "/" + name + CHECK_QUERY;
    }
};

TEST_F(CheckUpdateOnLoopback, RequestTargetCarriesTheQueryAndTheVersionWhenKnown) {
    serve_json("v", R"({"data":{"action":"none"}})");
    server.start();

    EXPECT_TRUE(check("v").has_value());
    EXPECT_TRUE(check("v", "1.4.2").has_value());
    // A trailing slash in orvo.json still gives a single slash before "api".
    write_server_url(dir, server.base_url() + "/v/");
    EXPECT_TRUE(orvo::check_update(std::nullopt).has_value());

    std::lock_guard lock(mutex);
    // The checks ran one after another, so the order of the recorded targets is fixed.
    EXPECT_EQ(targets,
              (std::vector<std::string>{"/v" + CHECK_QUERY, "/v" + CHECK_QUERY + "&version=1.4.2",
                                        "/v" + CHECK_QUERY}));
}

TEST_F(CheckUpdateOnLoopback, AnswersBecomeUpdateDataOrTheirReportText) {
    const std::string update = R"({"data":{"action":"update","version":"2.0.0","url":"u"}})";
    serve_json("plain", R"({"other":[1,2],"data":{"action":"none"}})");
    serve_json("nourl", R"({"data":{"action":"update","version":"2.0.0","url":null}})");
    serve_json("created", update, 201);
    serve("gzip", [update](const httplib::Request&, httplib::Response& res) {
        res.set_content(gzip(update), "application/json");
        res.set_header("Content-Encoding", "gzip");
    });
    // url_of() is called when the request arrives, so the address is taken from a server that is
    // already running.
    serve("moved", [this](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(url_of("plain"));
    });
    serve("ftp", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("ftp://127.0.0.1/api");
    });
    // Carries data as well, to show that a non-null error wins over it.
    serve_json("denied", R"({"error":"denied \"now\"","data":{"action":"update"}})");
    serve_json("object", R"({"error":{"z":1,"a":[true,null]}})");
    serve_json("nulls", R"({"data":null,"error":null})");
    serve_json("empty", "{}");
    serve_json("noaction", R"({"data":{"version":"2.0.0"}})");
    serve_json("blank", "");
    serve("html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><body>Welcome</body></html>", "text/html");
    });
    // The body would read as a valid update; the status alone has to make the check fail.
    serve_json("missing", R"({"data":{"action":"update"}})", 404);
    server.start();

    const UpdateData none{.action = "none"};
    const UpdateData offered{.action = "update", .version = "2.0.0", .url = "u"};
    // An error from the server is reported as JSON text, not as a bare string: a string keeps its
    // quotes and escapes, and an object is written with its keys sorted, so
    // {"z":1,"a":[true,null]} comes back with "a" first. Any order of the rows works, since
    // check() sets the address anew each time.
    const std::map<std::string, std::expected<UpdateData, std::string>> cases = {
        {"plain", none},
        {"nourl", UpdateData{.action = "update", .version = "2.0.0"}},
        {"created", offered},
        {"gzip", offered},
        {"moved", none},
        {"denied", std::unexpected(R"(Server error: "denied \"now\"")")},
        {"object", std::unexpected(R"(Server error: {"a":[true,null],"z":1})")},
        {"nulls", std::unexpected("No data in response")},
        {"empty", std::unexpected("No data in response")},
        {"noaction",
         std::unexpected("Invalid response: Failed to read JSON: missing field `action`")},
        {"missing", std::unexpected("Failed to check for updates: " + url_of("missing") +
                                    ": status code 404")},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(check(name), expected) << name;

    // Neither body is JSON. The rest of the message is the JSON library's own wording, so the
    // comparison ends at the start of its text.
    for (const std::string name : {"blank", "html"}) {
        const auto got = check(name);
        ASSERT_FALSE(got.has_value()) << name;
        EXPECT_TRUE(
            got.error().starts_with("Invalid response: Failed to read JSON: [json.exception"))
            << got.error();
    }
    // A redirect may not lead to another protocol: the request itself fails, before there is a
    // body to read.
    const auto refused = check("ftp");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Failed to check for updates: ")) << refused.error();
}

// Small hostile answers that once crashed the check or drove it past 5 GB.
TEST_F(CheckUpdateOnLoopback, DeepOrInflatingAnswersFailWithTheirTexts) {
    // The body is 21 + 200,000 + 1 = 200,022 bytes, below the limit of 262,144, so it is the
    // nesting check that has to refuse it and not the size check.
    serve_json("deep", R"({"data":null,"error":)" + nested_arrays(100000) + "}");
    serve("bomb", [](const httplib::Request&, httplib::Response& res) {
        // 16 << 20 is 16,777,216 letters, 64 times the limit, yet gzip shrinks such a run to far
        // less than the limit. The expected failure therefore shows that the size is counted after
        // decompression.
        const std::string inflated =
            R"({"data":null,"error":")" + std::string(16 << 20, 'a') + R"("})";
        res.set_content(gzip(inflated), "application/json");
        res.set_header("Content-Encoding", "gzip");
    });
    serve("endless", [](const httplib::Request&, httplib::Response& res) {
        testsupport::serve_endless_gzip(res);
    });
    server.start();

    const std::string prefix = "Invalid response: Failed to read JSON: ";
    const std::string too_large = prefix + "the response body exceeds the limit of 262144 bytes";
    EXPECT_EQ(check("deep"), std::unexpected(prefix + "nesting deeper than 128 levels"));
    EXPECT_EQ(check("bomb"), std::unexpected(too_large));
    EXPECT_EQ(check("endless"), std::unexpected(too_large));
}

TEST_F(CheckUpdateOnLoopback, StallsAndEndlessAnswersFailWithinBounds) {
    auto open = gate.handle();
    // Sends nothing until the gate opens, so the client fails while still waiting for an answer
    // and reports a failed request.
    serve("silent", [open](const httplib::Request&, httplib::Response& res) {
        Gate::hold(open);
        res.set_content("{}", "application/json");
    });
    serve("halfway", [open](const httplib::Request&, httplib::Response& res) {
        // Announces 100 bytes, sends the 8 of {"data": and stalls. The headers have arrived by
        // then, so the failure counts as an invalid response instead.
        res.set_content_provider(100, "application/json",
                                 [open](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write(R"({"data":)", 8);
                                     Gate::hold(open);
                                     return false;
                                 });
    });
    // Blanks after "[" are legal JSON whitespace, so no syntax error can end the reading early;
    // the size limit must. The bracket and 15 blocks make 983,041 bytes, and the sixteenth block
    // passes 1,000,000.
    serve("endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json",
                                         [](std::size_t offset, httplib::DataSink& sink) {
                                             static const std::string blanks(65536, ' ');
                                             if (offset == 0) sink.write("[", 1);
                                             return sink.write(blanks.data(), blanks.size());
                                         });
    });
    serve("drip", [open](const httplib::Request&, httplib::Response& res) {
        testsupport::serve_drip(res, open);
    });
    server.start();
    // Short limits keep the test quick: with a deadline of 4 s for each of the four checks, about
    // 16 s is the worst case, well inside the 30 s allowed below. The changed max_body must also
    // show up in the message.
    const orvo::HttpSettings quick{
        .connect_timeout = 2s, .slow_window = 1s, .deadline = 4s, .max_body = 1'000'000};

    const auto started = std::chrono::steady_clock::now();
    const auto silent = check("silent", {}, quick);
    const auto halfway = check("halfway", {}, quick);
    const auto endless = check("endless", {}, quick);
    const auto drip = check("drip", {}, quick);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

    ASSERT_FALSE(silent.has_value());
    EXPECT_TRUE(silent.error().starts_with("Failed to check for updates: ")) << silent.error();
    ASSERT_FALSE(halfway.has_value());
    EXPECT_TRUE(halfway.error().starts_with("Invalid response: ")) << halfway.error();
    // A body that stalls must be reported as a transfer failure, not as bad JSON, even though the
    // part received is incomplete JSON.
    EXPECT_EQ(halfway.error().find("Failed to read JSON"), std::string::npos) << halfway.error();
    ASSERT_FALSE(endless.has_value());
    EXPECT_EQ(endless.error(),
              "Invalid response: Failed to read JSON: the response body exceeds the limit of "
              "1000000 bytes");
    // Never slow enough to count as a stall: only the deadline ends it, with curl's own text.
    ASSERT_FALSE(drip.has_value());
    EXPECT_TRUE(drip.error().starts_with("Invalid response: Operation timed out")) << drip.error();
}

// An answer that came over https may not send the package, and with it its digest, in the clear.
TEST(CheckUpdateOverHttps, APlainHttpPackageAddressIsRefused) {
    TempDataDir dir;
    testsupport::TlsServer tls;
    const auto answer = [](const std::string& url) {
        return json{{"data", {{"action", "update"}, {"version", "2.0.0"}, {"url", url}}}}.dump();
    };
    // An empty second string means the address is accepted. The scheme is compared without regard
    // to case, while the message repeats the address just as the server sent it.
    const std::pair<std::string, std::string> cases[] = {
        {"https://vendor.example/p.tar.zst", ""},
        {"http://vendor.example/p.tar.zst",
         "Invalid response: the package address http://vendor.example/p.tar.zst is plain http, "
         "but the answer came over https"},
        {"HTTP://vendor.example/p.tar.zst",
         "Invalid response: the package address HTTP://vendor.example/p.tar.zst is plain http, "
         "but the answer came over https"},
    };
    // The handler reads this by reference, so each round of the loop changes the answer without a
    // new route. Each check has finished before the next assignment.
    std::string served;
    tls.http().Get("/api/orvo/check-update", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(served, "application/json");
    });
    tls.start();
    write_server_url(dir, tls.base_url());
    auto settings = orvo::document_request();
    // Without this the self-signed certificate would not be trusted and each case would fail in
    // the handshake, before the address is looked at.
    settings.ca_file = tls.ca_file();
    for (const auto& [url, failure] : cases) {
        SCOPED_TRACE(url);
        served = answer(url);
        const auto got = orvo::check_update(std::nullopt, settings);
        if (failure.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->url, url);
        } else {
            EXPECT_EQ(got, std::unexpected(failure));
        }
    }
}
