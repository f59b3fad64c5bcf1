// The leaf over an uncompressed buffer owned by someone else (a NumPy array):
// how NumPy data enters a storage tree. The node never copies the buffer and
// never writes to it; it keeps the owner alive and answers reads with a view
// of the buffer, or copies the region into the caller's destination. Later
// changes to the buffer are seen by later reads.
#pragma once

#include <cstdint>
#include <span>

#include "vek/dimension.hpp"
#include "vek/dtype.hpp"
#include "vek/error.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/storage/owner_ref.hpp"
#include "vek/storage/params.hpp"

namespace vek {

using ByteStrides = ArrayVec<uint64_t, NDIM_MAX>;

class Plain final : public ArrayStorage {
 public:
  // `data` is the address of element (0, ..., 0); element i lies at
  // data + Σ i[d] × strides[d] and stays valid while `owner` lives. Errors:
  // TooManyDimensions above NDIM_MAX dims, InvalidArgument "Strides length
  // {} does not match number of dimensions {}", and those of
  // ArrayParams::into_spec. On error the owner is released.
  static Result<Plain> make(OwnerRef owner, const uint8_t* data, std::span<const uint64_t> shape,
                            std::span<const uint64_t> strides, TypeDyn dtype, ArrayParams params);

  // Checks the region's rank, its ranges, then `out`. Without `out`: a
  // ReadOnlyView into the buffer at the node's strides (for an empty region
  // an empty view at `data`). With `out`: the region copied into it.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return dtype_; }
  ArraySpec spec() const override { return spec_.as_spec(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Plain"); }

  const uint8_t* data() const { return data_; }
  std::span<const uint64_t> strides() const { return strides_; }
  const OwnerRef& owner() const { return owner_; }

 private:
  Plain(TypeDyn dtype, OwnerRef owner, ArraySpecOwned spec, const uint8_t* data, DimDyn shape, ByteStrides strides)
      : dtype_(std::move(dtype)),
        owner_(std::move(owner)),
        spec_(std::move(spec)),
        data_(data),
        shape_(std::move(shape)),
        strides_(std::move(strides)) {}

  TypeDyn dtype_;
  OwnerRef owner_;
  ArraySpecOwned spec_;
  const uint8_t* data_;
  DimDyn shape_;
  ByteStrides strides_;
};

// The dims of a strided buffer from outermost to innermost memory order:
// broadcast dims (extent >= 2, stride 0) first in dim order, then the other
// dims of extent >= 2 by descending stride (ties by dim), and each dim of
// extent 0 or 1 placed before the first larger dim number.
DimOrder strided_read_layout_order(std::span<const uint64_t> shape, std::span<const uint64_t> strides);

}  // namespace vek
