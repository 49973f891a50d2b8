#include "memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ov {

namespace {

// The main arena and one more: a second keeps threads that allocate at once from waiting on
// each other while adding at most one kept top.
constexpr int kArenas = 2;

}  // namespace

void useFewArenas() {
#if defined(__GLIBC__)
  // The main arena's top is given back by malloc_trim, another arena's is not; the export's
  // buffers are large and few, so its threads hardly wait on one another for the one lock.
  mallopt(M_ARENA_MAX, kArenas);
#endif
}

void returnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace ov
