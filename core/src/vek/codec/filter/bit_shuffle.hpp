// Bit-shuffle filter: regroups a block so that bit k of byte b of every item
// lies together. For slowly varying numbers whole runs of such bits are
// constant, which zstd compresses well.
//
// With s the item size, N = n / s items, N8 = N rounded down to a multiple of
// 8, L = N8 / 8 and m = N8 * s, the encoded block is:
//   - bytes [0, m): 8 * s rows of L bytes. Row 8 * b + k holds bit k of byte b
//     of items 0..N8-1, eight items per byte: bit i of byte j of the row is
//     bit k of byte b of item 8 * j + i (bits numbered from the least
//     significant, bytes as stored in memory);
//   - bytes [m, n): the last N - N8 items (at most 7), unchanged.
// This is the bitshuffle transposition of the first N8 items as one block. The
// layout is part of every stored block and must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vek {

// Bytes of scratch that bit_shuffle_encode/decode need for a block of `len`
// bytes: m (see above) for item sizes of 2 or more, 0 for item size 1, which
// needs no intermediate. Callers take it from their buffer pool, aligned to
// 16 bytes for speed (any alignment works).
size_t bit_shuffle_scratch_size(size_t len, size_t item_size);

// Both directions require src.size() == dst.size(), a length that is a whole
// number of items, item_size >= 1 unless the block is empty, dst not
// overlapping src, and scratch.size() >= bit_shuffle_scratch_size(len,
// item_size); anything else is a broken invariant and panics.
void bit_shuffle_encode(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t item_size,
                        std::span<uint8_t> scratch);
void bit_shuffle_decode(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t item_size,
                        std::span<uint8_t> scratch);

// Transposes the 8 x 8 bit matrix of a word whose byte i is row i and whose
// bit j within a byte is column j: afterwards bit k of byte i is the former
// bit i of byte k. Its own inverse.
constexpr uint64_t transpose_bits_8x8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  x = x ^ t ^ (t << 28);
  return x;
}

}  // namespace vek
