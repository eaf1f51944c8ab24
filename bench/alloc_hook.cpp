// Replacements of the malloc family and of the global operator new and delete
// that count each allocation and hand the work to the C library's own
// allocator. The executable exports them, so the shared objects it loads bind
// to them too (the C library redirects its internal calls the same way).
#include "bench/alloc_hook.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
// The C library's allocator under its own names.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* block);
}

namespace {

// Constant-initialized, so the count is already valid when constructors of other static objects
// allocate before main.
std::atomic<uint64_t> g_allocations{0};

// A lock-free increment allocates nothing, so it cannot come back into malloc. Relaxed order is
// enough because the number guards no other data.
void Count() { g_allocations.fetch_add(1, std::memory_order_relaxed); }

// Calls __libc_malloc rather than the malloc below, which would count the same new twice. The
// count comes first, so a request that ends in bad_alloc is counted too.
void* NewOrThrow(std::size_t size) {
    Count();
    // C lets malloc(0) return null, which the next line would take for exhausted memory; new must
    // give a real block even for zero bytes.
    void* block = __libc_malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

// The block comes from memalign, so plain __libc_free can take it back in the aligned deletes.
void* AlignedNewOrThrow(std::size_t size, std::align_val_t alignment) {
    Count();
    void* block = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

namespace bench {

// The counter is never reset, so callers subtract two readings: 120 before and 123 after means
// three allocations, whichever threads made them.
uint64_t AllocationsSoFar() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace bench

extern "C" {

void* malloc(std::size_t size) noexcept {
    Count();
    return __libc_malloc(size);
}

// One call counts once, whatever the number of elements.
void* calloc(std::size_t count, std::size_t size) noexcept {
    Count();
    return __libc_calloc(count, size);
}

// A null block makes this a plain allocation, counted like malloc. Growth counts as one even when
// the block stays where it is.
void* realloc(void* block, std::size_t size) noexcept {
    // shrinking to nothing frees; anything else may take a new block
    if (size != 0) Count();
    return __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    Count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    Count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
    // With 8-byte pointers, 4 fails the first test; 24 passes it but fails the second, since 24 &
    // 23 is 16. A refused call returns before Count and is not counted.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    Count();
    void* block = __libc_memalign(alignment, size);
    // The error is the return value, and *result keeps its old content on failure.
    if (block == nullptr) return ENOMEM;
    *result = block;
    return 0;
}

void* valloc(std::size_t size) noexcept {
    Count();
    return __libc_valloc(size);
}

void* pvalloc(std::size_t size) noexcept {
    Count();
    return __libc_pvalloc(size);
}

// Frees are not counted, but free must be replaced along with the rest so that blocks return to
// the allocator they came from.
void free(void* block) noexcept { __libc_free(block); }

}  // extern "C"

void* operator new(std::size_t size) { return NewOrThrow(size); }
void* operator new[](std::size_t size) { return NewOrThrow(size); }
// Does not go through NewOrThrow: an exception leaving a noexcept function would end the program,
// and callers of this form expect null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    Count();
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    Count();
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) { return AlignedNewOrThrow(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AlignedNewOrThrow(size, alignment); }
// Null on failure here too, hence the direct call instead of AlignedNewOrThrow.
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    Count();
    return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    Count();
    return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

// Every delete form ends in __libc_free, which takes malloc and memalign blocks alike and ignores
// null, so the size and alignment arguments go unused.
void operator delete(void* block) noexcept { __libc_free(block); }
void operator delete[](void* block) noexcept { __libc_free(block); }
void operator delete(void* block, std::size_t) noexcept { __libc_free(block); }
void operator delete[](void* block, std::size_t) noexcept { __libc_free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { __libc_free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { __libc_free(block); }
void operator delete(void* block, std::align_val_t) noexcept { __libc_free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { __libc_free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { __libc_free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { __libc_free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(block); }
