/*
 * Converts a delta's manifest between its JSON text and DeltaManifest, and its length between a
 * number and the fixed header. Reading goes from the outside in: size limit, bounded JSON parse,
 * each entry by itself, then the whole tree at once, because duplicates and parents can only be
 * judged across entries. Writing checks none of these rules, so a manifest that breaks them is
 * refused only when it is read. The functions share no state; both directions take the kind and
 * source words from the same two functions.
 */
#include "launcher/package/delta_manifest.hpp"

#include <zstd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "launcher/support/bounded_json.hpp"
#include "launcher/support/entry_names.hpp"

namespace orvo {

namespace {

using nlohmann::json;
using Failure = std::unexpected<std::string>;

// These words are part of the file format: entry_json writes them and kind_named matches against
// them, so changing one makes existing deltas unreadable.
constexpr std::string_view kind_name(DeltaEntry::Kind kind) {
    switch (kind) {
        case DeltaEntry::Kind::File:
            return "file";
        case DeltaEntry::Kind::Folder:
            return "folder";
        case DeltaEntry::Kind::Link:
            return "link";
    }
    return "";
}

constexpr std::string_view source_name(DeltaEntry::Source source) {
    switch (source) {
        case DeltaEntry::Source::Same:
            return "same";
        case DeltaEntry::Source::Patch:
            return "patch";
        case DeltaEntry::Source::Whole:
            return "whole";
    }
    return "";
}

// Writes just the members read_entry asks for in each kind. A member left out here for a kind that
// needs it makes the reader refuse the whole manifest.
json entry_json(const DeltaEntry& entry) {
    json out = {{"path", entry.path}, {"kind", kind_name(entry.kind)}};
    // A link carries no mode, so it ends before that member is written.
    if (entry.kind == DeltaEntry::Kind::Link) {
        out["target"] = entry.target;
        return out;
    }
    out["mode"] = entry.mode;
    if (entry.kind == DeltaEntry::Kind::Folder) return out;
    out["size"] = entry.size;
    out["sha256"] = entry.sha256;
    out["source"] = source_name(entry.source);
    // A patch gets both members, a whole file only payload_size, and an unchanged file neither, as
    // no payload follows for it.
    if (entry.source == DeltaEntry::Source::Patch) out["base_sha256"] = entry.base_sha256;
    if (entry.source != DeltaEntry::Source::Same) out["payload_size"] = entry.payload_size;
    return out;
}

// Upper-case digits are refused, so two equal digests are also equal strings and plain comparison
// is enough.
bool is_digest(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::expected<std::string, std::string> text_member(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return Failure(std::string("the member \"") + name + "\" is missing or not text");
    return it->get<std::string>();
}

// The type test comes before the value is read: -1, 5.0 and "5" are all refused, while max itself
// is still accepted.
std::expected<std::uint64_t, std::string> number_member(const json& object, const char* name,
                                                        std::uint64_t max) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > max)
        return Failure(std::string("the member \"") + name + "\" is missing or out of range");
    return it->get<std::uint64_t>();
}

// A missing or non-text member keeps text_member's own message; the digest test runs only on text
// that was found.
std::expected<std::string, std::string> digest_member(const json& object, const char* name) {
    auto text = text_member(object, name);
    if (text && !is_digest(*text))
        return Failure(std::string("the member \"") + name + "\" is not a SHA-256 digest");
    return text;
}

// Searches by comparing with kind_name, so no second table of words exists. A new kind has to be
// added to this list too, or the reader calls it unknown.
std::optional<DeltaEntry::Kind> kind_named(std::string_view name) {
    for (auto kind : {DeltaEntry::Kind::File, DeltaEntry::Kind::Folder, DeltaEntry::Kind::Link})
        if (kind_name(kind) == name) return kind;
    return std::nullopt;
}

std::optional<DeltaEntry::Source> source_named(std::string_view name) {
    for (auto source :
         {DeltaEntry::Source::Same, DeltaEntry::Source::Patch, DeltaEntry::Source::Whole})
        if (source_name(source) == name) return source;
    return std::nullopt;
}

// Fills the members a file has beyond path, kind and mode. The size is settled before the payload,
// whose limit is computed from it.
std::expected<void, std::string> read_file_members(const json& object, DeltaEntry& entry) {
    auto size = number_member(object, "size", DELTA_MAX_FILE_BYTES);
    auto sha256 = digest_member(object, "sha256");
    auto source_text = text_member(object, "source");
    if (!size) return Failure(size.error());
    if (!sha256) return Failure(sha256.error());
    if (!source_text) return Failure(source_text.error());
    entry.size = *size;
    entry.sha256 = *sha256;
    using enum DeltaEntry::Source;
    const auto source = source_named(*source_text);
    if (!source) return Failure("the source \"" + *source_text + "\" is unknown");
    entry.source = *source;
    // The digest of the installed file is required only here; for other sources base_sha256 stays
    // empty even if the JSON holds one.
    if (entry.source == Patch) {
        auto base = digest_member(object, "base_sha256");
        if (!base) return Failure(base.error());
        entry.base_sha256 = *base;
    }
    // For a file of 1 MiB the bound is 1,048,576 + 4,096 = 1,052,672 bytes. An unchanged file
    // skips this and keeps payload_size 0, which delta_payload_bytes relies on.
    if (entry.source != Same) {
        // Neither a patch (made only when smaller) nor a whole file is larger than this.
        auto payload = number_member(object, "payload_size", ZSTD_compressBound(entry.size));
        if (!payload) return Failure(payload.error());
        entry.payload_size = *payload;
    }
    return {};
}

// Checks one entry in isolation and stores its path as written; check_tree later applies the name
// rules and rewrites the path.
std::expected<DeltaEntry, std::string> read_entry(const json& object) {
    if (!object.is_object()) return Failure(std::string("an entry is not an object"));
    auto path = text_member(object, "path");
    auto kind_text = text_member(object, "kind");
    if (!path) return Failure(path.error());
    if (!kind_text) return Failure(kind_text.error());
    using enum DeltaEntry::Kind;
    const auto kind = kind_named(*kind_text);
    if (!kind) return Failure("the kind \"" + *kind_text + "\" is unknown");
    DeltaEntry entry{.path = *path, .kind = *kind};
    // Returning here leaves mode and size at 0, so a link adds nothing to the byte budget.
    if (entry.kind == Link) {
        auto target = text_member(object, "target");
        if (!target) return Failure(target.error());
        entry.target = *target;
        return entry;
    }
    // Octal 07777 is 4095: the nine permission bits plus setuid, setgid and sticky. The value
    // therefore fits the 32-bit field. An ordinary 0644 appears in the JSON as 420.
    auto mode = number_member(object, "mode", 07777);
    if (!mode) return Failure(mode.error());
    entry.mode = static_cast<std::uint32_t>(*mode);
    if (entry.kind == File) {
        if (auto members = read_file_members(object, entry); !members)
            return Failure(members.error());
    }
    return entry;
}

// Joins the first `count` parts, which must not exceed their number: {"a", "b", "c"} with 2 gives
// "a/b".
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
    return path;
}

