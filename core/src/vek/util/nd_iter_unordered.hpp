// A walk over 1 to 8 strided operands of one shape in memory order, one
// callback per innermost run.
//
// Before walking, the shape is reduced: extent-1 dims are dropped, the rest
// are ordered from the largest stride to the smallest, and neighbouring dims
// whose strides chain in every operand are merged. A set of operands that is
// contiguous in one common order becomes a single run.
//
// Strides and offsets are unsigned machine words with wrap-around
// arithmetic: a negative byte stride is an ordinary backward step, and
// strides compare as unsigned values when ordering. Callers turn an offset
// into an address with `base + static_cast<ptrdiff_t>(offset)`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "vek/dimension.hpp"
#include "vek/util/iter/nd_iter.hpp"

namespace vek {

// Element size and alignment (a power of two) of one operand, in bytes.
struct ItemLayout {
  uint16_t size;
  uint16_t align;
};

template <size_t N>
using NdOffsets = std::array<uint64_t, N>;

using NdWords = ArrayVec<uint64_t, NDIM_MAX>;

// A borrowed run callback behind one indirect call per run, so the walk
// loops for 2 or more outer dims exist once per operand count instead of
// once per caller.
template <size_t N>
class NdRunFnRef {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, NdRunFnRef>)
  NdRunFnRef(F& f)
      : ctx_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* ctx, const NdOffsets<N>& offsets, uint64_t len, const NdOffsets<N>& strides) {
          (*static_cast<F*>(ctx))(offsets, len, strides);
        }) {}

  void operator()(const NdOffsets<N>& offsets, uint64_t len, const NdOffsets<N>& strides) const {
    call_(ctx_, offsets, len, strides);
  }

 private:
  void* ctx_;
  void (*call_)(void*, const NdOffsets<N>&, uint64_t, const NdOffsets<N>&);
};

// Walk loop over the outer dims (all but the last entry of `shape`), one
// callback per outer position with the running offsets, the innermost extent
// and the innermost strides. OUTER = 1, 2 or 3 keeps its counters in fixed
// variables; ND_WALK_ANY_OUTER takes any count up to NDIM_MAX − 1.
inline constexpr size_t ND_WALK_ANY_OUTER = 0;

template <size_t N, size_t OUTER, typename F>
void nd_iter_unordered_nd_walk_impl(std::span<const uint64_t> shape, const std::array<NdWords, N>& strides, F&& f) {
  NdOffsets<N> inner;
  if constexpr (OUTER == ND_WALK_ANY_OUTER) {
    const size_t ndim = shape.size();
    VEK_ASSERT(ndim <= NDIM_MAX);
    VEK_ASSERT(ndim >= 1);
    const size_t outer = ndim - 1;
    const uint64_t len = shape[outer];
    NdIterExtStridesOffsetMulti<DimDyn, uint64_t, N> ext;
    for (size_t i = 0; i < N; ++i) {
      inner[i] = strides[i][outer];
      ext.strides[i] = DimDyn::from(strides[i].span().first(outer));
    }
    auto it = NdIter<DimDyn, decltype(ext)>::new_with_begin(nd_dim_filled<DimDyn>(outer, 0),
                                                              DimDyn::from(shape.first(outer)), ext);
    while (auto item = it.next()) f(item->value, len, inner);
  } else {
    // The fixed-rank dimension type checks the count.
    const auto dims = Dim<OUTER + 1>::from(shape);
    const uint64_t len = dims[OUTER];
    for (size_t i = 0; i < N; ++i) inner[i] = strides[i][OUTER];
    for (size_t j = 0; j < OUTER; ++j)
      if (dims[j] == 0) return;
    NdOffsets<N> off{};
    if constexpr (OUTER == 1) {
      for (uint64_t a = 0; a < dims[0]; ++a) {
        f(off, len, inner);
        for (size_t i = 0; i < N; ++i) off[i] += strides[i][0];
      }
    } else {
      // Offsets move on with the last outer dim; a wrap takes back what that
      // dim added, amounts computed once per walk.
      std::array<NdOffsets<N>, OUTER> rewind;
      for (size_t j = 0; j < OUTER; ++j)
        for (size_t i = 0; i < N; ++i) rewind[j][i] = strides[i][j] * (dims[j] - 1);
      if constexpr (OUTER == 2) {
        for (uint64_t a = 0; a < dims[0]; ++a) {
          for (uint64_t b = 0; b < dims[1]; ++b) {
            f(off, len, inner);
            for (size_t i = 0; i < N; ++i) off[i] += strides[i][1];
          }
          for (size_t i = 0; i < N; ++i) off[i] += strides[i][0] - strides[i][1] - rewind[1][i];
        }
      } else {
        static_assert(OUTER == 3);
        for (uint64_t a = 0; a < dims[0]; ++a) {
          for (uint64_t b = 0; b < dims[1]; ++b) {
            for (uint64_t c = 0; c < dims[2]; ++c) {
              f(off, len, inner);
              for (size_t i = 0; i < N; ++i) off[i] += strides[i][2];
            }
            for (size_t i = 0; i < N; ++i) off[i] += strides[i][1] - strides[i][2] - rewind[2][i];
          }
          for (size_t i = 0; i < N; ++i) off[i] += strides[i][0] - strides[i][1] - rewind[1][i];
        }
      }
    }
  }
}

