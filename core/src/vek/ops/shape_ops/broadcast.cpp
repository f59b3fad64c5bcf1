#include "vek/ops/shape_ops/broadcast.hpp"

#include <array>

#include "vek/storage/read_context.hpp"

namespace vek {

template <typename S>
Result<Broadcast<S>> Broadcast<S>::make(S source, std::span<const uint64_t> shape) {
  const std::span<const uint64_t> src_shape = source.shape();
  if (shape.size() != src_shape.size())
    return fail(ErrorKind::InvalidShapeOperation, "broadcast new_shape has {} dims but array has {} dims", shape.size(),
                src_shape.size());
  VEK_TRY(check_shape_overflow(shape, source.dtype().dtype().itemsize()));
  ArrayVec<bool, NDIM_MAX> expanded;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == src_shape[d]) {
      expanded.push_back(false);
    } else if (src_shape[d] == 1) {
      expanded.push_back(true);
    } else {
      return fail(ErrorKind::InvalidShapeOperation, "cannot broadcast dim {} from length {} to length {}", d,
                  src_shape[d], shape[d]);
    }
  }

  // A stretched dim repeats its data: full weight, and its block extent
  // may no longer stay pinned.
  const ArraySpecDynamic& src = source.spec().dynamic();
  ArrayVec<bool, NDIM_MAX> fixed;
  for (size_t d = 0; d < src.block_shape_fixed_dims.len(); ++d)
    fixed.push_back(src.block_shape_fixed_dims.get(d) && !(d < expanded.size() && expanded[d]));
  ScaleWeights weights = src.scale_weights;
  for (size_t d = 0; d < weights.size() && d < expanded.size(); ++d)
    if (expanded[d]) weights[d] = ScaleWeight::one();
  ArraySpecDynamic spec = ArraySpecDynamic::make(src.block_shape, DimBitmap::from_bools(fixed), weights,
                                                 src.read_layout_order, src.elementwise_cost);
  return Broadcast(std::move(source), DimDyn::from(shape), std::move(spec), expanded);
}

template <typename S>
Result<StridedBuf> Broadcast<S>::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  VEK_TRY(check_get_range(shape_, region));
  VEK_TRY(check_out_buf(out, shape_));

  const size_t ndim = shape_.size();
  Region src_region;
  for (size_t d = 0; d < ndim; ++d) src_region.push_back(expanded_[d] ? Range{0, 1} : region[d]);

  VEK_ASSIGN(StridedBuf buf, source_.read_data(src_region, ctx, nullptr));
  VEK_ASSERT(buf.ndim() == ndim);
  std::array<int64_t, NDIM_MAX> strides{};
  for (size_t d = 0; d < ndim; ++d) strides[d] = expanded_[d] ? 0 : buf.strides()[d];
  const std::span<const int64_t> bstrides(strides.data(), ndim);

  if (out == nullptr) return std::move(buf).with_strides(bstrides);

  std::array<uint64_t, NDIM_MAX> extents{};
  for (size_t d = 0; d < ndim; ++d) extents[d] = region[d].len();
  out->copy_from(buf.data().bytes, bstrides, std::span<const uint64_t>(extents.data(), ndim), dtype().dtype());
  return out->writable_view();
}

template class Broadcast<ArrayStorageAny>;
template class Broadcast<InsertDim>;

}  // namespace vek
