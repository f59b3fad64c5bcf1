// The type-erased element-wise driver: dim handling, chunking, staging and
// flags, observed through a pick that records its calls and adds its two
// f64 inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "vek/storage/elementwise_pipeline/driver.hpp"
#include "vek/storage/elementwise_pipeline/staging.hpp"
#include "vek/storage/read_context.hpp"
#include "test_support.hpp"

namespace test_elementwise_driver {

using namespace vek;
using namespace vek::test;

// Drives to_buf_type_erased over three f64 operands (output, a, b) and watches how it walks a
// region. AddHarness builds the operands over its own vectors and hands the driver a pick lambda.
// The lambda adds a and b along each row and logs a Call every time it runs. expect_sum then walks
// the region again in C order through the strides and checks every output element. The tests vary
// extents and strides to pin down chunk sizes, merged versus restarted runs, the contiguity flags,
// when a broadcast b is copied into staging, and that the pool has nothing on loan afterwards,
// even when the pick throws.
struct Call {
  uint64_t count;
  InnerLoopFlags flags;
  int64_t b_row_stride;
  bool b_from_staging;  // b's row pointer is outside b's own data
};

// out = a + b (f64) over a region, with any strides.
struct AddHarness {
  // One entry per dim, and the region is [0, e) in each. An empty vector means zero dims, which is
  // a single element.
  std::vector<uint64_t> extents;
  std::vector<double> a_data, b_data, out_data;
  // Strides are in bytes and indexed like extents. A stride of 0 repeats one stored element along
  // that dim.
  std::vector<int64_t> a_strides, b_strides, out_strides;
  // The pick appends to this in call order. The tests compare count, flags and staging per entry.
  std::vector<Call> calls;

  // Runs the driver; returns the calls of the pick.
  void run(ReadContext& ctx) {
    StridedBuf out_buf = StridedBuf::writable(
        {reinterpret_cast<uint8_t*>(out_data.data()), out_data.size() * sizeof(double)}, out_strides);
    Operand out = Operand::new_output(out_buf, Ty<double>::dtype());
    Operand a = Operand::new_input(
        StridedBuf::read_only({reinterpret_cast<const uint8_t*>(a_data.data()), a_data.size() * sizeof(double)},
                              a_strides),
        Ty<double>::dtype());
    Operand b = Operand::new_input(
        StridedBuf::read_only({reinterpret_cast<const uint8_t*>(b_data.data()), b_data.size() * sizeof(double)},
                              b_strides),
        Ty<double>::dtype());
    // The pick reads a and b through the operands' current row_ptr and row_stride, not through its
    // own arguments, so it sees whatever the driver set up for this row, staging included. It also
    // checks that dst is out's row pointer.
    const auto pick = [&](uint8_t* dst, uint64_t dst_len, int64_t dst_stride, uint64_t count, InnerLoopFlags flags) {
      const uint8_t* b_lo = reinterpret_cast<const uint8_t*>(b_data.data());
      // b counts as staged when its row pointer falls outside the bytes of b_data, meaning the
      // driver pointed it at a buffer of its own.
      const bool staged = b.row_ptr() < b_lo || b.row_ptr() >= b_lo + b_data.size() * sizeof(double);
      calls.push_back({count, flags, b.row_stride(), staged});
      EXPECT_EQ(dst, out.row_ptr());
      // dst_len covers exactly count elements. For count 3 and stride 8 it is 2 * 8 + 8 = 24
      // bytes.
      EXPECT_EQ(dst_len, (count - 1) * static_cast<uint64_t>(dst_stride) + sizeof(double));
      for (uint64_t i = 0; i < count; ++i) {
        double x, y;
        std::memcpy(&x, a.row_ptr() + static_cast<int64_t>(i) * a.row_stride(), 8);
        std::memcpy(&y, b.row_ptr() + static_cast<int64_t>(i) * b.row_stride(), 8);
        const double r = x + y;
        std::memcpy(dst + static_cast<int64_t>(i) * dst_stride, &r, 8);
      }
    };
    Region region;
    for (uint64_t e : extents) region.push_back(Range{0, e});
    // The operands are passed output first, then the inputs, and the template argument 3 matches
    // the three pointers.
    to_buf_type_erased<3>({&out, &a, &b}, region, ctx, InnerLoopPick::of(pick));
  }

  // Element at a multi-index through strides (bytes).
  static double at(const std::vector<double>& data, const std::vector<int64_t>& strides,
                   const std::vector<uint64_t>& idx) {
    int64_t off = 0;
    for (size_t d = 0; d < idx.size(); ++d) off += static_cast<int64_t>(idx[d]) * strides[d];
    // Offsets are in bytes, so dividing by sizeof(double) gives the vector index. Every stride
    // used here is a multiple of 8.
    return data[static_cast<size_t>(off / 8)];
  }

