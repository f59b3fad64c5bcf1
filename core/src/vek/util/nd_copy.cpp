#include "vek/util/nd_copy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "vek/dtype.hpp"
#include "vek/util/nd_iter_unordered.hpp"

namespace vek {

namespace {

// Address arithmetic with signed byte steps: a negative stride walks
// backwards, and no intermediate pointer leaves the run.
inline const std::byte* at(const std::byte* p, uint64_t i, int64_t stride) {
  return p + static_cast<ptrdiff_t>(i) * stride;
}
inline std::byte* at(std::byte* p, uint64_t i, int64_t stride) { return p + static_cast<ptrdiff_t>(i) * stride; }

inline bool is_multiple(uint64_t v, uint64_t align) { return (v & (align - 1)) == 0; }
inline bool is_multiple(const void* p, uint64_t align) { return is_multiple(reinterpret_cast<uintptr_t>(p), align); }

// One element as a W. Both forms are fixed-size copies that compile to
// plain moves; the aligned one lets the compiler assume alignment, and
// neither forms a typed pointer to memory that may not hold a W.
template <typename W, bool ALIGNED>
inline W load(const std::byte* p) {
  if constexpr (ALIGNED) p = std::assume_aligned<alignof(W)>(p);
  W w;
  std::memcpy(&w, p, sizeof(W));
  return w;
}
template <typename W, bool ALIGNED>
inline void store(std::byte* p, const W& w) {
  if constexpr (ALIGNED) p = std::assume_aligned<alignof(W)>(p);
  std::memcpy(p, &w, sizeof(W));
}

using Chunk = char __attribute__((vector_size(32), aligned(1), may_alias));
constexpr size_t CHUNK = sizeof(Chunk);

inline void copy_chunk(std::byte* dst, const std::byte* src) {
  const Chunk c = *reinterpret_cast<const Chunk*>(src);
  *reinterpret_cast<Chunk*>(dst) = c;
}

// A copy of BYTES known at compile time: straight-line moves, no length loop
// and no call.
template <size_t BYTES>
inline void copy_fixed(std::byte* dst, const std::byte* src) {
  if constexpr (BYTES < CHUNK) {
    std::memcpy(dst, src, BYTES);
  } else {
    static_assert(BYTES % CHUNK == 0);
    [&]<size_t... K>(std::index_sequence<K...>) {
      (copy_chunk(dst + K * CHUNK, src + K * CHUNK), ...);
    }(std::make_index_sequence<BYTES / CHUNK>{});
  }
}

// n copies of the word w into contiguous memory: whole 32-byte chunks of
// the repeated pattern (32 is a multiple of every word size), the tail by
// one overlapping chunk.
template <typename W>
inline void broadcast_contiguous(std::byte* dst, const W& w, uint64_t n) {
  static_assert(CHUNK % sizeof(W) == 0);
  const uint64_t total = n * sizeof(W);
  if (total < CHUNK) {
    for (uint64_t i = 0; i < n; ++i) std::memcpy(dst + i * sizeof(W), &w, sizeof(W));
    return;
  }
  alignas(CHUNK) std::byte pattern[CHUNK];
  for (size_t k = 0; k < CHUNK; k += sizeof(W)) std::memcpy(pattern + k, &w, sizeof(W));
  const Chunk c = *reinterpret_cast<const Chunk*>(pattern);
  uint64_t k = 0;
  for (; k + CHUNK <= total; k += CHUNK) *reinterpret_cast<Chunk*>(dst + k) = c;
  if (k != total) *reinterpret_cast<Chunk*>(dst + total - CHUNK) = c;
}

// Largest fixed run length per word: at most 64 elements and 512 bytes.
template <typename W>
constexpr uint64_t fixed_len_max() {
  return std::min<uint64_t>(64, 512 / sizeof(W));
}

}  // namespace

// ---- Inner kernels -------------------------------------------------------------

template <typename W, bool ALIGNED, bool SRC_CONTIGUOUS, bool DST_CONTIGUOUS>
void NdCopier::inner_loop(const std::byte* src, std::byte* dst, uint64_t n, int64_t ss, int64_t ds) {
  if constexpr (SRC_CONTIGUOUS && DST_CONTIGUOUS) {
    if (n != 0) std::memcpy(dst, src, n * sizeof(W));
  } else {
    if constexpr (SRC_CONTIGUOUS) ss = sizeof(W);
    if constexpr (DST_CONTIGUOUS) ds = sizeof(W);
    for (uint64_t i = 0; i < n; ++i) store<W, ALIGNED>(at(dst, i, ds), load<W, ALIGNED>(at(src, i, ss)));
  }
}

template <typename W, bool ALIGNED, bool DST_CONTIGUOUS>
void NdCopier::inner_loop_broadcast(const std::byte* src, std::byte* dst, uint64_t n, int64_t, int64_t ds) {
  if (n == 0) return;
  const W w = load<W, ALIGNED>(src);
  if constexpr (DST_CONTIGUOUS) {
    broadcast_contiguous<W>(dst, w, n);
  } else {
    for (uint64_t i = 0; i < n; ++i) store<W, ALIGNED>(at(dst, i, ds), w);
  }
}

template <typename W, uint64_t LEN, bool ALIGNED>
void NdCopier::inner_loop_contiguous_const_len(const std::byte* src, std::byte* dst, uint64_t, int64_t, int64_t) {
  if constexpr (ALIGNED) {
    src = std::assume_aligned<alignof(W)>(src);
    dst = std::assume_aligned<alignof(W)>(dst);
  }
  copy_fixed<LEN * sizeof(W)>(dst, src);
}

template <bool CONTIGUOUS>
void NdCopier::inner_loop_untyped(const std::byte* src, std::byte* dst, uint64_t n, int64_t ss, int64_t ds,
                                  size_t itemsize) {
  if constexpr (CONTIGUOUS) {
    if (n != 0 && itemsize != 0) std::memcpy(dst, src, n * itemsize);
  } else {
    if (itemsize == 0) return;
    for (uint64_t i = 0; i < n; ++i) std::memcpy(at(dst, i, ds), at(src, i, ss), itemsize);
  }
}

void NdCopier::inner_loop_untyped_broadcast(const std::byte* src, std::byte* dst, uint64_t n, int64_t, int64_t,
                                            size_t itemsize) {
  if (n == 0 || itemsize == 0) return;
  const uint64_t total = n * itemsize;
  std::memcpy(dst, src, itemsize);
  // Each copy doubles the filled prefix from itself, never overlapping its target.
  for (uint64_t filled = itemsize; filled < total;) {
    const uint64_t chunk = std::min(total - filled, filled);
    std::memcpy(dst + filled, dst, chunk);
    filled += chunk;
  }
}

// ---- Tile kernels --------------------------------------------------------------
//
// The tiled walk (below) hands a kernel one tile of na × nb elements: na
// along the walk's innermost dim a, nb along the tiled dim b. Element (j, i),
// j along b and i along a, is at src + j × ss_b + i × ss_a and at
// dst + j × ds_b + i × ds_a.

struct NdCopyTile {
  uint64_t na, nb;
  int64_t ss_a, ds_a, ss_b, ds_b;
};

namespace {

// A K × K register transpose over lanes of type T in vectors of VB bytes:
// K source vectors (K elements along b each, one vector per step along a)
// become K destination vectors (K elements along a, one per step along b).
//
// Rows pair up in log2(L) stages of in-lane interleaves, L the lanes per
// 16-byte half: each stage moves one bit of the column index into the row
// index, which transposes every L × L block. With 32-byte vectors (K = 2L)
// a last stage swaps the off-diagonal halves. Every step is one unpack or
// lane-permute instruction on x86, and the K rows stay in registers.
template <typename T, size_t VB>
struct TransposeBlock {
  typedef T V __attribute__((vector_size(VB)));
  static constexpr size_t K = VB / sizeof(T);
  static constexpr size_t L = std::min<size_t>(VB, 16) / sizeof(T);
  static_assert(K == L || K == 2 * L);

