// The strided copy engine: copies every element of an n-d region from one
// strided byte layout into another.
//
// A copy function is chosen once per element layout (`NdCopier::copy_fn`):
// a typed copy that moves each element as one machine word (or a pair of
// words) when the element size and alignment match a word type, otherwise
// the byte-wise copy. The copy function reduces the region to its innermost
// runs (one dim directly, more through NdIterUnordered), picks one inner
// kernel from the innermost strides and alignment, and runs it per run.
//
// When the source's smallest stride lies on another dim than the innermost
// one (a transpose, a Fortran-order copy into C order), the innermost dim
// and that dim are covered in cache-sized tiles instead, by register
// transposes where both sides are contiguous, so that reads and writes both
// use whole cache lines. The bytes written are the same either way.
//
// A zero source stride repeats one source element. Nothing is checked
// against the range lengths and nothing is allocated: the caller guarantees
// that every element the extents and strides reach lies inside both ranges
// and that the ranges do not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vek/dimension.hpp"

namespace vek {

class Dtype;
struct NdCopyTile;

// Element words of the typed copy besides u8/u16/u32/u64: 8 bytes at
// alignment 4 (complex64) and 16 bytes at alignment 8 (complex128).
struct U32Pair {
  uint32_t w[2];
};
struct U64Pair {
  uint64_t w[2];
};

struct NdCopier;
using NdCopyFn = void (*)(const NdCopier&);

struct NdCopier {
  std::span<const std::byte> src;  // element i starts at src.data() + Σ i_d × src_strides[d]
  std::span<std::byte> dst;        // addressed likewise with dst_strides
  DimDyn shape;                    // extents of the region; ndim = shape.size()
  Strides src_strides;             // bytes, one per dim; 0 repeats one source element
  Strides dst_strides;             // bytes, one per dim
  uint16_t itemsize = 0;           // the element type's size in bytes
  uint16_t alignment = 1;          // and its alignment (a power of two)

  // The copy function for an element layout; keep it to copy many times.
  //   (1, 1) u8, (2, 2) u16, (4, 4) u32, (8, 4) U32Pair, (8, 8) u64,
  //   (16, 8) U64Pair; every other pair copy_untyped.
  static NdCopyFn copy_fn(uint16_t itemsize, uint16_t alignment);
  // The same from the dtype's itemsize and alignment.
  static NdCopyFn copy_fn(const Dtype& dtype);

  // Typed copy: each element moved as one W. Instantiated for uint8_t,
  // uint16_t, uint32_t, U32Pair, uint64_t and U64Pair.
  template <typename W>
  static void scalar_fn(const NdCopier& c);

  // Byte-wise copy of itemsize bytes per element.
  static void copy_untyped(const NdCopier& c);

 private:
  // Inner kernels, one call per innermost run (definitions in the .cpp).
  // ALIGNED: both starts and both strides are multiples of alignof(W).

  // Element i from src + i × ss to dst + i × ds; a contiguous flag fixes
  // that stride to sizeof(W); both set is one block copy.
  template <typename W, bool ALIGNED, bool SRC_CONTIGUOUS, bool DST_CONTIGUOUS>
  static void inner_loop(const std::byte* src, std::byte* dst, uint64_t n, int64_t ss, int64_t ds);
  // The one element at src stored n times.
  template <typename W, bool ALIGNED, bool DST_CONTIGUOUS>
  static void inner_loop_broadcast(const std::byte* src, std::byte* dst, uint64_t n, int64_t ss, int64_t ds);
  // Exactly LEN contiguous elements; n is not consulted.
  template <typename W, uint64_t LEN, bool ALIGNED>
  static void inner_loop_contiguous_const_len(const std::byte* src, std::byte* dst, uint64_t n, int64_t ss,
                                              int64_t ds);
  template <bool CONTIGUOUS>
  static void inner_loop_untyped(const std::byte* src, std::byte* dst, uint64_t n, int64_t ss, int64_t ds,
                                 size_t itemsize);
  // n copies of one element into a contiguous destination, by doubling.
  static void inner_loop_untyped_broadcast(const std::byte* src, std::byte* dst, uint64_t n, int64_t ss, int64_t ds,
                                           size_t itemsize);

  // Tile kernels of the tiled walk, one call per tile (NdCopyTile in the
  // .cpp): a strided run per tile row, or register transposes of the
  // tile's K × K blocks when the source is contiguous across the rows and
  // the destination along them.
  template <typename W, bool ALIGNED, bool DST_CONTIGUOUS>
  static void tile_rows(const std::byte* src, std::byte* dst, const NdCopyTile& t);
  template <typename W, bool ALIGNED>
  static void tile_transpose(const std::byte* src, std::byte* dst, const NdCopyTile& t);
  static void tile_rows_untyped(const std::byte* src, std::byte* dst, const NdCopyTile& t, size_t itemsize);

  template <typename W>
  struct TypedKernels;
  friend void fill_contiguous(const std::byte* item, std::byte* dst, uint64_t count, size_t itemsize);
};

extern template void NdCopier::scalar_fn<uint8_t>(const NdCopier&);
extern template void NdCopier::scalar_fn<uint16_t>(const NdCopier&);
extern template void NdCopier::scalar_fn<uint32_t>(const NdCopier&);
extern template void NdCopier::scalar_fn<U32Pair>(const NdCopier&);
extern template void NdCopier::scalar_fn<uint64_t>(const NdCopier&);
extern template void NdCopier::scalar_fn<U64Pair>(const NdCopier&);

// Writes `count` back-to-back copies of the `itemsize`-byte element at
// `item` to `dst`. Neither address needs any alignment.
void fill_contiguous(const std::byte* item, std::byte* dst, uint64_t count, size_t itemsize);

}  // namespace vek
