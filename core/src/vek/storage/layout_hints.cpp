/*
 * Derives an operation node's read hints from its inputs and turns them into read tile shapes.
 * Element-wise and select nodes fold their inputs' costs and scale weights, each weight read as
 * value/65535, into a combined cost, weights and the costliest input's layout order, and the scale
 * order is always re-sorted from weights and layout so the two stay consistent. Block layouts
 * combine per dim. read_shape_heuristic scales a block-shaped tile between the byte read sizes,
 * and read_shape_into widens that tile along the destination's inner dim when the copy transposes.
 */
#include "vek/storage/layout_hints.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vek/util/scale.hpp"

namespace vek {

namespace {

// The rank is the first input's weight count; longer inputs are allowed and their extra dims
// ignored.
size_t hint_rank(std::span<const HintInput> inputs) {
  VEK_ASSERT(!inputs.empty());
  const size_t n = inputs[0].weights.size();
  VEK_ASSERT(n <= NDIM_MAX);
  for (const HintInput& in : inputs) VEK_ASSERT(in.weights.size() >= n);
  return n;
}

}  // namespace

ArraySpecDynamic ArraySpecDynamic::make(std::span<const uint32_t> block_shape, DimBitmap block_shape_fixed_dims,
                                        std::span<const ScaleWeight> scale_weights,
                                        std::span<const uint8_t> read_layout_order, float elementwise_cost) {
  ArraySpecDynamic d;
  d.block_shape = BlockShape::from(block_shape);
  d.elementwise_cost = elementwise_cost;
  d.block_shape_fixed_dims = block_shape_fixed_dims;
  d.scale_weights = ScaleWeights::from(scale_weights);
  d.read_layout_order = DimOrder::from(read_layout_order);
  // Derived here rather than passed in, so a spec built by make never carries a scale order that
  // disagrees with its weights.
  d.scale_order = scale_order_from_weights(scale_weights, read_layout_order);
  return d;
}

void ArraySpecDynamic::add_elementwise_cost(float cost) {
  const float old_cost = elementwise_cost;
  const float new_cost = old_cost + cost;
  elementwise_cost = new_cost;
  // Added work is not repeated along any dim, so each weight keeps only its old share: cost 1.0
  // with weight 0.5 plus a cost of 1.0 gives ratio 0.5 and weight 0.25. A non-positive new cost
  // zeroes every weight.
  const double ratio = new_cost <= 0.0f ? 0.0 : static_cast<double>(old_cost / new_cost);
  for (ScaleWeight& w : scale_weights)
    if (!w.is_zero()) w = ScaleWeight::from_fraction(ratio * w.value / 65535.0);
  scale_order = scale_order_from_weights(scale_weights, read_layout_order);
}

CombinedHints combine_elementwise_hints(std::span<const HintInput> inputs) {
  const size_t n = hint_rank(inputs);
  double total = 0.0;
  for (const HintInput& in : inputs) total += in.cost;
  // Example: costs 1 and 3, dim weights 0.5 and 0 give cost 5 and weight (0.5·1 + 0·3)/5 = 0.1.
  const double cost = total + 1.0;

  CombinedHints out{static_cast<float>(cost), {}, max_cost_layout_order(inputs)};
  for (size_t d = 0; d < n; ++d) {
    double sum = 0.0;
    for (const HintInput& in : inputs) sum += (in.weights[d].value / 65535.0) * in.cost;
    out.weights.push_back(ScaleWeight::from_fraction(sum / cost));
  }
  return out;
}

// Shares are normalised to sum to 1: shares 1 and 3 with costs 2 and 2 scale to 0.5 and 1.5, so
// the cost is 3.0.
CombinedHints combine_select_hints(std::span<const HintInput> inputs, std::span<const double> shares) {
  const size_t n = hint_rank(inputs);
  VEK_ASSERT(shares.size() == inputs.size());
  double share_total = 0.0;
  for (double s : shares) share_total += s;
  // All shares 0 (only empty inputs) must not divide by zero.
  share_total = std::max(share_total, std::numeric_limits<double>::min());

  // An input's cost scaled by its share of the output; recomputed where
  // needed (same operations, same value) so no list of them is kept.
  const auto scaled_cost = [&](size_t i) { return shares[i] / share_total * inputs[i].cost; };
  double cost = 0.0;
  for (size_t i = 0; i < inputs.size(); ++i) cost += scaled_cost(i);
  cost += 1.0;

  CombinedHints out{static_cast<float>(cost), {}, max_cost_layout_order(inputs)};
  for (size_t d = 0; d < n; ++d) {
    double sum = 0.0;
    // Each input's weight counts in proportion to its scaled cost, divided by the total so it
    // stays a fraction.
    for (size_t i = 0; i < inputs.size(); ++i) sum += scaled_cost(i) * inputs[i].weights[d].value / 65535.0;
    out.weights.push_back(ScaleWeight::from_fraction(sum / cost));
  }
  return out;
}

DimOrder max_cost_layout_order(std::span<const HintInput> inputs) {
  VEK_ASSERT(!inputs.empty());
  const HintInput* best = &inputs[0];
  for (const HintInput& in : inputs) {
    // Every input is checked for NaN, the first one included, since a NaN would compare false and
    // silently lose.
    if (std::isnan(in.cost)) [[unlikely]]
      panic("assertion failed: elementwise cost is not NaN");
    // Strictly greater, so among equal costs the earliest input wins.
    if (in.cost > best->cost) best = &in;
  }
  return DimOrder::from(best->layout);
}

// Example: extents 4 and 8 with the first pinned give 8, unpinned, since the extents differ.
BlockLayout combine_block_layout(std::span<const BlockLayoutInput> inputs) {
  VEK_ASSERT(!inputs.empty());
  const size_t n = inputs[0].extents.size();
  VEK_ASSERT(n <= NDIM_MAX);
  for (const BlockLayoutInput& in : inputs) VEK_ASSERT(in.extents.size() >= n);

  BlockLayout out;
  ArrayVec<bool, NDIM_MAX> pinned;
  for (size_t d = 0; d < n; ++d) {
    const uint32_t first = inputs[0].extents[d];
    uint32_t largest = first;
    bool same = true;
    bool any_pinned = false;
    for (const BlockLayoutInput& in : inputs) {
      largest = std::max(largest, in.extents[d]);
      same = same && in.extents[d] == first;
      any_pinned = any_pinned || in.pinned.get(d);
    }
    out.block_shape.push_back(largest);
    pinned.push_back(same && any_pinned);
  }
  out.pinned = DimBitmap::from_bools(pinned);
  return out;
}

DimOrder scale_order_from_weights(std::span<const ScaleWeight> weights, std::span<const uint8_t> layout) {
  DimOrder order = DimOrder::from(layout);
  // Every layout dim must index a weight, or the sort below would read past the list.
  for (uint8_t d : order)
    if (d >= weights.size()) [[unlikely]]
      panicf("scale order: dim {} has no weight (only {} weights)", d, weights.size());
  // Insertion sort: an entry moves left only past strictly greater weights,
  // so dims of equal weight keep their layout order.
  for (size_t i = 1; i < order.size(); ++i) {
    const uint8_t d = order[i];
    size_t j = i;
    for (; j > 0 && weights[order[j - 1]] > weights[d]; --j) order[j] = order[j - 1];
    order[j] = d;
  }
  return order;
}

void read_layout_order_insert_dont_care_dim(DimOrder& order, uint8_t dim) {
  if (order.size() >= DimOrder::CAPACITY) [[unlikely]]
    panic("assertion failed: len < self.capacity()");
  // Example: order [0, 2] with dim 1 finds the 2 and becomes [0, 1, 2]; the entries from pos on
  // are shifted one place right.
  const auto pos = std::find_if(order.begin(), order.end(), [dim](uint8_t e) { return e > dim; });
  order.push_back(0);
  std::move_backward(pos, order.end() - 1, order.end());
  *pos = dim;
}

// Starts from the block extents and lets scale_read_shape grow or shrink them within the read size
// in elements; a read size below one item still allows one element. Example: min 32768 bytes at
// itemsize 8 is 4096 elements.
DimDyn ArraySpec::read_shape_heuristic(std::span<const uint64_t> region, std::span<const uint64_t> shape,
                                       uint16_t itemsize) const {
  const size_t n = region.size();
  if (n > NDIM_MAX) [[unlikely]]
    assert_dim_fail_dyn(n);
  VEK_ASSERT(itemsize != 0);
  const BlockShape& block = block_shape();
  VEK_ASSERT(block.size() >= n);

  DimDyn read_shape;
  for (size_t d = 0; d < n; ++d) read_shape.push_back(block[d]);
  const ReadSize& rs = read_size();
  const uint64_t min_elements = std::max<uint64_t>(rs.min / itemsize, 1);
  const uint64_t max_elements = std::max<uint64_t>(rs.max / itemsize, 1);
  scale_read_shape(read_shape.span(), region, shape, min_elements, max_elements, scale_weights(), scale_order());
  return read_shape;
}

namespace {

// The dims a destination and a source run along: the smallest |stride| of
// the destination and the last entry of the read layout order, each among
// the dims the region spans (n, the region's rank, when it spans none).
struct InnerDims {
  size_t dest;
  size_t src;