  template <bool HI>
  static constexpr int interleave_index(size_t i) {
    const size_t half = i / L, pos = i % L;
    const size_t from = half * L + (HI ? L / 2 : 0) + pos / 2;
    return static_cast<int>(pos % 2 ? K + from : from);
  }
  template <bool HI>
  static constexpr int halves_index(size_t i) {
    return static_cast<int>((i / L ? K : 0) + (HI ? L : 0) + i % L);
  }
  template <bool HI, size_t... I>
  static V interleave(V a, V b, std::index_sequence<I...>) {
    return __builtin_shufflevector(a, b, interleave_index<HI>(I)...);
  }
  template <bool HI, size_t... I>
  static V halves(V a, V b, std::index_sequence<I...>) {
    return __builtin_shufflevector(a, b, halves_index<HI>(I)...);
  }

  [[gnu::always_inline]] static void transpose(const std::byte* src, int64_t ss, std::byte* dst, int64_t ds) {
    constexpr auto indices = std::make_index_sequence<K>{};
    V r[K];
#pragma GCC unroll 16
    for (size_t k = 0; k < K; ++k) std::memcpy(&r[k], at(src, k, ss), VB);
#pragma GCC unroll 4
    for (size_t stage = 1; stage < L; stage *= 2) {
      V t[K];
#pragma GCC unroll 16
      for (size_t g = 0; g < K; g += L) {
#pragma GCC unroll 16
        for (size_t k = 0; k < L / 2; ++k) {
          t[g + 2 * k] = interleave<false>(r[g + k], r[g + k + L / 2], indices);
          t[g + 2 * k + 1] = interleave<true>(r[g + k], r[g + k + L / 2], indices);
        }
      }
#pragma GCC unroll 16
      for (size_t k = 0; k < K; ++k) r[k] = t[k];
    }
    if constexpr (K == 2 * L) {
#pragma GCC unroll 16
      for (size_t k = 0; k < L; ++k) {
        const V lo = halves<false>(r[k], r[L + k], indices);
        const V hi = halves<true>(r[k], r[L + k], indices);
        std::memcpy(at(dst, k, ds), &lo, VB);
        std::memcpy(at(dst, L + k, ds), &hi, VB);
      }
    } else {
#pragma GCC unroll 16
      for (size_t k = 0; k < K; ++k) std::memcpy(at(dst, k, ds), &r[k], VB);
    }
  }
};

// The register transpose for an element word, or void: a pair of u32 moves
// as one u64 lane; a pair of u64 is one 16-byte move per element already.
// 16-byte vectors for 1- and 2-byte words (16 and 8 rows), 32-byte ones for
// 4- and 8-byte words (8 and 4 rows): one block's rows fit the sixteen
// vector registers.
template <typename W>
struct TransposeFor {
  using type = void;
};
template <>
struct TransposeFor<uint8_t> {
  using type = TransposeBlock<uint8_t, 16>;
};
template <>
struct TransposeFor<uint16_t> {
  using type = TransposeBlock<uint16_t, 16>;
};
template <>
struct TransposeFor<uint32_t> {
  using type = TransposeBlock<uint32_t, 32>;
};
template <>
struct TransposeFor<uint64_t> {
  using type = TransposeBlock<uint64_t, 32>;
};
template <>
struct TransposeFor<U32Pair> {
  using type = TransposeBlock<uint64_t, 32>;
};

}  // namespace

template <typename W, bool ALIGNED, bool DST_CONTIGUOUS>
void NdCopier::tile_rows(const std::byte* src, std::byte* dst, const NdCopyTile& t) {
  for (uint64_t j = 0; j < t.nb; ++j)
    inner_loop<W, ALIGNED, false, DST_CONTIGUOUS>(at(src, j, t.ss_b), at(dst, j, t.ds_b), t.na, t.ss_a, t.ds_a);
}

// Source contiguous along b and destination contiguous along a: whole K × K
// blocks by register transposes, the edges (fewer than K rows or columns) by
// rows. The blocks go along a first, so that the K destination rows they
// write are finished line by line before the next K rows begin: with row
// strides of a power of two all those lines share one L1 set, and a line
// left half written would be evicted and fetched again.
template <typename W, bool ALIGNED>
void NdCopier::tile_transpose(const std::byte* src, std::byte* dst, const NdCopyTile& t) {
  using Block = typename TransposeFor<W>::type;
  constexpr uint64_t K = Block::K;
  constexpr int64_t SIZE = sizeof(W);
  const uint64_t na_blocks = t.na / K * K;
  const uint64_t nb_blocks = t.nb / K * K;
  for (uint64_t j = 0; j < nb_blocks; j += K)
    for (uint64_t i = 0; i < na_blocks; i += K)
      Block::transpose(at(at(src, i, t.ss_a), j, SIZE), t.ss_a, at(at(dst, j, t.ds_b), i, SIZE), t.ds_b);
  if (na_blocks != t.na) {
    for (uint64_t j = 0; j < t.nb; ++j)
      inner_loop<W, ALIGNED, false, true>(at(at(src, j, SIZE), na_blocks, t.ss_a),
                                          at(at(dst, j, t.ds_b), na_blocks, SIZE), t.na - na_blocks, t.ss_a, SIZE);
  }
  for (uint64_t j = nb_blocks; j < t.nb; ++j)
    inner_loop<W, ALIGNED, false, true>(at(src, j, SIZE), at(dst, j, t.ds_b), na_blocks, t.ss_a, SIZE);
}

void NdCopier::tile_rows_untyped(const std::byte* src, std::byte* dst, const NdCopyTile& t, size_t itemsize) {
  for (uint64_t j = 0; j < t.nb; ++j)
    inner_loop_untyped<false>(at(src, j, t.ss_b), at(dst, j, t.ds_b), t.na, t.ss_a, t.ds_a, itemsize);
}

// ---- Kernel choice ---------------------------------------------------------------

using TypedKernel = void (*)(const std::byte*, std::byte*, uint64_t, int64_t, int64_t);
using UntypedKernel = void (*)(const std::byte*, std::byte*, uint64_t, int64_t, int64_t, size_t);
using TypedTileKernel = void (*)(const std::byte*, std::byte*, const NdCopyTile&);

template <typename W>
struct NdCopier::TypedKernels {
  static constexpr uint64_t N_MAX = fixed_len_max<W>();
  static constexpr size_t FIXED_COUNT = std::countr_zero(N_MAX) + 1;  // lengths 1, 2, 4, …, N_MAX