// The shared type-erased loops for 2 or more outer dims (defined in the .cpp).
template <size_t N>
void nd_iter_unordered_walk_erased(std::span<const uint64_t> shape, const std::array<NdWords, N>& strides,
                                   NdRunFnRef<N> f);
extern template void nd_iter_unordered_walk_erased<1>(std::span<const uint64_t>, const std::array<NdWords, 1>&,
                                                      NdRunFnRef<1>);
extern template void nd_iter_unordered_walk_erased<2>(std::span<const uint64_t>, const std::array<NdWords, 2>&,
                                                      NdRunFnRef<2>);
extern template void nd_iter_unordered_walk_erased<3>(std::span<const uint64_t>, const std::array<NdWords, 3>&,
                                                      NdRunFnRef<3>);

template <size_t N>
struct NdIterUnordered {
  static_assert(N >= 1 && N <= 8);

  NdWords shape;                  // reduced extents, outermost first; at least one entry
  std::array<NdWords, N> strides;  // per operand, the byte stride of every reduced dim
  std::array<bool, N> aligned;     // every stride of the operand is a multiple of its align
  std::array<bool, N> contiguous;  // the operand's innermost stride equals its size

  // `strides` holds one list per operand, one byte stride per dim of
  // `shape`; only operands with `sort_by` set take part in ordering the dims.
  static NdIterUnordered new_with(std::span<const uint64_t> shape,
                                  const std::array<std::span<const int64_t>, N>& strides,
                                  const std::array<ItemLayout, N>& layouts, const std::array<bool, N>& sort_by);

  size_t ndim() const { return shape.size(); }

  // One callback f(offsets, len, strides) per innermost run. One outer dim
  // runs a loop specialised to f; more go through the shared type-erased
  // loops (one indirect call per run).
  template <typename F>
  void walk(F&& f) const {
    if (shape.size() == 1) return f(NdOffsets<N>{}, shape[0], inner_strides());
    if (shape.size() == 2) return nd_iter_unordered_nd_walk_impl<N, 1>(shape.span(), strides, f);
    nd_iter_unordered_walk_erased<N>(shape.span(), strides, NdRunFnRef<N>(f));
  }

  // As walk, with every loop specialised to f: for the strided copy, whose
  // two callbacks are shared by all of its kernels.
  template <typename F>
  void walk_inline(F&& f) const {
    switch (shape.size()) {
      case 1: return f(NdOffsets<N>{}, shape[0], inner_strides());
      case 2: return nd_iter_unordered_nd_walk_impl<N, 1>(shape.span(), strides, f);
      case 3: return nd_iter_unordered_nd_walk_impl<N, 2>(shape.span(), strides, f);
      case 4: return nd_iter_unordered_nd_walk_impl<N, 3>(shape.span(), strides, f);
      default: return nd_iter_unordered_nd_walk_impl<N, ND_WALK_ANY_OUTER>(shape.span(), strides, f);
    }
  }

  NdOffsets<N> inner_strides() const {
    NdOffsets<N> s;
    for (size_t i = 0; i < N; ++i) s[i] = strides[i].back();
    return s;
  }
};

#define VEK_X(N)                                                                                      \
  extern template struct NdIterUnordered<N>;                                                          \
  extern template void nd_iter_unordered_walk_erased<N>(std::span<const uint64_t>,                    \
                                                        const std::array<NdWords, N>&, NdRunFnRef<N>);
VEK_X(4) VEK_X(5) VEK_X(6) VEK_X(7) VEK_X(8)
#undef VEK_X
extern template struct NdIterUnordered<1>;
extern template struct NdIterUnordered<2>;
extern template struct NdIterUnordered<3>;

}  // namespace vek
