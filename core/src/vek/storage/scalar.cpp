/*
 * Scalar<T>::make checks the rank and builds the node's spec from the in-memory leaf rule;
 * read_data answers a read with a zero-stride view of the stored value or fills the caller's
 * destination with it. The fill uses a plain typed fill when the destination is dense C-order and
 * aligned for T, and copy_from with zero source strides otherwise.
 */
#include "vek/storage/scalar.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vek {

template <Element T>
Result<Scalar<T>> Scalar<T>::make(std::span<const uint64_t> shape, ArrayParams params, T value) {
  VEK_TRY(check_ndim(shape.size()));
  VEK_ASSIGN(ArraySpecOwned spec, in_memory_leaf_spec(std::move(params), shape, Ty<T>::dtype()));
  return Scalar(std::move(spec), value, DimDyn::from(shape));
}

template <Element T>
Result<StridedBuf> Scalar<T>::read_data(std::span<const Range> region, ReadContext& /*ctx*/, StridedBuf* out) const {
  VEK_TRY(check_get_range(shape_, region));
  VEK_TRY(check_out_buf(out, shape_));
  const size_t ndim = shape_.size();
  const std::array<int64_t, NDIM_MAX> zeros{};
  const std::span<const int64_t> zero_strides(zeros.data(), ndim);
  const std::span<const uint8_t> value_bytes(reinterpret_cast<const uint8_t*>(&value_), sizeof(T));

  // A view of sizeof(T) bytes; every stride is 0, so each index of the region reads the one value.
  if (out == nullptr) return StridedBuf::read_only(value_bytes, zero_strides);

  std::array<uint64_t, NDIM_MAX> extents;
  for (size_t d = 0; d < ndim; ++d) extents[d] = region[d].len();
  // The region's C-order strides for T, and its element count.
  std::array<int64_t, NDIM_MAX> c_strides;
  uint64_t count = 1;
  // Innermost dim first: extents {2, 3} with a 4-byte T give strides {12, 4} and count 6.
  for (size_t d = ndim; d-- > 0;) {
    c_strides[d] = static_cast<int64_t>(count * sizeof(T));
    count *= extents[d];
  }

  const std::span<uint8_t> dst = out->data_mut();
  // fill_n writes T objects, so it needs this exact layout and alignment.
  const bool fast = std::ranges::equal(out->strides(), std::span<const int64_t>(c_strides.data(), ndim)) &&
                    reinterpret_cast<uintptr_t>(dst.data()) % alignof(T) == 0;
  if (fast) {
    if (count > dst.size() / sizeof(T)) [[unlikely]]
      panicf("destination of {} bytes too short for {} elements of {} bytes", dst.size(), count, sizeof(T));
    if constexpr (sizeof(T) == 1) {
      uint8_t byte;
      std::memcpy(&byte, &value_, 1);
      std::memset(dst.data(), byte, count);
    } else {
      std::fill_n(reinterpret_cast<T*>(dst.data()), count, value_);
    }
  } else {
    // Zero source strides repeat the value across the destination's own strides.
    out->copy_from(value_bytes, zero_strides, std::span<const uint64_t>(extents.data(), ndim), Ty<T>::dtype());
  }
  return out->writable_view();
}

#define VEK_X(K, T, NAME) template class Scalar<T>;
VEK_SCALAR_KINDS(VEK_X)
#undef VEK_X

}  // namespace vek