// The rules a tar entry passes, for a whole tree at once: names, depth, links, and the entry
// and byte budgets, folders made on the way counting as entries.
std::expected<void, std::string> check_tree(std::vector<DeltaEntry>& entries,
                                            const ExtractLimits& limits) {
    // Serves twice: a failed insert reveals a duplicate, and the second loop looks up what kind
    // each parent folder is.
    std::map<std::string, DeltaEntry::Kind> kinds;
    std::uint64_t bytes = 0;
    // The parts are kept for a second loop because a folder may be listed after the entries inside
    // it.
    std::vector<std::vector<std::string>> all_parts;
    all_parts.reserve(entries.size());
    for (DeltaEntry& entry : entries) {
        auto parts = entry_parts(entry.path);
        if (!parts) return Failure("the entry name \"" + entry.path + "\" is not allowed");
        if (parts->size() > limits.max_depth)
            return Failure("entry nested deeper than " + std::to_string(limits.max_depth) +
                           " levels");
        // Stores the rejoined form, so spellings that split into the same parts count as one path
        // in the duplicate test and the parent lookup.
        entry.path = joined(*parts, parts->size());
        // The first argument is the number of folders above the link: 1 for "lib/current", 0 for a
        // link at the top.
        if (entry.kind == DeltaEntry::Kind::Link &&
            !link_stays_inside(parts->size() - 1, entry.target))
            return Failure("the link \"" + entry.path + "\" leads outside");
        if (!kinds.emplace(entry.path, entry.kind).second)
            return Failure("the entry \"" + entry.path + "\" is listed twice");
        if (kinds.size() > limits.max_entries)
            return Failure("more than " + std::to_string(limits.max_entries) + " entries");
        // Unchanged files count as well, since the sum is over the tree to be built, not over the
        // download. It cannot wrap: a manifest text of at most 2^24 bytes holds fewer than 2^24
        // entries of at most 2^30 bytes each.
        bytes += entry.size;
        if (bytes > limits.max_bytes)
            return Failure("more than " + std::to_string(limits.max_bytes) + " bytes");
        all_parts.push_back(std::move(*parts));
    }
    // Folders that entries need but the manifest does not list. Being a set, it counts a folder
    // shared by many entries once; a lone "a/b/c" adds "a" and "a/b" and so uses three entries of
    // the limit.
    std::set<std::string> made_on_the_way;
    for (const auto& parts : all_parts) {
        // Visits the proper parents only, from the top down; a path with one part has none and
        // skips the loop.
        for (std::size_t depth = 1; depth < parts.size(); ++depth) {
            const std::string folder = joined(parts, depth);
            const auto it = kinds.find(folder);
            if (it == kinds.end()) {
                made_on_the_way.insert(folder);
            } else if (it->second != DeltaEntry::Kind::Folder) {
                return Failure("the entry \"" + joined(parts, parts.size()) + "\" lies below " +
                               std::string(kind_name(it->second)) + " \"" + folder + "\"");
            }
        }
        // Tested after each entry, so deep paths cannot grow the set far beyond the limit before
        // they are refused.
        if (kinds.size() + made_on_the_way.size() > limits.max_entries)
            return Failure("more than " + std::to_string(limits.max_entries) + " entries");
    }
    return {};
}

