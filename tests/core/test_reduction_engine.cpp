// The reduction read engine and the nodes around it: construction checks
// and specs, the runs a tile walk hands its fold, cell placement, the empty
// fill, finalisation, and that every pooled buffer goes back when an input
// read fails or a kernel panics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

#include "storage_test_nodes.hpp"
#include "test_support.hpp"
#include "vek/ops/arith.hpp"
#include "vek/ops/reduction/node_impl.hpp"
#include "vek/ops/reduction/reduction.hpp"
#include "vek/storage/plain.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/storage/scalar.hpp"

namespace test_reduction_engine {

using namespace vek;
using namespace vek::test;

// Builds a VecLeaf of the given shape and values and type-erases it so any node's make can take
// it; `pooled` is passed to VecLeaf unchanged.
template <Element T>
ArrayStorageAny leaf(std::vector<uint64_t> shape, const std::vector<T>& values, bool pooled = false) {
  return ArrayStorageAny::make(VecLeaf::of<T>(std::move(shape), values, pooled));
}

// Copies the first n elements of a 1-d or 0-d result, stepping by its last byte stride; with a
// stride of 16 over doubles it returns every other double.
template <Element T>
std::vector<T> values_of(const StridedBuf& b, size_t n) {
  std::vector<T> out(n);
  // A 0-d buffer has no strides, so the element size stands in; only one element is ever read from
  // such a buffer here.
  const int64_t stride = b.ndim() ? b.strides().back() : static_cast<int64_t>(sizeof(T));
  // memcpy rather than a typed load, because a destination can start at an odd byte address.
  for (size_t i = 0; i < n; ++i) std::memcpy(&out[i], b.data().bytes.data() + i * stride, sizeof(T));
  return out;
}

// The success or error of a result.
template <typename T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return std::unexpected<Error>(r.error());
}

// Reads with tiles of `bytes` (both ends of the read size).
ArrayParams read_size(uint64_t bytes) {
  ArrayParams p;
  p.read_size(bytes, bytes);
  return p;
}

// Each dims list is checked entry by entry in the given order, and the first bad entry names the
// error: in {0, 5, 0} the out-of-bounds 5 is reported before the repeated 0, while in {0, 0, 5}
// the repeat comes first.
TEST(ReductionNodes, ConstructionChecksDimsInOrder) {
  const auto make_sum = [](std::vector<uint64_t> dims) {
    // Shape {4, 0, 3} has no values; Sum accepts its empty dim 1 and keeps two dims.
    return Sum<double>::make(typed<double>(leaf<double>({4, 0, 3}, {})), dims);
  };
  const auto make_mean = [](std::vector<uint64_t> shape, std::vector<uint64_t> dims) {
    return Mean<double>::make(typed<double>(leaf<double>(shape, std::vector<double>(0))), dims);
  };
  ASSERT_TRUE(make_sum({1}).has_value());
  EXPECT_EQ(make_sum({1})->shape().size(), 2u);
  // Mean refuses the same zero-length reduced dim, yet {0, 5} over dim 1 passes, because only the
  // kept dim is empty and the reduced one has 5 elements.
  expect_error(status_of(make_mean({4, 0, 3}, {1})), ErrorKind::InvalidArgument,
               "reduction on empty dimension not supported");
  EXPECT_TRUE(make_mean({0, 5}, {1}).has_value());
  expect_error(status_of(make_mean({0, 3}, {0, 0})), ErrorKind::InvalidArgument, "duplicate dim 0");
  expect_error(status_of(make_sum({0, 5, 0})), ErrorKind::InvalidArgument,
               "dim 5 out of bounds for array of ndim 3");
  expect_error(status_of(make_sum({0, 0, 5})), ErrorKind::InvalidArgument, "duplicate dim 0");
  // A 0-d input has no dims at all, so even dim 0 is out of range.
  expect_error(status_of(Sum<int32_t>::make(typed<int32_t>(leaf<int32_t>({}, {7})), std::vector<uint64_t>{0})),
               ErrorKind::InvalidArgument, "dim 0 out of bounds for array of ndim 0");
  // ArgMin takes a single dim rather than a list, and it is bounds-checked the same way.
  expect_error(status_of(ArgMin<float>::make(typed<float>(leaf<float>({2, 2}, {1, 2, 3, 4})), 2)),
               ErrorKind::InvalidArgument, "dim 2 out of bounds for array of ndim 2");
  // ddof is stored as given.
  const auto v = Variance<float>::make(typed<float>(leaf<float>({2}, {1, 2})), std::vector<uint64_t>{0},
                                       VarianceKernel{std::nan("")});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(std::isnan(v->kernel().ddof));
}

