/*
 * Computes where a region [begin, end) of one dim meets blocks of a given extent, dividing once so
 * that stepping only compares.
 */
#include "vek/util/iter/nd_iter.hpp"

namespace vek {

BlockDimRange BlockDimRange::compute(uint64_t begin, uint64_t end, uint64_t block_extent) {
  if (block_extent == 0) [[unlikely]]
    panic("attempt to calculate the remainder with a divisor of zero");
  const uint64_t s = block_extent;
  BlockDimRange r;
  r.first_block = begin / s;
  r.first_offset = begin % s;
  r.first_size = std::min(end - begin, s - r.first_offset);
  r.last_block = end / s;
  r.last_offset = r.first_block == r.last_block ? r.first_offset : 0;
  // Example: begin 5, end 13, extent 4 gives first block 1 at offset 1 with size 3, and last block
  // 3 at offset 0 with size 1.
  r.last_size = end % s - r.last_offset;
  return r;
}

}  // namespace vek
