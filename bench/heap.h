// The bytes the process's heap holds in use (the allocator's own count, of
// every thread's arena and of the blocks mapped apart). The benchmarks measure
// the index's memory with it: the agent turns SQLite's own memory statistics
// off (see Index::New), so SQLite's count of its memory stays at zero.
#pragma once

#include <malloc.h>

inline double heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}
