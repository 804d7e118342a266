#pragma once

#include <cstddef>

namespace vedur {

// Maps `bytes` of fresh zeroed memory straight from the kernel at an address that is a multiple
// of `alignment` (a power of two, at least a page), or returns null when the kernel has no room.
// The kernel aligns only to pages, so a region one alignment larger is mapped and its ends are
// given back. `noReserve`: the kernel sets no swap aside for it, so a large region whose pages
// may never be touched costs nothing until they are. Given back with munmap(p, bytes).
void* mapAligned(size_t bytes, size_t alignment, bool noReserve = false);

}  // namespace vedur
