#include "main/memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace zm::mainpkg {

namespace {
constexpr int kMaxArenas = 4;
// Blocks of this size or more are mapped on their own and unmapped when freed.
constexpr int kOwnMappingBytes = 1 << 20;
}  // namespace

void TuneAllocator() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kMaxArenas);
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

}  // namespace zm::mainpkg
