/*
 * Builds the files the demo server offers for a version: a tar.zst holding the agent, its SHA-256
 * file and, given a key, a signature. build_package must have run for two versions before
 * add_delta can be called, because add_delta reads both archives back from disk, writes the delta
 * next to the newer one and records the new files in its beside list. Failures come back as text,
 * and files written before a failure stay where they are.
 */
#include "tools/demo/demo_packages.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "launcher/data/paths.hpp"
#include "tools/delta/delta_make.hpp"
#include "tools/delta/package_tree.hpp"
#include "tools/sign/signing.hpp"

namespace demo {
namespace {

// These deleters let unique_ptr release the C handles on each early return.
struct ArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteFree>;

std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("Cannot read " + path.string() + ": " + std::strerror(errno));
    std::ostringstream out;
    // Inserting an empty file sets the fail bit on the output stream, not on the input, so the
    // check below passes and an empty string is returned.
    out << in.rdbuf();
    if (in.bad()) return std::unexpected("Cannot read " + path.string());
    return out.str();
}

std::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                             std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test, because buffered bytes may fail to reach the disk as late as this
    // flush.
    out.close();
    if (!out) return std::unexpected("Cannot write " + path.string() + ": " + std::strerror(errno));
    return {};
}

std::string archive_failure(archive* a, std::string_view what) {
    const char* text = archive_error_string(a);
    return std::string(what) + ": " + (text ? text : "unknown libarchive error");
}

std::expected<void, std::string> write_agent_entry(archive* a, std::string_view agent_bytes) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    if (!entry) return std::unexpected("Cannot create a tar entry");
    archive_entry_set_pathname(entry.get(), std::string(orvo::AGENT_EXECUTABLE).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0755);
    // The tar header precedes the data and carries its length, so the size must be set before the
    // header is written.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(agent_bytes.size()));
    // The build time becomes part of the archive, so packing the same agent again a second later
    // gives different bytes and a different digest.
    archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
        return std::unexpected(archive_failure(a, "Cannot write tar header"));
    // The call returns the number of bytes taken, or a negative code; comparing with the full size
    // catches a short write as well as an error.
    if (archive_write_data(a, agent_bytes.data(), agent_bytes.size()) !=
        static_cast<la_ssize_t>(agent_bytes.size()))
        return std::unexpected(archive_failure(a, "Cannot write tar data"));
    return {};
}

std::expected<void, std::string> write_archive(const std::filesystem::path& target,
                                               std::string_view agent_bytes) {
    ArchiveWriter a(archive_write_new());
    if (!a) return std::unexpected("Cannot create an archive writer");
    // The format and filter must be chosen before the file is opened.
    if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_add_filter_zstd(a.get()) != ARCHIVE_OK)
        return std::unexpected(archive_failure(a.get(), "Cannot set up tar.zst writing"));
        // The path's own characters: on Windows libarchive's wide call, not the ANSI code page.
#ifdef _WIN32
    const int opened = archive_write_open_filename_w(a.get(), target.c_str());
#else
    const int opened = archive_write_open_filename(a.get(), target.c_str());
#endif
    if (opened != ARCHIVE_OK)
        return std::unexpected(archive_failure(a.get(), "Cannot open " + target.string()));
    if (auto written = write_agent_entry(a.get(), agent_bytes); !written) return written;
    // Closing writes the end of the tar and of the zstd stream. It is done explicitly because the
    // deleter would discard a failure here, and build_package reads the file back straight
    // afterwards.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return std::unexpected(archive_failure(a.get(), "Cannot finish " + target.string()));
    return {};
}

}  // namespace

std::string package_file_name(std::string_view version) {
    return std::string(orvo::COMPONENT) + "-" + std::string(version) + ".tar.zst";
}

std::expected<std::string, std::string> sha256_hex(std::string_view bytes) {
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return std::unexpected("SHA-256 failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    // The high half of a byte comes first: 0xaf gives "a" and then "f". The 32 bytes of SHA-256
    // thus become 64 digits.
    for (unsigned int i = 0; i < length; ++i) {
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0x0f];
    }
    return text;
}

