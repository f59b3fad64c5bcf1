// Read hints of operation nodes: how a node derives its block layout,
// element-wise cost, scale weights and dim orders from its inputs' specs.
//
// The cost counts element-wise stages per output element (a leaf is 1.0).
// A dim's weight is the share of that work done on data repeated along the
// dim; reads may grow tiles further along weighted dims, since repeated data
// costs nothing to fetch again. ArraySpecDynamic::make and
// add_elementwise_cost, ArraySpec::read_shape_heuristic and
// ArrayParams::override_from_storage (declared in params.hpp) are defined in
// layout_hints.cpp beside these helpers.
//
// Inputs of one combine call share a rank, that of the first input; a
// shorter input, an empty list, a NaN cost or more than NDIM_MAX dims are
// broken invariants of the caller and panic. Inputs borrow their lists,
// normally straight from the input nodes' ArraySpecDynamic.
#pragma once

#include <cstdint>
#include <span>

#include "vek/storage/params.hpp"

namespace vek {

// The hints of one input node.
struct HintInput {
  float cost;
  std::span<const ScaleWeight> weights;
  std::span<const uint8_t> layout;

  static HintInput of(const ArraySpecDynamic& d) { return {d.elementwise_cost, d.scale_weights, d.read_layout_order}; }
};

struct CombinedHints {
  float cost;
  ScaleWeights weights;
  DimOrder layout;
};

// The block layout of one input node.
struct BlockLayoutInput {
  std::span<const uint32_t> extents;
  DimBitmap pinned;

  static BlockLayoutInput of(const ArraySpecDynamic& d) { return {d.block_shape, d.block_shape_fixed_dims}; }
};

struct BlockLayout {
  BlockShape block_shape;
  DimBitmap pinned;
};

// Every input is read in full for every output element: the costs add up
// (plus 1.0 for this node) and each weight is the cost-weighted mean of the
// inputs' weights. The layout is the costliest input's.
CombinedHints combine_elementwise_hints(std::span<const HintInput> inputs);

// Each input provides `shares[i]` of the output (concatenation, stacking):
// its cost counts in proportion to its share.
CombinedHints combine_select_hints(std::span<const HintInput> inputs, std::span<const double> shares);

// The layout of the input with the strictly greatest cost; the first one of
// several equal costs.
DimOrder max_cost_layout_order(std::span<const HintInput> inputs);

// Per dim the largest block extent; a dim stays pinned only where every
// input has the same extent and at least one pins it.
BlockLayout combine_block_layout(std::span<const BlockLayoutInput> inputs);

// The layout order stably sorted by ascending weight: dims that are cheap to
// grow come last, so they are shrunk last and grown first.
DimOrder scale_order_from_weights(std::span<const ScaleWeight> weights, std::span<const uint8_t> layout);

// Inserts `dim` before the first entry greater than it (at the end if none).
// Existing entries are not renumbered: a caller adding a new dim raises the
// entries >= dim first. `order` must hold fewer than NDIM_MAX entries.
void read_layout_order_insert_dont_care_dim(DimOrder& order, uint8_t dim);

}  // namespace vek
