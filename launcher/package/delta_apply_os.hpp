#pragma once

// The file work under the delta applier (delta_apply.cpp), one implementation per system:
// reaching the entries of the installed version folder and of the staging folder without
// following a link, reading, writing and mapping their files. Texts of failures are the
// system's own cause; the applier says which entry and what it was doing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "launcher/package/delta_manifest.hpp"

namespace orvo::delta_os {

// The parts of an entry's path ("a/b/c": "a", "b", "c").
std::vector<std::string> split(const std::string& path);

// Pages of a file mapped into memory, given back by the system's own call when dropped.
class MappedBytes {
  public:
    using Unmap = void (*)(std::span<std::byte>);
    MappedBytes() = default;
    MappedBytes(std::span<std::byte> bytes, Unmap unmap) : bytes_(bytes), unmap_(unmap) {}
    MappedBytes(MappedBytes&& other) noexcept
        : bytes_(std::exchange(other.bytes_, {})), unmap_(other.unmap_) {}
    MappedBytes& operator=(MappedBytes&& other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(unmap_, other.unmap_);
        return *this;
    }
    ~MappedBytes() {
        if (bytes_.data()) unmap_(bytes_);
    }
    std::span<std::byte> bytes() const { return bytes_; }

  private:
    std::span<std::byte> bytes_;
    Unmap unmap_ = nullptr;
};

// A regular file opened for reading, read in pieces.
class InputFile {
  public:
    virtual ~InputFile() = default;
    virtual std::uint64_t size() const = 0;
    // A piece of the file into `into`; empty at its end.
    virtual std::expected<std::span<std::byte>, std::string> read_some(
        std::span<std::byte> into) = 0;
};

// A new file of the staging folder, written once whole.
class OutputFile {
  public:
    virtual ~OutputFile() = default;
    virtual std::expected<void, std::string> write_all(std::span<const std::byte> bytes) = 0;
    // The file at `entry.size` on the disk, mapped for decoding into; the failure names the entry.
    virtual std::expected<std::span<std::byte>, std::string> map(const DeltaEntry& entry) = 0;
    // So many bytes of the mapping have been decoded, from its start.
    virtual void decoded(std::size_t total) = 0;
    // Gives the finished file its mode; the failure names the entry.
    virtual std::expected<void, std::string> finish(const DeltaEntry& entry) = 0;
};

// The installed version folder and the staging folder, opened.
class Folders {
  public:
    virtual ~Folders() = default;
    // The installed file at the entry's path as a regular file of at most DELTA_MAX_FILE_BYTES;
    // null where there is none such.
    virtual std::unique_ptr<InputFile> open_base(const std::string& path) = 0;
    // A new file at the path below the staging folder; its missing folders are made.
    virtual std::expected<std::unique_ptr<OutputFile>, std::string> create_file(
        const std::string& path) = 0;
    virtual std::expected<void, std::string> make_folder(const DeltaEntry& entry) = 0;
    virtual std::expected<void, std::string> make_link(const DeltaEntry& entry) = 0;
};

// The failure is the whole text: which folder could not be opened and why.
std::expected<std::unique_ptr<Folders>, std::string> open_folders(
    const std::filesystem::path& from_dir, const std::filesystem::path& staging);

// The failure is the whole text: the delta file and why it cannot be read.
std::expected<std::unique_ptr<InputFile>, std::string> open_delta_file(
    const std::filesystem::path& delta_file);

}  // namespace orvo::delta_os
