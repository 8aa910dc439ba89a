// How the process's allocator is set up, before any thread starts.
#pragma once

namespace zm::mainpkg {

// Caps the allocator's arenas (threads share a few heaps instead of one each, so memory that one
// thread frees serves the next) and keeps large blocks out of the heaps, so they go back to the
// system when freed. A MALLOC_ARENA_MAX given in the environment is kept.
void TuneAllocator();

}  // namespace zm::mainpkg
