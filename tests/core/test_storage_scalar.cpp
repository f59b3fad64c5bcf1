#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vek/storage/read_context.hpp"
#include "vek/storage/scalar.hpp"
#include "storage_test_nodes.hpp"
#include "test_support.hpp"

namespace test_storage_scalar {

using namespace vek;
using vek::test::panic_message;
using vek::test::c_strides;

template <Element T>
Scalar<T> make_scalar(std::vector<uint64_t> shape, T value) {
  return expect_ok(Scalar<T>::make(shape, ArrayParams(), value), "Scalar::make");
}

Region region_of(std::initializer_list<Range> ranges) { return Region(ranges); }

// A sample value of each element type with distinct bytes (both halves of
// a complex differ; the f16 is a NaN whose payload must survive).
template <typename T>
T sample();
template <> bool sample<bool>() { return true; }
template <> int8_t sample<int8_t>() { return -7; }
template <> uint8_t sample<uint8_t>() { return 0xC3; }
template <> int16_t sample<int16_t>() { return -1234; }
template <> uint16_t sample<uint16_t>() { return 0xBEEF; }
template <> f16 sample<f16>() { return f16::from_bits(0x7d01); }
template <> int32_t sample<int32_t>() { return -123456789; }
template <> uint32_t sample<uint32_t>() { return 0xDEADBEEFu; }
template <> float sample<float>() { return -3.25f; }
template <> int64_t sample<int64_t>() { return -1234567890123ll; }
template <> uint64_t sample<uint64_t>() { return 0xFEEDFACECAFEBEEFull; }
template <> double sample<double>() { return 6.02214076e23; }
template <> Complex<float> sample<Complex<float>>() { return {1.5f, -2.75f}; }
template <> Complex<double> sample<Complex<double>>() { return {-0.125, 1e300}; }

template <typename T>
class ScalarAllKinds : public ::testing::Test {};
using AllElements = ::testing::Types<bool, int8_t, uint8_t, int16_t, uint16_t, f16, int32_t, uint32_t, float, int64_t,
                                     uint64_t, double, Complex<float>, Complex<double>>;
TYPED_TEST_SUITE(ScalarAllKinds, AllElements);

TYPED_TEST(ScalarAllKinds, ViewAndFillsCarryTheValueBitForBit) {
  using T = TypeParam;
  const T v = sample<T>();
  const Scalar<T> s = make_scalar<T>({2, 3}, v);
  EXPECT_EQ(&s.dtype(), &Ty<T>::type_dyn());
  EXPECT_EQ(s.spec().kind(), SPEC_KIND_IN_MEMORY);
  EXPECT_EQ(s.info().name(), "Scalar");
  EXPECT_EQ(s.info().child_count(), 0u);
  EXPECT_EQ(s.as_compact(), nullptr);
  ReadContext ctx;

  // No out: a view of the value itself, all strides 0.
  StridedBuf view = expect_ok(s.read_data(region_of({{0, 2}, {1, 3}}), ctx, nullptr), "read");
  EXPECT_EQ(view.kind(), StridedBuf::Kind::ReadOnlyView);
  EXPECT_EQ(view.strides().size(), 2u);
  EXPECT_EQ(view.strides()[0], 0);
  EXPECT_EQ(view.strides()[1], 0);
  ASSERT_EQ(view.data().bytes.size(), sizeof(T));
  EXPECT_EQ(std::memcmp(view.data().bytes.data(), &v, sizeof(T)), 0);

  // Into a contiguous destination (fast fill) and into a transposed one
  // (broadcast copy): every element equals the value, bit for bit.
  const std::vector<uint64_t> extents = {2, 2};
  const std::vector<std::vector<int64_t>> layouts = {c_strides(extents, sizeof(T)),
                                                     {sizeof(T), 2 * sizeof(T)}};
  for (const auto& strides : layouts) {
    alignas(16) uint8_t dest[5 * sizeof(T)];
    std::memset(dest, 0x5A, sizeof dest);
    StridedBuf out = StridedBuf::writable(dest, strides);
    StridedBuf r = expect_ok(s.read_data(region_of({{0, 2}, {1, 3}}), ctx, &out), "read");
    EXPECT_EQ(r.kind(), StridedBuf::Kind::WritableView);
    EXPECT_EQ(r.data().bytes.data(), dest);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(dest + i * sizeof(T), &v, sizeof(T)), 0) << i;
    const std::vector<uint8_t> untouched(sizeof(T), 0x5A);
    EXPECT_EQ(std::memcmp(dest + 4 * sizeof(T), untouched.data(), sizeof(T)), 0);
  }
}

