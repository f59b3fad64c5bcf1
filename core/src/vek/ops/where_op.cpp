#include "vek/ops/where_op.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "vek/storage/layout_hints.hpp"
#include "vek/storage/memory_span.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/util/nd_iter_unordered.hpp"

namespace vek {

namespace where_detail {

namespace {

// Elements of W bytes moved as unsigned words: W = 16 as two 8-byte words
// under one mask, so the compiler vectorises every width alike.
template <size_t W>
struct Lanes {
  using Word = std::conditional_t<W == 1, uint8_t,
                                  std::conditional_t<W == 2, uint16_t, std::conditional_t<W == 4, uint32_t, uint64_t>>>;
  static constexpr size_t COUNT = W == 16 ? 2 : 1;
};

// Packed output and condition: a bitwise select between the output's word
// and y's by a mask made of condition bit 0, with no branch per element.
// Y_STEP is y's stride: W for a packed y, 0 for one element repeated (a
// scalar or a broadcast y), whose load the compiler hoists out of the loop.
template <size_t W, size_t Y_STEP>
void select_packed(uint8_t* __restrict o, const uint8_t* __restrict v, const uint8_t* __restrict c, uint64_t n) {
  using Word = typename Lanes<W>::Word;
  constexpr size_t COUNT = Lanes<W>::COUNT;
  for (uint64_t i = 0; i < n; ++i) {
    const Word keep = static_cast<Word>(Word{0} - static_cast<Word>(c[i] & 1u));
    for (size_t k = 0; k < COUNT; ++k) {
      Word a, b;
      std::memcpy(&a, o + i * W + k * sizeof(Word), sizeof(Word));
      std::memcpy(&b, v + i * Y_STEP + k * sizeof(Word), sizeof(Word));
      const Word r = static_cast<Word>((a & keep) | (b & static_cast<Word>(~keep)));
      std::memcpy(o + i * W + k * sizeof(Word), &r, sizeof(Word));
    }
  }
}

template <size_t W>
void select_contiguous(std::span<uint8_t> out, std::span<const uint8_t> y, std::span<const uint8_t> condition,
                       uint64_t n, const std::array<uint64_t, 3>&, uint16_t) {
  select_packed<W, W>(out.data(), y.data(), condition.data(), n);
}

// Strided runs: the same blend, each operand at its own stride. A random
// condition would make a branch per element mispredict half the time, so
// every element is written. A y repeating one element beside packed output
// and condition is the common case, and goes the packed way.
template <size_t W>
void select_strided(std::span<uint8_t> out, std::span<const uint8_t> y, std::span<const uint8_t> condition,
                    uint64_t n, const std::array<uint64_t, 3>& strides, uint16_t) {
  using Word = typename Lanes<W>::Word;
  constexpr size_t COUNT = Lanes<W>::COUNT;
  uint8_t* __restrict o = out.data();
  const uint8_t* __restrict v = y.data();
  const uint8_t* __restrict c = condition.data();
  if (strides[0] == W && strides[1] == 0 && strides[2] == 1) return select_packed<W, 0>(o, v, c, n);
  for (uint64_t i = 0; i < n; ++i) {
    const Word keep = static_cast<Word>(Word{0} - static_cast<Word>(c[static_cast<ptrdiff_t>(i * strides[2])] & 1u));
    uint8_t* const oi = o + static_cast<ptrdiff_t>(i * strides[0]);
    const uint8_t* const vi = v + static_cast<ptrdiff_t>(i * strides[1]);
    for (size_t k = 0; k < COUNT; ++k) {
      Word a, b;
      std::memcpy(&a, oi + k * sizeof(Word), sizeof(Word));
      std::memcpy(&b, vi + k * sizeof(Word), sizeof(Word));
      const Word r = static_cast<Word>((a & keep) | (b & static_cast<Word>(~keep)));
      std::memcpy(oi + k * sizeof(Word), &r, sizeof(Word));
    }
  }
}

// Any item size: item_size bytes per element whose condition bit is clear.
void select_generic(std::span<uint8_t> out, std::span<const uint8_t> y, std::span<const uint8_t> condition,
                    uint64_t n, const std::array<uint64_t, 3>& strides, uint16_t item_size) {
  uint8_t* o = out.data();
  const uint8_t* v = y.data();
  const uint8_t* c = condition.data();
  for (uint64_t i = 0; i < n; ++i) {
    if (!(c[static_cast<ptrdiff_t>(i * strides[2])] & 1u))
      std::memcpy(o + static_cast<ptrdiff_t>(i * strides[0]), v + static_cast<ptrdiff_t>(i * strides[1]), item_size);
  }
}

template <size_t W>
SelectLoop fixed(bool contiguous) {
  return contiguous ? &select_contiguous<W> : &select_strided<W>;
}

}  // namespace

SelectLoop pick_select_loop(uint16_t item_size, uint16_t alignment, bool contiguous) {
  // The lanes a record may move as: never wider than its alignment, except
  // that 16-byte records move as two 8-byte words.
  switch (item_size) {
    case 1: return fixed<1>(contiguous);
    case 2: return alignment >= 2 ? fixed<2>(contiguous) : &select_generic;
    case 4: return alignment >= 2 ? fixed<4>(contiguous) : &select_generic;
    case 8: return alignment >= 4 ? fixed<8>(contiguous) : &select_generic;
    case 16: return alignment >= 8 ? fixed<16>(contiguous) : &select_generic;
    default: return &select_generic;
  }
}

bool run_inside(uint64_t len, uint64_t offset, uint64_t n, uint64_t stride, uint64_t item_size) {
  if (n == 0) return true;
  // Offsets and strides wrap like the walk's: read them as signed steps.
  const auto first = static_cast<int64_t>(offset);
  int64_t span;
  int64_t last;
  if (__builtin_mul_overflow(static_cast<int64_t>(n - 1), static_cast<int64_t>(stride), &span) ||
      __builtin_add_overflow(first, span, &last))
    return false;
  const int64_t lo = std::min(first, last);
  const int64_t hi = std::max(first, last);
  return lo >= 0 && static_cast<uint64_t>(hi) <= len && item_size <= len - static_cast<uint64_t>(hi);
}

}  // namespace where_detail

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void panic_run_outside(size_t operand) {
  static constexpr const char* NAMES[] = {"output", "y", "condition"};
  panicf("where: a run of the {} lies outside its buffer", NAMES[operand]);
}

// A condition or y buffer that views memory the destination also covers
// would be overwritten by x before it is blended: copy it out first.
Status detach_from(StridedBuf& input, const StridedBuf& dest, std::span<const uint64_t> extents, const Dtype& dtype,
                   BufferPool& pool) {
  if (input.kind() == StridedBuf::Kind::Pooled) return {};
  const auto in_bytes = input.data().bytes;
  const auto dest_bytes = dest.data().bytes;
  const ByteSpan in_span{reinterpret_cast<uintptr_t>(in_bytes.data()),
                         reinterpret_cast<uintptr_t>(in_bytes.data() + in_bytes.size())};
  const ByteSpan dest_span{reinterpret_cast<uintptr_t>(dest_bytes.data()),
                           reinterpret_cast<uintptr_t>(dest_bytes.data() + dest_bytes.size())};
  if (!in_span.intersects(dest_span)) return {};
  std::array<uint8_t, NDIM_MAX> order{};
  for (size_t d = 0; d < extents.size(); ++d) order[d] = static_cast<uint8_t>(d);
  StridedBuf copy = materialize_out_buf(nullptr, pool, extents, dtype.itemsize(), dtype.alignment().value(),
                                        std::span<const uint8_t>(order.data(), extents.size()));
  copy.copy_from(in_bytes, input.strides(), extents, dtype);
  input = std::move(copy);
  return {};
}

}  // namespace

