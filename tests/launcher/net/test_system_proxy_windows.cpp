// The user's Windows proxy settings as libcurl takes them.

#include <gtest/gtest.h>
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "launcher/net/http.hpp"
#include "launcher/net/system_proxy_windows.hpp"
#include "tests/support/import_patch_windows.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_env.hpp"

namespace {

using orvo::CurlProxy;

struct ProxyCase {
    const char* name;
    const char* url;
    const char* proxy;
    const char* bypass;
    std::optional<CurlProxy> expected;
};

TEST(SystemProxyWindows, WindowsNotationBecomesCurlsOwn) {
    const ProxyCase cases[] = {
        {"one for all", "https://v.example", "proxy:8080", "", CurlProxy{"http://proxy:8080", ""}},
        {"per scheme", "https://v.example", "http=a:1;https=b:2", "", CurlProxy{"http://b:2", ""}},
        {"per scheme http", "http://v.example", "http=a:1;https=b:2", "",
         CurlProxy{"http://a:1", ""}},
        {"https through the http one", "https://v", "http=a:1 ftp=f:21", "",
         CurlProxy{"http://a:1", ""}},
        {"scheme given", "https://v", "socks5://s:1080", "", CurlProxy{"socks5://s:1080", ""}},
        {"only another scheme", "https://v", "ftp=f:21", "", std::nullopt},
        {"no proxy", "https://v", "", "*.corp", std::nullopt},
        {"a list: the first", "https://v", "a:1;b:2", "", CurlProxy{"http://a:1", ""}},
        {"bypass forms", "https://v.example", "p:1",
         "*.corp.example; intra;<local> 10.*;192.168.*;a*b",
         CurlProxy{"http://p:1", ".corp.example,intra,10.0.0.0/8,192.168.0.0/16"}},
        // <local>: every host name without a dot, whatever else the list holds.
        {"<local>, dotless host", "https://intranet:8443/x", "p:1", "*.corp;<LOCAL>", std::nullopt},
        {"<local>, user and dotless host", "http://u:pw@wiki/", "p:1", "<local>", std::nullopt},
        {"<local>, dotted host", "https://v.example/x", "p:1", "<local>",
         CurlProxy{"http://p:1", ""}},
        {"<local>, address", "http://127.0.0.1:8/", "p:1", "<local>", CurlProxy{"http://p:1", ""}},
        {"dotless host without <local>", "https://intranet/", "p:1", "*.corp",
         CurlProxy{"http://p:1", ".corp"}},
        {"bypass everything", "https://v", "p:1", "*", CurlProxy{"http://p:1", "*"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvo::curl_proxy_from_windows(c.url, c.proxy, c.bypass), c.expected) << c.name;
}

// The settings as the Internet Options dialog stores them for the current user.
// With `automatic`, detection (WPAD) is switched on as well.
void store_user_proxy(const std::string& proxy, const std::string& bypass, bool automatic = false) {
    std::vector<char> blob;
    auto put_dword = [&](DWORD value) {
        const char* bytes = reinterpret_cast<const char*>(&value);
        blob.insert(blob.end(), bytes, bytes + sizeof(value));
    };
    auto put_text = [&](const std::string& text) {
        put_dword(static_cast<DWORD>(text.size()));
        blob.insert(blob.end(), text.begin(), text.end());
    };
    put_dword(0x46);                   // the format's version
    put_dword(1);                      // a change counter
    put_dword(automatic ? 0xB : 0x3);  // direct, plus a manual proxy (and detection)
    put_text(proxy);
    put_text(bypass);
    put_text("");  // no configuration script
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER,
                                L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
                                L"Settings\\Connections",
                                0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                     reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()));
    ::RegCloseKey(key);
}

// No proxy variable is set while it lives, so the user's settings decide; they are cleared,
// and the variables restored, however the test ends.
struct NoProxyVariables {
    testsupport::EnvGuard https_proxy{"https_proxy"};
    testsupport::EnvGuard http_proxy{"http_proxy"};
    testsupport::EnvGuard all_proxy{"all_proxy"};
    NoProxyVariables() {
        for (const char* name : {"https_proxy", "http_proxy", "all_proxy"})
            testsupport::set_env(name, std::nullopt);
    }
    ~NoProxyVariables() { store_user_proxy("", ""); }
};

TEST(SystemProxyWindows, UsersSettingsServeUnlessAProxyVariableIsSet) {
    const NoProxyVariables no_variables;
    store_user_proxy("corp-proxy:3128", "*.intra;<local>");
    EXPECT_EQ(orvo::system_proxy_for("https://vendor.example"),
              (CurlProxy{"http://corp-proxy:3128", ".intra"}));
    EXPECT_EQ(orvo::system_proxy_for("https://vendor"), std::nullopt);

    testsupport::set_env("HTTPS_PROXY", std::string("http://from-env:1"));
    EXPECT_EQ(orvo::system_proxy_for("https://vendor.example"), std::nullopt);
    testsupport::set_env("HTTPS_PROXY", std::nullopt);

    store_user_proxy("", "");
    EXPECT_EQ(orvo::system_proxy_for("https://vendor.example"), std::nullopt);
}

// Puts `stand_in` in the place of WinHTTP's automatic lookup while it lives.
class AutomaticLookupStandIn {
  public:
    explicit AutomaticLookupStandIn(decltype(&::WinHttpGetProxyForUrl) stand_in) {
        testsupport::patch_import("WinHttpGetProxyForUrl", reinterpret_cast<void*>(stand_in),
                                  reinterpret_cast<void**>(&real_));
    }
    ~AutomaticLookupStandIn() {
        testsupport::patch_import("WinHttpGetProxyForUrl", reinterpret_cast<void*>(real_),
                                  reinterpret_cast<void**>(&real_));
    }
    AutomaticLookupStandIn(const AutomaticLookupStandIn&) = delete;
    AutomaticLookupStandIn& operator=(const AutomaticLookupStandIn&) = delete;

