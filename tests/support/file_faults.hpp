#pragma once

// Makes one kind of file call fail with a chosen errno, the way a full disk, a failing disk or
// a refused operation would, for code that is linked into the same program. The calls are
// caught where the program (or a library it loads) calls the C library: open, write, fwrite,
// fsync, syncfs, rename and renameat2. Linux only.

#include <cstddef>
#include <string>

namespace testsupport {

enum class FileCall { Open, Write, Fsync, Syncfs, Rename, Exchange };

struct FileFault {
    FileCall call;
    // The call fails when the path it works on (for a rename either name) holds this text.
    std::string path_part;
    int error;
    int skip = 0;        // matching calls that still succeed first
    bool whole = false;  // the path must be `path_part` itself
    // With `error` 0 the call is not failed but made this much later, as on a slow disk.
    int delay_ms = 0;
};

// The fault holds while the object lives. Several may hold at once, made and ended in nested
// order; a call is failed by the first one made that matches it.
class ScopedFileFault {
  public:
    explicit ScopedFileFault(FileFault fault);
    ~ScopedFileFault();
    ScopedFileFault(const ScopedFileFault&) = delete;
    ScopedFileFault& operator=(const ScopedFileFault&) = delete;

    // How many calls it failed (or slowed) so far.
    int failed() const;

  private:
    std::size_t index_ = 0;
};

}  // namespace testsupport