// Reducing dims {2, 0} of a (6, 7, 8, 9) input keeps dims 1 and 3, so the block shape is the
// input's entries at those positions, 3 and 5, and every per-dim list in the spec shrinks to two
// entries; the dims list need not be sorted.
TEST(ReductionNodes, SpecKeepsTheKeptDims) {
  ArrayParams params;
  expect_ok(params.block_shape(std::vector<uint32_t>{2, 3, 4, 5}), "block shape");
  const std::vector<double> data(6 * 7 * 8 * 9);
  // Byte strides 4032, 576, 72 and 8 lay the doubles out in C order.
  ArrayStorageAny input = plain(data, {6, 7, 8, 9}, {8 * 9 * 8 * 7, 8 * 9 * 8, 8 * 9, 8}, params);
  const ArraySpec in = input.spec();
  const auto node = expect_ok(Sum<double>::make(typed<double>(input), std::vector<uint64_t>{2, 0}), "Sum");
  const ArraySpec out = node.spec();
  EXPECT_EQ(out.kind(), SPEC_KIND_OP);
  // Compared by address: the op spec refers to the input's shared spec object rather than holding
  // its own.
  EXPECT_EQ(&out.shared(), &input.meta().spec.shared);
  EXPECT_EQ(std::vector<uint32_t>(out.block_shape().begin(), out.block_shape().end()),
            (std::vector<uint32_t>{in.block_shape()[1], in.block_shape()[3]}));
  EXPECT_EQ(out.scale_weights().size(), 2u);
  EXPECT_EQ(out.block_shape_fixed_dims().len(), 2u);
  EXPECT_EQ(out.read_layout_order().size(), 2u);
  // Expected cost: the reduced extents 6 and 8 give 48 input elements per output cell, plus 4,
  // times the input's per-element cost, computed in double and narrowed to float.
  EXPECT_EQ(out.elementwise_cost(), static_cast<float>(static_cast<double>(6 * 8 + 4) * in.elementwise_cost()));
  EXPECT_EQ(node.info().name(), "Sum");
  EXPECT_EQ(node.info().child_count(), 1u);
  EXPECT_EQ(node.dtype().dtype(), Dtype::plain(ScalarKind::F64));
}

TEST(ReductionNodes, LayoutOrderDropsReducedDimsAndRenumbers) {
  // A transposed view: dims stored as (2, 0, 1), slowest first.
  const std::vector<int32_t> data(2 * 3 * 4);
  // Byte strides 4, 32 and 8 make dim 0 fastest and dim 1 slowest, so the slowest-first order is
  // {1, 2, 0}.
  ArrayStorageAny input = plain(data, {2, 3, 4}, {4, 4 * 2 * 4, 4 * 2});
  const std::vector<uint8_t> order(input.spec().read_layout_order().begin(), input.spec().read_layout_order().end());
  ASSERT_EQ(order, (std::vector<uint8_t>{1, 2, 0}));
  // Reducing dim 2 removes it from {1, 2, 0}, leaving {1, 0}; no kept dim is numbered above 2, so
  // renumbering leaves the numbers as they are here.
  const auto node = expect_ok(Max<int32_t>::make(typed<int32_t>(input), std::vector<uint64_t>{2}), "Max");
  EXPECT_EQ(std::vector<uint8_t>(node.spec().read_layout_order().begin(), node.spec().read_layout_order().end()),
            (std::vector<uint8_t>{1, 0}));
}

