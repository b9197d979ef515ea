#pragma once

// The memory that holds a whole downloaded package. Large blocks come straight from the OS and,
// on Linux, are backed by huge pages where the kernel allows it: filling tens of MiB page by
// page costs more than the download itself on some machines.

#include <cstddef>
#include <vector>

namespace orvo {

void* allocate_large(std::size_t bytes);                // throws std::bad_alloc
void deallocate_large(void* block, std::size_t bytes);  // `bytes` as given to allocate_large

template <class T>
struct LargeBlockAllocator {
    using value_type = T;

    LargeBlockAllocator() = default;
    template <class U>
    LargeBlockAllocator(const LargeBlockAllocator<U>&) {}

    T* allocate(std::size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
    void deallocate(T* block, std::size_t n) { deallocate_large(block, n * sizeof(T)); }

    template <class U>
    bool operator==(const LargeBlockAllocator<U>&) const {
        return true;
    }
};

using PackageBuffer = std::vector<std::byte, LargeBlockAllocator<std::byte>>;

}  // namespace orvo