Result<Where> Where::make(IntoType<bool> condition, ArrayStorageAny x, ArrayStorageAny y) {
  const Dtype& x_dtype = x.meta().dtype.dtype();
  const Dtype& y_dtype = y.meta().dtype.dtype();
  if (!(x_dtype == y_dtype))
    return fail(ErrorKind::UnsupportedDtype, "x and y arrays must have the same dtype, got {} and {}", x_dtype,
                y_dtype);
  const std::span<const uint64_t> shape = condition.shape();
  if (!std::ranges::equal(shape, x.meta().shape) || !std::ranges::equal(shape, y.meta().shape))
    return fail(ErrorKind::InvalidArgument, "condition, x, and y arrays must have the same shape, got {}, {}, and {}",
                DimDyn::from(shape), x.meta().shape, y.meta().shape);

  const ArraySpecDynamic& c_spec = condition.meta().spec.dynamic;
  const ArraySpecDynamic& x_spec = x.meta().spec.dynamic;
  const ArraySpecDynamic& y_spec = y.meta().spec.dynamic;
  const std::array<HintInput, 3> hints = {HintInput::of(c_spec), HintInput::of(x_spec), HintInput::of(y_spec)};
  const CombinedHints combined = combine_elementwise_hints(hints);
  const std::array<BlockLayoutInput, 3> blocks = {BlockLayoutInput::of(c_spec), BlockLayoutInput::of(x_spec),
                                                  BlockLayoutInput::of(y_spec)};
  const BlockLayout layout = combine_block_layout(blocks);
  ArraySpecDynamic spec =
      ArraySpecDynamic::make(layout.block_shape, layout.pinned, combined.weights, combined.layout, combined.cost);
  return Where(std::move(condition), std::move(x), std::move(y), std::move(spec));
}

