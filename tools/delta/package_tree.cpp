/*
 * Streams a zstd-compressed tar through libarchive and gathers its entries into a PackageTree,
 * with file contents held as strings. read_package_tree opens the archive and steps from header to
 * header; read_entry checks the name and type of an entry and, for a regular file, pulls its data
 * through read_content before the next header is requested. The first entry that fails a check
 * ends the whole read. The helpers return the tail of a sentence, such as "is a hard link", and
 * read_package_tree puts the package and entry name in front of it.
 */
#include "tools/delta/package_tree.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <set>
#include <system_error>

#include "launcher/package/delta_manifest.hpp"
#include "launcher/support/entry_names.hpp"

namespace delta_tool {

namespace {

using Failure = std::unexpected<std::string>;

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_failure(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

std::expected<std::string, std::string> read_content(archive* a, la_int64_t size) {
    // The sign is tested first because a negative size would turn into a huge unsigned number. The
    // limit also bounds the allocation below, which trusts the size given in the header.
    if (size < 0 || static_cast<std::uint64_t>(size) > orvo::DELTA_MAX_FILE_BYTES)
        return Failure(std::string("is larger than a delta may build"));
    std::string content(static_cast<std::size_t>(size), '\0');
    std::size_t filled = 0;
    // libarchive may hand over fewer bytes than asked for, so the loop continues from the filled
    // offset. An empty file skips it, and a return of 0 before the buffer is full means the data
    // is shorter than the header promised.
    while (filled < content.size()) {
        const la_ssize_t n = archive_read_data(a, content.data() + filled, content.size() - filled);
        if (n < 0) return Failure(archive_failure(a));
        if (n == 0) return Failure(std::string("ends early"));
        filled += static_cast<std::size_t>(n);
    }
    return content;
}

// "." or "./": the package's top folder itself, which the launcher skips as well.
bool names_the_top(std::string_view name) {
    for (char c : name)
        if (c != '.' && c != '/') return false;
    // "./." passes, while "../" consists of the same characters but climbs out of the package, so
    // it is left for the name check in read_entry.
    return name.find("..") == std::string_view::npos;
}

std::expected<TreeEntry, std::string> read_entry(archive* a, archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    auto parts = name ? orvo::entry_parts(name) : std::nullopt;
    if (!parts) return Failure(std::string("has a name packages may not use"));
    // The mask keeps the nine permission bits plus set-user-ID, set-group-ID and sticky.
    TreeEntry out{.mode = static_cast<std::uint32_t>(archive_entry_perm(entry) & 07777)};
    for (const auto& part : *parts) out.path += (out.path.empty() ? "" : "/") + part;
    // Tested before the type, since a hard link entry can otherwise look like a regular file.
    if (archive_entry_hardlink(entry)) return Failure(std::string("is a hard link"));
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: {
            auto content = read_content(a, archive_entry_size(entry));
            if (!content) return Failure(content.error());
            out.content = std::move(*content);
            return out;
        }
        case AE_IFDIR:
            out.kind = TreeEntry::Kind::Folder;
            return out;
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            // The first argument is how many folders deep the link sits: "a/b/link" has three
            // parts, so its target is judged from depth 2.
            if (!target || !orvo::link_stays_inside(parts->size() - 1, target))
                return Failure(std::string("is a link that leads outside"));
            out.kind = TreeEntry::Kind::Link;
            out.target = target;
            return out;
        }
        default:
            return Failure(std::string("is neither a file, a folder nor a link"));
    }
}

}  // namespace

std::expected<PackageTree, std::string> read_package_tree(const std::filesystem::path& package) {
    std::error_code ec;
    PackageTree tree{.package_bytes = std::filesystem::file_size(package, ec)};
    if (ec) return Failure("cannot read " + package.string() + ": " + ec.message());
    std::unique_ptr<archive, ReaderDeleter> a(archive_read_new());
    if (!a) return Failure(std::string("cannot allocate the tar reader"));
    archive_read_support_filter_zstd(a.get());
    archive_read_support_format_tar(a.get());
    // The path's own characters: on Windows libarchive's wide call, not the ANSI code page.
#ifdef _WIN32
    const int opened = archive_read_open_filename_w(a.get(), package.c_str(), 1 << 20);
#else
    const int opened = archive_read_open_filename(a.get(), package.c_str(), 1 << 20);
#endif
    if (opened != ARCHIVE_OK) return Failure(package.string() + ": " + archive_failure(a.get()));
    std::set<std::string> seen;
    for (;;) {
        archive_entry* entry = nullptr;
        // The entry belongs to the reader and is reused by the next call, so what is needed from
        // it must be copied out within this round. ARCHIVE_WARN still delivers a usable entry and
        // is accepted.
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) return tree;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return Failure(package.string() + ": " + archive_failure(a.get()));
        const char* name = archive_entry_pathname(entry);
        if (name && names_the_top(name) && archive_entry_filetype(entry) == AE_IFDIR) continue;
        auto read = read_entry(a.get(), entry);
        if (!read)
            return Failure(package.string() + ": the entry \"" + (name ? name : "") + "\" " +
                           read.error());
        // Compares the rejoined path, not the raw name from the archive.
        if (!seen.insert(read->path).second)
            return Failure(package.string() + ": the entry \"" + read->path + "\" is listed twice");
        tree.entries.push_back(std::move(*read));
    }
}

}  // namespace delta_tool
