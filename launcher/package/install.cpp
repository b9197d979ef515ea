#include "launcher/package/install.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "launcher/data/config.hpp"
#include "launcher/data/marker.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/data/version_store.hpp"
#include "launcher/disk/folder_tree.hpp"
#include "launcher/disk/instance_lock.hpp"
#include "launcher/disk/private_dirs.hpp"
#include "launcher/package/beside_fetch.hpp"
#include "launcher/package/block_pipe.hpp"
#include "launcher/package/delta_install.hpp"
#include "launcher/package/package_download.hpp"
#include "launcher/package/package_signature.hpp"
#include "launcher/package/tar_disk.hpp"
#include "launcher/package/tar_extract.hpp"
#include "launcher/package/zstd_stream.hpp"
#include "launcher/support/platform.hpp"
#include "launcher/support/text.hpp"
#include "launcher/support/url_scheme.hpp"

namespace orvo {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;

// The published digest of the package, as text.
std::expected<std::string, std::string> read_digest(const std::string& url, bool over_https,
                                                    const InstallSettings& settings) {
    auto text = fetch_beside(url + ".sha256", over_https, settings.checksum);
    if (!text) return Failure("Read SHA256 failed: " + text.error().description);
    if (!is_valid_utf8(*text))
        return Failure("Read SHA256 failed: the checksum file is not valid UTF-8 text");
    return std::string(trim_unicode_space(*text));
}

// Whoever serves the package also serves its digest; only a signature by a key that never sits
// on a server shows the vendor meant this package for this version.
std::expected<void, std::string> verify_signature(const std::string& url,
                                                  const std::string& version,
                                                  const std::string& digest, bool over_https,
                                                  const InstallSettings& settings) {
    HttpSettings http = settings.checksum;
    http.max_body = std::min(http.max_body, SIGNATURE_MAX_BYTES);
    const auto text = fetch_beside(url + ".sha256.sig", over_https, http);
    std::expected<void, std::string> checked;
    if (!text) {
        checked = Failure(text.error().description);
    } else if (auto signature = read_package_signature(*text); !signature) {
        checked = Failure(signature.error());
    } else {
        checked = verify_package_signature(version, digest, *signature, settings.package_keys);
    }
    if (checked) return {};
    return Failure("Signature check failed: " + checked.error());
}

// With keys built in, the digest and its signature come before the package, so that only bytes
// whose digest the vendor signed for this version are ever parsed. Absent without keys.
std::expected<std::optional<std::string>, std::string> signed_digest(
    const std::string& url, const std::string& version, bool over_https,
    const InstallSettings& settings) {
    if (settings.package_keys.empty()) return std::nullopt;
    auto digest = read_digest(url, over_https, settings);
    if (!digest) return Failure(digest.error());
    if (auto signed_ = verify_signature(url, version, *digest, over_https, settings); !signed_)
        return Failure(signed_.error());
    return std::optional(std::move(*digest));
}

// The verdict on the bytes that arrived. A mismatch also drops the kept file: it may hold the
// damaged part; a whole package is kept for the next attempt only when that attempt can find
// it again.
std::expected<void, std::string> verify_package(const std::string& url, const std::string& version,
                                                std::optional<std::string>& digest,
                                                Package& package, const InstallSettings& settings) {
    // A package that ended on https has its digest over https only, whatever its address said.
    if (digest && package.over_https && !is_https(url)) {
        auto again = signed_digest(url, version, true, settings);
        if (!again) {
            package.file.discard();
            return Failure(again.error());
        }
        digest = std::move(*again);
    }
    if (!digest) {
        auto published = read_digest(url, package.over_https, settings);
        if (!published) {
            if (!package.file.resumable()) package.file.discard();
            return Failure(published.error());
        }
        digest = std::move(*published);
    }
    if (*digest != package.sha256) {
        package.file.discard();
        return Failure("SHA256 mismatch: expected " + *digest + ", got " + package.sha256);
    }
    return {};
}

// The first bytes of a program the OS can start: an empty or text file with its execute bit
// would be swapped in over a working agent and then fail at every start.
bool starts_like_a_program(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[4] = {};
    in.read(head, sizeof head);
    const std::string_view start(head, static_cast<std::size_t>(in.gcount()));
#ifdef _WIN32
    return start.starts_with("MZ");
#else
    return start.starts_with(
               "\x7f"
               "ELF") ||
           start.starts_with("#!");
#endif
}

// Without a runnable agent the version would be marked current and never start. The agent must
// be the file itself, not a link: a link's target may change or vanish after the checks.
std::expected<void, std::string> holds_agent(const fs::path& dest) {
    const std::string name(AGENT_EXECUTABLE);
    const fs::path agent = dest / platform::from_utf8(name);
    switch (entry_type(agent)) {
        case fs::file_type::regular:
            break;
        case fs::file_type::not_found:
            return Failure("the package holds no " + name);
        case fs::file_type::symlink:
            return Failure(name + " in the package is a link, not the program");
        default:
            return Failure(name + " in the package is not a regular file");
    }
#ifndef _WIN32
    // Windows has no execute bit: what ends in .exe runs.
    std::error_code ec;
    if ((fs::symlink_status(agent, ec).permissions() & fs::perms::owner_exec) == fs::perms::none)
        return Failure(name + " in the package is not executable");
#endif
    if (!starts_like_a_program(agent))
        return Failure(name + " in the package is not a program for this system");
    return {};
}

// Why an unpacking failed, and whether the package itself is to blame: verified bytes that do
// not unpack stay wrong however often they are fetched again, but a disk that is full or fails
// says nothing about them.
struct UnpackFailure {
    std::string text;
    bool disk_trouble = false;
};
using Unpacked = std::expected<void, UnpackFailure>;

std::unexpected<UnpackFailure> unpack_failure(std::string text, bool disk_trouble = false) {
    return std::unexpected(UnpackFailure{std::move(text), disk_trouble});
}

std::string mebibytes(std::uint64_t bytes) {
    const auto tenths = (bytes * 10 + (1 << 20) - 1) >> 20;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// The package's unpacked size, where its first frame tells it, checked against the limit and the
// free space before anything is written: a disk that is too small fails at once and says by how
// much, instead of filling up half-way.
Unpacked check_room(std::span<const std::byte> head, const ExtractLimits& limits) {
    const auto size = zstd_content_size(head);
    if (!size) return {};
    if (*size > limits.max_bytes)
        return unpack_failure("Extract failed: archive unpacks to more than " +
                              std::to_string(limits.max_bytes) + " bytes");
    std::error_code ec;
    const std::uint64_t available = platform::free_space(versions_dir(), ec);
    if (ec || available >= *size) return {};
    return unpack_failure(
        "Extract failed: " +
            platform::error_text(std::make_error_code(std::errc::no_space_on_device)) +
            ": the package unpacks to " + mebibytes(*size) + ", " + mebibytes(available) +
            " are free (" + mebibytes(*size - available) + " missing)",
        true);
}

// The package as it arrives, checked for room on its first block, through zstd and tar into
// `dest`; runs on the pipe's thread.
Unpacked unpack_stream(const ReadPiece& read, const fs::path& dest, const ExtractLimits& limits) {
    bool first = true;
    std::optional<UnpackFailure> no_room;
    const ReadPiece checked = [&]() -> std::expected<std::span<const std::byte>, std::string> {
        auto piece = read();
        if (first && piece && !piece->empty()) {
            first = false;
            if (auto room = check_room(*piece, limits); !room) {
                no_room = room.error();
                return std::unexpected(no_room->text);
            }
        }
        return piece;
    };
    auto stream = ZstdStream::create(checked);
    if (!stream) return unpack_failure("Zstd decompress failed: " + stream.error());
    auto extracted = extract_tar([&] { return stream->read(); }, dest, limits, TAR_DISK_FLUSHES);
    if (no_room) return std::unexpected(*no_room);
    if (!extracted)
        return unpack_failure("Extract failed: " + extracted.error().description,
                              is_disk_trouble(extracted.error().cause));
    return {};
}

// The staging folder the package is unpacked into while it downloads, and the thread that does
// it. The download starting again from zero starts the unpacking again in a fresh folder.
class StreamingUnpack {
  public:
    explicit StreamingUnpack(ExtractLimits limits) : limits_(limits) {
        sink_.take = [this](std::vector<std::byte> block) {
            if (pipe_) pipe_->push(std::move(block));
        };
        sink_.restart = [this] { restart(); };
    }
    ~StreamingUnpack() { drop(); }

    // A fresh staging folder and an unpacking that waits for the first block.
    std::expected<void, std::string> start() {
        remove_staging_leftovers();
        auto staging = create_staging_folder();
        if (!staging) return Failure("Create dir failed: " + staging.error());
        staging_ = *staging;
        std::error_code ec;
        // Resolved so the tar writer's link checks never trip over links above the data folder;
        // on Windows in the \\?\ form, which the unpacking hands on to Win32.
        dest_ = platform::canonical(staging_, ec);
        if (ec) return Failure("Create dir failed: " + platform::error_text(ec));
        done_ = unpack_failure("Extract failed: the package ended early");
        pipe_.emplace(
            [this](const ReadPiece& read) { done_ = unpack_stream(read, dest_, limits_); });
        return {};
    }

    PackageSink& sink() { return sink_; }
    const fs::path& staging() const { return staging_; }
    const fs::path& dest() const { return dest_; }

    // The whole package has been handed over: how its unpacking went.
    Unpacked finish() {
        if (!pipe_) return done_;
        pipe_->finish();
        pipe_.reset();
        return done_;
    }

    // Nothing of the staging folder is kept.
    void drop() {
        pipe_.reset();
        if (!staging_.empty()) (void)remove_tree(staging_);
        staging_.clear();
    }

  private:
    void restart() {
        drop();
        if (auto started = start(); !started) {
            // The next block finds no pipe; the failure is the verdict.
            pipe_.reset();
            done_ = unpack_failure(started.error());
        }
    }

    ExtractLimits limits_;
    PackageSink sink_;
    fs::path staging_;
    fs::path dest_;
    Unpacked done_;
    std::optional<BlockPipe> pipe_;
};

// Builds the version beside its folder and puts the result in place only once it is whole, so a
// failure leaves what was installed before untouched.
Unpacked stage_version(const std::string& version,
                       const std::function<Unpacked(const fs::path&)>& fill) {
    remove_staging_leftovers();
    auto staging = create_staging_folder();
    if (!staging) return unpack_failure("Create dir failed: " + staging.error());
    std::error_code ec;
    // Resolved so the tar writer's link checks never trip over links above the data folder; on
    // Windows in the \\?\ form, which the unpacking hands on to Win32.
    const fs::path dest = platform::canonical(*staging, ec);
    Unpacked done =
        ec ? unpack_failure("Create dir failed: " + platform::error_text(ec)) : fill(dest);
    if (done) {
        if (auto agent = holds_agent(dest); !agent)
            done = unpack_failure("Extract failed: " + agent.error());
    }
    if (done) {
        if (auto placed = put_in_place(*staging, version); !placed)
            done = unpack_failure("Extract failed: " + placed.error());
    }
    (void)remove_tree(*staging);  // gone already unless something failed
    return done;
}

// The installed version a delta may start from: the current one, its folder still holding its
// agent. The delta checks every file it uses against its digest.
std::optional<std::string> delta_base(const std::string& version) {
    // A kept download of the whole package is continued, not dropped for a delta.
    if (entry_type(partial_path(version)) != fs::file_type::not_found) return std::nullopt;
    auto current = read_current_version();
    if (!current || *current == version) return std::nullopt;
    if (entry_type(version_dir(*current)) != fs::file_type::directory) return std::nullopt;
    if (!holds_agent(version_dir(*current))) return std::nullopt;
    return current;
}

// True when the delta put the version in place; otherwise it said why, and the whole package
// follows.
bool installed_from_delta(const std::string& url, const std::string& version,
                          const std::function<void(float)>& on_progress,
                          const InstallSettings& settings, std::ostream& log) {
    const auto from = delta_base(version);
    if (!from) return false;
    const StageVersion stage = [](const std::string& to,
                                  const FillStaging& fill) -> std::expected<void, std::string> {
        auto staged = stage_version(to, [&fill](const fs::path& dest) -> Unpacked {
            if (auto filled = fill(dest); !filled) return unpack_failure(filled.error());
            return {};
        });
        if (!staged) return Failure(staged.error().text);
        return {};
    };
    auto delta = install_delta(url, version, *from, on_progress, settings, log, stage);
    if (!delta) log << "  " << delta.error() << "\n" << std::flush;
    return delta.has_value();
}

// The whole package: its digest (signed, with keys) first, then downloaded and unpacked on a
// second thread as it arrives; only a verified result is put in place.
std::expected<std::string, std::string> install_whole(const std::string& url,
                                                      const std::string& version,
                                                      const std::function<void(float)>& on_progress,
                                                      const InstallSettings& settings,
                                                      std::ostream& log) {
    auto digest = signed_digest(url, version, is_https(url), settings);
    if (!digest) return Failure(digest.error());

    // Nothing leaves the staging folder before the verdict.
    StreamingUnpack unpacking(settings.limits);
    if (auto started = unpacking.start(); !started) return Failure(started.error());
    const DownloadSettings download{.http = settings.package,
                                    .partial_max_age = settings.partial_max_age,
                                    .sink = &unpacking.sink()};
    auto package = download_package(url, version, on_progress, download, log);
    if (!package) return Failure(package.error());
    auto unpacked = unpacking.finish();
    if (auto verified = verify_package(url, version, *digest, *package, settings); !verified)
        return Failure(verified.error());
    log << "  SHA256 verified\n" << std::flush;
    if (!settings.package_keys.empty()) log << "  Signature verified\n" << std::flush;

    if (unpacked) {
        if (auto agent = holds_agent(unpacking.dest()); !agent)
            unpacked = unpack_failure("Extract failed: " + agent.error());
    }
    if (unpacked) {
        if (auto placed = put_in_place(unpacking.staging(), version, TAR_DISK_FLUSHES); !placed)
            unpacked = unpack_failure("Extract failed: " + placed.error());
    }
    unpacking.drop();  // gone already unless something failed
    // Kept for the next attempt only when the disk failed it and that attempt can find it.
    if (unpacked || !unpacked.error().disk_trouble || !package->file.resumable())
        package->file.discard();
    if (!unpacked) return Failure(unpacked.error().text);
    log << "  Extracted to " << platform::to_utf8_lossy(version_dir(version)) << "\n" << std::flush;
    return version;
}

std::expected<std::string, std::string> install(const std::string& url, const std::string& version,
                                                const std::function<void(float)>& on_progress,
                                                const InstallSettings& settings,
                                                std::ostream& log) {
    if (auto valid = check_version_name(version); !valid) return Failure(valid.error());
    // The download and the versions are written below it.
    if (auto prepared = prepare_versions_folders(); !prepared)
        return Failure("Create dir failed: " + prepared.error());
    // Held to the end: the clean-ups below may remove only what no running installation owns.
    const auto lock = InstanceLock::take(data_dir() / INSTALL_LOCK_FILE);
    if (lock.state() == InstanceLock::State::HeldElsewhere)
        return Failure("Install failed: " + std::string(INSTALL_BUSY));
    if (lock.state() != InstanceLock::State::Held)
        return Failure("Install failed: cannot lock the data folder: " + lock.error());
    restore_current_version();
    log << "  Downloading " << url << "...\n" << std::flush;
    const bool from_delta = installed_from_delta(url, version, on_progress, settings, log);
    if (!from_delta) {
        if (auto whole = install_whole(url, version, on_progress, settings, log); !whole)
            return whole;
    }

    // The version it replaces stays: the program falls back on it if the new one cannot run.
    const auto previous = read_current_version().value_or("");
    // Only a marker on the disk makes the new version the one that starts.
    if (auto marked = write_current_version(version); !marked)
        return Failure("Write config failed: " + marked.error());
    prune_old_versions(version, log, previous);
    return version;
}

}  // namespace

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
