#pragma once

// The disk side of the tar unpacking: where an entry the reader allowed lands, and writing it
// there. One implementation per OS; the names, kinds, link texts and limits are checked before.

#include <archive.h>
#include <archive_entry.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/package/tar_extract.hpp"

namespace orvo {

// One entry to write: its name's parts below the destination, and for a hard link its target's.
// Its kind is a file, a folder, a symbolic link whose text stays inside, or a hard link; the
// mode of a file or folder is restricted already.
struct TarEntry {
    archive_entry* entry;
    const std::vector<std::string>& parts;
    const std::vector<std::string>* link_parts;  // null unless a hard link
};

// The entry's data comes from the reader; its failure text is the reader's.
struct TarData {
    archive* in;
    std::function<ExtractFailure()> read_failure;
};

// Called for each folder made on the way to an entry; a failure stops the unpacking.
using NewFolder = std::function<std::expected<void, ExtractFailure>()>;

class TarDisk {
  public:
    // With `flush`, everything written reaches the disk before close() succeeds.
    static std::expected<TarDisk, ExtractFailure> open(const std::filesystem::path& dest,
                                                       bool flush);
    TarDisk(TarDisk&&) noexcept;
    TarDisk& operator=(TarDisk&&) noexcept;
    ~TarDisk();

    // False when the entry is skipped: it would be written through a symbolic link, or it is a
    // hard link to a symbolic link whose text leads out from the hard link's place.
    std::expected<bool, ExtractFailure> write(const TarEntry& entry, const NewFolder& new_folder,
                                              const TarData& data);

    // Folder times are set; with `flush`, every file and folder written is on the disk.
    std::expected<void, ExtractFailure> close();

    struct State;

  private:
    explicit TarDisk(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Whether `flush` is honoured here; where not, the caller flushes the tree itself.
extern const bool TAR_DISK_FLUSHES;

std::unexpected<ExtractFailure> extract_failure(std::string description);

}  // namespace orvo
