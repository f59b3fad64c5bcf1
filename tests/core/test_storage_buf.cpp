/*
 * Exercises the strided byte buffers that reads produce and the per-read context that lends them.
 * materialize_out_buf either borrows a given out buffer as a writable view, keeping its strides,
 * or takes a fresh buffer from the context's pool and lays it out row-major over a dim order.
 * check_out_buf reports a wrong-rank or read-only out buffer as an error, while
 * materialize_out_buf panics on a read-only one. offset_by moves a buffer's start, and copy_from
 * fills a writable buffer from a strided source through the routine copy_fn_for picks. Pooled
 * buffers return to their pool when dropped, so the next read of the same size reuses them.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "vek/storage/buf.hpp"
#include "vek/storage/read_context.hpp"
#include "storage_test_nodes.hpp"
#include "test_support.hpp"

namespace test_storage_buf {

using namespace vek;
using vek::test::panic_message;
using vek::test::c_strides;
using vek::test::strides_of;

// ---- materialize_out_buf ------------------------------------------------------

struct LayoutCase {
  // Extents of the array to lay out, one per dim.
  std::vector<uint64_t> extents;
  uint16_t itemsize;
  // Dim order from outermost to innermost: the last entry gets stride itemsize, and each earlier
  // one gets the previous stride times that dim's extent.
  std::vector<uint8_t> order;
  // Expected byte strides, indexed by dim rather than by order position.
  std::vector<int64_t> strides;
  // Expected byte size: the product of the extents times itemsize.
  uint64_t bytes;
};

class MaterializeLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(MaterializeLayout, PooledRowMajorOverTheOrder) {
  const LayoutCase& c = GetParam();
  ReadContext ctx;
  StridedBuf b = materialize_out_buf(nullptr, ctx.pool(), c.extents, c.itemsize, c.itemsize, c.order);
  EXPECT_EQ(b.kind(), StridedBuf::Kind::Pooled);
  EXPECT_EQ(b.offset(), 0u);
  EXPECT_EQ(strides_of(b), c.strides);
  // A fresh pool allocates exactly the size asked for.
  EXPECT_EQ(b.data().bytes.size(), c.bytes);
}

// For {3, 4, 5}, itemsize 4 and order {2, 0, 1}, dim 1 is innermost with stride 4, dim 0 gets 4*4
// = 16 and dim 2 gets 16*3 = 48, in 60*4 = 240 bytes. A zero extent zeroes the size and the
// strides of dims outside it, so {1<<62, 0, 8} asks for 0 bytes instead of overflowing.
INSTANTIATE_TEST_SUITE_P(
    StorageBuf, MaterializeLayout,
    ::testing::Values(LayoutCase{{3, 4, 5}, 4, {2, 0, 1}, {16, 4, 48}, 240},
                      LayoutCase{{3, 4, 5}, 4, {0, 1, 2}, {80, 20, 4}, 240},
                      LayoutCase{{3, 4, 5}, 2, {2, 1, 0}, {2, 6, 24}, 120},
                      LayoutCase{{}, 8, {}, {}, 8},                   // 0 dims: one element
                      LayoutCase{{3, 0, 2}, 4, {0, 1, 2}, {0, 8, 4}, 0},  // a zero extent asks for 0 bytes
                      LayoutCase{{uint64_t{1} << 62, 0, 8}, 4, {0, 1, 2}, {0, 32, 4}, 0},
                      LayoutCase{{7}, 16, {0}, {16}, 112}));

TEST(StorageBuf, MaterializeWithOutBorrowsItsBytes) {
  ReadContext ctx;
  // A writable view out: the same bytes and strides, nothing allocated.
  std::vector<uint8_t> dest(64);
  const std::vector<int64_t> fortran = {4, 12};
  StridedBuf out = StridedBuf::writable(dest, fortran);
  // With out given, the result keeps out's strides, here Fortran {4, 12} for a (3, 2) array of
  // 4-byte items, not strides computed from extents and order.
  StridedBuf r = materialize_out_buf(&out, ctx.pool(), std::vector<uint64_t>{3, 2}, 4, 4, std::vector<uint8_t>{0, 1});
  EXPECT_EQ(r.kind(), StridedBuf::Kind::WritableView);
  EXPECT_EQ(r.data().bytes.data(), dest.data());
  EXPECT_EQ(r.data().bytes.size(), dest.size());
  EXPECT_EQ(strides_of(r), fortran);
  EXPECT_EQ(ctx.pool().on_loan(), 0u);

  // A Pooled out: a writable view of its bytes from its offset.
  StridedBuf pooled = StridedBuf::pooled(ctx.pool().get(100, 8), std::vector<int64_t>{20, 4});
  const uint8_t* base = pooled.data().bytes.data();
  const uint64_t cap = pooled.data().bytes.size();
  // offset_by consumes the buffer and returns it moved by 12 bytes, and the pool loan moves with
  // it.
  pooled = std::move(pooled).offset_by(12);
  // The strides {20, 4} come from pooled, although extents {4, 5} with order {1, 0} would give {4,
  // 16}.
  StridedBuf w = materialize_out_buf(&pooled, ctx.pool(), std::vector<uint64_t>{4, 5}, 4, 4, std::vector<uint8_t>{1, 0});
  EXPECT_EQ(w.kind(), StridedBuf::Kind::WritableView);
  EXPECT_EQ(w.data().bytes.data(), base + 12);
  EXPECT_EQ(w.data().bytes.size(), cap - 12);
  EXPECT_EQ(strides_of(w), (std::vector<int64_t>{20, 4}));
  EXPECT_EQ(ctx.pool().on_loan(), 1u);  // only `pooled` itself
}

TEST(StorageBuf, MaterializeBrokenInvariantsPanic) {
  ReadContext ctx;
  // An order entry must name a dim below the dim count, so 2 is refused with two dims.
  EXPECT_EQ(panic_message([&] {
              (void)materialize_out_buf(nullptr, ctx.pool(), std::vector<uint64_t>{2, 3}, 4, 4,
                                        std::vector<uint8_t>{0, 2});
            }),
            "layout order entry 2 out of range for 2 dims");
  // A read-only out is a panic here rather than an error; check_out_buf is the call that returns
  // it as an error.
  StridedBuf ro = StridedBuf::read_only({}, std::vector<int64_t>{4});
  EXPECT_EQ(panic_message([&] {
              (void)materialize_out_buf(&ro, ctx.pool(), std::vector<uint64_t>{1}, 4, 4, std::vector<uint8_t>{0});
            }),
            "data_mut on a read-only StridedBuf view");
  // A size that cannot be represented.
  EXPECT_EQ(panic_message([&] {
              (void)materialize_out_buf(nullptr, ctx.pool(), std::vector<uint64_t>{uint64_t{1} << 62, 8}, 4, 4,
                                        std::vector<uint8_t>{0, 1});
            }),
            "capacity overflow");
  // None of the failed calls left a buffer on loan.
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// ---- check_out_buf ------------------------------------------------------------

TEST(StorageBuf, CheckOutBuf) {
  const std::vector<uint64_t> shape3 = {2, 3, 4};
  std::vector<uint8_t> mem(96);
  const std::vector<int64_t> s2 = {12, 4}, s3 = {48, 16, 4};

  // A null out passes.
  EXPECT_TRUE(check_out_buf(nullptr, shape3));

  StridedBuf w2 = StridedBuf::writable(mem, s2);
  auto r = check_out_buf(&w2, shape3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "out buffer has 2 strides but array has 3 dimensions");

  // The ndim check comes first, also for a read-only view.
  StridedBuf ro2 = StridedBuf::read_only(mem, s2);
  EXPECT_EQ(check_out_buf(&ro2, shape3).error().message(), "out buffer has 2 strides but array has 3 dimensions");

  StridedBuf ro3 = StridedBuf::read_only(mem, s3);
  r = check_out_buf(&ro3, shape3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "out buffer must be a writable destination, not a read-only view");

  StridedBuf w3 = StridedBuf::writable(mem, s3);
  EXPECT_TRUE(check_out_buf(&w3, shape3));
  ReadContext ctx;
  StridedBuf p3 = StridedBuf::pooled(ctx.pool().get(96, 4), s3);
  // A pooled buffer of matching rank passes just like a writable view.
  EXPECT_TRUE(check_out_buf(&p3, shape3));
  // Extents are not checked: a 0-byte destination of the right rank passes.
  StridedBuf empty = StridedBuf::writable({}, s3);
  EXPECT_TRUE(check_out_buf(&empty, shape3));
}

// ---- data, data_mut, offset_by -------------------------------------------------

TEST(StorageBuf, DataAndOffsetBy) {
  std::vector<uint8_t> mem(32);
  StridedBuf ro = StridedBuf::read_only(mem, std::vector<int64_t>{8});
  EXPECT_EQ(panic_message([&] { (void)ro.data_mut(); }), "data_mut on a read-only StridedBuf view");
  // Moving a read-only view by 4 keeps its kind and shortens it from 32 to 28 bytes.
  ro = std::move(ro).offset_by(4);
  EXPECT_EQ(ro.kind(), StridedBuf::Kind::ReadOnlyView);
  EXPECT_EQ(ro.data().bytes.data(), mem.data() + 4);
  EXPECT_EQ(ro.data().bytes.size(), 28u);
  EXPECT_EQ(strides_of(ro), std::vector<int64_t>{8});
  // A view checks the offset at once: 29 is past the 28 bytes left.
  EXPECT_EQ(panic_message([&] { (void)std::move(ro).offset_by(29); }),
            "StridedBuf offset 29 beyond its buffer of 28 bytes");

  StridedBuf w = StridedBuf::writable(mem, std::vector<int64_t>{});
  // Moving to exactly the end is allowed and leaves an empty writable span; with no strides the
  // buffer has 0 dims.
  w = std::move(w).offset_by(32);
  EXPECT_EQ(w.data_mut().size(), 0u);
  EXPECT_EQ(w.ndim(), 0u);

  ReadContext ctx;
  StridedBuf p = StridedBuf::pooled(ctx.pool().get(40, 8), std::vector<int64_t>{16, 8});
  const uint8_t* base = p.data().bytes.data();
  const uint64_t cap = p.data().bytes.size();
  // A pooled buffer records its offset and serves both data and data_mut from base plus offset.
  p = std::move(p).offset_by(8);
  EXPECT_EQ(p.kind(), StridedBuf::Kind::Pooled);
  EXPECT_EQ(p.offset(), 8u);
  EXPECT_EQ(p.data().bytes.data(), base + 8);
  EXPECT_EQ(p.data_mut().data(), base + 8);
  EXPECT_EQ(p.data().bytes.size(), cap - 8);
  // Beyond the capacity: refused at the next access, not by offset_by.
  p = std::move(p).offset_by(cap);
  // The two offsets add up to cap + 8, which the message reports against the capacity.
  EXPECT_EQ(panic_message([&] { (void)p.data(); }),
            fmt::format("StridedBuf offset {} beyond its buffer of {} bytes", cap + 8, cap));
}

TEST(StorageBuf, PooledGoesBackToItsPoolWhenDropped) {
  ReadContext ctx;
  const uint8_t* first;
  {
    StridedBuf a = materialize_out_buf(nullptr, ctx.pool(), std::vector<uint64_t>{10}, 4, 4, std::vector<uint8_t>{0});
    first = a.data().bytes.data();
    StridedBuf moved = std::move(a);  // ownership moves, no second release
    EXPECT_EQ(ctx.pool().on_loan(), 1u);
  }
  // The one buffer went back once, when moved was dropped; the moved-from a released nothing.
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
  // The next read of the same size takes the same buffer.
  StridedBuf b = materialize_out_buf(nullptr, ctx.pool(), std::vector<uint64_t>{5, 2}, 4, 4, std::vector<uint8_t>{0, 1});
  EXPECT_EQ(b.data().bytes.data(), first);
}

// ---- copy_from ---------------------------------------------------------------

TEST(StorageBuf, CopyRoutineByItemsizeAndAlignment) {
  // Builds a dtype with an explicit alignment, to reach sizes and alignments that plain dtypes
  // lack.
  auto scalar = [](ScalarKind k, uint16_t size, uint64_t align) {
    return Dtype::scalar(k, size, expect_ok(Alignment::make(align), "alignment"));
  };
  // Plain dtypes map to a typed routine over an unsigned type of the same width, so bool shares
  // the u8 routine and complex types copy as pairs of half-width words.
  EXPECT_EQ(StridedBuf::copy_fn_for(Dtype::plain(ScalarKind::U8)), &NdCopier::scalar_fn<uint8_t>);
  EXPECT_EQ(StridedBuf::copy_fn_for(Dtype::plain(ScalarKind::Bool)), &NdCopier::scalar_fn<uint8_t>);
  EXPECT_EQ(StridedBuf::copy_fn_for(Dtype::plain(ScalarKind::F16)), &NdCopier::scalar_fn<uint16_t>);
  EXPECT_EQ(StridedBuf::copy_fn_for(Dtype::plain(ScalarKind::F32)), &NdCopier::scalar_fn<uint32_t>);
  EXPECT_EQ(StridedBuf::copy_fn_for(Dtype::plain(ScalarKind::ComplexF32)), &NdCopier::scalar_fn<U32Pair>);
  EXPECT_EQ(StridedBuf::copy_fn_for(Dtype::plain(ScalarKind::I64)), &NdCopier::scalar_fn<uint64_t>);
  EXPECT_EQ(StridedBuf::copy_fn_for(Dtype::plain(ScalarKind::ComplexF64)), &NdCopier::scalar_fn<U64Pair>);
  // These sizes or alignments fall back to the untyped byte copy: a 16-byte item aligned to 16, a
  // 2-byte item aligned to 1, and items of 3 and 32 bytes.
  EXPECT_EQ(StridedBuf::copy_fn_for(scalar(ScalarKind::ComplexF64, 16, 16)), &NdCopier::copy_untyped);
  EXPECT_EQ(StridedBuf::copy_fn_for(scalar(ScalarKind::I16, 2, 1)), &NdCopier::copy_untyped);
  EXPECT_EQ(StridedBuf::copy_fn_for(scalar(ScalarKind::U8, 3, 1)), &NdCopier::copy_untyped);
  EXPECT_EQ(StridedBuf::copy_fn_for(scalar(ScalarKind::U8, 32, 8)), &NdCopier::copy_untyped);
}

// One dtype to copy: a name for the test, the item size and its alignment.
struct CopyCase {
  const char* name;
  uint16_t itemsize;
  uint64_t align;
};

class CopyFrom : public ::testing::TestWithParam<CopyCase> {};

// A transposed source (and one with a broadcast dim) into a C-order
// destination: every element lands in its place, nothing else is touched.
TEST_P(CopyFrom, TransposedAndBroadcastSources) {
  const CopyCase& c = GetParam();
  const Dtype dtype = Dtype::scalar(ScalarKind::U8, c.itemsize, expect_ok(Alignment::make(c.align), "alignment"));
  // A 3 by 4 array of is-byte items; the source bytes count up from 1, wrapping past 255.
  const size_t n0 = 3, n1 = 4, is = c.itemsize;
  std::vector<uint8_t> src(n0 * n1 * is);
  std::iota(src.begin(), src.end(), uint8_t{1});
  const std::vector<uint64_t> extents = {n0, n1};
  const std::vector<int64_t> src_strides = {static_cast<int64_t>(is), static_cast<int64_t>(n0 * is)};  // Fortran
  const std::vector<int64_t> bcast_strides = {0, static_cast<int64_t>(is)};                             // row 0 repeated

  for (const auto& ss : {src_strides, bcast_strides}) {
    // Aligned storage, as the typed routines expect of aligned dtypes.
    std::vector<uint64_t> storage((n0 * n1 * is + 16) / 8 + 1, 0xA5A5A5A5A5A5A5A5u);
    // The 16 bytes past the destination, still holding the 0xA5 fill, reveal any write beyond it.
    std::span<uint8_t> mem(reinterpret_cast<uint8_t*>(storage.data()), n0 * n1 * is + 16);
    // The destination is in C order with strides {n1*is, is}, so with is 2 they are {8, 2}.
    StridedBuf dst = StridedBuf::writable(mem, c_strides(extents, is));
    dst.copy_from(src, ss, extents, dtype);
    // Item (i, j) must match the source bytes at i*ss[0] + j*ss[1]; with is 2 and Fortran strides
    // {2, 6}, item (1, 2) comes from offset 14.
    for (size_t i = 0; i < n0; ++i)
      for (size_t j = 0; j < n1; ++j)
        ASSERT_EQ(std::memcmp(mem.data() + (i * n1 + j) * is, src.data() + i * ss[0] + j * ss[1], is), 0)
            << c.name << " at " << i << "," << j;
    // The tail must still hold the fill.
    for (size_t k = n0 * n1 * is; k < mem.size(); ++k) ASSERT_EQ(mem[k], 0xA5) << c.name;
  }
}

// Cases cover each typed routine, u8 through c128, and the untyped one: 16a16 by alignment, 2a1 by
// under-alignment, and 3a1 and 24a8 by size.
INSTANTIATE_TEST_SUITE_P(StorageBuf, CopyFrom,
                         ::testing::Values(CopyCase{"u8", 1, 1}, CopyCase{"u16", 2, 2}, CopyCase{"u32", 4, 4},
                                           CopyCase{"c64", 8, 4}, CopyCase{"u64", 8, 8}, CopyCase{"c128", 16, 8},
                                           CopyCase{"16a16", 16, 16}, CopyCase{"2a1", 2, 1}, CopyCase{"3a1", 3, 1},
                                           CopyCase{"24a8", 24, 8}),
                         [](const auto& info) { return info.param.name; });

TEST(StorageBuf, CopyFromZeroExtentAndZeroDims) {
  const Dtype f64 = Dtype::plain(ScalarKind::F64);
  const double value = 2.5;
  const std::span<const uint8_t> src(reinterpret_cast<const uint8_t*>(&value), 8);

  // A zero extent copies nothing, whatever the other extents.
  std::vector<double> mem(4, -1.0);
  // Source strides {0, 0} would read the one value for every item, but the zero second extent
  // means no item is visited.
  StridedBuf dst = StridedBuf::writable({reinterpret_cast<uint8_t*>(mem.data()), 32}, std::vector<int64_t>{16, 8});
  dst.copy_from(src, std::vector<int64_t>{0, 0}, std::vector<uint64_t>{2, 0}, f64);
  EXPECT_EQ(mem, std::vector<double>(4, -1.0));

  // Zero dims copy exactly one element.
  StridedBuf one = StridedBuf::writable({reinterpret_cast<uint8_t*>(mem.data() + 1), 24}, std::vector<int64_t>{});
  one.copy_from(src, std::vector<int64_t>{}, std::vector<uint64_t>{}, f64);
  EXPECT_EQ(mem, (std::vector<double>{-1.0, 2.5, -1.0, -1.0}));

  // A read-only destination is refused even when nothing would be copied.
  StridedBuf ro = StridedBuf::read_only({reinterpret_cast<uint8_t*>(mem.data()), 32}, std::vector<int64_t>{8});
  // The message is data_mut's: the destination's bytes are asked for even when the zero extent
  // leaves nothing to copy.
  EXPECT_EQ(panic_message([&] { ro.copy_from(src, std::vector<int64_t>{0}, std::vector<uint64_t>{0}, f64); }),
            "data_mut on a read-only StridedBuf view");
}

// ---- ReadContext --------------------------------------------------------------

TEST(StorageReadContext, DecodesPlainZstdFramesAndReusesBuffers) {
  ReadContext ctx;
  // The context holds a zstd decompression context.
  ASSERT_NE(ctx.dctx(), nullptr);
  const std::string text(1000, 'v');
  std::vector<char> frame(ZSTD_compressBound(text.size()));
  // 1000 copies of one byte, compressed at level 3, give a single small frame.
  const size_t n = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3);
  ASSERT_FALSE(ZSTD_isError(n));
  // Decoding twice through one context shows it can be reused from frame to frame.
  for (int round = 0; round < 2; ++round) {
    std::string back(text.size(), '\0');
    const size_t m = ZSTD_decompressDCtx(ctx.dctx(), back.data(), back.size(), frame.data(), n);
    ASSERT_FALSE(ZSTD_isError(m)) << ZSTD_getErrorName(m);
    EXPECT_EQ(back, text);
  }

  // Two reads one after the other: the second takes its buffer from the pool.
  const uint8_t* first;
  {
    // 64 items of 8 bytes ask for 512 bytes, which go back to the pool at the end of the block.
    StridedBuf a = materialize_out_buf(nullptr, ctx.pool(), std::vector<uint64_t>{64}, 8, 8, std::vector<uint8_t>{0});
    first = a.data().bytes.data();
  }
  StridedBuf b = materialize_out_buf(nullptr, ctx.pool(), std::vector<uint64_t>{64}, 8, 8, std::vector<uint8_t>{0});
  EXPECT_EQ(b.data().bytes.data(), first);
  // The pool's held(8) list is empty, because its one buffer is on loan to b again.
  EXPECT_EQ(ctx.pool().held(8).size(), 0u);
}

}  // namespace test_storage_buf
