#include "vek/ops/op2.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <type_traits>

#include "vek/storage/layout_hints.hpp"
#include "vek/util/thread_memo.hpp"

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
  // Expressions repeat the same pair of operand specs (`a + b` in a loop,
  // every node of a chain over alike leaves): the last result is kept per
  // thread. The key is compared byte for byte, which can only miss (equal
  // values with different padding), never match unequal specs.
  static_assert(std::is_trivially_copyable_v<ArraySpecDynamic>);
  struct Memo {
    ArraySpecDynamic first, second, result;
  };
  thread_local std::unique_ptr<Memo> last;
  const auto same = [](const ArraySpecDynamic& a, const ArraySpecDynamic& b) {
    return std::memcmp(&a, &b, sizeof(ArraySpecDynamic)) == 0;
  };
  if (last && same(last->first, first.dynamic()) && same(last->second, second.dynamic())) return last->result;

  const std::array<HintInput, 2> hints = {HintInput::of(first.dynamic()), HintInput::of(second.dynamic())};
  const CombinedHints combined = combine_elementwise_hints(hints);
  const std::array<BlockLayoutInput, 2> blocks = {BlockLayoutInput::of(first.dynamic()),
                                                  BlockLayoutInput::of(second.dynamic())};
  const BlockLayout layout = combine_block_layout(blocks);
  ArraySpecDynamic result =
      ArraySpecDynamic::make(layout.block_shape, layout.pinned, combined.weights, combined.layout, combined.cost);
  keep_last(last, Memo{first.dynamic(), second.dynamic(), result});
  return result;
}

}  // namespace vek
