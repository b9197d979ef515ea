#include "launcher/net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "launcher/support/text.hpp"
#include "launcher/support/url_scheme.hpp"

#ifdef _WIN32
#include "launcher/net/system_proxy_windows.hpp"
#endif

namespace orvo {

namespace {

// Fewer, larger reads from the socket for big packages; curl still caps each write it hands
// over, but the cap is its own, so pieces are split here as well.
constexpr long RECEIVE_BUFFER = 128 * 1024;
constexpr std::size_t MAX_PIECE = 65536;
constexpr long MAX_REDIRECTS = 10;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct Transfer {
    CURL* curl = nullptr;
    const HttpHandlers* handlers = nullptr;
    const HttpSettings* settings = nullptr;
    std::vector<std::pair<std::string, std::string>> fields;
    bool headers_delivered = false;
    // Some response of the chain came over https; no later hop may go over http.
    bool on_https = false;
    // Where this hop's redirect leads: the hop stops at its headers and the next one asks there.
    std::optional<std::string> redirect;
    std::uint64_t received = 0;
    // Set by a callback that stopped the transfer; takes precedence over curl's own code.
    std::optional<HttpFailure> failure;
};

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::expected<void, std::string> global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(result)));
    return {};
}

long response_code(CURL* curl) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::string effective_url(CURL* curl) {
    char* url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    return url != nullptr ? url : "";
}

bool has_location(const Transfer& t) {
    return std::ranges::any_of(t.fields, [](const auto& field) {
        return equal_ignoring_ascii_case(field.first, "location") && !field.second.empty();
    });
}

// Checks the final status and hands the headers over; false stops the transfer.
bool deliver_headers(Transfer& t) {
    if (t.headers_delivered) return true;
    t.headers_delivered = true;
    const long code = response_code(t.curl);
    if (code >= 400) {
        t.failure = HttpFailure{
            .stage = HttpFailure::Stage::Request,
            .status = code,
            .description = effective_url(t.curl) + ": status code " + std::to_string(code),
        };
        return false;
    }
    if (t.handlers->on_headers) t.handlers->on_headers(HttpHeaders(t.fields, code, t.on_https));
    return true;
}

std::string refused_plain_http(std::string_view url) {
    return std::string(url) + ": refused, plain http after https";
}

// Where a redirect leads, resolved against the address that answered as curl resolves it when
// it follows one itself: blanks allowed and encoded, any scheme read (the next hop refuses it).
std::optional<std::string> redirect_target(const std::string& from, const std::string& location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, CURLU_URLENCODE) != CURLUE_OK)
        return std::nullopt;
    std::string target(text);
    curl_free(text);
    return target;
}

bool is_redirect(const Transfer& t) {
    const long code = response_code(t.curl);
    return code >= 300 && code < 400 && code != 304 && has_location(t);
}

// Redirects are followed here rather than by curl, so that each hop gets the proxy for its
// own address (on Windows the system's answer differs per host) and is judged by the chain rule
// before it is asked. Stops the hop: its body is of no use.
void take_redirect(Transfer& t) {
    std::string location;
    for (const auto& [name, value] : t.fields)
        if (equal_ignoring_ascii_case(name, "location") && !value.empty()) location = value;
    const std::string from = effective_url(t.curl);
    t.redirect = redirect_target(from, location);
    if (!t.redirect)
        t.failure = HttpFailure{.description = from + ": the redirect's address cannot be read"};
}