std::expected<DeltaManifest, std::string> read_manifest_json(const json& value,
                                                             const ExtractLimits& limits) {
    if (!value.is_object()) return Failure(std::string("the manifest is not an object"));
    auto format = number_member(value, "format", 1u << 30);
    if (!format || *format != DELTA_FORMAT)
        return Failure(std::string("the manifest's format is not ") + std::to_string(DELTA_FORMAT));
    auto from = text_member(value, "from_version");
    auto to = text_member(value, "to_version");
    if (!from) return Failure(from.error());
    if (!to) return Failure(to.error());
    const auto listed = value.find("entries");
    if (listed == value.end() || !listed->is_array())
        return Failure(std::string("the manifest lists no entries"));
    // Compared before the reserve below, so an oversized list costs no memory for entries.
    if (listed->size() > limits.max_entries)
        return Failure("more than " + std::to_string(limits.max_entries) + " entries");
    DeltaManifest manifest{.from_version = *from, .to_version = *to};
    manifest.entries.reserve(listed->size());
    for (const json& item : *listed) {
        auto entry = read_entry(item);
        if (!entry) return Failure(entry.error());
        manifest.entries.push_back(std::move(*entry));
    }
    // Also changes the entries: their paths leave here in rejoined form, which is what callers
    // receive.
    if (auto tree = check_tree(manifest.entries, limits); !tree) return Failure(tree.error());
    return manifest;
}

}  // namespace

// Gives compact JSON without line breaks. dump throws when a string is not valid UTF-8, so paths,
// link targets and versions must be.
std::string write_delta_manifest(const DeltaManifest& manifest) {
    json entries = json::array();
    for (const DeltaEntry& entry : manifest.entries) entries.push_back(entry_json(entry));
    const json value = {{"format", DELTA_FORMAT},
                        {"from_version", manifest.from_version},
                        {"to_version", manifest.to_version},
                        {"entries", std::move(entries)}};
    return value.dump();
}

// Writes the length lowest byte first: 300 is 0x12C and becomes 2C 01 00 00. Only the low 32 bits
// are written, and the reader accepts at most DELTA_MANIFEST_MAX_BYTES.
std::string delta_header(std::size_t manifest_size) {
    std::string header(DELTA_MAGIC);
    for (int shift = 0; shift < 32; shift += 8)
        header.push_back(static_cast<char>((manifest_size >> shift) & 0xff));
    return header;
}

std::expected<std::uint32_t, std::string> read_delta_header(std::string_view header) {
    if (header.size() != DELTA_HEADER_BYTES || !header.starts_with(DELTA_MAGIC))
        return Failure(std::string("the file is not a delta"));
    // Reverses delta_header: 2C 01 00 00 gives 44 + 1 * 256 = 300. Going through unsigned char
    // keeps bytes from 0x80 up from being taken as negative.
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
        size |= std::uint32_t{static_cast<unsigned char>(header[DELTA_MAGIC.size() + i])}
                << (8 * i);
    // Refused here because DeltaReader::read_manifest reserves this many bytes before it reads
    // them.
    if (size > DELTA_MANIFEST_MAX_BYTES)
        return Failure("the manifest is larger than " + std::to_string(DELTA_MANIFEST_MAX_BYTES) +
                       " bytes");
    return size;
}

std::expected<DeltaManifest, std::string> read_delta_manifest(std::string_view text,
                                                              const ExtractLimits& limits) {
    // Tested again because a caller may pass text whose length never went through
    // read_delta_header.
    if (text.size() > DELTA_MANIFEST_MAX_BYTES)
        return Failure("the manifest is larger than " + std::to_string(DELTA_MANIFEST_MAX_BYTES) +
                       " bytes");
    auto value = parse_bounded_json(text);
    if (!value) return Failure("the manifest does not read: " + value.error());
    // The JSON library reports misuse by throwing; caught here, it reaches the caller as error
    // text like other failures.
    try {
        return read_manifest_json(*value, limits);
    } catch (const std::exception& e) {
        return Failure("the manifest does not read: " + std::string(e.what()));
    }
}

// Entries without a payload hold 0, so the sum needs no test of kind or source.
std::uint64_t delta_payload_bytes(const DeltaManifest& manifest) {
    std::uint64_t total = 0;
    for (const DeltaEntry& entry : manifest.entries) total += entry.payload_size;
    return total;
}

}  // namespace orvo
