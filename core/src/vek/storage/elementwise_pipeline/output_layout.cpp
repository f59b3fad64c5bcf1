/*
 * Lays out and allocates the buffer of a new element-wise result. pick_output_layout stores a dim
 * when its extent is below 2 or some input strides along it, and packs the stored dims densely.
 * For large results it packs them in the inputs' shared order. materialize_pipeline_out_buf sizes
 * a pool buffer from that layout, unless the caller supplied a destination.
 */
#include "vek/storage/elementwise_pipeline/output_layout.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace vek {

namespace {

using DimList = ArrayVec<uint8_t, NDIM_MAX>;

// The input's dims from outermost to innermost: stably by descending
// stride (as unsigned), dims of extent below 2 and broadcast dims first.
DimList input_order(std::span<const int64_t> strides, std::span<const uint64_t> extents) {
  const size_t ndim = extents.size();
  std::array<uint64_t, NDIM_MAX> key;
  DimList order;
  for (size_t d = 0; d < ndim; ++d) {
    const uint64_t s = static_cast<uint64_t>(strides[d]);
    // A dim with extent below 2 or stride 0 gets the largest key, so the stable sort keeps such
    // dims outermost, in index order.
    key[d] = extents[d] >= 2 && s != 0 ? s : std::numeric_limits<uint64_t>::max();
    order.push_back(static_cast<uint8_t>(d));
  }
  std::stable_sort(order.begin(), order.end(), [&](uint8_t a, uint8_t b) { return key[a] > key[b]; });
  return order;
}

}  // namespace

OutputLayout pick_output_layout(std::span<const Operand* const> inputs, std::span<const uint64_t> extents,
                                uint16_t itemsize) {
  const size_t ndim = extents.size();
  VEK_ASSERT(ndim <= NDIM_MAX);

  std::array<bool, NDIM_MAX> stored{};
  // Extents below 2 count as stored from the start, since their factor in the buffer length is at
  // most 1.
  for (size_t d = 0; d < ndim; ++d) stored[d] = extents[d] < 2;

  // Only a large result is worth ordering; its byte count saturates rather
  // than wraps (a huge broadcast region is still large).
  uint64_t total = itemsize;
  bool follow = ndim >= 2;
  if (follow) {
    for (uint64_t e : extents)
      if (__builtin_mul_overflow(total, e, &total)) total = std::numeric_limits<uint64_t>::max();
    // Example: itemsize 4 and extents [32, 33] give 4224 bytes, above 4096, so the inputs' order
    // is consulted. Extents [32, 32] give exactly 4096 and stay row-major.
    follow = total > OUTPUT_LAYOUT_ORDER_MIN_BYTES;
  }

  DimList common;
  bool ordered = false;
  for (const Operand* in : inputs) {
    const std::span<const int64_t> strides = in->strides();
    VEK_ASSERT(strides.size() == ndim);
    for (size_t d = 0; d < ndim; ++d) stored[d] = stored[d] || strides[d] != 0;
    if (!follow) continue;
    const DimList order = input_order(strides, extents);
    if (!ordered) {
      common = order;
      ordered = true;
    } else if (!(order == common)) {
      follow = false;
    }
  }

  std::array<uint64_t, NDIM_MAX> eff;
  // Unstored dims contribute a factor of 1, so the dense strides skip over them. Their own strides
  // are zeroed afterwards.
  for (size_t d = 0; d < ndim; ++d) eff[d] = stored[d] ? extents[d] : 1;

  OutputLayout layout;
  layout.strides = Strides::filled(ndim, itemsize);
  if (ndim > 0) {
    // Each dim's stride is the next inner dim's stride times that inner
    // dim's extent: the buffer is dense in the chosen order.
    if (ordered && follow) {
      // Walks the common order inside out. For example, order [1, 0], extents [3, 5] and itemsize
      // 8 leave dim 0 innermost at 8 and give dim 1 the stride 8 × 3 = 24.
      for (size_t j = ndim - 1; j-- > 0;) {
        const uint8_t inner = common[j + 1];
        layout.strides[common[j]] = layout.strides[inner] * static_cast<int64_t>(eff[inner]);
      }
    } else {
      for (size_t d = ndim - 1; d-- > 0;) layout.strides[d] = layout.strides[d + 1] * static_cast<int64_t>(eff[d + 1]);
    }
  }
  for (size_t d = 0; d < ndim; ++d)
    if (!stored[d]) layout.strides[d] = 0;
  layout.stored = DimBitmap::from_bools(std::span<const bool>(stored.data(), ndim));
  return layout;
}

StridedBuf materialize_pipeline_out_buf(std::span<const Range> region, std::span<const Operand* const> inputs,
                                        const Dtype& dtype, BufferPool& pool, StridedBuf* out) {
  const size_t ndim = region.size();
  VEK_ASSERT(ndim <= NDIM_MAX);
  if (out != nullptr) return out->writable_view();

  std::array<uint64_t, NDIM_MAX> extents;
  for (size_t d = 0; d < ndim; ++d) extents[d] = region[d].len();
  const std::span<const uint64_t> shape(extents.data(), ndim);
  const OutputLayout layout = pick_output_layout(inputs, shape, dtype.itemsize());

  uint64_t len = dtype.itemsize();
  for (size_t d = 0; d < ndim; ++d)
    if (layout.stored.get(d) && __builtin_mul_overflow(len, extents[d], &len)) [[unlikely]]
      panic("capacity overflow");
  return StridedBuf::pooled(pool.get(len, dtype.alignment().value()), layout.strides);
}

}  // namespace vek