void add_header_line(Transfer& t, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        t.fields.clear();
        return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.fields.empty()) {
        t.fields.back().second += ' ';
        t.fields.back().second += trim(line);
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    t.fields.emplace_back(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
}

HttpFailure body_failure(std::string description) {
    return HttpFailure{.stage = HttpFailure::Stage::Body, .description = std::move(description)};
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    try {
        const std::string_view line(data, length);
        if (!trim(line).empty()) {
            add_header_line(t, line);
        } else if (!t.headers_delivered) {
            if (is_https(effective_url(t.curl))) t.on_https = true;
            if (is_redirect(t)) {
                take_redirect(t);
                return 0;
            }
            // An interim answer (1xx) is followed by the real one.
            if (response_code(t.curl) >= 200 && !deliver_headers(t)) return 0;
        }
    } catch (const std::exception& e) {
        t.failure = HttpFailure{.description = e.what()};
        return 0;
    }
    return length;
}

bool deliver_body(Transfer& t, const std::byte* data, std::size_t length) {
    if (length > t.settings->max_body - std::min(t.received, t.settings->max_body)) {
        t.failure = body_failure("the response body exceeds the limit of " +
                                 std::to_string(t.settings->max_body) + " bytes");
        t.failure->too_large = true;
        return false;
    }
    t.received += length;
    for (std::size_t offset = 0; offset < length; offset += MAX_PIECE) {
        const std::span piece(data + offset, std::min(MAX_PIECE, length - offset));
        if (t.handlers->on_body && !t.handlers->on_body(piece)) {
            t.failure = body_failure("the transfer was stopped by its receiver");
            return false;
        }
    }
    return true;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    try {
        if (!deliver_headers(t)) return 0;
        if (!deliver_body(t, reinterpret_cast<const std::byte*>(data), length)) return 0;
    } catch (const std::exception& e) {
        t.failure = body_failure(e.what());
        return 0;
    }
    return length;
}

long whole_seconds_up(std::chrono::milliseconds duration) {
    const auto seconds = (duration.count() + 999) / 1000;
    return static_cast<long>(std::max<std::int64_t>(seconds, 1));
}

// Applies options in order; after the first one curl refuses, the rest are skipped.
struct Options {
    CURL* curl = nullptr;
    CURLcode rc = CURLE_OK;

    template <typename Value>
    void set(CURLoption option, Value value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
    }
};

void set_request(Options& o, const std::string& url) {
    o.set(CURLOPT_URL, url.c_str());
    o.set(CURLOPT_HTTPGET, 1L);
    o.set(CURLOPT_NOSIGNAL, 1L);
    o.set(CURLOPT_ACCEPT_ENCODING, "gzip");
    o.set(CURLOPT_FOLLOWLOCATION, 0L);
    o.set(CURLOPT_PROTOCOLS_STR, "http,https");
}

// Only https once the chain is on it: a request made over TLS never continues in the clear.
void restrict_to_https(Options& o) {
    o.set(CURLOPT_PROTOCOLS_STR, "https");
}

// `deadline` is what is left of the whole chain's, as it is one transfer to the caller.
void set_limits(Options& o, const HttpSettings& s, std::chrono::milliseconds deadline) {
    o.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    o.set(CURLOPT_LOW_SPEED_LIMIT, s.min_speed);
    o.set(CURLOPT_LOW_SPEED_TIME, whole_seconds_up(s.slow_window));
    o.set(CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
    o.set(CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
}

void set_tls(Options& o, const HttpSettings& s) {
    if (!s.ca_file.empty()) o.set(CURLOPT_CAINFO, s.ca_file.c_str());
#ifdef _WIN32
    // An OpenSSL build of libcurl knows no certificate store of its own on Windows. Schannel
    // checks revocation too, and fails hard where the revocation lists cannot be reached (a
    // firewalled network): the check counts when it has an answer, as browsers do it.
    o.set(CURLOPT_SSL_OPTIONS,
          static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
}

// libcurl reads the proxy variables itself; on Windows users expect the system's setting.
void set_proxy([[maybe_unused]] Options& o, [[maybe_unused]] const std::string& url) {
#ifdef _WIN32
    // Other schemes are refused by curl before they go anywhere.
    if (!web_scheme(url)) return;
    // Whatever scheme the proxy asks for; for Negotiate and NTLM, empty credentials make libcurl
    // sign in as the signed-in user (SSPI), as Windows programs do with a company proxy.
    o.set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    if (auto proxy = system_proxy_for(url)) {
        o.set(CURLOPT_PROXY, proxy->proxy.c_str());
        o.set(CURLOPT_NOPROXY, proxy->no_proxy.c_str());
        o.set(CURLOPT_PROXYUSERPWD, ":");
    }
#endif
}

void set_callbacks(Options& o, Transfer& t, char* error_buffer) {
    o.set(CURLOPT_ERRORBUFFER, error_buffer);
    o.set(CURLOPT_HEADERFUNCTION, &on_header_line);
    o.set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    o.set(CURLOPT_WRITEFUNCTION, &on_body_data);
    o.set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
}

// The caller's header lines as curl takes them; absent when one would split the request head.
std::optional<HeaderList> header_list(const std::vector<std::string>& lines) {
    HeaderList list;
    for (const auto& line : lines) {
        if (line.find_first_of("\r\n") != std::string::npos) return std::nullopt;
        curl_slist* longer = curl_slist_append(list.get(), line.c_str());
        if (longer == nullptr) throw std::bad_alloc();
        (void)list.release();
        list.reset(longer);
    }
    return list;
}

CURLcode configure(CURL* curl, const std::string& url, Transfer& t, char* error_buffer,
                   const HeaderList& headers, std::chrono::milliseconds deadline) {
    Options options{.curl = curl};
    set_callbacks(options, t, error_buffer);
    set_request(options, url);
    if (t.on_https) restrict_to_https(options);
    if (headers) options.set(CURLOPT_HTTPHEADER, headers.get());
    set_limits(options, *t.settings, deadline);
    set_tls(options, *t.settings);
    set_proxy(options, url);
    return options.rc;
}

// The whole chain's deadline less what the hops so far took; never zero, which would set none.
std::chrono::milliseconds deadline_left(const HttpSettings& s,
                                        std::chrono::steady_clock::time_point started) {
    if (s.deadline.count() == 0) return s.deadline;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return std::max(s.deadline - spent, std::chrono::milliseconds(1));
}

std::string describe(CURLcode rc, const char* error_buffer) {
    if (error_buffer[0] != '\0') return error_buffer;
    return curl_easy_strerror(rc);
}

}  // namespace

HttpSettings document_request() {
    return {.deadline = std::chrono::minutes(2), .max_body = 256 * 1024};
}

HttpSettings package_request() {
    return {.min_speed = 1024, .max_body = std::uint64_t{1} << 30};
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    const auto found = std::ranges::find_if(fields_.rbegin(), fields_.rend(), [&](const auto& f) {
        return equal_ignoring_ascii_case(f.first, name);
    });
    if (found == fields_.rend()) return std::nullopt;
    return found->second;
}

std::expected<void, HttpFailure> http_get(const std::string& url, const HttpHandlers& handlers,
                                          const HttpSettings& settings,
                                          const std::vector<std::string>& headers) {
    try {
        if (auto init = global_init(); !init)
            return std::unexpected(HttpFailure{.description = init.error()});
        CurlHandle curl(curl_easy_init());
        if (!curl)
            return std::unexpected(HttpFailure{.description = "cannot create an HTTP handle"});

        auto header_lines = header_list(headers);
        if (!header_lines)
            return std::unexpected(
                HttpFailure{.description = "a request header holds a line break"});
        if (falls_back_to_http(settings.https_only, url))
            return std::unexpected(HttpFailure{.description = refused_plain_http(url)});
        Transfer t{.curl = curl.get(),
                   .handlers = &handlers,
                   .settings = &settings,
                   .on_https = settings.https_only || is_https(url)};
        char error_buffer[CURL_ERROR_SIZE] = {};
        const auto started = std::chrono::steady_clock::now();
        std::string hop_url = url;
        CURLcode rc = CURLE_OK;
        for (long redirects = 0;; ++redirects) {
            // Each hop is set up from scratch; the handle keeps its connections.
            if (redirects > 0) curl_easy_reset(curl.get());
            error_buffer[0] = '\0';
            t.fields.clear();
            t.redirect.reset();
            rc = configure(curl.get(), hop_url, t, error_buffer, *header_lines,
                           deadline_left(settings, started));
            if (rc == CURLE_OK) rc = curl_easy_perform(curl.get());
            if (t.failure) return std::unexpected(std::move(*t.failure));
            if (!t.redirect) break;
            if (falls_back_to_http(t.on_https, *t.redirect))
                return std::unexpected(HttpFailure{.description = refused_plain_http(*t.redirect)});
            if (redirects == MAX_REDIRECTS)
                return std::unexpected(HttpFailure{.description = "Maximum (" +
                                                                  std::to_string(MAX_REDIRECTS) +
                                                                  ") redirects followed"});
            hop_url = std::move(*t.redirect);
        }
        if (rc == CURLE_OK) {
            if (deliver_headers(t)) return {};
            return std::unexpected(std::move(*t.failure));
        }
        return std::unexpected(HttpFailure{
            .stage = t.headers_delivered ? HttpFailure::Stage::Body : HttpFailure::Stage::Request,
            .timed_out = rc == CURLE_OPERATION_TIMEDOUT,
            .description = describe(rc, error_buffer),
        });
    } catch (const std::exception& e) {
        return std::unexpected(HttpFailure{.description = e.what()});
    }
}

}  // namespace orvo
