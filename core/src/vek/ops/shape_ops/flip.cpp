/*
 * Builds and reads Flip views. make marks each flipped dim, rejecting out-of-range and repeated
 * dims. A read asks the source, through source_region, for the mirrored region in natural order.
 * It then does one strided copy that starts at the far corner of the source buffer and uses
 * negated strides on the flipped dims.
 */
#include "vek/ops/shape_ops/flip.hpp"

#include <array>

namespace vek {

Result<Flip> Flip::make(ArrayStorageAny source, std::span<const size_t> dims) {
  const size_t n = source.meta().shape.size();
  ArrayVec<bool, NDIM_MAX> flipped = ArrayVec<bool, NDIM_MAX>::filled(n, false);
  for (size_t d : dims) {
    if (d >= n)
      return fail(ErrorKind::InvalidShapeOperation, "flip dim {} is out of bounds for array with ndim {}", d, n);
    if (flipped[d]) return fail(ErrorKind::InvalidShapeOperation, "duplicate dim {} in flip", d);
    flipped[d] = true;
  }
  return Flip(std::move(source), flipped);
}

Result<StridedBuf> Flip::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  const std::span<const uint64_t> extents_all = shape();
  VEK_TRY(check_get_range(extents_all, region));
  VEK_TRY(check_out_buf(out, extents_all));

  const size_t ndim = region.size();
  // A read without a destination gives the source's own buffer, which the copy below walks in
  // reverse.
  VEK_ASSIGN(const StridedBuf src, source_.read_data(source_region(region), ctx, nullptr));

  const Dtype& dt = dtype().dtype();
  StridedBuf dest = view_destination(out, ctx, region, dt, source_.meta().spec.dynamic.read_layout_order);
  // The empty case returns before the corner is computed, where len() - 1 would wrap. The source
  // has still been read by then.
  if (region_is_empty(region)) return dest;

  // One copy: the source is walked from its far corner backwards along the
  // flipped dims, so destination position p reads source position c - 1 - p.
  // The same bytes as one block copy per position of the flipped dims.
  const std::span<const int64_t> sstrides = src.strides();
  std::array<int64_t, NDIM_MAX> back{};
  uint64_t corner = 0;
  for (size_t d = 0; d < ndim; ++d) {
    back[d] = flipped_[d] ? -sstrides[d] : sstrides[d];
    // For example, a flipped dim with region length 4 and stride 8 adds 24 bytes, so the walk
    // starts at that dim's last element and steps back with stride -8.
    if (flipped_[d]) corner += (region[d].len() - 1) * static_cast<uint64_t>(sstrides[d]);
  }
  const std::span<const uint8_t> bytes = src.data().bytes;
  VEK_ASSERT(corner <= bytes.size());
  copy_block(NdCopier::copy_fn(dt), dt, bytes.subspan(corner), std::span<const int64_t>(back.data(), ndim),
             dest.data_mut(), dest.strides(), region_extents(region));
  return dest;
}

void Flip::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  visit(source_, source_region(region));
}

Region Flip::source_region(std::span<const Range> region) const {
  const std::span<const uint64_t> extents_all = shape();
  Region src_region;
  for (size_t d = 0; d < region.size(); ++d) {
    const uint64_t n = extents_all[d];
    // For example, with extent 10, the range 2..5 of a flipped dim reads 5..8 of the source.
    src_region.push_back(flipped_[d] ? Range{n - region[d].end, n - region[d].start} : region[d]);
  }
  return src_region;
}

}  // namespace vek