// The order matters: the archive is finished, read back and hashed, so the digest describes the
// bytes on disk, and the signature is then made over that digest together with the version.
std::expected<DemoPackage, std::string> build_package(
    const std::filesystem::path& agent, const std::filesystem::path& work_dir,
    std::string_view version, const std::optional<std::string>& signing_key) {
    auto agent_bytes = read_bytes(agent);
    if (!agent_bytes) return std::unexpected(agent_bytes.error());
    std::error_code ec;
    std::filesystem::create_directories(work_dir, ec);
    if (ec) return std::unexpected("Cannot create " + work_dir.string() + ": " + ec.message());

    DemoPackage package{.version = std::string(version), .file_name = package_file_name(version)};
    package.archive = work_dir / package.file_name;
    package.checksum = work_dir / (package.file_name + ".sha256");
    if (auto written = write_archive(package.archive, *agent_bytes); !written)
        return std::unexpected(written.error());
    auto archive_bytes = read_bytes(package.archive);
    if (!archive_bytes) return std::unexpected(archive_bytes.error());
    auto digest = sha256_hex(*archive_bytes);
    if (!digest) return std::unexpected(digest.error());
    package.sha256 = *digest;
    if (auto written = write_bytes(package.checksum, package.sha256 + "\n"); !written)
        return std::unexpected(written.error());
    // Without a key the signature path stays empty, which tells an unsigned package from a signed
    // one.
    if (!signing_key) return package;
    auto signature = signing::sign_package(*signing_key, version, package.sha256);
    if (!signature)
        return std::unexpected("Cannot sign " + package.file_name + ": " + signature.error());
    package.signature = package.checksum;
    *package.signature += ".sig";
    if (auto written = write_bytes(*package.signature, *signature); !written)
        return std::unexpected(written.error());
    return package;
}

// Changes the package given as "to" and leaves "from" untouched. Each path joins the beside list
// after its file has been written, so the list names no file whose write failed, even when a later
// step returns an error.
std::expected<void, std::string> add_delta(const DemoPackage& from, DemoPackage& to,
                                           const std::optional<std::string>& signing_key) {
    auto old_tree = delta_tool::read_package_tree(from.archive);
    if (!old_tree) return std::unexpected(old_tree.error());
    auto new_tree = delta_tool::read_package_tree(to.archive);
    if (!new_tree) return std::unexpected(new_tree.error());
    auto delta = delta_tool::make_delta(*old_tree, *new_tree, from.version, to.version);
    if (!delta) return std::unexpected(delta.error());
    // For versions 1.0 and 1.1 the name ends in "1.1.tar.zst.from-1.0.delta", so deltas from
    // different older versions can lie in one folder.
    const auto path =
        to.archive.parent_path() / (to.file_name + ".from-" + from.version + ".delta");
    auto checksum = path;
    // Appends to the file name itself; the / operator would start a new path component instead.
    checksum += ".sha256";
    auto digest = sha256_hex(delta->bytes);
    if (!digest) return std::unexpected(digest.error());
    // The checksum file gets the digest with a line break, while the signature below covers the
    // bare digest.
    for (const auto& [file, bytes] : {std::pair{path, delta->bytes}, {checksum, *digest + "\n"}}) {
        if (auto written = write_bytes(file, bytes); !written)
            return std::unexpected(written.error());
        to.beside.push_back(file);
    }
    if (!signing_key) return {};
    // The newer version goes first here, the reverse of the order make_delta takes. Both are
    // strings, so swapping them would still compile.
    auto signature = signing::sign_delta(*signing_key, to.version, from.version, *digest);
    if (!signature)
        return std::unexpected("Cannot sign " + path.string() + ": " + signature.error());
    auto signature_file = checksum;
    signature_file += ".sig";
    if (auto written = write_bytes(signature_file, *signature); !written)
        return std::unexpected(written.error());
    to.beside.push_back(signature_file);
    return {};
}

}  // namespace demo
