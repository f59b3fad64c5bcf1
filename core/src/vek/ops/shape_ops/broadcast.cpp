/*
 * Builds and reads Broadcast views. make checks the target shape against the source, one dim at a
 * time: a dim that keeps its extent is kept, and a source extent of 1 may stretch. It records
 * which dims stretch, and relaxes the dynamic spec on those dims. A read goes through
 * source_region, which narrows the stretched dims. The source's buffer is then either returned as
 * it is or copied into the caller's destination.
 */
#include "vek/ops/shape_ops/broadcast.hpp"

#include "vek/ops/shape_ops/view.hpp"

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
    // Equal extents are tested first, so a 1 that stays 1 is not counted as stretched. For
    // example, source [3,1] to [3,4] gives [false,true], and [3,1] to [3,0] gives [false,true]
    // too.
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
  SpecParts parts = SpecParts::of(source.spec().dynamic());
  for (size_t d = 0; d < expanded.size(); ++d) {
    if (!expanded[d]) continue;
    // The spec parts may hold fewer entries than there are dims, so each write is guarded by their
    // length.
    if (d < parts.fixed.size()) parts.fixed[d] = false;
    if (d < parts.weights.size()) parts.weights[d] = ScaleWeight::one();
  }
  ArraySpecDynamic spec = parts.build();
  return Broadcast(std::move(source), DimDyn::from(shape), std::move(spec), expanded);
}

template <typename S>
Result<StridedBuf> Broadcast<S>::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  VEK_TRY(check_get_range(shape_, region));
  VEK_TRY(check_out_buf(out, shape_));

  // A stretched dim's one source element is shown at every position.
  DimMap map;
  // A stretched dim maps to no source dim, so the view of the one-element source read spans the
  // whole stretched extent.
  for (size_t d = 0; d < shape_.size(); ++d) map.push_back(expanded_[d] ? NO_CHILD_DIM : static_cast<uint8_t>(d));
  // The read is made without a destination, so the node gets back a view that it can return as it
  // is when the caller gave none.
  VEK_ASSIGN(StridedBuf buf, read_child_view(source_, source_region(region), map, ctx, nullptr));
  if (out == nullptr) return buf;

  const DimDyn extents = region_extents(region);
  // The copy walks the view's strides, so every position along a stretched dim receives the same
  // source element.
  out->copy_from(buf.data().bytes, buf.strides(), extents, dtype().dtype());
  return out->writable_view();
}

template <typename S>
void Broadcast<S>::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  visit(source_, source_region(region));
}

template <typename S>
Region Broadcast<S>::source_region(std::span<const Range> region) const {
  Region src_region;
  // For example, region [2..5, 0..4] with dim 1 stretched reads [2..5, 0..1] of the source.
  for (size_t d = 0; d < shape_.size(); ++d) src_region.push_back(expanded_[d] ? Range{0, 1} : region[d]);
  return src_region;
}

// These instantiations match the extern declarations in the header; the two are the only source
// types compiled.
template class Broadcast<ArrayStorageAny>;
template class Broadcast<InsertDim>;

}  // namespace vek