  private:
    decltype(&::WinHttpGetProxyForUrl) real_ = nullptr;
};

// Stands in for WinHTTP's automatic lookup, which in a test would ask the network for a script
// (WPAD) for up to 40 s: it counts the lookups and answers at once, with a proxy for hosts
// under .auto.example and "cannot tell" for the rest.
std::atomic<int> automatic_lookups{0};

BOOL WINAPI counted_get_proxy_for_url(HINTERNET, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS*,
                                      WINHTTP_PROXY_INFO* info) {
    ++automatic_lookups;
    if (std::wstring_view(url).find(L".auto.example") == std::wstring_view::npos) {
        ::SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
        return FALSE;
    }
    const std::wstring proxy = L"auto-proxy:8080";
    auto* text = static_cast<wchar_t*>(::GlobalAlloc(GMEM_FIXED, (proxy.size() + 1) * 2));
    std::memcpy(text, proxy.c_str(), (proxy.size() + 1) * 2);
    *info = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, text, nullptr};
    return TRUE;
}

// The automatic answer is asked once per origin in a run, also from several threads at once;
// where it cannot tell, the manual proxy serves.
TEST(SystemProxyWindows, AutomaticAnswerIsAskedOncePerOrigin) {
    const NoProxyVariables no_variables;
    const AutomaticLookupStandIn stand_in(&counted_get_proxy_for_url);
    store_user_proxy("manual:3128", "", true);

    const CurlProxy automatic{"http://auto-proxy:8080", ""};
    const CurlProxy manual{"http://manual:3128", ""};
    std::vector<std::thread> askers;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i)
        askers.emplace_back([&] {
            if (orvo::system_proxy_for("https://vendor.auto.example/api") == automatic) ++right;
        });
    for (auto& asker : askers) asker.join();
    EXPECT_EQ(right, 8);
    EXPECT_EQ(automatic_lookups, 1);
    EXPECT_EQ(orvo::system_proxy_for("https://user@vendor.auto.example/package.tar.zst"),
              automatic);
    EXPECT_EQ(automatic_lookups, 1);
    // Another origin (another port, another host) is asked for itself.
    EXPECT_EQ(orvo::system_proxy_for("https://vendor.auto.example:8443/"), automatic);
    EXPECT_EQ(orvo::system_proxy_for("https://cdn.example/package.tar.zst"), manual);
    EXPECT_EQ(orvo::system_proxy_for("https://cdn.example/package.tar.zst.sha256"), manual);
    EXPECT_EQ(automatic_lookups, 3);
}

// Stands in for the automatic lookup and keeps the address of each ask; it cannot tell, so
// the transfer goes direct.
std::mutex asked_mutex;
std::vector<std::wstring> asked_urls;

BOOL WINAPI recorded_get_proxy_for_url(HINTERNET, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS*,
                                       WINHTTP_PROXY_INFO*) {
    std::lock_guard lock(asked_mutex);
    asked_urls.emplace_back(url);
    ::SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
    return FALSE;
}

// A redirect to another host is a request of its own, through the proxy for that host.
TEST(SystemProxyWindows, ARedirectToAnotherHostAsksForThatHost) {
    const NoProxyVariables no_variables;
    const AutomaticLookupStandIn stand_in(&recorded_get_proxy_for_url);
    store_user_proxy("", "", true);

    testsupport::LoopbackServer server;
    server.http.Get("/start", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://localhost:" + std::to_string(server.port()) + "/final");
    });
    server.http.Get("/final", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("arrived", "text/plain");
    });
    server.start();
    const std::string port = std::to_string(server.port());
    std::string body;
    const orvo::HttpHandlers handlers{.on_body = [&](std::span<const std::byte> piece) {
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    }};
    const auto result = orvo::http_get("http://127.0.0.1:" + port + "/start", handlers);

    ASSERT_TRUE(result.has_value()) << result.error().description;
    EXPECT_EQ(body, "arrived");
    const std::wstring wide_port(port.begin(), port.end());
    std::lock_guard lock(asked_mutex);
    EXPECT_EQ(asked_urls,
              (std::vector<std::wstring>{L"http://127.0.0.1:" + wide_port + L"/start",
                                         L"http://localhost:" + wide_port + L"/final"}));
}

}  // namespace