struct FillCase {
  const char* name;
  std::vector<int64_t> strides;
  size_t misalign;
  std::vector<size_t> written;  // f32 slots of the destination that get the value
};

class ScalarFill : public ::testing::TestWithParam<FillCase> {};

// Scalar<f32> of shape (3, 4) read over (0..3, 1..3): extents (3, 2).
TEST_P(ScalarFill, EveryLayoutGetsTheValues) {
  const FillCase& c = GetParam();
  const Scalar<float> s = make_scalar<float>({3, 4}, 2.0f);
  ReadContext ctx;
  std::vector<float> mem(16, -1.0f);
  uint8_t* base = reinterpret_cast<uint8_t*>(mem.data()) + c.misalign;
  StridedBuf out = StridedBuf::writable({base, 15 * sizeof(float)}, c.strides);
  ASSERT_TRUE(s.read_data(region_of({{0, 3}, {1, 3}}), ctx, &out));
  std::vector<float> got(15);
  std::memcpy(got.data(), base, 15 * sizeof(float));
  std::vector<float> want(15, -1.0f);
  if (c.misalign != 0) {
    // Untouched slots read across the shifted boundary: compare bytes of the
    // written slots only.
    for (size_t i : c.written) EXPECT_EQ(got[i], 2.0f) << c.name << " slot " << i;
    return;
  }
  for (size_t i : c.written) want[i] = 2.0f;
  EXPECT_EQ(got, want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    StorageScalar, ScalarFill,
    ::testing::Values(FillCase{"c_order", {8, 4}, 0, {0, 1, 2, 3, 4, 5}},
                      FillCase{"fortran", {4, 12}, 0, {0, 1, 2, 3, 4, 5}},
                      FillCase{"padded_rows", {16, 4}, 0, {0, 1, 4, 5, 8, 9}},
                      FillCase{"misaligned_c_order", {8, 4}, 1, {0, 1, 2, 3, 4, 5}},
                      FillCase{"broadcast_dst", {0, 4}, 0, {0, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(StorageScalar, FastFillIsTakenOnlyForExactCOrderAligned) {
  // The fast fill checks the destination's length (the broadcast copy relies
  // on the caller): a too-short C-ordered destination shows which path runs.
  const Scalar<int32_t> s = make_scalar<int32_t>({3, 4}, 9);
  ReadContext ctx;
  std::vector<int32_t> mem(16, 0);
  StridedBuf short_c = StridedBuf::writable({reinterpret_cast<uint8_t*>(mem.data()), 5 * 4}, std::vector<int64_t>{8, 4});
  EXPECT_EQ(panic_message([&] { (void)s.read_data(region_of({{0, 3}, {0, 2}}), ctx, &short_c); }),
            "destination of 20 bytes too short for 6 elements of 4 bytes");
  // Extent-1 dim with a stride other than the C-order value: the stride test
  // is exact, so this is the broadcast copy (no length check) and still right.
  StridedBuf odd = StridedBuf::writable({reinterpret_cast<uint8_t*>(mem.data()), 2 * 4}, std::vector<int64_t>{100, 4});
  ASSERT_TRUE(s.read_data(region_of({{1, 2}, {0, 2}}), ctx, &odd));
  EXPECT_EQ(mem[0], 9);
  EXPECT_EQ(mem[1], 9);
  EXPECT_EQ(mem[2], 0);
}

TEST(StorageScalar, ZeroDimsAndEmptyRegions) {
  ReadContext ctx;
  const Scalar<double> s0 = make_scalar<double>({}, 4.5);
  EXPECT_EQ(s0.shape().size(), 0u);
  StridedBuf v0 = expect_ok(s0.read_data(Region{}, ctx, nullptr), "read");
  EXPECT_EQ(v0.ndim(), 0u);
  EXPECT_EQ(v0.data().bytes.size(), 8u);
  double mem[3] = {-1, -1, -1};
  StridedBuf out0 = StridedBuf::writable({reinterpret_cast<uint8_t*>(&mem[1]), 8}, std::vector<int64_t>{});
  ASSERT_TRUE(s0.read_data(Region{}, ctx, &out0));
  EXPECT_EQ(mem[0], -1);
  EXPECT_EQ(mem[1], 4.5);
  EXPECT_EQ(mem[2], -1);

  // A zero-length range: the same one-element view; into a contiguous
  // destination nothing is written.
  const Scalar<double> s = make_scalar<double>({3, 4}, 4.5);
  StridedBuf v = expect_ok(s.read_data(region_of({{1, 1}, {0, 4}}), ctx, nullptr), "read");
  EXPECT_EQ(v.data().bytes.size(), 8u);
  EXPECT_EQ(v.strides()[0], 0);
  StridedBuf out = StridedBuf::writable({reinterpret_cast<uint8_t*>(mem), 0}, std::vector<int64_t>{32, 8});
  ASSERT_TRUE(s.read_data(region_of({{3, 3}, {0, 4}}), ctx, &out));
  EXPECT_EQ(mem[0], -1);
  // A dim of extent 0 accepts only 0..0.
  const Scalar<double> e = make_scalar<double>({0, 2}, 1.0);
  EXPECT_TRUE(e.read_data(region_of({{0, 0}, {0, 2}}), ctx, nullptr));
  EXPECT_FALSE(e.read_data(region_of({{0, 1}, {0, 2}}), ctx, nullptr));
}

TEST(StorageScalar, ChecksRankThenRangesThenOut) {
  const Scalar<uint16_t> s = make_scalar<uint16_t>({2, 5}, 1);
  ReadContext ctx;
  uint8_t mem[64];
  StridedBuf out3 = StridedBuf::writable(mem, std::vector<int64_t>{20, 10, 2});
  StridedBuf ro2 = StridedBuf::read_only(mem, std::vector<int64_t>{10, 2});

  // Wrong rank and wrong out: the region is reported (region rank first).
  auto r = s.read_data(region_of({{0, 1}, {0, 1}, {0, 1}}), ctx, &out3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidIndex);
  EXPECT_EQ(r.error().message(), "Index has different number of dimensions 3 than shape 2");
  // Several bad ranges: the lowest dim; before the out buffer.
  r = s.read_data(region_of({{2, 1}, {0, 6}}), ctx, &out3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Index range 2..1 out of bounds for shape dimension 0 with size 2");
  r = s.read_data(region_of({{0, 2}, {0, 6}}), ctx, &ro2);
  EXPECT_EQ(r.error().message(), "Index range 0..6 out of bounds for shape dimension 1 with size 5");
  // Region fine: the out buffer.
  r = s.read_data(region_of({{0, 2}, {0, 5}}), ctx, &out3);
  EXPECT_EQ(r.error().message(), "out buffer has 3 strides but array has 2 dimensions");
  r = s.read_data(region_of({{0, 2}, {0, 5}}), ctx, &ro2);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "out buffer must be a writable destination, not a read-only view");
}

TEST(StorageScalar, MakeAndParams) {
  auto r = Scalar<int8_t>::make(std::vector<uint64_t>(9, 1), ArrayParams(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TooManyDimensions);
  EXPECT_EQ(r.error().message(), "Too many dimensions: 9 (max=8)");

  const std::vector<uint64_t> shape = {1000, 1000};
  const Scalar<float> plain = make_scalar<float>(shape, 0.0f);
  // A block shape without pinned dims does not reach the spec.
  ArrayParams with_shape;
  ASSERT_TRUE(with_shape.block_shape(std::vector<uint32_t>{7, 9}));
  const Scalar<float> s = expect_ok(Scalar<float>::make(shape, with_shape, 0.0f), "make");
  EXPECT_EQ(s.spec().block_shape(), plain.spec().block_shape());
  EXPECT_NE(s.spec().block_shape(), (BlockShape{7, 9}));
  // With pinned dims the params stay as given.
  ArrayParams pinned;
  ASSERT_TRUE(pinned.block_shape(std::vector<uint32_t>{7, 9}));
  const bool both[] = {true, true};
  ASSERT_TRUE(pinned.block_shape_fixed_dims(both));
  const Scalar<float> p = expect_ok(Scalar<float>::make(shape, pinned, 0.0f), "make");
  EXPECT_EQ(p.spec().block_shape(), (BlockShape{7, 9}));
  // Identity read layout order.
  EXPECT_EQ(p.spec().read_layout_order(), (DimOrder{0, 1}));

  // override_from_storage over a node fills every unset setting from its spec.
  ArrayParams filled;
  override_from_storage(filled, p);
  EXPECT_EQ(filled.block_shape(), p.spec().block_shape());
  EXPECT_EQ(filled.block_shape_fixed_dims(), p.spec().block_shape_fixed_dims());
  EXPECT_EQ(filled.block_size(), p.spec().block_size());
  EXPECT_EQ(filled.read_size(), p.spec().read_size());
  EXPECT_EQ(filled.encoder(), p.spec().encoder());
}

}  // namespace test_storage_scalar
