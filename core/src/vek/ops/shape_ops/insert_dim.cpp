#include "vek/ops/shape_ops/insert_dim.hpp"

#include <algorithm>
#include <array>

#include "vek/storage/layout_hints.hpp"
#include "vek/storage/read_context.hpp"

namespace vek {

namespace {

template <typename T, size_t N>
void insert_at(ArrayVec<T, N>& v, size_t pos, const T& value) {
  VEK_ASSERT(pos <= v.size());
  v.push_back(value);
  std::rotate(v.begin() + pos, v.end() - 1, v.end());
}

}  // namespace

Result<InsertDim> InsertDim::make(ArrayStorageAny source, std::span<const size_t> gaps) {
  const AnyMeta& meta = source.meta();
  const size_t ndim = meta.shape.size();
  const size_t n = gaps.size();
  if (ndim + n > NDIM_MAX) return check_dim_fail(ndim + n);
  for (size_t g : gaps)
    if (g > ndim)
      return fail(ErrorKind::InvalidShapeOperation,
                  "dim {0} out of bounds for array of ndim {1} (gap indices must be in 0..={1})", g, ndim);

  ArrayVec<size_t, NDIM_MAX> sorted = ArrayVec<size_t, NDIM_MAX>::from(gaps);
  std::sort(sorted.begin(), sorted.end());

  const ArraySpecDynamic& src = meta.spec.dynamic;
  DimDyn shape = meta.shape;
  BlockShape block_shape = src.block_shape;
  ArrayVec<bool, NDIM_MAX> fixed;
  for (size_t d = 0; d < src.block_shape_fixed_dims.len(); ++d) fixed.push_back(src.block_shape_fixed_dims.get(d));
  ArrayVec<bool, NDIM_MAX> inserted = ArrayVec<bool, NDIM_MAX>::filled(ndim, false);
  for (size_t j = 0; j < sorted.size(); ++j) {
    const size_t q = sorted[j] + j;
    insert_at<uint64_t>(shape, q, 1);
    insert_at<uint32_t>(block_shape, q, 1);
    insert_at(fixed, q, false);
    insert_at(inserted, q, true);
  }

  DimOrder source_positions;
  for (size_t q = 0; q < inserted.size(); ++q)
    if (!inserted[q]) source_positions.push_back(static_cast<uint8_t>(q));

  ScaleWeights weights = src.scale_weights;
  for (size_t q = 0; q < inserted.size(); ++q)
    if (inserted[q]) insert_at(weights, q, ScaleWeight::zero());

  DimOrder layout;
  for (uint8_t e : src.read_layout_order) layout.push_back(source_positions[e]);
  for (size_t q = 0; q < inserted.size(); ++q)
    if (inserted[q]) read_layout_order_insert_dont_care_dim(layout, static_cast<uint8_t>(q));

  ArraySpecDynamic spec =
      ArraySpecDynamic::make(block_shape, DimBitmap::from_bools(fixed), weights, layout, src.elementwise_cost);
  return InsertDim(std::move(source), std::move(shape), std::move(spec), std::move(source_positions));
}

Result<StridedBuf> InsertDim::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  VEK_TRY(check_out_buf(out, shape_));
  VEK_TRY(check_get_range(shape_, region));

  const size_t ndim = shape_.size();
  const size_t src_ndim = source_positions_.size();
  if (std::ranges::any_of(region, [](const Range& r) { return r.start == r.end; })) {
    std::array<uint64_t, NDIM_MAX> extents{};
    for (size_t d = 0; d < ndim; ++d) extents[d] = region[d].len();
    const Dtype& dt = dtype().dtype();
    return materialize_out_buf(out, ctx.pool(), std::span<const uint64_t>(extents.data(), ndim), dt.itemsize(),
                               dt.alignment().value(), spec_.read_layout_order);
  }

  // The ranges of the new dims are all 0..1 and drop out.
  Region src_region;
  for (uint8_t pos : source_positions_) src_region.push_back(region[pos]);

  if (out != nullptr) {
    Strides src_strides;
    for (uint8_t pos : source_positions_) src_strides.push_back(out->strides()[pos]);
    StridedBuf dst = StridedBuf::writable(out->data_mut(), src_strides);
    VEK_TRY(source_.read_data(src_region, ctx, &dst));
    return out->writable_view();
  }

  VEK_ASSIGN(StridedBuf buf, source_.read_data(src_region, ctx, nullptr));
  VEK_ASSERT(buf.ndim() == src_ndim);
  std::array<int64_t, NDIM_MAX> strides{};
  for (size_t k = 0; k < src_ndim; ++k) strides[source_positions_[k]] = buf.strides()[k];
  return std::move(buf).with_strides(std::span<const int64_t>(strides.data(), ndim));
}

}  // namespace vek
