/*
 * Checks which addresses count as openable, then calls open_url with two refused ones, where
 * returning without a throw or crash is the whole expectation.
 */
#include <gtest/gtest.h>

#include "desktop/agent/open_url.hpp"

namespace {

TEST(OpenUrl, OnlyHttpAndHttpsAreOpenable) {
    struct Case {
        const char* url;
        bool openable;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9/pair?code=ABC&step=2", true},
        {"https://example.com/pair", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"hTtP://x", true},
        {"http://", true},
        {"", false},
        {"http", false},
        {"http:/x", false},
        {"ftp://example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {" https://example.com", false},
        {"-https://example.com", false},
        {"calc.exe & https://x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(skyloom::is_openable_url(c.url), c.openable) << c.url;
}

TEST(OpenUrl, RefusedAddressesAreIgnoredSilently) {
    skyloom::open_url("file:///etc/passwd");
    skyloom::open_url("");
}

}  // namespace
