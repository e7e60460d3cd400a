/*
 * Defines the process-wide switches with their defaults.
 */
#include "switches.h"

#include <cstdlib>

// Replacements must return blocks that free() accepts.
void *(*MallocFunc)(size_t) = std::malloc;
int DepositPlain = 0;
int DepositLocked = 0;
int DepositTileChunk = 0;
int PermuteInPlace = 0;
int SearchScratchLeaves = 0;
int TreeBuildCell = 0;
int SimdForm = 0;
