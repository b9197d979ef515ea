#include "launcher/package_buffer.hpp"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvo {

namespace {

// Below this a block is an ordinary heap allocation.
constexpr std::size_t LARGE_BLOCK = std::size_t{2} << 20;

}  // namespace

#if defined(__linux__)

void* allocate_large(std::size_t bytes) {
    if (bytes < LARGE_BLOCK) return ::operator new(bytes);
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    madvise(block, bytes, MADV_HUGEPAGE);  // a hint: without huge pages it still works
    return block;
}

void deallocate_large(void* block, std::size_t bytes) {
    if (bytes < LARGE_BLOCK) {
        ::operator delete(block);
        return;
    }
    munmap(block, bytes);
}

#else

void* allocate_large(std::size_t bytes) {
    return ::operator new(bytes);
}

void deallocate_large(void* block, std::size_t) {
    ::operator delete(block);
}

#endif

}  // namespace orvo