  template <bool A>
  static constexpr std::array<TypedKernel, FIXED_COUNT> fixed_lengths() {
    return [&]<size_t... K>(std::index_sequence<K...>) {
      return std::array<TypedKernel, FIXED_COUNT>{&inner_loop_contiguous_const_len<W, uint64_t{1} << K, A>...};
    }(std::make_index_sequence<FIXED_COUNT>{});
  }

  // Contiguity of the run in both operands, the source stride being 0, the
  // run length and alignment decide; nothing about the layout is looked at
  // again per run.
  static TypedKernel choose(bool aligned, bool src_contiguous, bool dst_contiguous, bool src_broadcast, uint64_t n) {
    return aligned ? choose_for<true>(src_contiguous, dst_contiguous, src_broadcast, n)
                   : choose_for<false>(src_contiguous, dst_contiguous, src_broadcast, n);
  }

  template <bool A>
  static TypedKernel choose_for(bool src_contiguous, bool dst_contiguous, bool src_broadcast, uint64_t n) {
    static constexpr auto fixed = fixed_lengths<A>();
    if (src_broadcast)
      return dst_contiguous ? &inner_loop_broadcast<W, A, true> : &inner_loop_broadcast<W, A, false>;
    if (src_contiguous && dst_contiguous) {
      if (std::has_single_bit(n) && n <= N_MAX) return fixed[std::countr_zero(n)];
      return &inner_loop<W, A, true, true>;
    }
    if (src_contiguous) return &inner_loop<W, A, true, false>;
    return dst_contiguous ? &inner_loop<W, A, false, true> : &inner_loop<W, A, false, false>;
  }
  // The tile kernel of a tiled copy: register transposes when the source
  // runs along b and the destination along a (both contiguous) and W has
  // them, otherwise one strided run per tile row.
  static TypedTileKernel choose_tile(bool aligned, bool transpose, bool dst_contiguous) {
    if constexpr (!std::is_void_v<typename TransposeFor<W>::type>) {
      if (transpose) return aligned ? &tile_transpose<W, true> : &tile_transpose<W, false>;
    }
    if (aligned) return dst_contiguous ? &tile_rows<W, true, true> : &tile_rows<W, true, false>;
    return dst_contiguous ? &tile_rows<W, false, true> : &tile_rows<W, false, false>;
  }
};

namespace {

// The walk callbacks: one type each for all typed kernels and for all
// byte-wise kernels, so the walk loops exist once per family. Operand 0 is
// the destination, operand 1 the source.
struct TypedRun {
  const std::byte* src;
  std::byte* dst;
  TypedKernel kernel;
  void operator()(const NdOffsets<2>& off, uint64_t len, const NdOffsets<2>& strides) const {
    kernel(src + static_cast<ptrdiff_t>(off[1]), dst + static_cast<ptrdiff_t>(off[0]), len,
           static_cast<int64_t>(strides[1]), static_cast<int64_t>(strides[0]));
  }
};

struct UntypedRun {
  const std::byte* src;
  std::byte* dst;
  UntypedKernel kernel;
  size_t itemsize;
  void operator()(const NdOffsets<2>& off, uint64_t len, const NdOffsets<2>& strides) const {
    kernel(src + static_cast<ptrdiff_t>(off[1]), dst + static_cast<ptrdiff_t>(off[0]), len,
           static_cast<int64_t>(strides[1]), static_cast<int64_t>(strides[0]), itemsize);
  }
};

// ---- Tiled walk ------------------------------------------------------------------
//
// A walk along destination runs reads the source with the run's source
// stride. When the source's smallest stride lies on another dim (a
// transpose, a Fortran-order copy into C order), every element read then
// touches its own cache line and page, and the line is gone before the next
// run would use the rest of it. The tiled walk takes the innermost dim a of
// the reduced walk together with the dim b of the smallest source stride and
// covers the pair in tiles of at most tile_a × tile_b elements, the other
// dims outside: the source lines a tile reads serve all its rows while they
// are cached, and each destination row still gets whole lines.
// Only the order of the element copies changes, so the bytes are the same
// as long as no two destination elements overlap (checked before tiling).

// Bytes one tile row writes and one tile column reads, about two and four
// cache lines: a tile of f32 is 32 × 64 elements, 8 KiB on each side, far
// inside L1.
constexpr uint64_t TILE_ROW_BYTES = 128;
constexpr uint64_t TILE_COLUMN_BYTES = 256;
// Powers of two and multiples of every register transpose's K.
constexpr uint64_t TILE_SIDE_MIN = 16;
constexpr uint64_t TILE_SIDE_MAX = 64;

uint64_t magnitude(uint64_t stride) { return static_cast<int64_t>(stride) < 0 ? 0 - stride : stride; }

// Elements along one tile side for an operand stepping `stride` bytes along it.
uint64_t tile_side(uint64_t bytes, uint64_t stride) {
  const uint64_t n = std::clamp<uint64_t>(bytes / std::max<uint64_t>(stride, 1), TILE_SIDE_MIN, TILE_SIDE_MAX);
  return std::bit_floor(n);
}

// Whether the positions of `shape` address pairwise disjoint elements of
// `itemsize` bytes under `strides`: taken from the smallest |stride| up,
// each stride steps past all the smaller dims reach. Sufficient, not
// necessary (interleaved layouts answer no); a reach that overflows answers
// no.
bool elements_disjoint(const NdWords& shape, const NdWords& strides, uint64_t itemsize) {
  std::array<uint8_t, NDIM_MAX> order;
  const size_t ndim = shape.size();
  for (size_t k = 0; k < ndim; ++k) {
    size_t j = k;
    for (; j > 0 && magnitude(strides[order[j - 1]]) > magnitude(strides[k]); --j) order[j] = order[j - 1];
    order[j] = static_cast<uint8_t>(k);
  }
  uint64_t reach = itemsize;
  for (size_t k = 0; k < ndim; ++k) {
    const uint64_t s = magnitude(strides[order[k]]);
    uint64_t span;
    if (s < reach || __builtin_mul_overflow(s, shape[order[k]] - 1, &span) ||
        __builtin_add_overflow(reach, span, &reach))
      return false;
  }
  return true;
}

struct Tiling {
  size_t b;          // the tiled outer dim of the reduced walk
  uint64_t tile_a;   // elements per tile row, along the innermost dim
  uint64_t tile_b;   // rows per tile, along b
  bool transposed;   // the source contiguous along b, the destination along a
};

// The tiling of a reduced copy walk (operand 0 the destination, operand 1
// the source), or none: when the source is contiguous along the innermost
// dim (its runs read whole lines already, and the run kernel may be one of a
// fixed length), when its innermost stride is 0 (one element read again and
// again) or smaller than every other, and when destination elements may
// overlap (their order of writing counts).
std::optional<Tiling> plan_tiling(const NdIterUnordered<2>& walk, uint64_t itemsize) {
  const size_t ndim = walk.ndim();
  if (ndim < 2 || walk.contiguous[1]) return std::nullopt;
  const size_t a = ndim - 1;
  size_t b = a;
  uint64_t ss_b = magnitude(walk.strides[1][a]);
  for (size_t d = 0; d < a; ++d) {
    const uint64_t s = magnitude(walk.strides[1][d]);
    if (s != 0 && s < ss_b) {
      b = d;
      ss_b = s;
    }
  }
  if (b == a || !elements_disjoint(walk.shape, walk.strides[0], itemsize)) return std::nullopt;
  return Tiling{b, tile_side(TILE_ROW_BYTES, magnitude(walk.strides[0][a])), tile_side(TILE_COLUMN_BYTES, ss_b),
                walk.strides[1][b] == itemsize && walk.contiguous[0]};
}

// The callback of the walk over the outer dims with b innermost: covers one
// run along b times the whole of a, tile by tile, the tiles along a
// innermost.
template <typename TileFn>
struct TileRuns {
  TileFn tile_fn;
  uint64_t extent_a;
  NdOffsets<2> strides_a;
  uint64_t tile_a, tile_b;

