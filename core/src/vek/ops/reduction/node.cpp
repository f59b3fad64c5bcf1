/*
 * Checks which dims a reduction removes and derives the output's shape, dynamic spec and reduced
 * mask from the input's cached metadata. It also defines the panics that reduction kernels raise.
 * No data is read here; the reduction node stores the result and hands it to the read engine
 * later.
 */
#include "vek/ops/reduction/node.hpp"

#include <array>

#include "vek/ops/reduction/fold.hpp"
#include "vek/storage/any.hpp"

namespace vek {

namespace reduce {

void panic_empty_run() { panic("a one-cell reduction run of length 0"); }

void panic_no_empty_value(std::string_view kernel) {
  panicf("{} has no value for an empty reduction", kernel);
}

}  // namespace reduce

Result<ReductionParts> reduction_parts(const AnyMeta& input, std::span<const uint64_t> dims, bool allows_empty,
                                       uint16_t out_itemsize) {
  const DimDyn& in_shape = input.shape;
  const size_t ndim = in_shape.size();
  // One flag per input dim, so the output keeps the input's dim order whatever order `dims` lists.
  ReducedMask reduced = ReducedMask::filled(ndim, false);
  for (uint64_t d : dims) {
    if (d >= ndim) return fail(ErrorKind::InvalidArgument, "dim {} out of bounds for array of ndim {}", d, ndim);
    if (reduced[d]) return fail(ErrorKind::InvalidArgument, "duplicate dim {}", d);
    reduced[d] = true;
  }
  // This runs only after every dim has been checked, so an out-of-bounds or duplicate dim is
  // reported before an empty one.
  if (!allows_empty)
    for (size_t d = 0; d < ndim; ++d)
      if (reduced[d] && in_shape[d] == 0)
        return fail(ErrorKind::InvalidArgument, "reduction on empty dimension not supported");

  DimDyn shape;
  bool empty_reduced = false;
  // Example: shape [2,0,3] with dims {1} gives shape [2,3], empty_reduced true and R 0; with dims
  // {0} it gives [0,3] and R 2.
  for (size_t d = 0; d < ndim; ++d) {
    if (!reduced[d]) shape.push_back(in_shape[d]);
    else empty_reduced |= in_shape[d] == 0;
  }
  // Only a lazy view with an empty dim counts more elements than 64 bits
  // hold; the reduced count and the output's bytes are checked for it.
  uint64_t reduced_count = empty_reduced ? 0 : 1;
  // Skipped once a reduced extent is 0, so shape [2^40,2^40,0] with all dims reduced gives R 0
  // instead of overflowing before the zero.
  for (size_t d = 0; d < ndim && !empty_reduced; ++d)
    if (reduced[d] && __builtin_mul_overflow(reduced_count, in_shape[d], &reduced_count)) [[unlikely]]
      return shape_overflow_fail(in_shape, 1);
  VEK_TRY(check_shape_overflow(shape, out_itemsize));

  const ArraySpecDynamic& src = input.spec.dynamic;
  BlockShape block_shape;
  ScaleWeights weights;
  ArrayVec<bool, NDIM_MAX> fixed;
  // Only kept dims get an entry; the layout loop below skips reduced dims, so their zeros are
  // never read.
  std::array<uint8_t, NDIM_MAX> renumbered{};
  uint8_t kept = 0;
  for (size_t d = 0; d < ndim; ++d) {
    if (reduced[d]) continue;
    renumbered[d] = kept++;
    block_shape.push_back(src.block_shape[d]);
    weights.push_back(src.scale_weights[d]);
    // The fixed-dims list can be shorter than ndim; dims past its end add no entry.
    if (d < src.block_shape_fixed_dims.len()) fixed.push_back(src.block_shape_fixed_dims.get(d));
  }
  DimOrder layout;
  for (uint8_t d : src.read_layout_order)
    if (!reduced[d]) layout.push_back(renumbered[d]);
  // Saturates instead of wrapping. Example: R=6 gives r4=10, so cost is 10 times the input's
  // elementwise cost.
  const uint64_t r4 = reduced_count > UINT64_MAX - 4 ? UINT64_MAX : reduced_count + 4;
  const float cost = static_cast<float>(static_cast<double>(r4) * static_cast<double>(src.elementwise_cost));

  ArraySpecDynamic spec = ArraySpecDynamic::make(block_shape, DimBitmap::from_bools(fixed), weights, layout, cost);
  return ReductionParts{std::move(shape), std::move(spec), std::move(reduced)};
}

}  // namespace vek
