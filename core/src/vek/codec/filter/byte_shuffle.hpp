// Byte-shuffle filter: regroups a block so that byte 0 of every item comes
// first, then byte 1 of every item, and so on. Neighbouring numbers usually
// share their high-order bytes, so the regrouped block compresses better.
//
// With s the item size, n the block length and N = n / s items, the encoded
// block is s planes of N bytes back to back, plane k holding byte k of every
// item in item order (bytes as stored in memory, so plane 0 of a little-endian
// integer holds its least significant bytes):
//
//   encode: dst[k * N + i] = src[i * s + k]
//   decode: dst[i * s + k] = src[k * N + i]
//
// This layout is part of every stored block and must never change. It is the
// transpose of the block viewed as an (N, s) byte matrix (the HDF5 shuffle
// without leftover bytes, since blocks are whole items).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vek {

// Both directions require src.size() == dst.size(), a length that is a whole
// number of items (item size 0 admits only the empty block) and dst not
// overlapping src; anything else is a broken invariant and panics.
// Item sizes 2, 4, 8 and 16 take vectorised loops, 1 is a copy, every other
// size a byte loop; all give the same bytes.
void byte_shuffle_encode(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t item_size);
void byte_shuffle_decode(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t item_size);

}  // namespace vek