  // Every element of the region holds a + b.
  void expect_sum() const {
    uint64_t n = 1;
    // n is the product of the extents. It is 1 for zero dims and 0 if any extent is 0, in which
    // case nothing is checked.
    for (uint64_t e : extents) n *= e;
    std::vector<uint64_t> idx(extents.size(), 0);
    for (uint64_t k = 0; k < n; ++k) {
      ASSERT_EQ(at(out_data, out_strides, idx), at(a_data, a_strides, idx) + at(b_data, b_strides, idx)) << k;
      // An odometer step with the last dim fastest. For extents {2, 3}, idx goes {0,0}, {0,1},
      // {0,2}, {1,0} and so on.
      for (size_t d = extents.size(); d-- > 0;) {
        if (++idx[d] < extents[d]) break;
        idx[d] = 0;
      }
    }
  }
};

// Contiguous operands of one shape.
AddHarness contiguous(std::vector<uint64_t> shape) {
  const uint64_t n = element_count(shape);
  AddHarness h;
  h.extents = shape;
  h.a_data = iota<double>(n, 1);
  // a starts at 1 and b at 1000, so every sum is at least 1001. The -1 fill can therefore never
  // pass for a written element.
  h.b_data = iota<double>(n, 1000);
  h.out_data.assign(n, -1);
  // All three operands get the same C-order strides, so their dims can merge into one run.
  h.a_strides = h.b_strides = h.out_strides = c_strides(shape, sizeof(double));
  return h;
}

std::vector<uint64_t> counts(const AddHarness& h) {
  std::vector<uint64_t> c;
  for (const Call& call : h.calls) c.push_back(call.count);
  return c;
}

struct ChunkCase {
  std::vector<uint64_t> shape;
  std::vector<uint64_t> counts;
};

class ElementwiseDriverChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ElementwiseDriverChunks, RunsAreCutIntoChunksOf8192) {
  ReadContext ctx;
  AddHarness h = contiguous(GetParam().shape);
  h.run(ctx);
  EXPECT_EQ(counts(h), GetParam().counts);
  // Everything is contiguous here, so the flags are inputs-contiguous and output-contiguous.
  for (const Call& c : h.calls) EXPECT_EQ(c.flags, (InnerLoopFlags{true, true}));
  h.expect_sum();
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// For example, 20000 = 8192 + 8192 + 3616. {3, 8193} merges into 24579 elements, which is 3 * 8192
// + 3. {2, 1, 3, 1} becomes one run of 6.
INSTANTIATE_TEST_SUITE_P(Elementwise, ElementwiseDriverChunks,
                         ::testing::Values(ChunkCase{{8191}, {8191}}, ChunkCase{{8192}, {8192}},
                                           ChunkCase{{8193}, {8192, 1}}, ChunkCase{{20000}, {8192, 8192, 3616}},
                                           // merged into one run of 24579
                                           ChunkCase{{3, 8193}, {8192, 8192, 8192, 3}},
                                           ChunkCase{{2, 1, 3, 1}, {6}}));

TEST(ElementwiseDriver, ChunksRestartOnEveryRun) {
  ReadContext ctx;
  AddHarness h = contiguous({3, 8193});
  // a now steps 24 bytes along its inner dim while out steps 8. The runs cannot merge, so each row
  // of 8193 is cut into 8192 + 1, and the strided a clears the inputs flag.
  h.a_strides = {8, 24};  // transposed: no merging
  h.run(ctx);
  EXPECT_EQ(counts(h), (std::vector<uint64_t>{8192, 1, 8192, 1, 8192, 1}));
  for (const Call& c : h.calls) EXPECT_EQ(c.flags, (InnerLoopFlags{false, true}));
  h.expect_sum();
}

TEST(ElementwiseDriver, EmptyRegionDoesNothing) {
  ReadContext ctx;
  AddHarness h = contiguous({4, 0, 3});
  // b is a single broadcast element. With an extent of 0 the driver makes no call and never takes
  // a staging buffer, so held(8) stays empty.
  h.b_strides = {0, 0, 0};
  h.b_data = {5};
  h.run(ctx);
  EXPECT_TRUE(h.calls.empty());
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
  EXPECT_TRUE(ctx.pool().held(8).empty());
}

TEST(ElementwiseDriver, ZeroDimsIsOneElement) {
  ReadContext ctx;
  AddHarness h = contiguous({});
  h.a_data = {1.5};
  h.b_data = {2.25};
  h.out_data = {0};
  h.run(ctx);
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.calls[0].count, 1u);
  EXPECT_EQ(h.calls[0].flags, (InnerLoopFlags{true, true}));
  EXPECT_EQ(h.out_data[0], 3.75);
}

TEST(ElementwiseDriver, DimBroadcastEverywhereIsComputedOnce) {
  ReadContext ctx;
  AddHarness h = contiguous({1000, 4});
  h.a_strides = {0, 8};
  h.b_strides = {0, 8};
  // All three operands have stride 0 on dim 0, so the 1000 repeats collapse into one call of 4.
  h.out_strides = {0, 8};  // a destination stored once along dim 0
  h.run(ctx);
  EXPECT_EQ(counts(h), (std::vector<uint64_t>{4}));
  h.expect_sum();
}

