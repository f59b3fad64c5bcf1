#include "vek/ops/op2.hpp"

#include <array>

#include "vek/storage/layout_hints.hpp"

namespace vek {

namespace {

std::unexpected<Error> op2_shape_mismatch(std::span<const uint64_t> first, std::span<const uint64_t> second) {
  return fail(ErrorKind::InvalidArgument, "Op2 shape mismatch between `a` {} and `b` {}", DimDyn::from(first),
              DimDyn::from(second));
}

}  // namespace

Status check_op2_shapes(std::span<const uint64_t> a, std::span<const uint64_t> b, bool swapped) {
  if (!std::ranges::equal(a, b)) [[unlikely]]
    return swapped ? op2_shape_mismatch(b, a) : op2_shape_mismatch(a, b);
  return {};
}

ArraySpecDynamic op2_dynamic_spec(const ArraySpec& first, const ArraySpec& second) {
  const std::array<HintInput, 2> hints = {HintInput::of(first.dynamic()), HintInput::of(second.dynamic())};
  const CombinedHints combined = combine_elementwise_hints(hints);
  const std::array<BlockLayoutInput, 2> blocks = {BlockLayoutInput::of(first.dynamic()),
                                                  BlockLayoutInput::of(second.dynamic())};
  const BlockLayout layout = combine_block_layout(blocks);
  return ArraySpecDynamic::make(layout.block_shape, layout.pinned, combined.weights, combined.layout, combined.cost);
}

}  // namespace vek
