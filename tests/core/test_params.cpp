/*
 * Tests the array parameter object and the types around it. ArrayParams gathers optional settings
 * through setters that validate and either store the value or refuse and change nothing. tune then
 * fills in block shape, pinned dims, block size and read size from the array shape, dtype and
 * cache sizes; on failure it leaves the object as it was. scale_block_shape grows the free dims
 * toward an element target, and into_spec tunes a copy to build an owned spec whose immutable part
 * is shared by pointer with borrowed views and copies. DimBitmap, the per-dim flag set, is tested
 * first.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "vek/dtype.hpp"
#include "vek/storage/params.hpp"
#include "vek/util/bitmap.hpp"
#include "test_support.hpp"

namespace test_params {

using namespace vek;
using vek::test::panic_message;
using vek::test::expect_error;

using Shape = std::vector<uint64_t>;
using Extents = std::vector<uint32_t>;
using Flags = std::array<bool, 2>;

const Dtype F32 = Dtype::plain(ScalarKind::F32);
const Dtype U8 = Dtype::plain(ScalarKind::U8);
// The sizes the worked examples assume.
const CacheSizes CACHES{};

constexpr uint32_t U32_MAX = 0xFFFFFFFFu;
constexpr uint32_t TWO_31 = 1u << 31;

// Returns params with only the block shape set. expect_ok turns a refused shape into a test
// failure.
ArrayParams with_block_shape(const Extents& extents) {
  ArrayParams p;
  expect_ok(p.block_shape(extents), "block_shape");
  return p;
}

// ---- DimBitmap -------------------------------------------------------------

TEST(DimBitmap, BuildAndRead) {
  const std::array<bool, 3> flags{true, false, true};
  const DimBitmap b = DimBitmap::from_bools(flags);
  EXPECT_EQ(b.len(), 3u);
  // Flag i maps to bit i, so {true, false, true} gives 0b101.
  EXPECT_EQ(b.bits(), 0b101);
  EXPECT_TRUE(b.get(0));
  EXPECT_FALSE(b.get(1));
  EXPECT_FALSE(b.all());

  // all_set(n) sets the low n bits, so 8 gives 255.
  EXPECT_EQ(DimBitmap::all_set(8).bits(), 255);
  EXPECT_EQ(DimBitmap::all_set(3).bits(), 0b111);
  EXPECT_TRUE(DimBitmap::all_set(3).all());
  EXPECT_EQ(DimBitmap::all_clear(5).bits(), 0);
  EXPECT_EQ(DimBitmap::all_clear(5).len(), 5u);
  EXPECT_FALSE(DimBitmap::all_clear(5).all());
  // With zero length no bit is clear, so all() is true, and the default bitmap is the same.
  EXPECT_TRUE(DimBitmap::all_clear(0).all());
  EXPECT_TRUE(DimBitmap().all());
  EXPECT_EQ(DimBitmap::from_bools(std::array<bool, 3>{true, true, true}), DimBitmap::all_set(3));
  // The length is part of equality, so all-clear bitmaps of lengths 2 and 3 differ.
  EXPECT_NE(DimBitmap::all_clear(2), DimBitmap::all_clear(3));
}

TEST(DimBitmap, BrokenInvariantsPanic) {
  // Reading past the length, or building more than eight dims, panics.
  EXPECT_EQ(panic_message([] { (void)DimBitmap::all_set(3).get(3); }), "assertion failed: dim < self.len()");
  EXPECT_THROW((void)DimBitmap::all_set(9), Panic);
  EXPECT_THROW((void)DimBitmap::from_bools(std::array<bool, 9>{}), Panic);
}

// ---- Setters ---------------------------------------------------------------

TEST(ArrayParamsSetters, DefaultHasEveryFieldUnset) {
  const ArrayParams p;
  EXPECT_FALSE(p.block_size());
  EXPECT_FALSE(p.read_size());
  EXPECT_FALSE(p.block_shape());
  EXPECT_FALSE(p.block_shape_fixed_dims());
  EXPECT_FALSE(p.encoder());
}

TEST(ArrayParamsSetters, ReadSizeIsNormalised) {
  struct Case {
    uint64_t min, max;
    ReadSize stored;
  };
  // The setter raises min to at least 1 and max to at least min: (0, 0) becomes (1, 1) and (5, 3)
  // becomes (5, 5).
  for (const Case& c : {Case{0, 0, {1, 1}}, Case{5, 3, {5, 5}}, Case{2, 9, {2, 9}}}) {
    ArrayParams p;
    p.read_size(c.min, c.max);
    EXPECT_EQ(p.read_size(), c.stored) << c.min << ", " << c.max;
  }
}

TEST(ArrayParamsSetters, TooManyDimsRefusedAndParamsUnchanged) {
  ArrayParams p = with_block_shape({2, 3});
  ASSERT_TRUE(p.block_shape_fixed_dims(Flags{true, false}));
  // The snapshot holds both a shape and pinned flags, so a refused setter that cleared either
  // would show.
  const ArrayParams before = p;

  expect_error(p.block_shape(Extents(9, 1)), ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)");
  expect_error(p.block_shape_fixed_dims(std::array<bool, 9>{}), ErrorKind::TooManyDimensions,
               "Too many dimensions: 9 (max=8)");
  EXPECT_EQ(p, before);

  // Eight is fine, and the setter does not look at the values.
  ASSERT_TRUE(p.block_shape(Extents(8, 0)));
  EXPECT_EQ(p.block_shape(), BlockShape::filled(8, 0));
  // An eight-element array with only its first flag true gives length 8 and bits 1.
  ASSERT_TRUE(p.block_shape_fixed_dims(std::array<bool, 8>{true}));
  EXPECT_EQ(p.block_shape_fixed_dims()->len(), 8u);
  EXPECT_EQ(p.block_shape_fixed_dims()->bits(), 1);
}

TEST(ArrayParamsSetters, CodecSettings) {
  ArrayParams p;
  // codec() creates a default encoder when none is set.
  p.codec();
  EXPECT_EQ(p.encoder(), EncoderParams{});

  ASSERT_TRUE(p.level(9));
  p.codec();  // a set encoder is left alone
  EXPECT_EQ(p.encoder()->level(), 9);

  // A refused level still leaves the default encoder created first.
  ArrayParams q;
  expect_error(q.level(200), ErrorKind::InvalidArgument, "compression level 200 is out of the supported range");
  EXPECT_EQ(q.encoder(), EncoderParams{});

  ArrayParams r;
  // More than four filters are refused, yet the default encoder is still created.
  expect_error(r.filters(std::vector<Filter>(5, Filter::BitShuffle)), ErrorKind::InvalidArgument,
               "At most 4 filters are supported");
  EXPECT_EQ(r.encoder(), EncoderParams{});
  ASSERT_TRUE(r.filters(std::vector<Filter>{Filter::BitShuffle}));
  EXPECT_EQ(r.encoder()->filters(), FilterList{Filter::BitShuffle});
  // Setting filters keeps the default level 3.
  EXPECT_EQ(r.encoder()->level(), 3);
}

// ---- scale_block_shape -----------------------------------------------------

TEST(ScaleBlockShape, WorkedExamplesAndEdges) {
  struct Case {
    const char* what;
    Extents start;
    std::vector<uint8_t> scalable;  // bools
    uint64_t target;
    Shape shape;
    Extents expected;
  };
  // The target here is in elements. 8 rows of 1000 make 8000, which fits 8192, while 9 rows would
  // make 9000. In the second case 320 is ten granules of 32, and ten blocks of 320 rows cover
  // 3200, 200 beyond the 3000. Pinned {5, 1} keeps 5, and dim 1 takes all 100 because 500 fits.
  const Case cases[] = {
      {"whole last dim, 8 rows", {1, 1}, {1, 1}, 8192, {1000, 1000}, {8, 1000}},
      {"granule of 32, padding 200", {1, 1}, {1, 1}, 1000000, {3000, 3000}, {320, 3000}},
      {"n = 7 of granule 8", {1, 1, 1}, {1, 1, 1}, 8192, {100, 100, 100}, {1, 56, 100}},
      {"pinned dims keep their extent", {5, 1}, {0, 1}, 8192, {100, 100}, {5, 100}},
      {"extent 0 and 1 give 1", {1, 1, 1}, {1, 1, 1}, 8192, {0, 1, 50}, {1, 1, 50}},
      {"target 0 gives 1", {1, 1}, {1, 1}, 0, {100, 100}, {1, 1}},
      {"no multiple pads little enough: the granule", {1}, {1}, 16, {21}, {2}},
      {"per-dim cap of 2^30", {1}, {1}, UINT64_MAX, {uint64_t{1} << 40}, {1u << 30}},
      {"empty shape", {}, {}, 8192, {}, {}},
  };
  for (const Case& c : cases) {
    // The table stores flags as bytes. They are turned into bools and copied into a fixed array,
    // and the prefix of the right length is passed as the span.
    std::vector<bool> flags(c.scalable.begin(), c.scalable.end());
    std::array<bool, NDIM_MAX> scalable{};
    std::copy(flags.begin(), flags.end(), scalable.begin());
    const BlockShape got = ArrayParams::scale_block_shape(c.start, std::span(scalable).first(flags.size()), c.target,
                                                          c.shape);
    EXPECT_EQ(got, BlockShape::from(c.expected)) << c.what << ": " << fmt::format("{}", got);
  }
}

// A wrapping product of pinned extents could reach 0 (here 2^31 * 2^31 * 4 =
// 2^64) and then divide the budget by zero; saturated, it leaves no room.
TEST(ScaleBlockShape, PinnedProductSaturates) {
  const Extents start{TWO_31, TWO_31, 4, 1};
  const std::array<bool, 4> scalable{false, false, false, true};
  const Shape shape{TWO_31, TWO_31, 4, 1000};
  // With the pinned product saturated, no budget is left, so the single free dim gets 1.
  EXPECT_EQ(ArrayParams::scale_block_shape(start, scalable, 8192, shape), (BlockShape{TWO_31, TWO_31, 4, 1}));

  // Same through tune, with the free dim first.
  ArrayParams p = with_block_shape({1, TWO_31, TWO_31, 4});
  ASSERT_TRUE(p.block_shape_fixed_dims(std::array<bool, 4>{false, true, true, true}));
  ASSERT_TRUE(p.tune(Shape{1000, TWO_31, TWO_31, 4}, F32, CACHES));
  EXPECT_EQ(p.block_shape(), (BlockShape{1, TWO_31, TWO_31, 4}));
  // Because one dim is free, the block size stays at the cache-derived target instead of the
  // pinned product.
  EXPECT_EQ(p.block_size(), 32768u);
}

// ---- tune ------------------------------------------------------------------

TEST(Tune, NoParamsDefaultCaches) {
  ArrayParams p;
  ASSERT_TRUE(p.tune(Shape{1000, 1000}, F32, CACHES));
  // 8 rows of 1000 F32 values are 32000 bytes, the most rows that fit a 32768-byte block.
  EXPECT_EQ(p.block_shape(), (BlockShape{8, 1000}));
  // Dims that tune derives are not marked pinned.
  EXPECT_EQ(p.block_shape_fixed_dims(), DimBitmap::all_clear(2));
  EXPECT_EQ(p.block_size(), 32768u);
  EXPECT_EQ(p.read_size(), (ReadSize{32768, 131072}));
  EXPECT_FALSE(p.encoder());
}

TEST(Tune, BlockSizeAndReadSizeFollowTheCaches) {
  ArrayParams p;
  ASSERT_TRUE(p.tune(Shape{1000, 1000}, F32, CacheSizes{65536, 2097152, 8388608}));
  // 16 rows of 4000 bytes are 64000 bytes, within the 65536 block size. By the rule below, the
  // read minimum is max(65536, 32768, 131072) = 131072 and the maximum is max(131072, 1048576).
  EXPECT_EQ(p.block_shape(), (BlockShape{16, 1000}));
  EXPECT_EQ(p.block_size(), 65536u);
  // min = max(block size, l1d / 2, l2 / 16), max = max(min, l2 / 2)
  EXPECT_EQ(p.read_size(), (ReadSize{131072, 1048576}));

  // The overload without sizes uses the process's own.
  ArrayParams a, b;
  ASSERT_TRUE(a.tune(Shape{300, 700}, F32));
  ASSERT_TRUE(b.tune(Shape{300, 700}, F32, cache_sizes()));
  // The overload without cache sizes must give the same result as passing cache_sizes()
  // explicitly.
  EXPECT_EQ(a, b);
}

TEST(Tune, GivenBlockShapeIsPinnedInEveryDim) {
  ArrayParams p = with_block_shape({10, 10});
  ASSERT_TRUE(p.tune(Shape{100, 100}, F32, CACHES));
  // A fully given block shape pins every dim, and the block size becomes its byte count, 10 * 10 *
  // 4 = 400. The read minimum then comes from the cache terms, 16384.
  EXPECT_EQ(p.block_shape(), (BlockShape{10, 10}));
  EXPECT_EQ(p.block_shape_fixed_dims(), DimBitmap::all_set(2));
  EXPECT_EQ(p.block_size(), 400u);
  EXPECT_EQ(p.read_size(), (ReadSize{16384, 131072}));

  // A given block size wins over the product.
  ArrayParams q = with_block_shape({10, 10});
  q.block_size(1000);
  ASSERT_TRUE(q.tune(Shape{100, 100}, F32, CACHES));
  EXPECT_EQ(q.block_size(), 1000u);
}

TEST(Tune, UnpinnedDimsAreDerivedAsIfNotGiven) {
  for (uint32_t given : {1u, 7u, 10u}) {
    ArrayParams p = with_block_shape({10, given});
    ASSERT_TRUE(p.block_shape_fixed_dims(Flags{true, false}));
    ASSERT_TRUE(p.tune(Shape{100, 100}, F32, CACHES));
    // The given unpinned extent is ignored. With 10 rows pinned, 10 * 100 * 4 = 4000 bytes fits,
    // so dim 1 takes its whole extent. The block size stays at the 32768 target.
    EXPECT_EQ(p.block_shape(), (BlockShape{10, 100}));
    EXPECT_EQ(p.block_shape_fixed_dims(), DimBitmap::from_bools(Flags{true, false}));
    EXPECT_EQ(p.block_size(), 32768u);
  }
}

TEST(Tune, BlockSizeZero) {
  ArrayParams p;
  p.block_size(0);
  ASSERT_TRUE(p.tune(Shape{100, 100, 100}, F32, CACHES));
  // A zero block size leaves every free dim at 1 and is itself reported as 1.
  EXPECT_EQ(p.block_shape(), (BlockShape{1, 1, 1}));
  EXPECT_EQ(p.block_size(), 1u);
  EXPECT_EQ(p.read_size(), (ReadSize{16384, 131072}));
}

TEST(Tune, ZeroDims) {
  ArrayParams p;
  ASSERT_TRUE(p.tune(Shape{}, F32, CACHES));
  // With no block shape the block size is the target. With a given empty shape it is the byte
  // count of one element, 4.
  EXPECT_EQ(p.block_shape(), BlockShape{});
  EXPECT_EQ(p.block_shape_fixed_dims(), DimBitmap::all_clear(0));
  EXPECT_EQ(p.block_size(), 32768u);

  ArrayParams q = with_block_shape({});
  ASSERT_TRUE(q.tune(Shape{}, F32, CACHES));
  EXPECT_EQ(q.block_shape(), BlockShape{});
  EXPECT_EQ(q.block_size(), 4u);
}

TEST(Tune, DimsOfExtentZeroOrOneTakeBlockExtentOne) {
  ArrayParams ok = with_block_shape({1, 1});
  ASSERT_TRUE(ok.tune(Shape{0, 1}, F32, CACHES));
  EXPECT_EQ(ok.block_shape(), (BlockShape{1, 1}));

  // A dim of extent 0 or 1 accepts only block extent 1, so 2 is refused for both.
  for (const Shape& shape : {Shape{0, 5}, Shape{1, 5}}) {
    ArrayParams p = with_block_shape({2, 1});
    expect_error(p.tune(shape, F32, CACHES), ErrorKind::InvalidArgument,
                 fmt::format("block_shape [2, 1] is invalid for array shape {}", shape));
  }
}

TEST(Tune, GivenReadSizeIsKept) {
  ArrayParams p;
  p.read_size(10, 20);
  ASSERT_TRUE(p.tune(Shape{1000, 1000}, F32, CACHES));
  // A read size given beforehand is not replaced by the cache-derived one.
  EXPECT_EQ(p.read_size(), (ReadSize{10, 20}));
  EXPECT_EQ(p.block_size(), 32768u);
}

TEST(Tune, ErrorsLeaveParamsUnchanged) {
  struct Case {
    const char* what;
    std::optional<Extents> block_shape;
    std::optional<std::vector<uint8_t>> pinned;  // bools
    Shape shape;
    Dtype dtype;
    ErrorKind kind;
    std::string message;
  };
  // A U8 scalar of size 0 with U8's alignment.
  const Dtype zero_sized = Dtype::scalar(ScalarKind::U8, 0, Alignment::of_kind(ScalarKind::U8));
  // In "pinned extent above the dim" the message shows [11, 10] because the free dim is already
  // derived as 10, while the zero-extent cases still show the given 4. U32_MAX cubed exceeds 2^64
  // elements. 2^31 * 2^31 * 2 = 2^63 elements fit, but times 4 bytes they do not.
  const Case cases[] = {
      {"nine dims", {}, {}, Shape(9, 2), F32, ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
      {"zero-sized dtype", {}, {}, {4}, zero_sized, ErrorKind::UnsupportedDtype,
       fmt::format("arrays of a zero-sized dtype are not supported: {}", zero_sized)},
      {"pinned without shape", {}, {{1, 0}}, {10, 10}, F32, ErrorKind::InvalidArgument,
       "block_shape_fixed_dims is specified but block_shape is not specified"},
      {"pinned length", {{2, 2}}, {{1, 0, 1}}, {10, 10}, F32, ErrorKind::InvalidArgument,
       "ndim does not match block_shape_fixed_dims length: expected 2, got 3"},
      {"shape length, pinned implied", {{2}}, {}, {10, 10}, F32, ErrorKind::InvalidArgument,
       "ndim does not match block_shape length: expected 2, got 1"},
      {"shape length", {{2}}, {{1, 0}}, {10, 10}, F32, ErrorKind::InvalidArgument,
       "ndim does not match block_shape length: expected 2, got 1"},
      {"zero extent", {{0, 4}}, {}, {10, 10}, F32, ErrorKind::InvalidArgument,
       "block_shape [0, 4] is invalid for array shape [10, 10]"},
      {"zero pinned extent, other dim free", {{0, 4}}, {{1, 0}}, {10, 10}, F32, ErrorKind::InvalidArgument,
       "block_shape [0, 4] is invalid for array shape [10, 10]"},
      {"extent above the dim", {{11, 4}}, {}, {10, 10}, F32, ErrorKind::InvalidArgument,
       "block_shape [11, 4] is invalid for array shape [10, 10]"},
      {"pinned extent above the dim", {{11, 4}}, {{1, 0}}, {10, 10}, F32, ErrorKind::InvalidArgument,
       "block_shape [11, 10] is invalid for array shape [10, 10]"},
      // Pinned extents whose element count does not fit in 64 bits, or
      // whose byte count does not.
      {"element count overflows", {{U32_MAX, U32_MAX, U32_MAX}}, {}, {U32_MAX, U32_MAX, U32_MAX}, F32,
       ErrorKind::InvalidArgument, "block_shape [4294967295, 4294967295, 4294967295] is too large for itemsize 4"},
      {"byte count overflows", {{TWO_31, TWO_31, 2}}, {}, {TWO_31, TWO_31, 2}, F32, ErrorKind::InvalidArgument,
       "block_shape [2147483648, 2147483648, 2] is too large for itemsize 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArrayParams p;
    if (c.block_shape) {
      ASSERT_TRUE(p.block_shape(*c.block_shape));
    }
    if (c.pinned) {
      std::array<bool, NDIM_MAX> flags{};
      std::copy(c.pinned->begin(), c.pinned->end(), flags.begin());
      ASSERT_TRUE(p.block_shape_fixed_dims(std::span(flags).first(c.pinned->size())));
    }
    // A non-default read size makes the snapshot differ from a fresh ArrayParams, so a reset would
    // be caught.
    p.read_size(7, 9);
    const ArrayParams before = p;
    expect_error(p.tune(c.shape, c.dtype, CACHES), c.kind, c.message);
    EXPECT_EQ(p, before);
    // into_spec reports the same message for the same inputs.
    auto spec = p.into_spec(c.shape, c.dtype, SPEC_KIND_IN_MEMORY, CACHES);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().message(), c.message);
  }
}

TEST(Tune, LargePinnedBlocksThatFit) {
  // 2^31 * 2^31 * 2 elements of one byte is 2^63 bytes: representable.
  ArrayParams p = with_block_shape({TWO_31, TWO_31, 2});
  ASSERT_TRUE(p.tune(Shape{TWO_31, TWO_31, 2}, U8, CACHES));
  // 2^63 one-byte elements fit in 64 bits.
  EXPECT_EQ(p.block_size(), uint64_t{1} << 63);
  // The block size exceeds every cache term, so both read bounds become the block size.
  EXPECT_EQ(p.read_size(), (ReadSize{uint64_t{1} << 63, uint64_t{1} << 63}));

  // With a given block size no product is formed at all.
  ArrayParams q = with_block_shape({U32_MAX, U32_MAX, U32_MAX});
  q.block_size(4096);
  ASSERT_TRUE(q.tune(Shape{U32_MAX, U32_MAX, U32_MAX}, F32, CACHES));
  // 4096 is kept, and the U32_MAX extents cause no overflow error.
  EXPECT_EQ(q.block_size(), 4096u);
}

// ---- into_spec and owned specs ---------------------------------------------

TEST(IntoSpec, LeafSpecFromTunedCopy) {
  const ArrayParams params;
  auto spec = params.into_spec(Shape{1000, 1000, 3}, F32, SPEC_KIND_BLOCK_COMPRESSED, CACHES);
  ASSERT_TRUE(spec);
  EXPECT_EQ(params, ArrayParams{});  // the caller's params are not tuned

  EXPECT_EQ(spec->kind, SPEC_KIND_BLOCK_COMPRESSED);
  // The shared part holds read size, block size and an encoder. It is the default encoder even
  // though the params had none.
  EXPECT_EQ(*spec->shared, (ArraySpecShared{{32768, 131072}, 32768, EncoderParams{}}));
  const ArraySpecDynamic& d = spec->dynamic;
  // 2 * 1000 * 3 = 6000 elements fit the 8192-element target of 32768 F32 bytes, while 3 rows
  // would need 9000.
  EXPECT_EQ(d.block_shape, (BlockShape{2, 1000, 3}));
  EXPECT_EQ(d.block_shape_fixed_dims, DimBitmap::all_clear(3));
  EXPECT_EQ(d.elementwise_cost, 1.0f);
  EXPECT_EQ(d.scale_weights, ScaleWeights::filled(3, ScaleWeight::zero()));
  EXPECT_EQ(d.read_layout_order, (DimOrder{0, 1, 2}));
  EXPECT_EQ(d.scale_order, (DimOrder{0, 1, 2}));

  ArrayParams coded;
  // Negative compression levels are accepted.
  ASSERT_TRUE(coded.level(-7));
  auto coded_spec = coded.into_spec(Shape{10}, F32, SPEC_KIND_IN_MEMORY, CACHES);
  ASSERT_TRUE(coded_spec);
  EXPECT_EQ(coded_spec->shared->encoder.level(), -7);
  EXPECT_EQ(coded_spec->kind, SPEC_KIND_IN_MEMORY);
}

TEST(IntoSpec, BorrowedSpecAndToOwnedShareTheImmutablePart) {
  auto owned = ArrayParams().into_spec(Shape{64, 64}, F32, SPEC_KIND_IN_MEMORY, CACHES);
  ASSERT_TRUE(owned);
  const ArraySpec spec = owned->as_spec();
  EXPECT_EQ(spec.kind(), SPEC_KIND_IN_MEMORY);
  EXPECT_EQ(spec.block_shape(), owned->dynamic.block_shape);
  EXPECT_EQ(spec.block_size(), owned->shared->block_size);
  EXPECT_EQ(spec.read_size(), owned->shared->read_size);
  // as_spec is a view: its dynamic part is the owned object's, at the same address.
  EXPECT_EQ(&spec.dynamic(), &owned->dynamic);

  EXPECT_EQ(owned->shared.use_count(), 1);
  {
    const ArraySpecOwned copy = spec.to_owned();
    // to_owned copies the dynamic part but shares the immutable part, so the use count is 2 until
    // the copy is destroyed.
    EXPECT_EQ(owned->shared.use_count(), 2);
    EXPECT_EQ(copy.shared.get(), owned->shared.get());
    EXPECT_EQ(copy.dynamic, owned->dynamic);
    EXPECT_EQ(copy.kind, SPEC_KIND_IN_MEMORY);
  }
  EXPECT_EQ(owned->shared.use_count(), 1);
}

}  // namespace test_params
