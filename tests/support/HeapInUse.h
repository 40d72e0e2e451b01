#pragma once
// Bytes allocated on the heap now, every thread's arena included: from the
// sanitizer's allocator in sanitizer builds, else from glibc's.
#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define VARDENO_SANITIZER_HEAP 1
#endif

namespace testing_support {

inline size_t heapInUse() {
#ifdef VARDENO_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace testing_support
