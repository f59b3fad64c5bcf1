// What the shape nodes share. Each node is `make` (validate the request,
// derive its spec from its child's) plus `read_data` (translate the region
// into regions of its children, read them as strided views). The helpers
// here carry the two halves, so a node states only its own mapping:
//
// - a dim map says which child dim each output dim shows;
// - remap_spec derives the output's spec parts through a dim map;
// - read_child_view reads the child for a view that only renames, drops or
//   adds unit dims: the child's buffer comes back restrided (nothing copied),
//   or the child writes straight into the caller's destination;
// - read_child_into has the child write one piece of a larger destination.
//
// Because nothing is copied on these paths, a view of plain data stays a
// view of the NumPy buffer through any chain of such nodes, and a chain read
// into a destination is one copy, made by the leaf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vek/dimension.hpp"
#include "vek/dtype.hpp"
#include "vek/error.hpp"
#include "vek/storage/buf.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/storage/params.hpp"
#include "vek/util/nd_copy.hpp"

namespace vek {

// An entry of a dim map for an output dim that shows no child dim: a new
// unit dim, or a dim along which every position shows one child element.
inline constexpr uint8_t NO_CHILD_DIM = 0xFF;

// Output dim i shows child dim map[i] (or NO_CHILD_DIM).
using DimMap = ArrayVec<uint8_t, NDIM_MAX>;

// The per-dim parts of a dynamic spec, to adjust before they are built into
// one (which derives the scale order).
struct SpecParts {
  BlockShape block_shape;
  ArrayVec<bool, NDIM_MAX> fixed;
  ScaleWeights weights;
  DimOrder layout;
  float cost = 1.0f;

  static SpecParts of(const ArraySpecDynamic& spec);
  ArraySpecDynamic build() const;
};

// The child's spec seen through `map`: per output dim the child's block
// extent, fixed bit and weight of the dim it shows, or 1, clear and 0 for a
// NO_CHILD_DIM entry; the child's layout order with each child dim replaced
// by the output dims showing it (child dims no output dim shows drop out),
// then every NO_CHILD_DIM dim placed by read_layout_order_insert_dont_care_dim
// in ascending order; the child's cost. A map entry beyond the child's
// lists is a broken invariant.
SpecParts remap_spec(const ArraySpecDynamic& child, std::span<const uint8_t> map);

// Reads `child` over `child_region` for a view whose output dim i shows
// child dim map[i]; a child dim no output dim shows must have extent 1 in
// `child_region`. With `out` (already checked by the caller): the child
// writes into out's memory through out's strides moved to the child's dims
// (0 for a child dim no output dim shows), and out's writable view is
// returned; a NO_CHILD_DIM output dim must then have extent 1. Without
// `out`: the child's own buffer (ownership included) with its strides moved
// to the output dims, 0 on NO_CHILD_DIM dims. The child's errors pass
// unchanged.
Result<StridedBuf> read_child_view(const ArrayStorage& child, std::span<const Range> child_region,
                                   std::span<const uint8_t> map, ReadContext& ctx, StridedBuf* out);

// One read of `child` over `child_region` written into `dest`'s memory
// from byte `offset` on, at `child_strides` (the child's rank); the buffer
// the child returns is dropped. `offset` lies within dest's memory.
Status read_child_into(const ArrayStorage& child, std::span<const Range> child_region, ReadContext& ctx,
                       StridedBuf& dest, uint64_t offset, std::span<const int64_t> child_strides);

// Where a node that assembles its region writes it: a writable view of
// `out`, or a pool buffer of the region's extents laid out in `order`.
StridedBuf view_destination(StridedBuf* out, ReadContext& ctx, std::span<const Range> region, const Dtype& dtype,
                            std::span<const uint8_t> order);

// Visits `child` once per range of `pieces`, over `region` with that range
// along `dim`: the child regions of a node that reads its child in pieces
// along one dim.
void visit_pieces_along(const ArrayStorage& child, std::span<const Range> region, size_t dim,
                        std::span<const Range> pieces, ChildRegionFn visit);

}  // namespace vek
