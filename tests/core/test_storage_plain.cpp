/*
 * Tests Plain, a storage node over memory it does not own. It keeps a base pointer, shape and
 * unsigned byte strides, plus an OwnerRef whose release callback runs once the last handle to the
 * node is gone. Plain::make checks the rank, the stride count and the params' spec, releases the
 * owner ref on each failure, and on success derives a read layout order from the strides.
 * read_data checks the region's rank, then its ranges, then any out buffer, and then either
 * returns a read-only view into the memory or copies the region into out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "vek/storage/any.hpp"
#include "vek/storage/plain.hpp"
#include "vek/storage/read_context.hpp"

namespace test_storage_plain {

using namespace vek;

// A stand-in for the NumPy array: counts the references dropped.
struct DummyOwner {
  // Count of release calls made through refs to this owner.
  int released = 0;
  // Release callback: it receives the pointer given to OwnerRef and counts one release.
  static void release(void* obj) noexcept { ++static_cast<DummyOwner*>(obj)->released; }
  // Each ref points back at this object, so the owner must outlive every node made from it.
  OwnerRef ref() { return OwnerRef(this, &DummyOwner::release); }
};

// Gives a brace list the type vector<uint64_t>.
std::vector<uint64_t> u64s(std::initializer_list<uint64_t> v) { return v; }

// Wraps Plain::make with a fresh owner ref and fails the test on error. The strides are unsigned
// byte strides, and the dtype defaults to f32.
Plain make_plain(DummyOwner& owner, const void* data, std::vector<uint64_t> shape, std::vector<uint64_t> strides,
                 Dtype dtype = Dtype::plain(ScalarKind::F32), ArrayParams params = {}) {
  return expect_ok(Plain::make(owner.ref(), static_cast<const uint8_t*>(data), shape, strides, TypeDyn(dtype),
                               std::move(params)),
                   "Plain::make");
}

// Copies the spec's read layout order into a byte vector for comparison.
std::vector<uint8_t> order_of(const Plain& p) {
  const DimOrder& o = p.spec().read_layout_order();
  return {o.begin(), o.end()};
}

struct LayoutCase {
  std::vector<uint64_t> shape;
  std::vector<uint64_t> strides;
  std::vector<uint8_t> order;
};

class PlainLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PlainLayout, ReadLayoutOrderFollowsTheStrides) {
  const LayoutCase& c = GetParam();
  DummyOwner owner;
  // A one-float buffer serves every case, since only the layout is checked here.
  float buf[1] = {};
  const Plain p = make_plain(owner, buf, c.shape, c.strides);
  EXPECT_EQ(order_of(p), c.order);
  // Fresh leaves weigh every dim 0, so the scale order is the layout order.
  const DimOrder& scale = p.spec().scale_order();
  EXPECT_EQ(std::vector<uint8_t>(scale.begin(), scale.end()), c.order);
  EXPECT_EQ(p.spec().kind(), SPEC_KIND_IN_MEMORY);
}

// Taken together, the cases order dims by descending stride. Broadcast dims and dims of extent 0
// or 1 come ahead of all others, and ties keep dim order. For example {3, 1, 2} with strides {8,
// 0, 24} gives dim 1 (extent 1), then dim 2 (24), then dim 0 (8).
INSTANTIATE_TEST_SUITE_P(
    StoragePlain, PlainLayout,
    ::testing::Values(LayoutCase{{2, 3, 4}, {48, 16, 4}, {0, 1, 2}},     // C order
                      LayoutCase{{2, 3, 4}, {4, 8, 24}, {2, 1, 0}},      // Fortran order
                      LayoutCase{{4, 3}, {4, 16}, {1, 0}},               // transposed
                      LayoutCase{{5, 1, 3}, {0, 12, 4}, {0, 1, 2}},      // broadcast dim first
                      LayoutCase{{3, 1, 2}, {8, 0, 24}, {1, 2, 0}},      // extent 1 before a larger dim
                      LayoutCase{{1, 4}, {16, 4}, {0, 1}},
                      LayoutCase{{2, 2}, {8, 8}, {0, 1}},                // equal strides keep dim order
                      LayoutCase{{}, {}, {}},
                      LayoutCase{{3, 0, 2}, {4, 8, 0}, {1, 2, 0}},       // stride 0 on extent >= 2 is broadcast
                      LayoutCase{{2, 3, 2}, {0, 0, 4}, {0, 1, 2}},       // several broadcast dims in dim order
                      LayoutCase{{3, 2}, {1ull << 63, 4}, {0, 1}}));     // strides compare unsigned

TEST(StoragePlain, MakeRefusesAndReleasesTheOwner) {
  DummyOwner owner;
  float buf[1] = {};
  // Nine dims, one over the limit of 8; the same list also serves as the strides.
  const std::vector<uint64_t> nine(9, 1);
  auto r = Plain::make(owner.ref(), reinterpret_cast<uint8_t*>(buf), nine, nine, TypeDyn(Dtype::plain(ScalarKind::F32)),
                       {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TooManyDimensions);
  EXPECT_EQ(r.error().message(), "Too many dimensions: 9 (max=8)");
  // The ref passed in is released even though make fails.
  EXPECT_EQ(owner.released, 1);

  r = Plain::make(owner.ref(), reinterpret_cast<uint8_t*>(buf), u64s({2, 3, 4}), u64s({4, 8}),
                  TypeDyn(Dtype::plain(ScalarKind::F32)), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "Strides length 2 does not match number of dimensions 3");
  EXPECT_EQ(owner.released, 2);

  // Errors of the spec pass through unchanged.
  ArrayParams params;
  // A one-dim block shape, with fixed dims also of length 1, against a 2-dim array.
  ASSERT_TRUE(params.block_shape(std::vector<uint32_t>{2}));
  const bool pinned[] = {true};
  ASSERT_TRUE(params.block_shape_fixed_dims(pinned));
  r = Plain::make(owner.ref(), reinterpret_cast<uint8_t*>(buf), u64s({2, 3}), u64s({12, 4}),
                  TypeDyn(Dtype::plain(ScalarKind::F32)), params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ndim does not match block_shape_fixed_dims length: expected 2, got 1");
  EXPECT_EQ(owner.released, 3);
}

TEST(StoragePlain, OwnerIsReleasedOnceWithTheLastHandle) {
  DummyOwner owner;
  float buf[4] = {};
  {
    // Copies of ArrayStorageAny share one Plain; copying changes only the handle count.
    ArrayStorageAny a = ArrayStorageAny::make(make_plain(owner, buf, {4}, {4}));
    ArrayStorageAny b = a;
    EXPECT_EQ(owner.released, 0);
    a = b;
    { ArrayStorageAny gone = std::move(a); }
    // Dropping the handle moved out of a leaves b holding the node, so nothing has been released
    // yet.
    EXPECT_EQ(owner.released, 0);
    EXPECT_EQ(b.storage().info().name(), "Plain");
    EXPECT_EQ(b.storage().info().child_count(), 0u);
  }
  // The last handle, b, goes here, and the owner sees exactly one release.
  EXPECT_EQ(owner.released, 1);
}

TEST(StoragePlain, BlockShapeIsPinnedOnlyWithFixedDims) {
  DummyOwner owner;
  std::vector<float> buf(100 * 100);
  const auto shape = u64s({100, 100});
  // The block shape that default params give a 100 by 100 f32 array.
  const BlockShape derived =
      expect_ok(ArrayParams().into_spec(shape, Dtype::plain(ScalarKind::F32), SPEC_KIND_IN_MEMORY), "spec")
          .dynamic.block_shape;

  ArrayParams given;
  ASSERT_TRUE(given.block_shape(std::vector<uint32_t>{10, 10}));
  // A block shape given without fixed dims is replaced by the derived one.
  EXPECT_EQ(make_plain(owner, buf.data(), shape, {400, 4}, Dtype::plain(ScalarKind::F32), given).spec().block_shape(),
            derived);

  const bool pinned[] = {true, false};
  ASSERT_TRUE(given.block_shape_fixed_dims(pinned));
  const Plain p = make_plain(owner, buf.data(), shape, {400, 4}, Dtype::plain(ScalarKind::F32), given);
  // With dim 0 pinned, its given extent 10 is kept, and only dim 0 is flagged fixed.
  EXPECT_EQ(p.spec().block_shape()[0], 10u);
  EXPECT_TRUE(p.spec().block_shape_fixed_dims().get(0));
  EXPECT_FALSE(p.spec().block_shape_fixed_dims().get(1));
}

TEST(StoragePlain, ViewOfARegion) {
  // (4, 6) elements of 8 bytes, strides (48, 8), region (1..3, 2..5).
  DummyOwner owner;
  std::vector<double> buf(24);
  std::iota(buf.begin(), buf.end(), 0.0);
  const Plain p = make_plain(owner, buf.data(), {4, 6}, {48, 8}, Dtype::plain(ScalarKind::F64));
  ReadContext ctx;
  const Region region{{1, 3}, {2, 5}};
  // No out buffer, so the result is a read-only view into buf and nothing is lent from the pool.
  StridedBuf v = expect_ok(p.read_data(region, ctx, nullptr), "read");
  EXPECT_EQ(v.kind(), StridedBuf::Kind::ReadOnlyView);
  const StridedBuf::Data d = v.data();
  // The view starts at row 1, column 2: 1*48 + 2*8 = 64 bytes in.
  EXPECT_EQ(d.bytes.data(), reinterpret_cast<const uint8_t*>(buf.data()) + 64);
  // It spans the first to the last item of the 2 by 3 region: (2-1)*48 + (3-1)*8 + 8 = 72 bytes.
  EXPECT_EQ(d.bytes.size(), 72u);
  EXPECT_EQ(std::vector<int64_t>(d.strides.begin(), d.strides.end()), (std::vector<int64_t>{48, 8}));
  EXPECT_EQ(ctx.pool().on_loan(), 0u);

  // A later change to the buffer is seen by a later read.
  buf[1 * 6 + 2] = -1.0;
  // Element (1, 2), just set, is the region's first item, and the view aliases buf, so the new
  // value shows.
  StridedBuf again = expect_ok(p.read_data(region, ctx, nullptr), "read");
  double first;
  std::memcpy(&first, again.data().bytes.data(), sizeof first);
  EXPECT_EQ(first, -1.0);
}

TEST(StoragePlain, EmptyAndZeroDimRegions) {
  DummyOwner owner;
  std::vector<float> buf(12);
  const auto* base = reinterpret_cast<const uint8_t*>(buf.data());
  const Plain p = make_plain(owner, buf.data(), {3, 4}, {16, 4});
  ReadContext ctx;
  // Three empty regions: a zero-length row range, both ranges at the end, and a zero-length column
  // range at the end.
  for (const Region& r : {Region{{1, 1}, {0, 4}}, Region{{3, 3}, {4, 4}}, Region{{2, 3}, {4, 4}}}) {
    StridedBuf v = expect_ok(p.read_data(r, ctx, nullptr), "read");
    // An empty region's view starts at the buffer's base, not at the region's start, and has no
    // bytes.
    EXPECT_EQ(v.data().bytes.data(), base);
    EXPECT_EQ(v.data().bytes.size(), 0u);
    // With out nothing is copied, whatever the destination holds.
    std::vector<uint8_t> dst(4, 0xAB);
    const int64_t dst_strides[] = {0, 0};
    StridedBuf out = StridedBuf::writable(dst, dst_strides);
    expect_ok(p.read_data(r, ctx, &out), "read into out");
    EXPECT_EQ(dst, std::vector<uint8_t>(4, 0xAB));
  }

  float one = 2.5f;
  // A 0-dim node over one float; the empty region reads that one value.
  const Plain zero_dim = make_plain(owner, &one, {}, {});
  StridedBuf v = expect_ok(zero_dim.read_data(Region{}, ctx, nullptr), "read");
  EXPECT_EQ(v.ndim(), 0u);
  EXPECT_EQ(v.data().bytes.data(), reinterpret_cast<const uint8_t*>(&one));
  EXPECT_EQ(v.data().bytes.size(), 4u);
}

TEST(StoragePlain, CopiesIntoOut) {
  // A Fortran-ordered (3, 4) i16 buffer read into a C-ordered destination,
  // a pooled one with an offset, and a struct dtype of odd size.
  DummyOwner owner;
  std::vector<int16_t> buf(12);
  std::iota(buf.begin(), buf.end(), int16_t{0});  // element (i, j) = i + 3 j
  // Strides {2, 6} make the (3, 4) buffer Fortran ordered.
  const Plain p = make_plain(owner, buf.data(), {3, 4}, {2, 6}, Dtype::plain(ScalarKind::I16));
  ReadContext ctx;
  std::vector<int16_t> dst(6, -1);
  const int64_t c_strides[] = {6, 2};
  StridedBuf out = StridedBuf::writable({reinterpret_cast<uint8_t*>(dst.data()), dst.size() * 2}, c_strides);
  // Rows 1..3 and columns 1..4 pick (1,1)=4, (1,2)=7, (1,3)=10, then (2,1)=5, (2,2)=8, (2,3)=11,
  // written in C order into dst.
  StridedBuf r = expect_ok(p.read_data(Region{{1, 3}, {1, 4}}, ctx, &out), "read");
  EXPECT_EQ(r.kind(), StridedBuf::Kind::WritableView);
  EXPECT_EQ(r.data().bytes.data(), reinterpret_cast<const uint8_t*>(dst.data()));
  EXPECT_EQ(dst, (std::vector<int16_t>{4, 7, 10, 5, 8, 11}));

  StridedBuf pooled = StridedBuf::pooled(ctx.pool().get(64, 8), c_strides);
  StridedBuf shifted = std::move(pooled).offset_by(4);
  const uint8_t* shifted_start = shifted.data().bytes.data();
  // The region (0..2, 0..3) lands at the shifted start as 0, 3, 6 and 1, 4, 7.
  StridedBuf rp = expect_ok(p.read_data(Region{{0, 2}, {0, 3}}, ctx, &shifted), "read");
  EXPECT_EQ(rp.data().bytes.data(), shifted_start);
  int16_t got[6];
  std::memcpy(got, shifted_start, sizeof got);
  EXPECT_EQ(std::vector<int16_t>(got, got + 6), (std::vector<int16_t>{0, 3, 6, 1, 4, 7}));

  // A 3-byte struct of alignment 1: a u8 at offset 0 and an i16 at offset 1.
  const Dtype triple = expect_ok(
      Dtype::new_struct({Field{"a", 0, Dtype::plain(ScalarKind::U8)}, Field{"b", 1, Dtype::plain(ScalarKind::I16)}},
                        {}, 3, expect_ok(Alignment::make(1), "align")),
      "struct");
  std::vector<uint8_t> bytes(15);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  const Plain s = make_plain(owner, bytes.data(), {5}, {3}, triple);
  std::vector<uint8_t> sdst(6);
  const int64_t s_strides[] = {3};
  StridedBuf sout = StridedBuf::writable(sdst, s_strides);
  // Items 3 and 4 sit at bytes 9..14 of the source and are copied whole.
  expect_ok(s.read_data(Region{{3, 5}}, ctx, &sout), "read struct");
  EXPECT_EQ(sdst, (std::vector<uint8_t>{9, 10, 11, 12, 13, 14}));
}

TEST(StoragePlain, ChecksRankThenRangesThenOut) {
  DummyOwner owner;
  float buf[6] = {};
  const Plain p = make_plain(owner, buf, {2, 3}, {12, 4});
  ReadContext ctx;
  std::vector<uint8_t> dst(64);
  const int64_t three[] = {0, 0, 0};
  StridedBuf wrong_rank = StridedBuf::writable(dst, three);

  // Returns the error message, or <ok> when the read succeeds.
  auto message = [&](const Region& r, StridedBuf* out) {
    auto res = p.read_data(r, ctx, out);
    return res ? std::string("<ok>") : res.error().message();
  };
  // A rank-3 region is reported before the out buffer's wrong rank.
  EXPECT_EQ(message(Region{{0, 1}, {0, 1}, {0, 1}}, &wrong_rank),
            "Index has different number of dimensions 3 than shape 2");
  // A bad range is also reported before the out buffer: dim 0 asks for 0..3 of 2.
  EXPECT_EQ(message(Region{{0, 3}, {0, 4}}, &wrong_rank),
            "Index range 0..3 out of bounds for shape dimension 0 with size 2");
  // A range whose start is past its end is refused as well.
  EXPECT_EQ(message(Region{{0, 2}, {2, 1}}, nullptr),
            "Index range 2..1 out of bounds for shape dimension 1 with size 3");
  EXPECT_EQ(message(Region{{0, 2}, {0, 3}}, &wrong_rank), "out buffer has 3 strides but array has 2 dimensions");
  const int64_t two[] = {12, 4};
  StridedBuf read_only = StridedBuf::read_only(dst, two);
  EXPECT_EQ(message(Region{{0, 2}, {0, 3}}, &read_only),
            "out buffer must be a writable destination, not a read-only view");
  // No failed read wrote to dst.
  EXPECT_EQ(std::count(dst.begin(), dst.end(), 0), 64);
}

}  // namespace test_storage_plain