// The output has shape {3}; the hook counts input reads, and the count is still zero after all
// four calls, so every check here runs before the input is touched.
TEST(ReductionEngine, RegionAndOutChecksComeFirst) {
  ReadContext ctx;
  int reads = 0;
  VecLeaf l = VecLeaf::of<float>({3, 4}, std::vector<float>(12, 1.0f));
  l.on_read = [&] { ++reads; };
  const auto node = expect_ok(Sum<float>::make(typed<float>(ArrayStorageAny::make(std::move(l))),
                                               std::vector<uint64_t>{1}),
                              "Sum");
  expect_error(status_of(node.read_data(std::vector<Range>{}, ctx, nullptr)), ErrorKind::InvalidIndex,
               "Index has different number of dimensions 0 than shape 1");
  expect_error(status_of(node.read_data(std::vector<Range>{{1, 4}}, ctx, nullptr)),
               ErrorKind::InvalidIndex, "Index range 1..4 out of bounds for shape dimension 0 with size 3");
  std::vector<float> dest(3);
  const std::vector<int64_t> two{4, 4};
  // Twelve bytes with two strides: the stride count, not the buffer size, is what the check
  // rejects.
  StridedBuf wrong = StridedBuf::writable(std::span(reinterpret_cast<uint8_t*>(dest.data()), 12), two);
  expect_error(status_of(node.read_data(std::vector<Range>{{0, 3}}, ctx, &wrong)),
               ErrorKind::InvalidArgument, "out buffer has 2 strides but array has 1 dimensions");
  // An empty region touches nothing.
  ASSERT_TRUE(node.read_data(std::vector<Range>{{2, 2}}, ctx, nullptr).has_value());
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

TEST(ReductionEngine, TilesOfARegionStartOnTheGrid) {
  // Rows [1, 4) of a (4, 10) input reduced over dim 1 in tiles of 8 bytes
  // (two f32): every row is folded from five tiles in counter order.
  std::vector<float> data(40);
  std::iota(data.begin(), data.end(), 0.0f);
  ReadContext ctx;
  // Strides {40, 4} make each row ten contiguous floats; at 8 bytes per tile that is five tiles
  // per row.
  ArrayStorageAny input = plain(data, {4, 10}, {40, 4}, read_size(8));
  const auto node = expect_ok(ArgMax<float>::make(typed<float>(input), 1), "ArgMax");
  Result<StridedBuf> r = node.read_data(std::vector<Range>{{1, 4}}, ctx, nullptr);
  ASSERT_TRUE(r.has_value());
  // Each row rises from 10r to 10r + 9, so its maximum is always at column 9; the indices come
  // back as uint64.
  EXPECT_EQ(values_of<uint64_t>(*r, 3), (std::vector<uint64_t>{9, 9, 9}));
  const auto sum = expect_ok(Sum<float>::make(typed<float>(input), std::vector<uint64_t>{1}), "Sum");
  Result<StridedBuf> s = sum.read_data(std::vector<Range>{{1, 4}}, ctx, nullptr);
  ASSERT_TRUE(s.has_value());
  // Row r sums to 100r + 45, giving 145, 245 and 345 for rows 1 to 3.
  EXPECT_EQ(values_of<float>(*s, 3), (std::vector<float>{145, 245, 345}));
}

TEST(ReductionEngine, CellsLiveInTheDestinationOnlyWhenAligned) {
  ReadContext ctx;
  const std::vector<double> data = iota<double>(6 * 5);
  ArrayStorageAny input = plain(data, {6, 5}, {40, 8});
  const auto sum = expect_ok(Sum<double>::make(typed<double>(input), std::vector<uint64_t>{1}), "Sum");
  // Row r holds 5r to 5r + 4, so its sum is 25r + 10.
  const std::vector<double> want{10, 35, 60, 85, 110, 135};

  // Aligned, stride of two elements: the cells are the destination.
  std::vector<double> wide(12, std::nan(""));
  const std::vector<int64_t> s16{16};
  // Twelve doubles at a 16-byte stride: the six results land in even slots, and the NaNs in odd
  // slots must survive.
  StridedBuf out = StridedBuf::writable(std::span(reinterpret_cast<uint8_t*>(wide.data()), 12 * 8), s16);
  ASSERT_TRUE(sum.read_data(std::vector<Range>{{0, 6}}, ctx, &out).has_value());
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(wide[2 * i], want[i]);
    EXPECT_TRUE(std::isnan(wide[2 * i + 1]));
  }
  // Misaligned by one byte: pooled cells, copied out by the finalize pass.
  std::vector<uint8_t> raw(6 * 8 + 1, 0xAB);
  const std::vector<int64_t> s8{8};
  StridedBuf odd = StridedBuf::writable(std::span(raw.data() + 1, 6 * 8), s8);
  ASSERT_TRUE(sum.read_data(std::vector<Range>{{0, 6}}, ctx, &odd).has_value());
  // The byte before the misaligned window must keep its 0xAB fill, so the copy-out writes only
  // inside the given span.
  EXPECT_EQ(raw[0], 0xAB);
  for (size_t i = 0; i < 6; ++i) {
    double v;
    std::memcpy(&v, raw.data() + 1 + 8 * i, 8);
    EXPECT_EQ(v, want[i]);
  }
  // The pooled cells of the misaligned case are all back once the read returns.
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

TEST(ReductionEngine, EmptyReducedDimFillsOnlyTheRegion) {
  ReadContext ctx;
  // Shape {4, 0} has no elements, so both nodes take the empty fill path rather than any fold.
  const auto sum = expect_ok(Sum<float>::make(typed<float>(leaf<float>({4, 0}, {})), std::vector<uint64_t>{1}), "Sum");
  const auto all = expect_ok(
      All<bool>::make(typed<bool>(ArrayStorageAny::make(VecLeaf({4, 0}, Ty<bool>::dtype(), {}))), std::vector<uint64_t>{1}),
      "All");
  std::vector<float> dest(8, 7.0f);
  const std::vector<int64_t> s8{8};
  // An 8-byte stride over 4-byte floats puts the four outputs at even indices; every odd float
  // must keep its 7.
  StridedBuf out = StridedBuf::writable(std::span(reinterpret_cast<uint8_t*>(dest.data()), 32), s8);
  ASSERT_TRUE(sum.read_data(std::vector<Range>{{0, 4}}, ctx, &out).has_value());
  // The empty float sum is written as -0.0, which equals 0 but has its sign bit set.
  for (size_t i = 0; i < 8; ++i) {
    if (i % 2)
      EXPECT_EQ(dest[i], 7.0f);
    else
      EXPECT_TRUE(dest[i] == 0.0f && std::signbit(dest[i]));
  }
  // All over an empty dim yields true, read back as byte 1, for the two rows of the region {1, 3}.
  Result<StridedBuf> a = all.read_data(std::vector<Range>{{1, 3}}, ctx, nullptr);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(values_of<uint8_t>(*a, 2), (std::vector<uint8_t>{1, 1}));
}

// Forwards every read to its input after calling a hook.
class HookNode final : public ArrayStorage {
 public:
  HookNode(ArrayStorageAny input, std::function<void()> hook) : input_(std::move(input)), hook_(std::move(hook)) {}
  // The hook runs before the read is forwarded, so it can count reads or throw before the input
  // does any work.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override {
    hook_();
    return input_.read_data(region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return input_.shape(); }
  const TypeDyn& dtype() const override { return input_.dtype(); }
  ArraySpec spec() const override { return input_.spec(); }
  // Reported as a node named Hook with the input as its one child.
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Hook", input_); }

 private:
  ArrayStorageAny input_;
  std::function<void()> hook_;
};

TEST(ReductionEngine, AFailingInputReadReturnsEveryBuffer) {
  ReadContext ctx;
  int reads = 0;
  const std::vector<double> data = iota<double>(8 * 100);
  // Tiles of 100 bytes: the third read panics, inside the tile loop, with
  // the destination and the cells on loan.
  ArrayStorageAny input = ArrayStorageAny::make(HookNode(plain(data, {8, 100}, {800, 8}, read_size(100)), [&] {
    // reads is captured by reference and counts every read; the throw on the third leaves the
    // first two reads completed.
    if (++reads == 3) throw Panic("third tile");
  }));
  // Variance over dim 0 of the (8, 100) input gives 100 outputs, all requested below.
  const auto var = expect_ok(Variance<double>::make(typed<double>(input), std::vector<uint64_t>{0}), "Variance");
  EXPECT_EQ(panic_message([&] { (void)var.read_data(std::vector<Range>{{0, 100}}, ctx, nullptr); }), "third tile");
  EXPECT_EQ(reads, 3);
  // Although the panic left mid-walk, nothing stays on loan: every pooled buffer was handed back
  // as it unwound.
  EXPECT_EQ(ctx.pool().on_loan(), 0u);

  // An error of the input is returned unchanged.
  const std::vector<uint16_t> seven(6, 7), zero(6, 0);
  // Both operands are 2 x 3 uint16, the divisor all zero.
  const auto by_zero = expect_ok(Div<uint16_t>::make(typed<uint16_t>(leaf<uint16_t>({2, 3}, seven)),
                                                     typed<uint16_t>(leaf<uint16_t>({2, 3}, zero))),
                                 "Div");
  const auto sum = expect_ok(Sum<uint16_t>::make(typed<uint16_t>(ArrayStorageAny::make(std::move(by_zero))),
                                                 std::vector<uint64_t>{1}),
                             "Sum");
  // Integer division by zero panics inside the Div child's read; the panic passes through Sum with
  // its message intact, and the pool is empty again afterwards.
  EXPECT_EQ(panic_message([&] { (void)sum.read_data(std::vector<Range>{{0, 2}}, ctx, nullptr); }),
            "attempt to divide by zero");
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// A kernel whose fold panics at a given element value: the panic leaves the
// fold from deep inside a tile walk.
struct PanicFold {
  using Elem = int32_t;
  using State = int64_t;
  static constexpr size_t N_CONTIGUOUS = 16, N_STRIDED = 16;
  static constexpr bool SPLIT = false;
  // Every entry point below goes through check, so the panic fires whichever of init, update or
  // leaf the engine uses for the element.
  static int64_t check(int32_t x) {
    if (x == 999) panic("fold met 999");
    return x;
  }
  // The counter argument is ignored: the state is a plain int64 running sum.
  static int64_t init(int32_t x, uint64_t) { return check(x); }
  static int64_t update(int64_t s, int32_t x, uint64_t) { return s + check(x); }
  // Merging two partial sums is addition, so any split of a run gives the same total.
  static int64_t merge(int64_t a, int64_t b) { return a + b; }
  template <bool C>
  static int64_t leaf(const reduce::PairwiseContext& c, size_t s, size_t len) {
    int64_t acc = 0;
    for (size_t i = s; i < s + len; ++i) acc += check(reduce::load<int32_t>(reduce::element_at<int32_t, C>(c.input, c.input_stride, i)));
    return acc;
  }
};
// With FINALIZE set the cells are pooled, so the test below has cells on loan when the fold
// panics; finalize passes the sum through and empty gives 0.
struct PanicKernel {
  template <Element T>
  using Fold = PanicFold;
  template <Element T>
  using Output = int64_t;
  static constexpr bool FINALIZE = true;
  static constexpr bool ALLOWS_EMPTY = true;
  template <Element T>
  int64_t finalize(int64_t s, uint64_t) const {
    return s;
  }
  template <Element T>
  int64_t empty() const {
    return 0;
  }
};

}  // namespace test_reduction_engine

// An explicit instantiation belongs to a namespace that encloses vek's.
template class vek::ReductionOp<int32_t, test_reduction_engine::PanicKernel, "PanicSum">;

namespace test_reduction_engine {

TEST(ReductionEngine, APanickingKernelLeaksNothing) {
  ReadContext ctx;
  std::vector<int32_t> data(50 * 60, 1);
  // The only element that makes check panic; every other element is 1.
  data[37 * 60 + 59] = 999;
  const auto node = expect_ok(ReductionOp<int32_t, PanicKernel, "PanicSum">::make(
                                  typed<int32_t>(leaf<int32_t>({50, 60}, data, /*pooled=*/true)),
                                  std::vector<uint64_t>{0}),
                              "PanicSum");
  // Pooled destination, pooled cells (finalize set) and pooled tiles are all
  // on loan when the fold panics.
  EXPECT_EQ(panic_message([&] { (void)node.read_data(std::vector<Range>{{0, 60}}, ctx, nullptr); }), "fold met 999");
  // Destination, cells and tiles, all pooled, have been returned by the time the panic reaches the
  // test.
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
  data[37 * 60 + 59] = 1;
}

// One call of the inner loop as seen by record; the input pointer is kept as an offset from the
// walk's buffer so expected runs can be written as plain numbers.
struct WalkRun {
  size_t len;
  ptrdiff_t input_offset, input_stride, state_stride, counter_stride;
  uint64_t counter;
  bool one_cell, contiguous;
  // Defaulted equality lets whole vectors of runs be compared by EXPECT_EQ.
  friend bool operator==(const WalkRun&, const WalkRun&) = default;
};
// Shared between record and walk; walk clears it first, so each walk returns only its own runs.
std::vector<WalkRun> runs;
const uint8_t* run_input_base = nullptr;

// Passed to reduce_tile_impl as the inner loop; it folds nothing and only logs its arguments and
// flags.
void record(const FoldInnerLoopArgs& a, FoldInnerLoopFlags f) {
  runs.push_back({a.len, a.input - run_input_base, a.input_stride, a.state_stride, a.counter_stride, a.counter,
                  f.one_cell, f.contiguous});
}

// Runs reduce_tile_impl over one tile of the given shape, input strides, state strides and counter
// strides, with counters starting at base, and returns the runs it handed to record.
std::vector<WalkRun> walk(std::vector<uint64_t> shape, std::vector<int64_t> in_strides, std::vector<int64_t> state_strides,
                      std::vector<uint64_t> counter_strides, uint64_t base, uint16_t elem = 8, uint16_t state = 8) {
  // Static, so the base pointer stays the same across walks; record never reads the data, so its
  // content does not matter.
  static std::vector<uint8_t> bytes(1 << 16);
  static uint8_t cells[1 << 12];
  runs.clear();
  run_input_base = bytes.data();
  const StridedBuf buf = StridedBuf::read_only(bytes, in_strides);
  const ReduceTileArgs args{shape, &buf, cells, sizeof(cells), state_strides, counter_strides, base};
  reduce_tile_impl(args, elem, elem, state, 8, &record);
  return runs;
}

// Each expected run lists len, input offset, input stride, state stride, counter stride, counter,
// one_cell and contiguous. In the chained case a row of 4 x 8 bytes spans the 32-byte dim-0 stride
// and its 4 counters match the dim-0 counter stride, so all twelve elements form one run.
TEST(ReductionEngine, TileWalkRuns) {
  // The reduced dim innermost: one one-cell run per row, counters from the
  // tile's base.
  EXPECT_EQ(walk({2, 4}, {32, 8}, {8, 0}, {0, 1}, 4),
            (std::vector<WalkRun>{{4, 0, 8, 0, 1, 4, true, true}, {4, 32, 8, 0, 1, 4, true, true}}));
  // The reduced dim outermost in memory (a transposed view reduced over its
  // second dim): multi-cell runs along the kept dim, one counter each.
  EXPECT_EQ(walk({3, 2}, {8, 24}, {8, 0}, {0, 1}, 0),
            (std::vector<WalkRun>{{3, 0, 8, 8, 0, 0, false, true}, {3, 24, 8, 8, 0, 1, false, true}}));
  // Cells apart from each other: not contiguous.
  EXPECT_EQ(walk({3, 2}, {8, 24}, {24, 0}, {0, 1}, 0, 8, 16),
            (std::vector<WalkRun>{{3, 0, 8, 24, 0, 0, false, false}, {3, 24, 8, 24, 0, 1, false, false}}));
  // Dim 0 reduced in a C-ordered (3, 2) tile: the kept dim 1 is innermost, so each row is a
  // two-cell run, at offsets 0, 16 and 32, whose counter is the row index.
  EXPECT_EQ(walk({3, 2}, {16, 8}, {0, 8}, {1, 0}, 0),
            (std::vector<WalkRun>{{2, 0, 8, 8, 0, 0, false, true}, {2, 16, 8, 8, 0, 1, false, true},
                              {2, 32, 8, 8, 0, 2, false, true}}));
  // Both dims of (A, B) = (3, 2) reduced, first dim contiguous: runs along
  // dim 0 with counter stride B.
  EXPECT_EQ(walk({3, 2}, {8, 24}, {0, 0}, {2, 1}, 0),
            (std::vector<WalkRun>{{3, 0, 8, 0, 2, 0, true, true}, {3, 24, 8, 0, 2, 1, true, true}}));
  // Dims that chain in all three operands merge into one run.
  EXPECT_EQ(walk({3, 4}, {32, 8}, {0, 0}, {4, 1}, 0), (std::vector<WalkRun>{{12, 0, 8, 0, 1, 0, true, true}}));
  // A single position: one multi-cell run of length 1 with the sizes as
  // strides.
  EXPECT_EQ(walk({1, 1}, {32, 8}, {0, 0}, {4, 1}, 5), (std::vector<WalkRun>{{1, 0, 8, 8, 1, 5, false, true}}));
  // A 0-d tile walks like the single position: one run of one element, here with counter 0.
  EXPECT_EQ(walk({}, {}, {}, {}, 0), (std::vector<WalkRun>{{1, 0, 8, 8, 1, 0, false, true}}));
  // An empty tile: no run.
  EXPECT_TRUE(walk({3, 0}, {32, 8}, {0, 0}, {4, 1}, 0).empty());
}

TEST(ReductionEngine, FinalizeMergesRunsOfCells) {
  // Variance of f64: 24-byte pooled cells, row-major over a 3 x 4 region,
  // and a C-ordered destination: one finalize call of 12.
  std::vector<double> cells(12 * 3, 0.0);
  std::vector<double> dest(12, -1.0);
  int calls = 0;
  const auto fin = [&](const Finalize1DArgs& a) {
    ++calls;
    EXPECT_EQ(a.len, 12u);
    EXPECT_EQ(a.state_stride, 24);
    EXPECT_EQ(a.out_stride, 8);
    EXPECT_EQ(a.reduced_count, 7u);
  };
  // Fails the test if the empty fill is reached on either call.
  const auto empty = [&](uint8_t*, size_t, ptrdiff_t) { ADD_FAILURE() << "no empty fill"; };
  const std::vector<uint64_t> extents{3, 4};
  const std::vector<int64_t> state_strides{96, 24}, out_strides{32, 8};
  // Both stride lists chain, 96 = 4 x 24 for the cells and 32 = 4 x 8 for the destination, so the
  // 3 x 4 region collapses to one run of 12, and the 7 arrives as reduced_count unchanged.
  finalize_states({extents, state_strides, out_strides, reinterpret_cast<uint8_t*>(cells.data()),
                   reinterpret_cast<uint8_t*>(dest.data()), 7},
                  24, 8, 8, 8, true, fin, empty);
  EXPECT_EQ(calls, 1);
  // Cells in the destination with the flag clear: nothing runs.
  finalize_states({extents, out_strides, out_strides, reinterpret_cast<uint8_t*>(dest.data()),
                   reinterpret_cast<uint8_t*>(dest.data()), 7},
                  8, 8, 8, 8, false, fin, empty);
  // With the cells already in the destination and the flag clear, neither fin nor empty is called,
  // so the count stays at 1.
  EXPECT_EQ(calls, 1);
}

TEST(ReductionEngine, EveryDimReducedOrNone) {
  ReadContext ctx;
  const std::vector<double> data = iota<double>(24, 1);
  ArrayStorageAny input = plain(data, {2, 3, 4}, {96, 32, 8});
  // All three dims reduced gives a 0-d node, read with an empty region.
  const auto all = expect_ok(Product<double>::make(typed<double>(input), std::vector<uint64_t>{0, 1, 2}), "Product");
  EXPECT_EQ(all.shape().size(), 0u);
  Result<StridedBuf> r = all.read_data(std::vector<Range>{}, ctx, nullptr);
  ASSERT_TRUE(r.has_value());
  // The values 1 to 24 multiply to 24!, compared with tgamma(25).
  EXPECT_EQ(values_of<double>(*r, 1)[0], std::tgamma(25.0));
  const auto none = expect_ok(Mean<double>::make(typed<double>(input), std::vector<uint64_t>{}), "Mean");
  // With no dims reduced the shape stays (2, 3, 4) and each mean is over one element, so the first
  // output is the first input, 1.
  Result<StridedBuf> n = none.read_data(full_region(none.shape()), ctx, nullptr);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(values_of<double>(*n, 1)[0], 1.0);
  // A 0-d input: one tile of one element.
  const auto zero_d = expect_ok(Sum<int8_t>::make(typed<int8_t>(leaf<int8_t>({}, {-5})), std::vector<uint64_t>{}),
                                "Sum");
  Result<StridedBuf> z = zero_d.read_data(std::vector<Range>{}, ctx, nullptr);
  ASSERT_TRUE(z.has_value());
  // The int8 sum is read back as int64, the sum's widened output type.
  EXPECT_EQ(values_of<int64_t>(*z, 1)[0], -5);
}

}  // namespace test_reduction_engine
