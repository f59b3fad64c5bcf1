/*
 * Builds the reduced shape behind NdIterUnordered and holds the shared out-of-line walk loops.
 * new_with drops extent-1 dims, orders the rest with compare_dims by the strides of the operands
 * marked in sort_by, merges chained neighbours, then derives the aligned and contiguous flags from
 * the merged strides. The walks read only shape and strides afterwards.
 */
#include "vek/util/nd_iter_unordered.hpp"

namespace vek {

namespace {

// Before puts dim c outside e; NotBefore stops the insertion scan; Unordered lets the scan step
// past e.
enum class StrideOrder : uint8_t { Before, NotBefore, Unordered };

// Whether dim c belongs before (outside of) dim e. The first operand that
// takes part and has non-zero, differing strides in both dims decides; equal
// strides defer to the next operand, and a pair no operand can compare does
// not constrain the order.
template <size_t N>
StrideOrder compare_dims(const std::array<std::span<const int64_t>, N>& strides, const std::array<bool, N>& sort_by,
                         size_t c, size_t e) {
  bool compared = false;
  for (size_t i = 0; i < N; ++i) {
    if (!sort_by[i]) continue;
    const uint64_t sc = static_cast<uint64_t>(strides[i][c]);
    const uint64_t se = static_cast<uint64_t>(strides[i][e]);
    // A zero (broadcast) stride says nothing about memory order, so it never decides.
    if (sc == 0 || se == 0) continue;
    if (sc != se) return sc > se ? StrideOrder::Before : StrideOrder::NotBefore;
    compared = true;
  }
  return compared ? StrideOrder::NotBefore : StrideOrder::Unordered;
}

}  // namespace

template <size_t N>
NdIterUnordered<N> NdIterUnordered<N>::new_with(std::span<const uint64_t> shape,
                                                const std::array<std::span<const int64_t>, N>& strides,
                                                const std::array<ItemLayout, N>& layouts,
                                                const std::array<bool, N>& sort_by) {
  for (size_t i = 0; i < N; ++i) VEK_ASSERT(strides[i].size() == shape.size());

  NdIterUnordered it;
  // Result for an empty or all-extent-1 region: one run whose strides are each operand's element
  // size, whatever the caller passed, so every operand counts as aligned and contiguous.
  auto single = [&](uint64_t extent) {
    it.shape.push_back(extent);
    for (size_t i = 0; i < N; ++i) {
      it.strides[i].push_back(layouts[i].size);
      it.aligned[i] = true;
      it.contiguous[i] = true;
    }
    return it;
  };

  // Kept dims (indices into the caller's lists), in index order.
  ArrayVec<uint8_t, NDIM_MAX> dims;
  for (size_t d = 0; d < shape.size(); ++d) {
    // Any zero extent means no elements; the single run of length 0 still gives walk one callback,
    // with len 0.
    if (shape[d] == 0) return single(0);
    if (shape[d] != 1) dims.push_back(static_cast<uint8_t>(d));
  }
  if (dims.empty()) return single(1);

  // Stable insertion sort, largest stride outermost.
  for (size_t k = 1; k < dims.size(); ++k) {
    const uint8_t c = dims[k];
    size_t insert_at = k;
    // Scan leftward: Unordered neighbours are passed without moving insert_at, so c lands just
    // outside the outermost dim found Before it, and equal strides keep index order. E.g. one
    // operand with strides (8, 24): dim 1 is Before dim 0, giving [1, 0].
    for (size_t j = k; j-- > 0;) {
      const StrideOrder order = compare_dims<N>(strides, sort_by, c, dims[j]);
      if (order == StrideOrder::NotBefore) break;
      if (order == StrideOrder::Before) insert_at = j;
    }
    for (size_t j = k; j > insert_at; --j) dims[j] = dims[j - 1];
    dims[insert_at] = c;
  }

  // Merge neighbours whose strides chain in every operand; the merged dim
  // takes the strides of its innermost member.
  it.shape.push_back(shape[dims[0]]);
  uint8_t rep = dims[0];
  auto close = [&] {
    for (size_t i = 0; i < N; ++i) it.strides[i].push_back(static_cast<uint64_t>(strides[i][rep]));
  };
  for (size_t k = 1; k < dims.size(); ++k) {
    const uint8_t d = dims[k];
    bool chained = true;
    // Checked in every operand, sort_by or not: shape (3, 4) with strides (32, 8) gives 32 == 4 ×
    // 8, one dim of extent 12 and stride 8; a 0 stride chains with 0.
    for (size_t i = 0; i < N; ++i)
      chained &= static_cast<uint64_t>(strides[i][rep]) == shape[d] * static_cast<uint64_t>(strides[i][d]);
    if (chained) {
      it.shape.back() *= shape[d];
    } else {
      close();
      it.shape.push_back(shape[d]);
    }
    rep = d;
  }
  close();

  for (size_t i = 0; i < N; ++i) {
    const uint64_t align = layouts[i].align;
    it.aligned[i] = true;
    for (uint64_t s : it.strides[i]) it.aligned[i] &= s % align == 0;
    it.contiguous[i] = it.strides[i].back() == layouts[i].size;
  }
  return it;
}

template <size_t N>
void nd_iter_unordered_walk_erased(std::span<const uint64_t> shape, const std::array<NdWords, N>& strides,
                                   NdRunFnRef<N> f) {
  switch (shape.size()) {
    // walk handles sizes 1 and 2 itself; sizes 3 and 4 get 2 or 3 fixed outer loops, larger sizes
    // the generic iterator.
    case 3: return nd_iter_unordered_nd_walk_impl<N, 2>(shape, strides, f);
    case 4: return nd_iter_unordered_nd_walk_impl<N, 3>(shape, strides, f);
    default: return nd_iter_unordered_nd_walk_impl<N, ND_WALK_ANY_OUTER>(shape, strides, f);
  }
}

// Instantiates every operand count 1 to 8, matching the header's extern declarations.
#define VEK_X(N)                            \
  template struct NdIterUnordered<N>; \
  template void nd_iter_unordered_walk_erased<N>(std::span<const uint64_t>, const std::array<NdWords, N>&, NdRunFnRef<N>);
VEK_X(4) VEK_X(5) VEK_X(6) VEK_X(7) VEK_X(8)
#undef VEK_X
template struct NdIterUnordered<1>;
template struct NdIterUnordered<2>;
template struct NdIterUnordered<3>;
template void nd_iter_unordered_walk_erased<1>(std::span<const uint64_t>, const std::array<NdWords, 1>&,
                                               NdRunFnRef<1>);
template void nd_iter_unordered_walk_erased<2>(std::span<const uint64_t>, const std::array<NdWords, 2>&,
                                               NdRunFnRef<2>);
template void nd_iter_unordered_walk_erased<3>(std::span<const uint64_t>, const std::array<NdWords, 3>&,
                                               NdRunFnRef<3>);

}  // namespace vek
