#include "launcher/package_download.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/install.hpp"
#include "launcher/partial_download.hpp"
#include "launcher/sha256.hpp"

namespace orvo {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;
using Result = std::expected<Package, std::string>;

// The validator goes back to the server in a request header, so it must not break the head.
bool usable_validator(std::string_view text) {
    return !text.empty() && std::ranges::none_of(text, [](char c) {
        const auto code = static_cast<unsigned char>(c);
        return code < 0x20 || code == 0x7f;
    });
}

// A weak ETag cannot guard a range: the server would ignore it and send everything again. A
// coded body has no validator either: its ranges would count coded bytes, not package bytes.
std::optional<std::string> validator_of(const HttpHeaders& headers) {
    if (auto coding = headers.get("Content-Encoding"); coding && *coding != "identity")
        return std::nullopt;
    if (auto etag = headers.get("ETag");
        etag && !etag->starts_with("W/") && usable_validator(*etag))
        return etag;
    if (auto modified = headers.get("Last-Modified"); modified && usable_validator(*modified))
        return modified;
    return std::nullopt;
}

bool take_number(std::string_view& text, std::uint64_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool take_char(std::string_view& text, char c) {
    if (!text.starts_with(c)) return false;
    text.remove_prefix(1);
    return true;
}

struct ContentRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> total;
};

// "bytes FIRST-LAST/TOTAL", or with "*" for an unknown total.
std::optional<ContentRange> parse_content_range(std::string_view text) {
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    ContentRange range;
    std::uint64_t last = 0;
    if (!take_number(text, range.first) || !take_char(text, '-') || !take_number(text, last) ||
        last < range.first || !take_char(text, '/'))
        return std::nullopt;
    if (text == "*") return range;
    std::uint64_t total = 0;
    if (!take_number(text, total) || !text.empty() || total <= last) return std::nullopt;
    range.total = total;
    return range;
}

std::int64_t now_in_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

// Receives the package: keeps it in memory and in the partial file, hashes it as it arrives and
// reports progress over the whole package, kept part included.
struct Receiver {
    const std::function<void(float)>& on_progress;
    const std::string& url;
    fs::path partial_at;
    Sha256 hash;
    PackageBuffer bytes;
    std::optional<PartialFile> partial;
    std::uint64_t kept = 0;      // held before this request, from the partial
    std::uint64_t received = 0;  // arrived in this request
    std::uint64_t last_reported = 0;
    std::optional<std::uint64_t> total;
    bool start_over = false;  // the answer does not continue the kept part
    bool over_https = url.starts_with("https:");
    std::optional<std::string> error;

    std::uint64_t held() const { return kept + received; }

    void report() {
        if (!on_progress) return;
        on_progress(total ? static_cast<float>(held()) / static_cast<float>(*total) : 0.0f);
    }

    void reserve(std::optional<std::uint64_t> wanted) {
        const std::uint64_t size = wanted.value_or(NO_LENGTH_RESERVE);
        bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, MAX_RESERVE)));
    }

    bool take(std::span<const std::byte> piece) {
        if (auto hashed = hash.update(piece); !hashed) {
            error = hashed.error();
            return false;
        }
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return true;
    }

    void on_headers(const HttpHeaders& headers) {
        over_https = headers.over_https();
        if (kept > 0 && headers.status() == 206) {
            continue_kept(headers);
        } else {
            start_afresh(headers);
        }
    }

    void continue_kept(const HttpHeaders& headers) {
        const auto range = headers.get("Content-Range").and_then([](const std::string& text) {
            return parse_content_range(text);
        });
        if (!range || range->first != kept) {
            start_over = true;
            return;
        }
        const auto length = headers.get("Content-Length").and_then([](const std::string& text) {
            return parse_content_length(text);
        });
        total = range->total ? range->total
                             : length.transform([this](std::uint64_t n) { return kept + n; });
        reserve(total);
        last_reported = kept;
        report();
    }

    // The whole package comes: the first download, or a server that sent it all again.
    void start_afresh(const HttpHeaders& headers) {
        if (kept > 0 && !forget_kept()) return;
        total = headers.get("Content-Length").and_then([](const std::string& text) {
            return parse_content_length(text);
        });
        reserve(total);
        partial.reset();
        const auto validator = validator_of(headers);
        if (validator) {
            partial = PartialFile::create(
                partial_at,
                {.url = url, .validator = *validator, .created = now_in_seconds(), .size = total});
        } else {
            std::error_code ignored;  // without a validator no later request could continue it
            fs::remove(partial_at, ignored);
        }
    }

    bool forget_kept() {
        auto fresh = Sha256::create();
        if (!fresh) {
            error = fresh.error();
            return false;
        }
        hash = std::move(*fresh);
        bytes.clear();
        kept = 0;
        last_reported = 0;
        return true;
    }

    bool on_body(std::span<const std::byte> piece) {
        if (start_over || error) return false;
        try {
            if (!take(piece)) return false;
            if (partial && !partial->append(piece)) partial.reset();
            received += piece.size();
            if (held() - last_reported >= PROGRESS_STEP) {
                last_reported = held();
                report();
            }
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }
};

