// Which caller-owned memory a storage tree reads. Plain leaves view buffers
// that belong to someone else (a NumPy array), and that memory may also be
// handed to a read as its destination; a reader asks here whether the two
// can meet before it lets a tree write into that destination directly.
#pragma once

#include <cstdint>

namespace vek {

class ArrayStorage;

// A half-open byte range [begin, end) of addresses.
struct ByteSpan {
  uintptr_t begin = 0;
  uintptr_t end = 0;

  bool empty() const { return begin >= end; }
  bool intersects(const ByteSpan& other) const {
    return !empty() && !other.empty() && begin < other.end && other.begin < end;
  }
};

// True when any buffer that a leaf of the tree under `root` views (the
// whole strided span of a Plain leaf's buffer, not only the elements it
// would read) intersects `span`. The walk follows info() children and
// visits a node shared by several parents once.
bool tree_views_memory_in(const ArrayStorage& root, ByteSpan span);

}  // namespace vek
