#include "vek/storage/params.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace vek {

namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
// Largest block extent the shape heuristic picks along one dim.
constexpr uint64_t BLOCK_EXTENT_CAP = uint64_t{1} << 30;
// Largest power-of-two factor of a block granule.
constexpr uint64_t GRANULE_FACTOR_CAP = uint64_t{1} << 20;

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? U64_MAX : r;
}

// Saturates instead of wrapping: a wrapped product could be 0 (and later a
// divisor) or fake a small block.
uint64_t sat_product(std::span<const uint32_t> extents) {
  uint64_t p = 1;
  for (uint32_t e : extents) p = sat_mul(p, e);
  return p;
}

std::unexpected<Error> invalid_block_shape(std::span<const uint32_t> block_shape, std::span<const uint64_t> shape) {
  return fail(ErrorKind::InvalidArgument, "block_shape {} is invalid for array shape {}", block_shape, shape);
}

// The block extent of one scalable dim of extent e (>= 2), starting from b,
// when the dims after it leave room for `allowed` elements per unit of this
// dim.
uint64_t scale_block_extent(uint64_t b, uint64_t e, uint64_t allowed) {
  const uint64_t g = std::min({e, allowed, BLOCK_EXTENT_CAP});
  const uint64_t l = std::max<uint64_t>(g - g % b, 1);
  if (l == e) return e;
  // A granule of between l/16 and l/8, a power-of-two multiple of b, so
  // that blocks of neighbouring arrays tend to line up.
  const uint64_t m0 = std::min(l, b);
  const uint64_t f = 16 * m0 > l ? 1 : std::min(std::bit_floor(l / (16 * m0)) << 1, GRANULE_FACTOR_CAP);
  const uint64_t m = f * m0;
  // The largest multiple of the granule whose padding at the array's edge
  // stays within an eighth of the extent.
  for (uint64_t n = l / m; n >= 2; --n) {
    const uint64_t extent = n * m;
    const uint64_t padding = (extent - e % extent) % extent;
    if (padding <= e / 8) return extent;
  }
  return m;
}

}  // namespace

Status ArrayParams::block_shape(std::span<const uint32_t> extents) {
  VEK_TRY(check_ndim(extents.size()));
  block_shape_ = BlockShape::from(extents);
  return {};
}

Status ArrayParams::block_shape_fixed_dims(std::span<const bool> flags) {
  VEK_TRY(check_ndim(flags.size()));
  block_shape_fixed_dims_ = DimBitmap::from_bools(flags);
  return {};
}

void ArrayParams::read_size(uint64_t min, uint64_t max) {
  const uint64_t lo = std::max<uint64_t>(min, 1);
  read_size_ = ReadSize{lo, std::max(max, lo)};
}

void ArrayParams::codec() {
  if (!encoder_) encoder_.emplace();
}

Status ArrayParams::level(int32_t level) {
  codec();
  return encoder_->level(level);
}

Status ArrayParams::filters(std::span<const Filter> filters) {
  codec();
  return encoder_->filters(filters);
}

Status ArrayParams::tune(std::span<const uint64_t> shape, const Dtype& dtype) {
  VEK_TRY(check_ndim(shape.size()));
  VEK_TRY(check_dtype_size_nonzero(dtype));
  return tune(shape, dtype, cache_sizes());
}

