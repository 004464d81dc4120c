// glibc malloc's setting for the server when it is built with the system allocator
// (TILVAR_MALLOC=system). Up to 200 check lanes would each get an arena of their own (glibc
// makes up to eight per core), and the fragmentation of so many arenas made RSS climb for half
// an hour under a steady load; two arenas kept it flat (bench/README.md, soak). Set before main,
// while only one thread exists, so it holds for every thread. An operator's MALLOC_ARENA_MAX
// still decides.
#include <malloc.h>

#include <cstdlib>

namespace {

bool capArenas() {
  const char* env = std::getenv("MALLOC_ARENA_MAX");
  if (env != nullptr && *env != '\0') return false;
  return mallopt(M_ARENA_MAX, 2) == 1;
}

const bool arenasCapped = capArenas();

}  // namespace