ArrayStorageInfo Where::info() const { return ArrayStorageInfo("Where", {&condition_, &x_, &y_}); }

void Where::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  visit(condition_, region);
  visit(x_, region);
  visit(y_, region);
}

Result<StridedBuf> Where::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  const std::span<const uint64_t> node_shape = shape();
  if (region.size() != node_shape.size()) return get_range_fail_ndim(node_shape.size(), region.size());
  VEK_TRY(check_out_buf(out, node_shape));

  VEK_ASSIGN(StridedBuf cond, condition_.read_data(region, ctx, nullptr));
  VEK_ASSIGN(StridedBuf ys, y_.read_data(region, ctx, nullptr));

  const size_t ndim = region.size();
  std::array<uint64_t, NDIM_MAX> extent_words{};
  for (size_t d = 0; d < ndim; ++d) extent_words[d] = region[d].len();
  const std::span<const uint64_t> extents(extent_words.data(), ndim);
  const Dtype& dtype = x_.meta().dtype.dtype();
  const uint16_t item_size = dtype.itemsize();
  const uint16_t alignment = dtype.alignment().value();

  StridedBuf dest = materialize_out_buf(out, ctx.pool(), extents, item_size, alignment, spec_.read_layout_order);
  if (out != nullptr) {
    VEK_TRY(detach_from(cond, dest, extents, Ty<bool>::dtype(), ctx.pool()));
    VEK_TRY(detach_from(ys, dest, extents, dtype, ctx.pool()));
  }
  {
    StridedBuf x_dest = dest.writable_view();
    VEK_TRY(x_.read_data(region, ctx, &x_dest));
  }

  const NdIterUnordered<3> walker = NdIterUnordered<3>::new_with(
      extents, {dest.strides(), ys.strides(), cond.strides()},
      {ItemLayout{item_size, alignment}, ItemLayout{item_size, alignment}, ItemLayout{1, 1}}, {true, true, true});
  const bool contiguous = walker.contiguous[0] && walker.contiguous[1] && walker.contiguous[2];
  const where_detail::SelectLoop loop = where_detail::pick_select_loop(item_size, alignment, contiguous);

  const std::span<uint8_t> out_bytes = dest.data_mut();
  const std::span<const uint8_t> y_bytes = ys.data().bytes;
  const std::span<const uint8_t> c_bytes = cond.data().bytes;
  // Each run is checked against its three buffers once; the loop then steps
  // through it unchecked.
  walker.walk([&](const NdOffsets<3>& offsets, uint64_t n, const NdOffsets<3>& strides) {
    const std::array<uint64_t, 3> lens = {out_bytes.size(), y_bytes.size(), c_bytes.size()};
    const std::array<uint64_t, 3> sizes = {item_size, item_size, 1};
    for (size_t k = 0; k < 3; ++k)
      if (!where_detail::run_inside(lens[k], offsets[k], n, strides[k], sizes[k])) [[unlikely]]
        panic_run_outside(k);
    if (n == 0) return;
    loop(out_bytes.subspan(offsets[0]), y_bytes.subspan(offsets[1]), c_bytes.subspan(offsets[2]), n, strides,
         item_size);
  });
  return dest;
}

}  // namespace vek
