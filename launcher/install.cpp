#include "launcher/install.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "launcher/config.hpp"
#include "launcher/package_buffer.hpp"
#include "launcher/paths.hpp"
#include "launcher/sha256.hpp"
#include "launcher/tar_extract.hpp"
#include "launcher/text.hpp"
#include "launcher/version_store.hpp"
#include "launcher/zstd_stream.hpp"

namespace orvo {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;

struct Package {
    PackageBuffer bytes;
    std::string sha256;
};

// Receives the package body: keeps it, hashes it as it arrives and reports progress.
struct Receiver {
    const std::function<void(float)>& on_progress;
    Sha256 hash;
    PackageBuffer bytes;
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    std::uint64_t last_reported = 0;
    std::optional<std::string> error;  // our own reason for stopping the transfer

    void on_headers(const HttpHeaders& headers) {
        if (auto length = headers.get("Content-Length")) announced = parse_content_length(*length);
        const std::uint64_t wanted = announced ? *announced : NO_LENGTH_RESERVE;
        bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, MAX_RESERVE)));
    }

    bool on_body(std::span<const std::byte> piece) {
        try {
            if (auto hashed = hash.update(piece); !hashed) {
                error = hashed.error();
                return false;
            }
            bytes.insert(bytes.end(), piece.begin(), piece.end());
            received += piece.size();
            if (received - last_reported >= PROGRESS_STEP) {
                last_reported = received;
                if (on_progress)
                    on_progress(announced
                                    ? static_cast<float>(received) / static_cast<float>(*announced)
                                    : 0.0f);
            }
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }
};

std::expected<Package, std::string> download_package(const std::string& url,
                                                     const std::function<void(float)>& on_progress,
                                                     const InstallSettings& settings,
                                                     std::ostream& log) {
    auto hash = Sha256::create();
    if (!hash) return Failure("Read failed: " + hash.error());
    Receiver receiver{.on_progress = on_progress, .hash = std::move(*hash)};
    HttpHandlers handlers{
        .on_headers = [&](const HttpHeaders& headers) { receiver.on_headers(headers); },
        .on_body = [&](std::span<const std::byte> piece) { return receiver.on_body(piece); },
    };
    if (auto got = http_get(url, handlers, settings.http); !got) {
        if (got.error().stage == HttpFailure::Stage::Request)
            return Failure("Download failed: " + got.error().description);
        return Failure("Read failed: " + receiver.error.value_or(got.error().description));
    }
    if (receiver.received > PROGRESS_STEP) log << "\n" << std::flush;
    auto digest = receiver.hash.finish();
    if (!digest) return Failure("Read failed: " + digest.error());
    return Package{.bytes = std::move(receiver.bytes), .sha256 = std::move(*digest)};
}

std::expected<void, std::string> verify_checksum(const std::string& url, const Package& package,
                                                 const InstallSettings& settings) {
    std::string text;
    HttpHandlers handlers{
        .on_body =
            [&](std::span<const std::byte> piece) {
                text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                return true;
            },
    };
    if (auto got = http_get(url + ".sha256", handlers, settings.http); !got)
        return Failure("Read SHA256 failed: " + got.error().description);
    if (!is_valid_utf8(text))
        return Failure("Read SHA256 failed: the checksum file is not valid UTF-8 text");
    const std::string_view expected = trim_unicode_space(text);
    if (expected != package.sha256)
        return Failure("SHA256 mismatch: expected " + std::string(expected) + ", got " +
                       package.sha256);
    return {};
}

std::expected<void, std::string> unpack(const Package& package, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Resolved so the tar writer's link checks never trip over links above the data folder.
    fs::path dest = ec ? fs::path{} : fs::canonical(folder, ec);
    if (ec) return Failure("Create dir failed: " + ec.message());

    auto stream = ZstdStream::create(package.bytes);
    if (!stream) return Failure("Zstd decompress failed: " + stream.error());
    auto extracted = extract_tar([&] { return stream->read(); }, dest);
    if (!extracted) return Failure("Extract failed: " + extracted.error());
    return {};
}

std::expected<std::string, std::string> install(const std::string& url, const std::string& version,
                                                const std::function<void(float)>& on_progress,
                                                const InstallSettings& settings,
                                                std::ostream& log) {
    if (auto valid = check_version_name(version); !valid) return Failure(valid.error());
    log << "  Downloading " << url << "...\n" << std::flush;
    auto package = download_package(url, on_progress, settings, log);
    if (!package) return Failure(package.error());
    if (auto verified = verify_checksum(url, *package, settings); !verified)
        return Failure(verified.error());
    log << "  SHA256 verified\n" << std::flush;

    const fs::path folder = version_dir(version);
    if (auto unpacked = unpack(*package, folder); !unpacked) return Failure(unpacked.error());
    log << "  Extracted to " << folder.string() << "\n" << std::flush;

    (void)write_current_version(
        version);  // the install stands even if the marker cannot be written
    prune_old_versions(version, log);
    return version;
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::expected<void, std::string> check_version_name(std::string_view version) {
    const auto forbidden = [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f ||
               std::string_view(R"(/\:*?"<>|)").find(c) != std::string_view::npos;
    };
    // C1 control characters U+0080..U+009F are the UTF-8 pairs C2 80..C2 9F.
    const bool c1_control = std::ranges::adjacent_find(version, [](char a, char b) {
                                return static_cast<unsigned char>(a) == 0xc2 &&
                                       static_cast<unsigned char>(b) >= 0x80 &&
                                       static_cast<unsigned char>(b) <= 0x9f;
                            }) != version.end();
    if (version.empty() || version == "." || version == ".." || c1_control ||
        std::ranges::any_of(version, forbidden))
        return Failure("Invalid version: \"" + std::string(version) + "\"");
    return {};
}

std::expected<std::string, std::string> install_package(
    const std::string& url, const std::string& version,
    const std::function<void(float)>& on_progress, const InstallSettings& settings) {
    std::ostream silent(nullptr);
    std::ostream& log = settings.log ? *settings.log : silent;
    try {
        return install(url, version, on_progress, settings, log);
    } catch (const std::exception& e) {
        return Failure(std::string("Install failed: ") + e.what());
    }
}

}  // namespace orvo
