#pragma once
#include <cstddef>

enum : size_t { HUGE_PAGE_BYTES = (size_t)2 << 20 };

// Asks the kernel to back the whole 2 MB pages inside a large block with huge
// pages. The grid and the tile lists are taken afresh on every call, so each
// of their 4 KB pages would otherwise cost a fault (and the faults of the
// threads clearing the grid contend with each other); a huge page costs one.
// The block stays the allocator's: it is freed as before and nothing outlives
// the call. Blocks too small to hold a whole huge page are left alone, as is
// any failure of the advice (it changes speed only).
void advise_huge_pages(void *block, size_t bytes);
