#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

// One agent package as the server offers it: the archive and its published digest.
struct DemoPackage {
    std::string version;
    std::string file_name;  // orvo-cli-{version}.tar.zst
    std::filesystem::path archive;
    std::filesystem::path checksum;                  // the archive's path with ".sha256" appended
    std::string sha256;                              // 64 lower-case hexadecimal digits
    std::optional<std::filesystem::path> signature;  // the checksum's path with ".sig" appended
    // Served beside the archive under their file names: the delta from the earlier version,
    // its digest and, when signed, the digest's signature.
    std::vector<std::filesystem::path> beside;
};

std::string package_file_name(std::string_view version);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::expected<std::string, std::string> sha256_hex(std::string_view bytes);

// Writes a zstd-compressed tar holding `agent` as the agent executable (mode 0755) at the top
// level, plus its .sha256 file, into `work_dir`; with a private key in PEM, also the digest's
// .sha256.sig.
std::expected<DemoPackage, std::string> build_package(
    const std::filesystem::path& agent, const std::filesystem::path& work_dir,
    std::string_view version, const std::optional<std::string>& signing_key = std::nullopt);

// Writes `to.file_name + ".from-" + from.version + ".delta"`, made by the vendor's delta tool, with
// its .sha256 and, with a private key in PEM, the digest's .sha256.sig, into the folder of
// `to.archive`, and lists them in `to.beside`.
std::expected<void, std::string> add_delta(const DemoPackage& from, DemoPackage& to,
                                           const std::optional<std::string>& signing_key);

}  // namespace demo
