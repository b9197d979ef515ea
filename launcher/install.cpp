#include "launcher/install.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "launcher/config.hpp"
#include "launcher/folder_tree.hpp"
#include "launcher/package_buffer.hpp"
#include "launcher/paths.hpp"
#include "launcher/platform.hpp"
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
    if (auto got = http_get(url, handlers, settings.package); !got) {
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
    if (auto got = http_get(url + ".sha256", handlers, settings.checksum); !got)
        return Failure("Read SHA256 failed: " + got.error().description);
    if (!is_valid_utf8(text))
        return Failure("Read SHA256 failed: the checksum file is not valid UTF-8 text");
    const std::string_view expected = trim_unicode_space(text);
    if (expected != package.sha256)
        return Failure("SHA256 mismatch: expected " + std::string(expected) + ", got " +
                       package.sha256);
    return {};
}

// The agent itself must lie inside, wherever links on the way lead.
std::expected<void, std::string> agent_stays_inside(const fs::path& dest) {
    const fs::path agent = dest / platform::from_utf8(AGENT_EXECUTABLE);
    std::error_code ec;
    if (fs::symlink_status(agent, ec).type() == fs::file_type::not_found) return {};
    const fs::path real = fs::weakly_canonical(agent, ec);
    if (ec || std::mismatch(dest.begin(), dest.end(), real.begin(), real.end()).first != dest.end())
        return Failure(std::string(AGENT_EXECUTABLE) + " leads outside the version folder");
    return {};
}

std::expected<void, std::string> unpack_into(const Package& package, const fs::path& dest,
                                             const ExtractLimits& limits) {
    auto stream = ZstdStream::create(package.bytes);
    if (!stream) return Failure("Zstd decompress failed: " + stream.error());
    auto extracted = extract_tar([&] { return stream->read(); }, dest, limits);
    if (!extracted) return Failure("Extract failed: " + extracted.error());
    if (auto agent = agent_stays_inside(dest); !agent)
        return Failure("Extract failed: " + agent.error());
    return {};
}

// Unpacks beside the version folder and puts the result in place only once it is whole, so a
// failure leaves what was installed before untouched.
std::expected<void, std::string> unpack(const Package& package, const std::string& version,
                                        const ExtractLimits& limits) {
    remove_staging_leftovers();
    auto staging = create_staging_folder();
    if (!staging) return Failure("Create dir failed: " + staging.error());
    std::error_code ec;
    // Resolved so the tar writer's link checks never trip over links above the data folder.
    const fs::path dest = fs::canonical(*staging, ec);
    std::expected<void, std::string> done =
        ec ? Failure("Create dir failed: " + ec.message()) : unpack_into(package, dest, limits);
    if (done) {
        if (auto placed = put_in_place(*staging, version); !placed)
            done = Failure("Extract failed: " + placed.error());
    }
    (void)remove_tree(*staging);  // gone already unless something failed
    return done;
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

    if (auto unpacked = unpack(*package, version, settings.limits); !unpacked)
        return Failure(unpacked.error());
    log << "  Extracted to " << version_dir(version).string() << "\n" << std::flush;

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
