/*
 * Copies items between two strided n-dimensional layouts, choosing one specialised kernel per call
 * instead of testing the layout per element. copy_fn maps an itemsize and alignment to
 * scalar_fn<W> for a fixed-size word, or to copy_untyped for any other item. Both copy functions
 * take a one-dimensional shape straight to a kernel. Otherwise they first reduce shape and strides
 * through NdIterUnordered<2>, with the destination as operand 0 and the source as operand 1. They
 * pick the kernel from the innermost run's contiguity, a zero source stride, its length and
 * alignment, and call it once or for each run of walk_inline. fill_contiguous reuses the broadcast
 * helpers to repeat one item over contiguous memory.
 */
#include "util/nd_copy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "util/nd_iter_unordered.hpp"

namespace vek {

namespace {

// Address arithmetic with signed byte steps: a negative stride walks
// backwards, and no intermediate pointer leaves the run.
inline const std::byte* at(const std::byte* p, uint64_t i, int64_t stride) {
  // The index is made signed before the multiply, so a negative stride steps back: i = 3 with
  // stride -8 gives p - 24.
  return p + static_cast<ptrdiff_t>(i) * stride;
}
inline std::byte* at(std::byte* p, uint64_t i, int64_t stride) { return p + static_cast<ptrdiff_t>(i) * stride; }

// align must be a power of two, so the low bits are a mask: v = 12 passes for align 4 (12 & 3 = 0)
// and fails for align 8 (12 & 7 = 4). Every caller here passes alignof(W).
inline bool is_multiple(uint64_t v, uint64_t align) { return (v & (align - 1)) == 0; }
inline bool is_multiple(const void* p, uint64_t align) { return is_multiple(reinterpret_cast<uintptr_t>(p), align); }

// One element as a W. Both forms are fixed-size copies that compile to
// plain moves; the aligned one lets the compiler assume alignment, and
// neither forms a typed pointer to memory that may not hold a W.
template <typename W, bool ALIGNED>
inline W load(const std::byte* p) {
  // Only the ALIGNED instantiations carry this hint, and the choosers select them only after the
  // base pointers and strides were found to be multiples of alignof(W).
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
// Chunk is a 32-byte vector declared with alignment 1 and may_alias, so it can load and store at
// any byte address over memory of any type.
constexpr size_t CHUNK = sizeof(Chunk);

// The whole 32 bytes are read into a value before any byte is stored, so both src and dst must
// have 32 bytes available.
inline void copy_chunk(std::byte* dst, const std::byte* src) {
  const Chunk c = *reinterpret_cast<const Chunk*>(src);
  *reinterpret_cast<Chunk*>(dst) = c;
}

// A copy of BYTES known at compile time: straight-line moves, no length loop
// and no call.
template <size_t BYTES>
inline void copy_fixed(std::byte* dst, const std::byte* src) {
  // Below one chunk the constant-size memcpy is used. From 32 bytes up, the copy is unrolled into
  // whole chunks: 64 uint32_t items (256 bytes) become eight chunk copies, while 4 items (16
  // bytes) stay one memcpy.
  if constexpr (BYTES < CHUNK) {
    std::memcpy(dst, src, BYTES);
  } else {
    static_assert(BYTES % CHUNK == 0);
    // The immediately called template lambda expands a fold over K = 0 … BYTES/32 - 1, one
    // copy_chunk per K, with no loop left at run time.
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
  // Every whole-chunk store below must hold a whole number of words, or the pattern would fall out
  // of step with the word boundaries.
  static_assert(CHUNK % sizeof(W) == 0);
  const uint64_t total = n * sizeof(W);
  // A fill shorter than one chunk could not take a 32-byte store, so it goes word by word: for
  // example, three uint64_t items are 24 bytes.
  if (total < CHUNK) {
    for (uint64_t i = 0; i < n; ++i) std::memcpy(dst + i * sizeof(W), &w, sizeof(W));
    return;
  }
  // The pattern holds 32 / sizeof(W) copies of w, for example 8 copies of a uint32_t.
  alignas(CHUNK) std::byte pattern[CHUNK];
  for (size_t k = 0; k < CHUNK; k += sizeof(W)) std::memcpy(pattern + k, &w, sizeof(W));
  const Chunk c = *reinterpret_cast<const Chunk*>(pattern);
  uint64_t k = 0;
  for (; k + CHUNK <= total; k += CHUNK) *reinterpret_cast<Chunk*>(dst + k) = c;
  // The last chunk ends exactly at total and overlaps bytes already written. Its start, total -
  // 32, is a multiple of sizeof(W), so the overlap rewrites the same words. For example, 10
  // uint32_t items (40 bytes) get one store at 0 and one at 8.
  if (k != total) *reinterpret_cast<Chunk*>(dst + total - CHUNK) = c;
}

// Largest fixed run length per word: at most 64 elements and 512 bytes.
template <typename W>
constexpr uint64_t fixed_len_max() {
  // A uint8_t gives min(64, 512) = 64, a uint64_t gives min(64, 64) = 64, and a 16-byte word gives
  // min(64, 32) = 32.
  return std::min<uint64_t>(64, 512 / sizeof(W));
}

}  // namespace

// ---- Inner kernels -------------------------------------------------------------

template <typename W, bool ALIGNED, bool SRC_CONTIGUOUS, bool DST_CONTIGUOUS>
void NdCopier::inner_loop(const std::byte* src, std::byte* dst, uint64_t n, int64_t ss, int64_t ds) {
  // When both sides are contiguous the run is a single block of n × sizeof(W) bytes. A zero-length
  // run skips the call.
  if constexpr (SRC_CONTIGUOUS && DST_CONTIGUOUS) {
    if (n != 0) std::memcpy(dst, src, n * sizeof(W));
  } else {
    // Contiguous sides replace the runtime stride with the constant sizeof(W), so that side of the
    // loop has a fixed step the compiler can see.
    if constexpr (SRC_CONTIGUOUS) ss = sizeof(W);
    if constexpr (DST_CONTIGUOUS) ds = sizeof(W);
    for (uint64_t i = 0; i < n; ++i) store<W, ALIGNED>(at(dst, i, ds), load<W, ALIGNED>(at(src, i, ss)));
  }
}

template <typename W, bool ALIGNED, bool DST_CONTIGUOUS>
void NdCopier::inner_loop_broadcast(const std::byte* src, std::byte* dst, uint64_t n, int64_t, int64_t ds) {
  // An empty run returns before the source item is read. The source stride parameter is unnamed
  // because every element comes from the one item at src.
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
  // LEN is fixed by the template, so the runtime length and both strides are ignored. The chooser
  // selects this kernel only when n equals LEN and both sides are contiguous.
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
    // Both the zero-length and zero-itemsize cases skip the memcpy.
    if (n != 0 && itemsize != 0) std::memcpy(dst, src, n * itemsize);
  } else {
    if (itemsize == 0) return;
    for (uint64_t i = 0; i < n; ++i) std::memcpy(at(dst, i, ds), at(src, i, ss), itemsize);
  }
}

void NdCopier::inner_loop_untyped_broadcast(const std::byte* src, std::byte* dst, uint64_t n, int64_t, int64_t,
                                            size_t itemsize) {
  // For example, itemsize 12 and n = 5 give total 60. The filled prefix goes 12 → 24 → 48 → 60,
  // and the last copy takes only the 12 bytes still missing.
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

// ---- Kernel choice ---------------------------------------------------------------

using TypedKernel = void (*)(const std::byte*, std::byte*, uint64_t, int64_t, int64_t);
using UntypedKernel = void (*)(const std::byte*, std::byte*, uint64_t, int64_t, int64_t, size_t);

template <typename W>
struct NdCopier::TypedKernels {
  static constexpr uint64_t N_MAX = fixed_len_max<W>();
  // For example, N_MAX = 64 gives countr_zero(64) + 1 = 7 kernels, for lengths 1, 2, 4, 8, 16, 32
  // and 64. N_MAX = 32 gives 6.
  static constexpr size_t FIXED_COUNT = std::countr_zero(N_MAX) + 1;  // lengths 1, 2, 4, …, N_MAX

  template <bool A>
  static constexpr std::array<TypedKernel, FIXED_COUNT> fixed_lengths() {
    return [&]<size_t... K>(std::index_sequence<K...>) {
      // Slot K holds the kernel for length 2^K, so choose_for finds a run's kernel at index
      // countr_zero(n).
      return std::array<TypedKernel, FIXED_COUNT>{&inner_loop_contiguous_const_len<W, uint64_t{1} << K, A>...};
    }(std::make_index_sequence<FIXED_COUNT>{});
  }

  // Contiguity of the run in both operands, the source stride being 0, the
  // run length and alignment decide; nothing about the layout is looked at
  // again per run.
  static TypedKernel choose(bool aligned, bool src_contiguous, bool dst_contiguous, bool src_broadcast, uint64_t n) {
    // Turns the runtime alignment flag into the template argument A, so that each branch gets its
    // own table and kernels.
    return aligned ? choose_for<true>(src_contiguous, dst_contiguous, src_broadcast, n)
                   : choose_for<false>(src_contiguous, dst_contiguous, src_broadcast, n);
  }

  template <bool A>
  static TypedKernel choose_for(bool src_contiguous, bool dst_contiguous, bool src_broadcast, uint64_t n) {
    // Static, so the table is built once for each W and A rather than on each call.
    static constexpr auto fixed = fixed_lengths<A>();
    // A zero source stride is tested before contiguity. Each output element then repeats the one
    // source item.
    if (src_broadcast)
      return dst_contiguous ? &inner_loop_broadcast<W, A, true> : &inner_loop_broadcast<W, A, false>;
    if (src_contiguous && dst_contiguous) {
      // For example, n = 16 uint32_t items use fixed[4], a 64-byte copy done as two chunks. n = 48
      // is not a power of two, and n = 0 fails has_single_bit, so both go to the memcpy loop.
      if (std::has_single_bit(n) && n <= N_MAX) return fixed[std::countr_zero(n)];
      return &inner_loop<W, A, true, true>;
    }
    if (src_contiguous) return &inner_loop<W, A, true, false>;
    return dst_contiguous ? &inner_loop<W, A, false, true> : &inner_loop<W, A, false, false>;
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
    // Index 1 of the offsets and strides is the source and index 0 the destination, matching the
    // operand order that reduce passes to the iterator.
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

NdIterUnordered<2> reduce(const NdCopier& c, ItemLayout layout) {
  // Both operands get the same item layout. The destination strides are listed first, which fixes
  // the operand numbering that TypedRun and UntypedRun read.
  return NdIterUnordered<2>::new_with(c.shape.span(), {c.dst_strides.span(), c.src_strides.span()},
                                      {layout, layout}, {true, true});
}

void check_one_dim_strides(const NdCopier& c) {
  // The one-dimensional path reads only stride 0 of each side, so it requires exactly one stride
  // per side.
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
    // A single item is copied with the unaligned forms, and its strides are never read.
    if (n == 1) return store<W, false>(dst, load<W, false>(src));
    check_one_dim_strides(c);
    const int64_t ss = c.src_strides[0];
    const int64_t ds = c.dst_strides[0];
    // Converting a negative stride to uint64_t keeps its low bits. So -8 still counts as a
    // multiple of 8, and a backward walk can use the aligned kernels.
    const bool aligned = is_multiple(src, ALIGN) && is_multiple(dst, ALIGN) &&
                         is_multiple(static_cast<uint64_t>(ss), ALIGN) && is_multiple(static_cast<uint64_t>(ds), ALIGN);
    // Contiguous means a stride of exactly +sizeof(W). A stride of -sizeof(W) takes the strided
    // loop.
    const bool sc = ss == static_cast<int64_t>(SIZE);
    const bool dc = ds == static_cast<int64_t>(SIZE);
    return TypedKernels<W>::choose(aligned, sc, dc, ss == 0, n)(src, dst, n, ss, ds);
  }

  const NdIterUnordered<2> walk = reduce(c, ItemLayout{static_cast<uint16_t>(SIZE), static_cast<uint16_t>(ALIGN)});
  // The reducer's per-operand alignment flags are combined with a check of the base pointers, and
  // all of them must hold for the aligned kernels.
  const bool aligned = walk.aligned[0] && walk.aligned[1] && is_multiple(src, ALIGN) && is_multiple(dst, ALIGN);
  // The kernel is chosen once, from the innermost dimension left after the reduction. The walk
  // then calls that same kernel for every run.
  const uint64_t n = walk.shape.back();
  const int64_t ss = static_cast<int64_t>(walk.strides[1].back());
  const int64_t ds = static_cast<int64_t>(walk.strides[0].back());
  const TypedKernel kernel = TypedKernels<W>::choose(aligned, walk.contiguous[1], walk.contiguous[0], ss == 0, n);
  // When the reduction leaves one dimension, the whole copy is one run and needs no walk.
  if (walk.ndim() == 1) return kernel(src, dst, n, ss, ds);
  walk.walk_inline(TypedRun{src, dst, kernel});
}

void NdCopier::copy_untyped(const NdCopier& c) {
  const size_t size = c.itemsize;
  const std::byte* src = c.src.data();
  std::byte* dst = c.dst.data();
  // A destination stride of itemsize with a source stride of 0 takes the doubling broadcast. A
  // broadcast into a strided destination goes to the per-item loop, which reads the same source
  // item each time because its step is 0.
  const auto choose = [size](int64_t ss, int64_t ds) -> UntypedKernel {
    const auto s = static_cast<int64_t>(size);
    if (ds == s && ss == s) return &inner_loop_untyped<true>;
    if (ds == s && ss == 0) return &inner_loop_untyped_broadcast;
    return &inner_loop_untyped<false>;
  };

  if (c.shape.size() == 1) {
    const uint64_t n = c.shape[0];
    if (n == 1) {
      // A single item needs only one memcpy, and its strides are never read.
      if (size != 0) std::memcpy(dst, src, size);
      return;
    }
    check_one_dim_strides(c);
    const int64_t ss = c.src_strides[0];
    const int64_t ds = c.dst_strides[0];
    return choose(ss, ds)(src, dst, n, ss, ds, size);
  }

  // Alignment 1 means the byte-wise kernels never rely on alignment.
  const NdIterUnordered<2> walk = reduce(c, ItemLayout{c.itemsize, 1});
  const uint64_t n = walk.shape.back();
  const int64_t ss = static_cast<int64_t>(walk.strides[1].back());
  const int64_t ds = static_cast<int64_t>(walk.strides[0].back());
  const UntypedKernel kernel = choose(ss, ds);
  // As in scalar_fn, a single remaining dimension is one run and is handled with one call.
  if (walk.ndim() == 1) return kernel(src, dst, n, ss, ds, size);
  walk.walk_inline(UntypedRun{src, dst, kernel, size});
}

NdCopyFn NdCopier::copy_fn(uint16_t itemsize, uint16_t alignment) {
  // A typed word is used only when both itemsize and alignment match it. For example, itemsize 8
  // with alignment 4 gives U32Pair, itemsize 4 with alignment 2 gives copy_untyped, and itemsize
  // 12 always gives copy_untyped.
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

// These are the six word types copy_fn can return, instantiated here for the NdCopier
// declarations.
template void NdCopier::scalar_fn<uint8_t>(const NdCopier&);
template void NdCopier::scalar_fn<uint16_t>(const NdCopier&);
template void NdCopier::scalar_fn<uint32_t>(const NdCopier&);
template void NdCopier::scalar_fn<U32Pair>(const NdCopier&);
template void NdCopier::scalar_fn<uint64_t>(const NdCopier&);
template void NdCopier::scalar_fn<U64Pair>(const NdCopier&);

// ---- Fill --------------------------------------------------------------------------

void fill_contiguous(const std::byte* item, std::byte* dst, uint64_t count, size_t itemsize) {
  // Loads use the unaligned form, so the item pointer needs no particular alignment. A zero count
  // writes nothing on every branch.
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