  void operator()(const NdOffsets<2>& off, uint64_t len_b, const NdOffsets<2>& strides_b) const {
    NdCopyTile t{0, 0, static_cast<int64_t>(strides_a[1]), static_cast<int64_t>(strides_a[0]),
                 static_cast<int64_t>(strides_b[1]), static_cast<int64_t>(strides_b[0])};
    for (uint64_t b0 = 0; b0 < len_b; b0 += tile_b) {
      t.nb = std::min(tile_b, len_b - b0);
      for (uint64_t a0 = 0; a0 < extent_a; a0 += tile_a) {
        t.na = std::min(tile_a, extent_a - a0);
        NdOffsets<2> corner;
        for (size_t i = 0; i < 2; ++i) corner[i] = off[i] + b0 * strides_b[i] + a0 * strides_a[i];
        tile_fn(corner, t);
      }
    }
  }
};

template <typename TileFn>
void walk_tiled(const NdIterUnordered<2>& walk, const Tiling& tiling, const TileFn& tile_fn) {
  const size_t a = walk.ndim() - 1;
  NdIterUnordered<2> outer{};
  for (size_t d = 0; d < a; ++d) {
    if (d == tiling.b) continue;
    outer.shape.push_back(walk.shape[d]);
    for (size_t i = 0; i < 2; ++i) outer.strides[i].push_back(walk.strides[i][d]);
  }
  outer.shape.push_back(walk.shape[tiling.b]);
  for (size_t i = 0; i < 2; ++i) outer.strides[i].push_back(walk.strides[i][tiling.b]);
  // One callback covers a whole run of tiles, so the shared loops serve.
  outer.walk(TileRuns<TileFn>{tile_fn, walk.shape[a], walk.inner_strides(), tiling.tile_a, tiling.tile_b});
}

struct TypedTile {
  const std::byte* src;
  std::byte* dst;
  TypedTileKernel kernel;
  void operator()(const NdOffsets<2>& off, const NdCopyTile& t) const {
    kernel(src + static_cast<ptrdiff_t>(off[1]), dst + static_cast<ptrdiff_t>(off[0]), t);
  }
};

struct UntypedTile {
  const std::byte* src;
  std::byte* dst;
  void (*kernel)(const std::byte*, std::byte*, const NdCopyTile&, size_t);
  size_t itemsize;
  void operator()(const NdOffsets<2>& off, const NdCopyTile& t) const {
    kernel(src + static_cast<ptrdiff_t>(off[1]), dst + static_cast<ptrdiff_t>(off[0]), t, itemsize);
  }
};

NdIterUnordered<2> reduce(const NdCopier& c, ItemLayout layout) {
  return NdIterUnordered<2>::new_with(c.shape.span(), {c.dst_strides.span(), c.src_strides.span()},
                                      {layout, layout}, {true, true});
}

void check_one_dim_strides(const NdCopier& c) {
  VEK_ASSERT(c.src_strides.size() == 1 && c.dst_strides.size() == 1);
}

}  // namespace

// ---- Copy functions ----------------------------------------------------------------

template <typename W>
void NdCopier::scalar_fn(const NdCopier& c) {
  constexpr uint64_t SIZE = sizeof(W);
  constexpr uint64_t ALIGN = alignof(W);
  const std::byte* src = c.src.data();
  std::byte* dst = c.dst.data();

  if (c.shape.size() == 1) {
    const uint64_t n = c.shape[0];
    if (n == 1) return store<W, false>(dst, load<W, false>(src));
    check_one_dim_strides(c);
    const int64_t ss = c.src_strides[0];
    const int64_t ds = c.dst_strides[0];
    const bool aligned = is_multiple(src, ALIGN) && is_multiple(dst, ALIGN) &&
                         is_multiple(static_cast<uint64_t>(ss), ALIGN) && is_multiple(static_cast<uint64_t>(ds), ALIGN);
    const bool sc = ss == static_cast<int64_t>(SIZE);
    const bool dc = ds == static_cast<int64_t>(SIZE);
    return TypedKernels<W>::choose(aligned, sc, dc, ss == 0, n)(src, dst, n, ss, ds);
  }

  const NdIterUnordered<2> walk = reduce(c, ItemLayout{static_cast<uint16_t>(SIZE), static_cast<uint16_t>(ALIGN)});
  const bool aligned = walk.aligned[0] && walk.aligned[1] && is_multiple(src, ALIGN) && is_multiple(dst, ALIGN);
  const uint64_t n = walk.shape.back();
  const int64_t ss = static_cast<int64_t>(walk.strides[1].back());
  const int64_t ds = static_cast<int64_t>(walk.strides[0].back());
  const TypedKernel kernel = TypedKernels<W>::choose(aligned, walk.contiguous[1], walk.contiguous[0], ss == 0, n);
  if (walk.ndim() == 1) return kernel(src, dst, n, ss, ds);
  if (const auto tiling = plan_tiling(walk, SIZE)) {
    const TypedTileKernel tile = TypedKernels<W>::choose_tile(aligned, tiling->transposed, walk.contiguous[0]);
    return walk_tiled(walk, *tiling, TypedTile{src, dst, tile});
  }
  walk.walk_inline(TypedRun{src, dst, kernel});
}

void NdCopier::copy_untyped(const NdCopier& c) {
  const size_t size = c.itemsize;
  const std::byte* src = c.src.data();
  std::byte* dst = c.dst.data();
  const auto choose = [size](int64_t ss, int64_t ds) -> UntypedKernel {
    const auto s = static_cast<int64_t>(size);
    if (ds == s && ss == s) return &inner_loop_untyped<true>;
    if (ds == s && ss == 0) return &inner_loop_untyped_broadcast;
    return &inner_loop_untyped<false>;
  };

  if (c.shape.size() == 1) {
    const uint64_t n = c.shape[0];
    if (n == 1) {
      if (size != 0) std::memcpy(dst, src, size);
      return;
    }
    check_one_dim_strides(c);
    const int64_t ss = c.src_strides[0];
    const int64_t ds = c.dst_strides[0];
    return choose(ss, ds)(src, dst, n, ss, ds, size);
  }

  const NdIterUnordered<2> walk = reduce(c, ItemLayout{c.itemsize, 1});
  const uint64_t n = walk.shape.back();
  const int64_t ss = static_cast<int64_t>(walk.strides[1].back());
  const int64_t ds = static_cast<int64_t>(walk.strides[0].back());
  const UntypedKernel kernel = choose(ss, ds);
  if (walk.ndim() == 1) return kernel(src, dst, n, ss, ds, size);
  if (const auto tiling = plan_tiling(walk, size))
    return walk_tiled(walk, *tiling, UntypedTile{src, dst, &tile_rows_untyped, size});
  walk.walk_inline(UntypedRun{src, dst, kernel, size});
}

NdCopyFn NdCopier::copy_fn(uint16_t itemsize, uint16_t alignment) {
  switch (itemsize) {
    case 1:
      if (alignment == 1) return &scalar_fn<uint8_t>;
      break;
    case 2:
      if (alignment == 2) return &scalar_fn<uint16_t>;
      break;
    case 4:
      if (alignment == 4) return &scalar_fn<uint32_t>;
      break;
    case 8:
      if (alignment == 4) return &scalar_fn<U32Pair>;
      if (alignment == 8) return &scalar_fn<uint64_t>;
      break;
    case 16:
      if (alignment == 8) return &scalar_fn<U64Pair>;
      break;
    default:
      break;
  }
  return &copy_untyped;
}

NdCopyFn NdCopier::copy_fn(const Dtype& dtype) { return copy_fn(dtype.itemsize(), dtype.alignment().value()); }

template void NdCopier::scalar_fn<uint8_t>(const NdCopier&);
template void NdCopier::scalar_fn<uint16_t>(const NdCopier&);
template void NdCopier::scalar_fn<uint32_t>(const NdCopier&);
template void NdCopier::scalar_fn<U32Pair>(const NdCopier&);
template void NdCopier::scalar_fn<uint64_t>(const NdCopier&);
template void NdCopier::scalar_fn<U64Pair>(const NdCopier&);

// ---- Fill --------------------------------------------------------------------------

void fill_contiguous(const std::byte* item, std::byte* dst, uint64_t count, size_t itemsize) {
  switch (itemsize) {
    case 1:
      if (count != 0) std::memset(dst, static_cast<int>(*item), count);
      return;
    case 2: return broadcast_contiguous(dst, load<uint16_t, false>(item), count);
    case 4: return broadcast_contiguous(dst, load<uint32_t, false>(item), count);
    case 8: return broadcast_contiguous(dst, load<uint64_t, false>(item), count);
    case 16: return broadcast_contiguous(dst, load<U64Pair, false>(item), count);
    default: return NdCopier::inner_loop_untyped_broadcast(item, dst, count, 0, 0, itemsize);
  }
}

}  // namespace vek
