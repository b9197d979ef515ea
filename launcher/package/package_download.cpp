#include "launcher/package/package_download.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/disk/folder_tree.hpp"
#include "launcher/net/content_range.hpp"
#include "launcher/package/sha256.hpp"
#include "launcher/support/url_scheme.hpp"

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

bool is_coded(const HttpHeaders& headers) {
    const auto coding = headers.get("Content-Encoding");
    return coding && *coding != "identity";
}

// A weak ETag cannot guard a range: the server would ignore it and send everything again. A
// coded body has no validator either: its ranges would count coded bytes, not package bytes.
std::string validator_of(const HttpHeaders& headers) {
    if (is_coded(headers)) return {};
    if (auto etag = headers.get("ETag");
        etag && !etag->starts_with("W/") && usable_validator(*etag))
        return *etag;
    if (auto modified = headers.get("Last-Modified"); modified && usable_validator(*modified))
        return *modified;
    return {};
}

// A coded body's Content-Length counts the bytes on the wire, not the package's.
std::optional<std::uint64_t> announced_length(const HttpHeaders& headers) {
    if (is_coded(headers)) return std::nullopt;
    return headers.get("Content-Length").and_then([](const std::string& text) {
        return parse_content_length(text);
    });
}

std::int64_t now_in_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

// The kept file is written, and the unpacking fed, in blocks of this size rather than in the
// transfer's small pieces: one write per block instead of several per piece.
constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;

std::string too_large(std::uint64_t limit) {
    return "the response body exceeds the limit of " + std::to_string(limit) + " bytes";
}

// Receives the package: writes it to the kept file, hashes it as it arrives and reports
// progress over the whole package, kept part included.
struct Receiver {
    const std::function<void(float)>& on_progress;
    const std::string& url;
    fs::path partial_at;
    std::uint64_t max_bytes = 0;  // the whole package, kept part included
    PackageSink* sink = nullptr;
    Sha256 hash;
    std::optional<PartialFile> file;
    std::uint64_t kept = 0;      // held before this request, from the kept file
    std::uint64_t received = 0;  // arrived in this request
    std::uint64_t last_reported = 0;
    std::optional<std::uint64_t> total;
    bool start_over = false;  // the answer does not continue the kept part
    bool over_limit = false;
    bool over_https = is_https(url);
    std::optional<std::string> error;
    bool write_failed = false;     // `error` says why the disk refused the download
    std::vector<std::byte> block;  // arrived, hashed, not yet written

    std::uint64_t held() const { return kept + received; }

    // Writes the pending block to the kept file and hands it on; false once the disk refused.
    bool write_block() {
        if (write_failed || !file) return false;
        if (block.empty()) return true;
        if (auto written = file->append(block); !written) {
            fail_write(written.error());
            return false;
        }
        if (sink) sink->take(std::move(block));
        block.clear();
        return true;
    }

    void report() {
        if (!on_progress) return;
        if (!total || *total == 0) return on_progress(0.0f);
        on_progress(std::min(1.0f, static_cast<float>(held()) / static_cast<float>(*total)));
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
        const auto known = file->origin().size;
        if (!range || range->first != kept || (known && range->total && *range->total != *known)) {
            start_over = true;
            return;
        }
        total = range->total
                    ? range->total
                    : announced_length(headers).transform([this](auto n) { return kept + n; });
        last_reported = kept;
        report();
    }

    // The whole package comes: the first download, or a server that sent it all again.
    void start_afresh(const HttpHeaders& headers) {
        if (kept > 0 && !forget_kept()) return;
        total = announced_length(headers);
        auto created = PartialFile::create(partial_at, {.url = url,
                                                        .validator = validator_of(headers),
                                                        .created = now_in_seconds(),
                                                        .size = total});
        if (!created) {
            fail_write(created.error());
            return;
        }
        file = std::move(*created);
    }

    void fail_write(std::string reason) {
        error = std::move(reason);
        write_failed = true;
    }

    bool forget_kept() {
        auto fresh = Sha256::create();
        if (!fresh) {
            error = fresh.error();
            return false;
        }
        hash = std::move(*fresh);
        if (sink) sink->restart();
        file->discard();
        file.reset();
        kept = 0;
        last_reported = 0;
        return true;
    }

    bool take(std::span<const std::byte> piece) {
        if (piece.size() > max_bytes - std::min(held(), max_bytes)) {
            over_limit = true;
            error = too_large(max_bytes);
            return false;
        }
        if (auto hashed = hash.update(piece); !hashed) {
            error = hashed.error();
            return false;
        }
        if (block.capacity() < BLOCK_BYTES) block.reserve(BLOCK_BYTES);
        block.insert(block.end(), piece.begin(), piece.end());
        if (block.size() >= BLOCK_BYTES && !write_block()) return false;
        received += piece.size();
        if (held() - last_reported >= PROGRESS_STEP) {
            last_reported = held();
            report();
        }
        return true;
    }

