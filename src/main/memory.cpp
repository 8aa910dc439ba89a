#include "main/memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace zm::mainpkg {

namespace {
// A few heaps, not one per thread: memory freed in a heap stays mapped to it, so many heaps keep
// much more resident, while a single heap makes the threads that allocate at once (a health
// check's readers, filers and logger) queue for its one lock.
constexpr int kMaxArenas = 4;
// Blocks of this size or more are mapped on their own and unmapped when freed.
constexpr int kOwnMappingBytes = 1 << 20;
}  // namespace

void TuneAllocator() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kMaxArenas);
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

}  // namespace zm::mainpkg
