#include "launcher/net/system_proxy_windows.hpp"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "launcher/support/platform.hpp"
#include "launcher/support/text.hpp"

namespace orvo {
namespace {

// Pieces between any of `separators`, empty ones dropped.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        auto end = text.find_first_of(separators);
        auto piece = text.substr(0, end);
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return pieces;
}

std::string_view scheme_of(std::string_view url) {
    auto colon = url.find("://");
    return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

// "http=a:1;https=b:2" or "a:1": the entry for `scheme`, else the one for every scheme.
std::optional<std::string> proxy_entry(std::string_view proxy, std::string_view scheme) {
    std::optional<std::string> for_all;
    std::optional<std::string> for_http;
    for (auto piece : split(proxy, "; \t")) {
        auto eq = piece.find('=');
        // Of a list, Windows tries the first; libcurl takes one.
        if (eq == std::string_view::npos) {
            if (!for_all) for_all = std::string(piece);
            continue;
        }
        auto name = ascii_lower(piece.substr(0, eq));
        if (name == ascii_lower(scheme)) return std::string(piece.substr(eq + 1));
        if (name == "http" && !for_http) for_http = std::string(piece.substr(eq + 1));
    }
    // Windows sends https through the http proxy when only that one is named.
    if (for_all) return for_all;
    return for_http;
}

// "10.*" and "192.168.*" as the address blocks they mean; other patterns are not numeric.
std::optional<std::string> numeric_block(std::string_view pattern) {
    auto pieces = split(pattern, ".");
    if (pieces.empty() || pieces.size() > 4 || pieces.back() != "*") return std::nullopt;
    std::string address;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        auto piece = pieces[i];
        if (piece.size() > 3 ||
            !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        address += std::string(piece) + ".";
    }
    std::size_t fixed = pieces.size() - 1;
    for (std::size_t i = fixed; i < 4; ++i) address += i < 3 ? "0." : "0";
    return address + "/" + std::to_string(fixed * 8);
}

// The host of an absolute URL, without user, port or the brackets of an IPv6 address.
std::string_view host_of(std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos) return {};
    url.remove_prefix(start + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    if (url.starts_with('[')) return url.substr(1, url.find(']') - 1);
    return url.substr(0, url.find(':'));
}

// Scheme, host and port, without user or path: what the automatic answer is kept by.
std::string origin_of(std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos) return {};
    std::string_view authority = url.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    return ascii_lower(url.substr(0, start)) + "://" + ascii_lower(authority);
}

bool is_local_entry(std::string_view entry) {
    return equal_ignoring_ascii_case(entry, "<local>");
}

// One bypass entry in libcurl's terms; entries curl cannot express are left out.
std::vector<std::string> curl_bypass(std::string_view entry) {
    if (entry == "*") return {"*"};
    if (entry.starts_with("*.") && entry.find('*', 1) == std::string_view::npos)
        return {std::string(entry.substr(1))};
    if (auto block = numeric_block(entry)) return {*block};
    if (entry.find('*') != std::string_view::npos) return {};
    return {std::string(entry)};
}

std::string wide_to_utf8(const wchar_t* wide) {
    if (!wide) return {};
    return platform::to_utf8_lossy(std::filesystem::path(wide));
}

struct IeConfig {
    bool auto_detect = false;
    std::wstring auto_config_url;
    std::string proxy;
    std::string bypass;
};

std::optional<IeConfig> read_ie_config() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    IeConfig result{config.fAutoDetect != FALSE,
                    config.lpszAutoConfigUrl ? config.lpszAutoConfigUrl : L"",
                    wide_to_utf8(config.lpszProxy), wide_to_utf8(config.lpszProxyBypass)};
    for (LPWSTR text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass})
        if (text) ::GlobalFree(text);
    return result;
}

// Finding the script (WPAD) and running it may take a while on a network that has none.
constexpr int AUTO_PROXY_TIMEOUT_MS = 10000;