TEST(ElementwiseDriver, ScalarIsStagedFrom64Elements) {
  // 63 keeps b on its own element with stride 0 and the inputs flag cleared. From
  // STAGING_MIN_EXTENT on (64 and 9000 here), b is copied to staging with stride 8, so the inputs
  // count as contiguous.
  for (uint64_t n : {63u, 64u, 9000u}) {
    ReadContext ctx;
    AddHarness h = contiguous({n});
    h.b_strides = {0};
    h.b_data = {0.5};
    h.run(ctx);
    const bool staged = n >= STAGING_MIN_EXTENT;
    for (const Call& c : h.calls) {
      EXPECT_EQ(c.flags, (InnerLoopFlags{staged, true})) << n;
      EXPECT_EQ(c.b_from_staging, staged) << n;
      EXPECT_EQ(c.b_row_stride, staged ? 8 : 0) << n;
    }
    h.expect_sum();
    EXPECT_EQ(ctx.pool().on_loan(), 0u);
  }
}

TEST(ElementwiseDriver, ColumnBroadcastIsRestagedPerRow) {
  ReadContext ctx;
  AddHarness h = contiguous({5, 100});
  // Each row of 100 repeats one b value, and 100 is past the staging threshold. So each of the 5
  // rows is one call with b freshly staged.
  h.b_strides = {8, 0};  // one value per row
  h.b_data = {10, 20, 30, 40, 50};
  h.run(ctx);
  ASSERT_EQ(h.calls.size(), 5u);
  for (const Call& c : h.calls) EXPECT_TRUE(c.b_from_staging);
  h.expect_sum();
}

TEST(ElementwiseDriver, StridedInputOrOutputStagesNothing) {
  {
    ReadContext ctx;
    AddHarness h = contiguous({200});
    h.a_data = iota<double>(400);
    // a steps 16 bytes over 400 doubles. Staging b could not make the inputs contiguous, so b
    // keeps stride 0.
    h.a_strides = {16};
    h.b_strides = {0};
    h.b_data = {1};
    h.run(ctx);
    for (const Call& c : h.calls) EXPECT_EQ(c.flags, (InnerLoopFlags{false, true}));
    h.expect_sum();
  }
  {
    ReadContext ctx;
    AddHarness h = contiguous({200});
    h.out_data.assign(400, 0);
    // With a strided output both flags are false, and b is left unstaged.
    h.out_strides = {16};  // a NumPy view with a step of 2
    h.b_strides = {0};
    h.b_data = {1};
    h.run(ctx);
    for (const Call& c : h.calls) {
      EXPECT_EQ(c.flags, (InnerLoopFlags{false, false}));
      EXPECT_FALSE(c.b_from_staging);
    }
    h.expect_sum();
  }
}

TEST(ElementwiseDriver, FourDimsAnyOrder) {
  ReadContext ctx;
  AddHarness h = contiguous({3, 4, 5, 6});
  // a in Fortran order, output with a gap after every row.
  h.a_strides = {8, 24, 96, 480};
  h.out_data.assign(3 * 4 * 5 * 7, -1);
  // Each output row has room for 7 elements but the region uses 6, so the seventh slot of every
  // row keeps its -1.
  h.out_strides = {4 * 5 * 7 * 8, 5 * 7 * 8, 7 * 8, 8};
  h.run(ctx);
  h.expect_sum();
}

TEST(ElementwiseDriver, APanicInTheLoopReturnsStagingBuffers) {
  ReadContext ctx;
  std::vector<double> out_data(100), a_data(100);
  double b_value = 1;
  StridedBuf ob = StridedBuf::writable({reinterpret_cast<uint8_t*>(out_data.data()), 800}, std::vector<int64_t>{8});
  Operand out = Operand::new_output(ob, Ty<double>::dtype());
  Operand a = Operand::new_input(
      StridedBuf::read_only({reinterpret_cast<const uint8_t*>(a_data.data()), 800}, std::vector<int64_t>{8}),
      Ty<double>::dtype());
  Operand b = Operand::new_input(
      StridedBuf::read_only({reinterpret_cast<const uint8_t*>(&b_value), 8}, std::vector<int64_t>{0}),
      Ty<double>::dtype());
  // The pick throws Panic on its first call, after the driver has already taken b's staging
  // buffer.
  const auto pick = [](uint8_t*, uint64_t, int64_t, uint64_t, InnerLoopFlags) { panic("attempt to divide by zero"); };
  const Region region{Range{0, 100}};
  EXPECT_THROW(to_buf_type_erased<3>({&out, &a, &b}, region, ctx, InnerLoopPick::of(pick)), Panic);
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
  // After the throw, no buffer is on loan, yet held(8) is non-empty. The staging buffer went back
  // to the pool while the exception propagated.
  EXPECT_FALSE(ctx.pool().held(8).empty());  // the staging buffer was taken, and given back
}

}  // namespace test_elementwise_driver