Status ArrayParams::tune(std::span<const uint64_t> shape, const Dtype& dtype, const CacheSizes& caches) {
  const size_t ndim = shape.size();
  VEK_TRY(check_ndim(ndim));
  VEK_TRY(check_dtype_size_nonzero(dtype));
  const uint64_t itemsize = dtype.itemsize();

  if (block_shape_fixed_dims_ && !block_shape_)
    return fail(ErrorKind::InvalidArgument, "block_shape_fixed_dims is specified but block_shape is not specified");
  // A given block shape without pinned dims pins all of them.
  const DimBitmap pinned = block_shape_fixed_dims_ ? *block_shape_fixed_dims_
                           : block_shape_         ? DimBitmap::all_set(ndim)
                                                  : DimBitmap::all_clear(ndim);
  if (pinned.len() != ndim)
    return fail(ErrorKind::InvalidArgument, "ndim does not match block_shape_fixed_dims length: expected {}, got {}",
                ndim, pinned.len());
  const bool all_pinned = pinned.all();

  // Unset here only for a block shape pinned in every dim, whose size
  // follows from its extents below.
  std::optional<uint64_t> block_size = block_size_;
  if (!block_size && (!all_pinned || !block_shape_)) block_size = caches.l1d;

  if (block_shape_ && block_shape_->size() != ndim)
    return fail(ErrorKind::InvalidArgument, "ndim does not match block_shape length: expected {}, got {}", ndim,
                block_shape_->size());
  const BlockShape given = block_shape_ ? *block_shape_ : BlockShape::filled(ndim, 1);

  BlockShape block = given;
  if (!all_pinned) {
    BlockShape start;
    ArrayVec<bool, NDIM_MAX> scalable;
    for (size_t d = 0; d < ndim; ++d) {
      const bool pin = pinned.get(d);
      if (pin && given[d] == 0) return invalid_block_shape(given, shape);
      start.push_back(pin ? given[d] : 1);
      scalable.push_back(!pin);
    }
    block = scale_block_shape(start, scalable, *block_size / itemsize, shape);
  }

  for (size_t d = 0; d < ndim; ++d)
    if (block[d] == 0 || block[d] > std::max<uint64_t>(shape[d], 1)) return invalid_block_shape(block, shape);

  if (!block_size) {
    uint64_t bytes = itemsize;
    for (uint32_t b : block)
      if (__builtin_mul_overflow(bytes, b, &bytes))
        return fail(ErrorKind::InvalidArgument, "block_shape {} is too large for itemsize {}", block, itemsize);
    block_size = bytes;
  }
  const uint64_t block_bytes = std::max<uint64_t>(*block_size, 1);

  ReadSize read_size;
  if (read_size_) {
    read_size = *read_size_;
  } else {
    read_size.min = std::max({block_bytes, caches.l1d / 2, caches.l2 / 16});
    read_size.max = std::max(read_size.min, caches.l2 / 2);
  }

  block_shape_ = block;
  block_shape_fixed_dims_ = pinned;
  block_size_ = block_bytes;
  read_size_ = read_size;
  return {};
}

BlockShape ArrayParams::scale_block_shape(std::span<const uint32_t> start, std::span<const bool> scalable,
                                          uint64_t target, std::span<const uint64_t> shape) {
  const size_t ndim = shape.size();
  VEK_ASSERT(ndim <= NDIM_MAX);
  VEK_ASSERT(start.size() >= ndim);
  VEK_ASSERT(scalable.size() >= ndim);

  // The current extents: start, each dim replaced by its result once
  // reached. Their product is recomputed rather than divided and multiplied
  // so that it stays exact until it saturates.
  VEK_ASSERT(start.size() <= NDIM_MAX);
  BlockShape current = BlockShape::from(start);
  uint64_t p = sat_product(current);

  BlockShape out = BlockShape::filled(ndim, 0);
  for (size_t d = ndim; d-- > 0;) {
    const uint64_t b = start[d];
    const uint64_t e = shape[d];
    uint64_t r;
    if (!scalable[d]) {
      r = b;
    } else if (e < 2) {
      r = 1;
    } else {
      // A zero start of a pinned dim (refused by tune) must not divide.
      r = scale_block_extent(std::max<uint64_t>(b, 1), e, target / std::max<uint64_t>(p, 1));
    }
    out[d] = static_cast<uint32_t>(r);
    current[d] = static_cast<uint32_t>(r);
    p = sat_product(current);
  }
  return out;
}

Result<ArraySpecOwned> ArrayParams::into_spec(std::span<const uint64_t> shape, const Dtype& dtype,
                                              uint8_t kind) const {
  VEK_TRY(check_ndim(shape.size()));
  VEK_TRY(check_dtype_size_nonzero(dtype));
  return into_spec(shape, dtype, kind, cache_sizes());
}

Result<ArraySpecOwned> ArrayParams::into_spec(std::span<const uint64_t> shape, const Dtype& dtype, uint8_t kind,
                                              const CacheSizes& caches) const {
  ArrayParams tuned = *this;
  VEK_TRY(tuned.tune(shape, dtype, caches));
  const size_t ndim = shape.size();

  auto shared = std::make_shared<const ArraySpecShared>(
      ArraySpecShared{*tuned.read_size_, *tuned.block_size_, tuned.encoder_.value_or(EncoderParams{})});

  ArraySpecDynamic dynamic;
  dynamic.block_shape = *tuned.block_shape_;
  dynamic.elementwise_cost = 1.0f;
  dynamic.block_shape_fixed_dims = *tuned.block_shape_fixed_dims_;
  dynamic.scale_weights = ScaleWeights::filled(ndim, ScaleWeight::zero());
  for (size_t d = 0; d < ndim; ++d) dynamic.read_layout_order.push_back(static_cast<uint8_t>(d));
  dynamic.scale_order = dynamic.read_layout_order;
  return ArraySpecOwned(std::move(shared), std::move(dynamic), kind);
}

}  // namespace vek
