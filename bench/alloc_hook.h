// Heap allocation counting for the benchmark: the program replaces the
// process's malloc family and global operator new, so every allocation made
// by any object in the process (the loaded library included) is counted.
#pragma once

#include <cstdint>

namespace bench {

// Allocations counted since the program started: malloc, calloc, realloc to a
// non-zero size, the aligned forms and every replaceable operator new. Read
// it before and after a call; the program itself must not allocate between.
uint64_t AllocationsSoFar();

}  // namespace bench