    bool on_body(std::span<const std::byte> piece) {
        if (start_over || error || !file) return false;
        try {
            return take(piece);
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }
};

std::expected<Receiver, std::string> make_receiver(const std::string& url, std::string_view version,
                                                   const std::function<void(float)>& on_progress,
                                                   const DownloadSettings& settings) {
    auto hash = Sha256::create();
    if (!hash) return Failure("Read failed: " + hash.error());
    return Receiver{.on_progress = on_progress,
                    .url = url,
                    .partial_at = partial_path(version),
                    .max_bytes = settings.http.max_body,
                    .sink = settings.sink,
                    .hash = std::move(*hash)};
}

// Hashes the kept bytes first, piece by piece from the file, so that the digest covers the
// whole package.
bool take_kept(Receiver& receiver, PartialFile partial) {
    bool read = partial.rewind().has_value();
    while (read) {
        auto piece = partial.read_piece();
        if (!piece || !receiver.hash.update(*piece)) read = false;
        if (!piece || piece->empty()) break;
        if (receiver.sink) receiver.sink->take({piece->begin(), piece->end()});
    }
    if (!read) {
        partial.discard();
        return false;
    }
    receiver.kept = partial.kept();
    receiver.file = std::move(partial);
    return true;
}

// The whole package is trusted from the disk from here on (unpacked now, reused by a later
// attempt), so it is flushed there first.
Result finish(Receiver& receiver) {
    if (!receiver.file) return Failure("Read failed: the download was not kept");
    if (!receiver.write_block()) {
        receiver.file->discard();
        return Failure("Write failed: " + *receiver.error);
    }
    if (auto flushed = receiver.file->flush(); !flushed) {
        receiver.file->discard();
        return Failure("Write failed: " + flushed.error());
    }
    auto digest = receiver.hash.finish();
    if (!digest) return Failure("Read failed: " + digest.error());
    return Package{.file = std::move(*receiver.file),
                   .sha256 = std::move(*digest),
                   .over_https = receiver.over_https};
}

std::vector<std::string> range_headers(const Receiver& receiver) {
    if (receiver.kept == 0) return {};
    return {"Range: bytes=" + std::to_string(receiver.kept) + "-",
            "If-Range: " + receiver.file->origin().validator};
}

// Absent when the server does not continue the kept part, so the download starts from zero.
std::optional<Result> fetch(const std::string& url, Receiver& receiver,
                            const DownloadSettings& settings, std::ostream& log) {
    const bool resuming = receiver.kept > 0;
    // A whole kept package is asked about too: only the validator still holding shows that it is
    // what the server serves now.
    const bool whole = resuming && receiver.file->origin().size == receiver.kept;
    HttpHandlers handlers{
        .on_headers = [&](const HttpHeaders& headers) { receiver.on_headers(headers); },
        .on_body = [&](std::span<const std::byte> piece) { return receiver.on_body(piece); },
    };
    auto got = http_get(url, handlers, settings.http, range_headers(receiver));
    // Nothing lies past its end while the validator holds; a changed package comes whole instead.
    if (whole && !got && got.error().status == 416) return finish(receiver);
    if (receiver.start_over || (!got && resuming && got.error().status == 416)) return std::nullopt;
    if (!got) {
        // What arrived whole is kept; a block the disk refused was cut back off the file.
        if (!receiver.over_limit && !got.error().too_large) (void)receiver.write_block();
        // Only a download that broke off is kept: one over the limit, or one the server gave no
        // validator for, could never be continued.
        if (receiver.file && (receiver.over_limit || got.error().too_large ||
                              !receiver.file->resumable() || !receiver.file->flush()))
            receiver.file->discard();
        if (receiver.write_failed) return Failure("Write failed: " + *receiver.error);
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
    auto receiver = make_receiver(url, version, on_progress, settings);
    if (!receiver) return Failure(receiver.error());
    if (!take_kept(*receiver, std::move(kept))) return std::nullopt;
    return fetch(url, *receiver, settings, log);
}

}  // namespace

Result download_package(const std::string& url, std::string_view version,
                        const std::function<void(float)>& on_progress,
                        const DownloadSettings& settings, std::ostream& log) {
    remove_other_partials(version);
    auto kept = PartialFile::open_kept(partial_path(version), url, std::chrono::system_clock::now(),
                                       settings.partial_max_age);
    if (kept && kept->kept() <= settings.http.max_body) {
        auto resumed = resume(url, version, std::move(*kept), on_progress, settings, log);
        if (resumed) return std::move(*resumed);
        // What was handed on from the kept part is void now.
        if (settings.sink) settings.sink->restart();
    }
    kept.reset();
    // Refused by the server or too large: never tried again.
    (void)remove_entry(partial_path(version));
    auto receiver = make_receiver(url, version, on_progress, settings);
    if (!receiver) return Failure(receiver.error());
    // Without a kept part nothing can ask to start over.
    return *fetch(url, *receiver, settings, log);
}

}  // namespace orvo