std::expected<Receiver, std::string> make_receiver(const std::string& url, std::string_view version,
                                                   const std::function<void(float)>& on_progress) {
    auto hash = Sha256::create();
    if (!hash) return Failure("Read failed: " + hash.error());
    return Receiver{.on_progress = on_progress,
                    .url = url,
                    .partial_at = partial_path(version),
                    .hash = std::move(*hash)};
}

// Hashes and holds the kept bytes, hashed first so that the digest covers the whole package.
bool take_kept(Receiver& receiver, PartialFile partial) {
    receiver.reserve(partial.origin().size.value_or(partial.kept()));
    auto read =
        partial.read_kept([&](std::span<const std::byte> piece) { return receiver.take(piece); });
    if (!read || receiver.error) {
        partial.discard();
        return false;
    }
    receiver.kept = partial.kept();
    receiver.partial = std::move(partial);
    return true;
}

Result finish(Receiver& receiver) {
    auto digest = receiver.hash.finish();
    if (!digest) return Failure("Read failed: " + digest.error());
    return Package{.bytes = std::move(receiver.bytes),
                   .sha256 = std::move(*digest),
                   .over_https = receiver.over_https};
}

std::vector<std::string> range_headers(const Receiver& receiver) {
    if (receiver.kept == 0) return {};
    return {"Range: bytes=" + std::to_string(receiver.kept) + "-",
            "If-Range: " + receiver.partial->origin().validator};
}

// Absent when the server does not continue the kept part, so the download starts from zero.
std::optional<Result> fetch(const std::string& url, Receiver& receiver,
                            const DownloadSettings& settings, std::ostream& log) {
    const bool resuming = receiver.kept > 0;
    if (resuming && receiver.partial->origin().size == receiver.kept) return finish(receiver);
    HttpSettings http = settings.http;
    http.max_body -= receiver.kept;
    HttpHandlers handlers{
        .on_headers = [&](const HttpHeaders& headers) { receiver.on_headers(headers); },
        .on_body = [&](std::span<const std::byte> piece) { return receiver.on_body(piece); },
    };
    auto got = http_get(url, handlers, http, range_headers(receiver));
    if (receiver.start_over || (!got && resuming && got.error().status == 416)) return std::nullopt;
    if (!got) {
        if (got.error().stage == HttpFailure::Stage::Request)
            return Failure("Download failed: " + got.error().description);
        return Failure("Read failed: " + receiver.error.value_or(got.error().description));
    }
    if (receiver.received > PROGRESS_STEP) log << "\n" << std::flush;
    return finish(receiver);
}

// Continues the kept part; absent when it cannot be continued and must be dropped.
std::optional<Result> resume(const std::string& url, std::string_view version, PartialFile kept,
                             const std::function<void(float)>& on_progress,
                             const DownloadSettings& settings, std::ostream& log) {
    auto receiver = make_receiver(url, version, on_progress);
    if (!receiver) return Failure(receiver.error());
    if (!take_kept(*receiver, std::move(kept))) return std::nullopt;
    return fetch(url, *receiver, settings, log);
}

}  // namespace

Result download_package(const std::string& url, std::string_view version,
                        const std::function<void(float)>& on_progress,
                        const DownloadSettings& settings, std::ostream& log) {
    auto kept = PartialFile::open_kept(partial_path(version), url, std::chrono::system_clock::now(),
                                       settings.partial_max_age);
    if (kept && kept->kept() <= settings.http.max_body) {
        auto resumed = resume(url, version, std::move(*kept), on_progress, settings, log);
        if (resumed) return std::move(*resumed);
        forget_partial_download(version);
    }
    kept.reset();
    auto receiver = make_receiver(url, version, on_progress);
    if (!receiver) return Failure(receiver.error());
    // Without a kept part nothing can ask to start over.
    return *fetch(url, *receiver, settings, log);
}

void forget_partial_download(std::string_view version) {
    std::error_code ignored;
    fs::remove(partial_path(version), ignored);
}

}  // namespace orvo
