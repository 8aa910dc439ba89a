#include "main/memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace zm::mainpkg {

namespace {
// One heap: freeing gives its top back (malloc_trim shrinks only the main heap's top, so memory
// freed in the heaps of other arenas stays resident), and the process's threads allocate little
// at once (each keeps a small cache of its own).
constexpr int kMaxArenas = 4;
// Blocks of this size or more are mapped on their own and unmapped when freed.
constexpr int kOwnMappingBytes = 1 << 20;
}  // namespace

void TuneAllocator() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kMaxArenas);
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

}  // namespace zm::mainpkg
