/*
 * Rounds the block's ends inward to huge-page boundaries and advises only that span.
 */
#include "huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

void advise_huge_pages(void *block, size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (!block) return;
  const uintptr_t first = ((uintptr_t)block + (uintptr_t)HUGE_PAGE_BYTES - 1) & ~((uintptr_t)HUGE_PAGE_BYTES - 1);
  const uintptr_t last = ((uintptr_t)block + bytes) & ~((uintptr_t)HUGE_PAGE_BYTES - 1);
  // A block within one huge page gives last < first, and the unsigned difference would wrap.
  if (last > first) madvise((void *)first, last - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}
