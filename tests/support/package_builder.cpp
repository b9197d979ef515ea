/*
 * Builds package archives in memory for tests. Entry makers fill in PackageEntry values; build_tar
 * turns each into a libarchive header plus any data and collects the tar bytes in a string. That
 * string can then be compressed with zstd, padded to an exact length and hashed, each step taking
 * the bytes of the one before. Library failures surface as exceptions, and no state is kept
 * between calls.
 */
#include "tests/support/package_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Returning the full length tells libarchive that the whole block was taken; a negative value
// would report a failed write.
la_ssize_t append_to_string(archive*, void* client, const void* buffer, size_t length) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// libarchive's codes fall as severity rises, so a warning passes and only worse results throw. The
// error string may be null, hence the fallback text.
void check(archive* a, int rc, const char* what) {
    if (rc < ARCHIVE_WARN) {
        const char* err = archive_error_string(a);
        throw std::runtime_error(std::string(what) + ": " + (err ? err : "unknown error"));
    }
}

void fill(archive_entry* e, const PackageEntry& entry) {
    archive_entry_set_pathname(e, entry.path.c_str());
    // A fixed time keeps the clock out of the bytes, so a package's hash does not depend on when
    // it was built.
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (entry.kind) {
        case PackageEntry::Kind::File:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, entry.mode);
            archive_entry_set_size(e, static_cast<la_int64_t>(entry.content.size()));
            break;
        case PackageEntry::Kind::Sparse:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, entry.mode);
            archive_entry_set_size(e, static_cast<la_int64_t>(entry.sparse_size));
            // Only the content at offset 0 is marked as data; the rest up to sparse_size is a
            // hole. With 4 bytes of content and a size of 1000000, the header declares 1000000 but
            // only 4 bytes of file data are stored. The size must be set first, because libarchive
            // drops a region that reaches past it.
            archive_entry_sparse_add_entry(e, 0, static_cast<la_int64_t>(entry.content.size()));
            break;
        case PackageEntry::Kind::Directory:
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, entry.mode);
            break;
        case PackageEntry::Kind::Symlink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_perm(e, 0777);
            archive_entry_set_symlink(e, entry.target.c_str());
            break;
        case PackageEntry::Kind::Hardlink:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            // No size is set: a hard link's data belongs to the entry it names.
            archive_entry_set_hardlink(e, entry.target.c_str());
            break;
    }
}

}  // namespace

PackageEntry file_entry(std::string path, std::string content, int mode) {
    return {.kind = PackageEntry::Kind::File,
            .path = std::move(path),
            .content = std::move(content),
            .mode = mode};
}

PackageEntry sparse_entry(std::string path, std::string content, std::uint64_t declared_size) {
    return {.kind = PackageEntry::Kind::Sparse,
            .path = std::move(path),
            .content = std::move(content),
            .sparse_size = declared_size};
}

PackageEntry dir_entry(std::string path, int mode) {
    return {.kind = PackageEntry::Kind::Directory, .path = std::move(path), .mode = mode};
}

PackageEntry symlink_entry(std::string path, std::string target) {
    return {
        .kind = PackageEntry::Kind::Symlink, .path = std::move(path), .target = std::move(target)};
}

PackageEntry hardlink_entry(std::string path, std::string target) {
    return {
        .kind = PackageEntry::Kind::Hardlink, .path = std::move(path), .target = std::move(target)};
}

std::string build_tar(const std::vector<PackageEntry>& entries) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
    std::string out;
    check(a.get(), archive_write_set_format_pax_restricted(a.get()), "set format");
    check(a.get(), archive_write_open(a.get(), &out, nullptr, append_to_string, nullptr), "open");
    for (const auto& entry : entries) {
        std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
        fill(e.get(), entry);
        check(a.get(), archive_write_header(a.get(), e.get()), "write header");
        // Content set on a directory or link is ignored.
        const bool has_data =
            entry.kind == PackageEntry::Kind::File || entry.kind == PackageEntry::Kind::Sparse;
        if (has_data && !entry.content.empty()) {
            auto n = archive_write_data(a.get(), entry.content.data(), entry.content.size());
            // A negative count is a libarchive status code, so check can judge it.
            if (n < 0) check(a.get(), static_cast<int>(n), "write data");
        }
    }
    // Closing writes the end-of-archive blocks and flushes what is buffered; `out` is complete
    // only after this.
    check(a.get(), archive_write_close(a.get()), "close");
    return out;
}

std::string zstd_compress(std::string_view data, int level) {
    // The bound is the worst-case compressed size, so the output always has room; it is trimmed to
    // the real size below.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

std::string build_tar_zst(const std::vector<PackageEntry>& entries, int level) {
    return zstd_compress(build_tar(entries), level);
}

// Appends a zstd skippable frame, which decoders pass over, so the unpacked content stays the
// same. Its header takes 8 bytes: padding 100 bytes to 150 adds 8 plus 42 zeros. The smallest
// reachable total is 108, and asking for the present size throws.
std::string pad_to_size(std::string package, std::size_t total_size) {
    if (total_size < package.size() + 8) throw std::invalid_argument("package too large to pad");
    auto put_le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) package.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // Worked out before the header is appended, since put_le32 makes `package` itself longer.
    std::size_t payload = total_size - package.size() - 8;
    put_le32(0x184D2A50);  // first skippable-frame magic number
    put_le32(static_cast<std::uint32_t>(payload));
    package.append(payload, '\0');
    return package;
}

// On POSIX `rest` is the body of a shell script; on Windows the result merely begins with an
// executable's two-byte signature.
std::string agent_program(std::string_view rest) {
#ifdef _WIN32
    return "MZ" + std::string(rest);
#else
    return "#!/bin/sh\n" + std::string(rest);
#endif
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xaf gives "a", then "f", so 32 digest bytes become 64 lowercase
        // characters.
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0xf]);
    }
    return out;
}

}  // namespace testsupport