  // Both exist and differ: a copy between the layouts is a transpose.
  bool across(size_t n) const { return dest != n && src != n && dest != src; }
};

// Dims of extent 1 are skipped, since they set no running direction. With equal |stride| the later
// dim wins (<=), and src is the last layout entry the region spans.
InnerDims inner_dims(std::span<const uint8_t> layout, std::span<const uint64_t> region,
                     std::span<const int64_t> dest_strides) {
  const size_t n = region.size();
  VEK_ASSERT(dest_strides.size() == n);
  InnerDims inner{n, n};
  uint64_t dest_step = std::numeric_limits<uint64_t>::max();
  for (size_t d = 0; d < n; ++d) {
    // Negates in unsigned arithmetic so INT64_MIN does not overflow.
    const uint64_t step = dest_strides[d] < 0 ? 0 - static_cast<uint64_t>(dest_strides[d]) : dest_strides[d];
    if (region[d] > 1 && step <= dest_step) {
      inner.dest = d;
      dest_step = step;
    }
  }
  for (uint8_t d : layout)
    if (d < n && region[d] > 1) inner.src = d;
  return inner;
}

}  // namespace

// The destination dim a transposing copy runs along; nothing when the two inner dims coincide or
// either is missing.
std::optional<size_t> ArraySpec::transposed_dest_dim(std::span<const uint64_t> region,
                                                    std::span<const int64_t> dest_strides) const {
  const InnerDims inner = inner_dims(read_layout_order(), region, dest_strides);
  if (!inner.across(region.size())) return std::nullopt;
  return inner.dest;
}

DimDyn ArraySpec::read_shape_into(std::span<const uint64_t> region, std::span<const uint64_t> shape,
                                  uint16_t itemsize, std::span<const int64_t> dest_strides) const {
  DimDyn tile = read_shape_heuristic(region, shape, itemsize);
  const InnerDims inner = inner_dims(read_layout_order(), region, dest_strides);
  // Without a transpose the heuristic tile is kept unchanged.
  if (!inner.across(region.size())) return tile;
  // The source's dim keeps its extent: a block's elements lie together
  // along it, and cutting it would decode blocks once per piece.
  DimOrder shrink;
  // Only dims other than both inner ones may be shrunk to pay for the widening, taken in scale
  // order so cheaply repeated dims give way last.
  for (uint8_t d : scale_order())
    if (d < region.size() && d != inner.dest && d != inner.src) shrink.push_back(d);
  const uint64_t max_elements = std::max<uint64_t>(read_size().max / itemsize, 1);
  const uint64_t target = std::max<uint64_t>(TRANSPOSED_TILE_ROW_BYTES / itemsize, 1);
  // Grows the destination's inner dim toward TRANSPOSED_TILE_ROW_BYTES of elements, so each
  // destination row is written in longer runs.
  widen_read_shape(tile.span(), inner.dest, target, block_shape()[inner.dest], region, shape, max_elements, shrink);
  return tile;
}

// Fills only the parameters still unset; explicit settings win over the storage's.
void ArrayParams::override_from_storage(const ArraySpec& spec) {
  if (!encoder_) encoder_ = spec.encoder();
  // The fixed dims are taken together with the block shape, so the pinned flags always describe
  // the shape they came with.
  if (!block_shape_) {
    block_shape_ = spec.block_shape();
    block_shape_fixed_dims_ = spec.block_shape_fixed_dims();
  }
  if (!block_size_) block_size_ = spec.block_size();
  if (!read_size_) read_size_ = spec.read_size();
}

}  // namespace vek