// One WinHTTP session for the whole run, so WinHTTP keeps what it found (the script) between
// lookups; made on first use, never closed, as it lives until the process ends.
HINTERNET auto_proxy_session() {
    static const HINTERNET session = [] {
        HINTERNET made = ::WinHttpOpen(L"Skyloom", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (made)
            ::WinHttpSetTimeouts(made, AUTO_PROXY_TIMEOUT_MS, AUTO_PROXY_TIMEOUT_MS,
                                 AUTO_PROXY_TIMEOUT_MS, AUTO_PROXY_TIMEOUT_MS);
        return made;
    }();
    return session;
}

// What automatic configuration (detection, or the configuration script's address) answers for
// `url`: a proxy, or none for DIRECT. Nothing when it cannot tell (no script found, a script
// that fails); the manual setting then serves, as it does for Windows itself.
std::optional<std::optional<CurlProxy>> automatic_proxy_for(std::string_view url,
                                                            const IeConfig& config) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (config.auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!config.auto_config_url.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = config.auto_config_url.c_str();
    }
    if (options.dwFlags == 0) return std::nullopt;
    // The script's server may ask for Windows sign-in too.
    options.fAutoLogonIfChallenged = TRUE;
    const HINTERNET session = auto_proxy_session();
    if (!session) return std::nullopt;
    const std::wstring wide_url = platform::from_utf8(url).native();
    WINHTTP_PROXY_INFO info{};
    if (!::WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info)) return std::nullopt;
    const bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    const std::string proxy = wide_to_utf8(info.lpszProxy);
    const std::string bypass = wide_to_utf8(info.lpszProxyBypass);
    for (LPWSTR text : {info.lpszProxy, info.lpszProxyBypass})
        if (text) ::GlobalFree(text);
    if (!named) return std::optional<CurlProxy>();
    return curl_proxy_from_windows(url, proxy, bypass);
}

using AutomaticAnswer = std::optional<std::optional<CurlProxy>>;

// The automatic answer is looked up once per run for each origin and setting (up to 40 s on a
// network without a script, and it was asked for every request). A second asker for the same
// origin waits for the first one's answer instead of asking again.
AutomaticAnswer cached_automatic_proxy_for(std::string_view url, const IeConfig& config) {
    if (!config.auto_detect && config.auto_config_url.empty()) return std::nullopt;
    static std::mutex mutex;
    static std::map<std::string, std::shared_future<AutomaticAnswer>> answers;
    std::string key = origin_of(url) + (config.auto_detect ? " detect " : " ") +
                      platform::to_utf8_lossy(std::filesystem::path(config.auto_config_url));
    std::promise<AutomaticAnswer> promise;
    std::shared_future<AutomaticAnswer> answer;
    bool asks = false;
    {
        std::lock_guard lock(mutex);
        auto [at, inserted] = answers.try_emplace(std::move(key));
        if (inserted) at->second = promise.get_future().share();
        answer = at->second;
        asks = inserted;
    }
    if (asks) {
        try {
            promise.set_value(automatic_proxy_for(url, config));
        } catch (...) {
            promise.set_value(std::nullopt);
        }
    }
    return answer.get();
}

bool proxy_variable_set() {
    constexpr std::array names = {"https_proxy", "http_proxy", "all_proxy"};
    // Windows compares variable names without letter case, so one spelling covers both.
    return std::any_of(names.begin(), names.end(),
                       [](const char* name) { return platform::env_var(name).has_value(); });
}

}  // namespace

std::optional<CurlProxy> curl_proxy_from_windows(std::string_view url, std::string_view proxy,
                                                 std::string_view bypass) {
    auto entry = proxy_entry(proxy, scheme_of(url));
    if (!entry || entry->empty()) return std::nullopt;
    const auto pieces = split(bypass, "; \t\r\n");
    // "<local>" means every host name without a dot; libcurl has no such pattern, so it is
    // decided here for the one url.
    if (std::ranges::any_of(pieces, is_local_entry) && host_of(url).find('.') == std::string::npos)
        return std::nullopt;
    CurlProxy result;
    result.proxy = entry->find("://") == std::string::npos ? "http://" + *entry : *entry;
    for (auto piece : pieces) {
        if (is_local_entry(piece)) continue;
        for (const auto& host : curl_bypass(piece)) {
            if (!result.no_proxy.empty()) result.no_proxy += ",";
            result.no_proxy += host;
        }
    }
    return result;
}

std::optional<CurlProxy> system_proxy_for(std::string_view url) {
    if (proxy_variable_set()) return std::nullopt;
    auto config = read_ie_config();
    if (!config) return std::nullopt;
    if (auto automatic = cached_automatic_proxy_for(url, *config)) return *automatic;
    return curl_proxy_from_windows(url, config->proxy, config->bypass);
}

}  // namespace orvo
