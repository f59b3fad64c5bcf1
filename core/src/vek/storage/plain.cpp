#include "vek/storage/plain.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "vek/storage/layout_hints.hpp"
#include "vek/util/thread_memo.hpp"

namespace vek {

DimOrder strided_read_layout_order(std::span<const uint64_t> shape, std::span<const uint64_t> strides) {
  VEK_ASSERT(shape.size() <= NDIM_MAX && strides.size() == shape.size());
  const size_t ndim = shape.size();
  DimOrder order;
  for (size_t d = 0; d < ndim; ++d)
    if (shape[d] >= 2 && strides[d] == 0) order.push_back(static_cast<uint8_t>(d));
  const size_t first_strided = order.size();
  // Insertion sort by descending stride; a dim moves left only past a
  // strictly smaller stride, so equal strides keep dim order.
  for (size_t d = 0; d < ndim; ++d) {
    if (shape[d] < 2 || strides[d] == 0) continue;
    order.push_back(static_cast<uint8_t>(d));
    for (size_t i = order.size() - 1; i > first_strided && strides[order[i - 1]] < strides[order[i]]; --i)
      std::swap(order[i - 1], order[i]);
  }
  for (size_t d = 0; d < ndim; ++d)
    if (shape[d] < 2) read_layout_order_insert_dont_care_dim(order, static_cast<uint8_t>(d));
  return order;
}

Result<Plain> Plain::make(OwnerRef owner, const uint8_t* data, std::span<const uint64_t> shape,
                          std::span<const uint64_t> strides, TypeDyn dtype, ArrayParams params) {
  const size_t ndim = shape.size();
  VEK_TRY(check_ndim(ndim));
  if (strides.size() != ndim)
    return fail(ErrorKind::InvalidArgument, "Strides length {} does not match number of dimensions {}",
                strides.size(), ndim);
  // The same array wrapped again (or alike ones in a loop) has the same
  // spec: the last one made on this thread is kept.
  struct Memo {
    ArrayParams params;
    DimDyn shape;
    ByteStrides strides;
    Dtype dtype;
    ArraySpecOwned spec;
  };
  thread_local std::unique_ptr<Memo> last;
  if (!last || !(last->params == params) || !std::ranges::equal(last->shape, shape) ||
      !std::ranges::equal(last->strides, strides) || !(last->dtype == dtype.dtype())) {
    const ArrayParams given = params;
    VEK_ASSIGN(ArraySpecOwned spec, in_memory_leaf_spec(std::move(params), shape, dtype.dtype()));
    spec.dynamic.read_layout_order = strided_read_layout_order(shape, strides);
    spec.dynamic.scale_order = scale_order_from_weights(spec.dynamic.scale_weights, spec.dynamic.read_layout_order);
    keep_last(last, Memo{given, DimDyn::from(shape), ByteStrides::from(strides), dtype.dtype(), std::move(spec)});
  }
  return Plain(std::move(dtype), std::move(owner), last->spec, data, DimDyn::from(shape), ByteStrides::from(strides));
}

Result<StridedBuf> Plain::read_data(std::span<const Range> region, ReadContext& /*ctx*/, StridedBuf* out) const {
  VEK_TRY(check_get_range(shape_, region));
  VEK_TRY(check_out_buf(out, shape_));
  const size_t ndim = shape_.size();
  std::array<uint64_t, NDIM_MAX> extents;
  std::array<int64_t, NDIM_MAX> strides;
  bool empty = false;
  uint64_t offset = 0;
  uint64_t span = dtype_.dtype().itemsize();
  for (size_t d = 0; d < ndim; ++d) {
    extents[d] = region[d].len();
    // Strides come from a live buffer's layout, so they fit in i64.
    strides[d] = static_cast<int64_t>(strides_[d]);
    empty = empty || extents[d] == 0;
    offset += region[d].start * strides_[d];
    if (extents[d] > 0) span += (extents[d] - 1) * strides_[d];
  }
  // An empty region points at the buffer itself: its start may lie at the
  // buffer's end, or beyond it on a dim of stride > 0 and extent 0.
  const std::span<const uint8_t> src = empty ? std::span<const uint8_t>(data_, 0)
                                             : std::span<const uint8_t>(data_ + offset, span);
  const std::span<const int64_t> src_strides(strides.data(), ndim);
  if (out == nullptr) return StridedBuf::read_only(src, src_strides);
  out->copy_from(src, src_strides, std::span<const uint64_t>(extents.data(), ndim), dtype_.dtype());
  return out->writable_view();
}

}  // namespace vek
