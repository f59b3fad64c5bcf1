/*
 * Checks NdCopier, a strided n-dim copier of fixed-size elements, against an element-by-element
 * reference. The layouts are random or transposed, with broadcast, reversed, gapped, overlapping
 * and unaligned strides, plus named edge cases. Each layout sits in an exactly sized buffer of
 * random bytes, so a byte written out of place or an element missed shows up as a mismatch with
 * the reference. Other tests check which copy function is picked for each itemsize and alignment
 * or dtype, that missing strides panic, that copying allocates nothing, and that fill_contiguous
 * matches repeated memcpy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "vek/dtype.hpp"
#include "vek/util/nd_copy.hpp"

namespace test_nd_copy {

using namespace vek;

using Bytes = std::vector<std::byte>;

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  // The cast keeps only the low byte of each 64-bit draw.
  for (auto& x : b) x = static_cast<std::byte>(rng());
  return b;
}

// A strided region inside an exactly sized buffer (so ASan sees any byte
// outside it), element zero placed `misalign` bytes past the lowest reach.
struct Layout {
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
  size_t itemsize;
  size_t misalign;
  int64_t origin = 0;  // byte offset of element zero in the buffer
  size_t bytes = 0;

  // Sets origin so the lowest byte any element reaches lands at misalign, and sizes the buffer to
  // end at the highest element's last byte. Example: shape {3}, stride -4, itemsize 4, misalign 2
  // gives lo = -8, origin = 10 and bytes = 14, with elements at bytes 10, 6 and 2.
  void place() {
    int64_t lo = 0, hi = 0;
    for (size_t d = 0; d < shape.size(); ++d) {
      // A dim of extent 0 or 1 adds no reach in either direction.
      const int64_t reach = static_cast<int64_t>(shape[d] == 0 ? 0 : shape[d] - 1) * strides[d];
      (reach < 0 ? lo : hi) += reach;
    }
    origin = static_cast<int64_t>(misalign) - lo;
    bytes = static_cast<size_t>(origin + hi) + itemsize;
  }
};

// Every index of `shape` in row-major order, as byte offsets per layout.
template <typename F>
void for_each_index(const std::vector<uint64_t>& shape, F&& f) {
  std::vector<uint64_t> idx(shape.size(), 0);
  // Any zero extent means there are no elements, so f is never called.
  for (uint64_t e : shape)
    if (e == 0) return;
  // Odometer walk with the last dim fastest. For rank 0, f runs once with an empty index and then
  // the inner loop returns at d == 0.
  for (;;) {
    f(idx);
    size_t d = shape.size();
    for (;;) {
      if (d == 0) return;
      --d;
      if (++idx[d] < shape[d]) break;
      idx[d] = 0;
    }
  }
}

// Byte offset from element zero; it is negative where strides are.
int64_t offset_of(const std::vector<uint64_t>& idx, const std::vector<int64_t>& strides) {
  int64_t o = 0;
  for (size_t d = 0; d < idx.size(); ++d) o += static_cast<int64_t>(idx[d]) * strides[d];
  return o;
}

// Both spans begin at element zero, so the copier sees only offsets from there. Itemsize comes
// from the source layout, which both layouts share.
NdCopier make_copier(const Bytes& src, const Layout& sl, Bytes& dst, const Layout& dl, uint16_t alignment) {
  NdCopier c;
  c.src = std::span<const std::byte>(src).subspan(static_cast<size_t>(sl.origin));
  c.dst = std::span<std::byte>(dst).subspan(static_cast<size_t>(dl.origin));
  c.shape = DimDyn::from(sl.shape);
  c.src_strides = Strides::from(sl.strides);
  c.dst_strides = Strides::from(dl.strides);
  c.itemsize = static_cast<uint16_t>(sl.itemsize);
  c.alignment = alignment;
  return c;
}

// Copies with `fn` and compares every byte of the destination buffer with an
// element-by-element reference.
void check_copy(NdCopyFn fn, const Layout& sl, const Layout& dl, uint16_t alignment, std::mt19937_64& rng) {
  // The destination starts out random, and the reference writes each element in row-major index
  // order. Where destination elements overlap, the last write wins, and bytes outside the layout
  // must keep their random values.
  const Bytes src = random_bytes(rng, sl.bytes);
  Bytes dst = random_bytes(rng, dl.bytes);
  Bytes want = dst;
  for_each_index(sl.shape, [&](const std::vector<uint64_t>& idx) {
    std::memcpy(want.data() + dl.origin + offset_of(idx, dl.strides), src.data() + sl.origin + offset_of(idx, sl.strides),
                sl.itemsize);
  });
  fn(make_copier(src, sl, dst, dl, alignment));
  ASSERT_EQ(dst, want);
}

// A destination layout without overlapping elements: the dims packed in a
// random order, some with gaps, some reversed.
std::vector<int64_t> random_dst_strides(std::mt19937_64& rng, const std::vector<uint64_t>& shape, size_t itemsize,
                                        size_t alignment) {
  // Strides are built from the innermost dim of order outward. Each dim gets the current step,
  // sometimes padded by one or two alignments and negated one time in eight, and the step is then
  // multiplied by the extent (at least 1) so outer dims clear the whole inner block. Example:
  // shape {2,3}, itemsize 4, no shuffle or gaps gives strides {12,4}.
  const size_t ndim = shape.size();
  std::vector<size_t> order(ndim);
  std::iota(order.begin(), order.end(), 0);
  if (rng() % 2) std::shuffle(order.begin(), order.end(), rng);
  std::vector<int64_t> strides(ndim);
  int64_t step = static_cast<int64_t>(itemsize);
  for (size_t k = ndim; k-- > 0;) {
    const size_t d = order[k];
    if (rng() % 4 == 0) step += static_cast<int64_t>(alignment * (1 + rng() % 2));
    strides[d] = rng() % 8 == 0 ? -step : step;
    step *= static_cast<int64_t>(std::max<uint64_t>(shape[d], 1));
  }
  return strides;
}

// A source layout: C order or dst-like, with some dims broadcast, reversed or
// at arbitrary (possibly overlapping, possibly unaligned) strides.
std::vector<int64_t> random_src_strides(std::mt19937_64& rng, const std::vector<uint64_t>& shape, size_t itemsize,
                                        size_t alignment) {
  std::vector<int64_t> strides = random_dst_strides(rng, shape, itemsize, alignment);
  // Each stride independently has a 1 in 10 chance of each of three changes: 0 (broadcast), any
  // byte step from -32 to 31, or an itemsize multiple from -3 to 3.
  for (auto& s : strides) {
    const unsigned r = rng() % 10;
    if (r == 0) s = 0;
    if (r == 1) s = static_cast<int64_t>(rng() % 64) - 32;
    if (r == 2) s = static_cast<int64_t>(itemsize) * (static_cast<int64_t>(rng() % 7) - 3);
  }
  return strides;
}

std::vector<uint64_t> random_shape(std::mt19937_64& rng) {
  // Rank runs from 0 to NDIM_MAX inclusive. Once the element count passes 100, further extents are
  // only 1 or 2, which keeps the total small.
  const size_t ndim = rng() % (NDIM_MAX + 1);
  std::vector<uint64_t> shape(ndim);
  uint64_t count = 1;
  for (auto& e : shape) {
    e = count > 100 ? 1 + rng() % 2 : rng() % 7;
    // Most zero extents become 1, so only about one shape dim in eight that draws a zero stays
    // empty.
    if (e == 0 && rng() % 8 != 0) e = 1;
    count *= e;
  }
  // Long one-dim and two-dim runs reach the fixed-length and block paths.
  if (ndim == 1 && rng() % 2) shape[0] = rng() % 140;
  // Two-dim shapes of one to three rows and up to 70 columns.
  if (ndim == 2 && rng() % 3 == 0) shape = {1 + rng() % 3, 1 + rng() % 70};
  return shape;
}

struct ElementLayout {
  uint16_t itemsize, alignment;
};

ElementLayout random_element(std::mt19937_64& rng) {
  static constexpr ElementLayout typed[] = {{1, 1}, {2, 2}, {4, 4}, {8, 4}, {8, 8}, {16, 8}};
  // Half the time the pair is one of the six typed pairs that copy_fn maps to scalar_fn. Otherwise
  // any size from 1 to 24 with alignment 1, 2, 4 or 8, which mostly lands on copy_untyped.
  if (rng() % 2) return typed[rng() % 6];
  const auto size = static_cast<uint16_t>(1 + rng() % 24);
  return {size, static_cast<uint16_t>(1u << (rng() % 4))};
}

// Strides packing the dims of `shape` in `order` (outermost first), the
// innermost at `itemsize`. With `vary`, some dims get gaps (multiples of
// the alignment) and some run backwards.
std::vector<int64_t> packed_strides(std::mt19937_64& rng, const std::vector<uint64_t>& shape,
                                    const std::vector<size_t>& order, size_t itemsize, size_t alignment, bool vary) {
  // Same packing as random_dst_strides but with the order given. With vary, gaps come one time in
  // three and reversal one time in four; without it the layout is packed with no gaps, in that
  // order.
  std::vector<int64_t> strides(shape.size());
  int64_t step = static_cast<int64_t>(itemsize);
  for (size_t k = order.size(); k-- > 0;) {
    const size_t d = order[k];
    if (vary && rng() % 3 == 0) step += static_cast<int64_t>(alignment * (1 + rng() % 2));
    strides[d] = vary && rng() % 4 == 0 ? -step : step;
    step *= static_cast<int64_t>(std::max<uint64_t>(shape[d], 1));
  }
  return strides;
}

TEST(NdCopy, CopyFunctionByElementLayout) {
  struct Case {
    uint16_t itemsize, alignment;
    NdCopyFn want;
  };
  // Only these six exact itemsize/alignment pairs get a scalar copy. The 8/4 and 16/8 pairs use
  // pair types, and every other pair falls to copy_untyped: lower alignment (8/2, 4/1, 2/1),
  // over-alignment (16/16), odd sizes (12, 32) and size 0.
  const Case cases[] = {
      {1, 1, &NdCopier::scalar_fn<uint8_t>},   {2, 2, &NdCopier::scalar_fn<uint16_t>},
      {4, 4, &NdCopier::scalar_fn<uint32_t>},  {8, 4, &NdCopier::scalar_fn<U32Pair>},
      {8, 8, &NdCopier::scalar_fn<uint64_t>},  {16, 8, &NdCopier::scalar_fn<U64Pair>},
      {8, 2, &NdCopier::copy_untyped},         {4, 1, &NdCopier::copy_untyped},
      {16, 16, &NdCopier::copy_untyped},       {12, 4, &NdCopier::copy_untyped},
      {32, 8, &NdCopier::copy_untyped},        {2, 1, &NdCopier::copy_untyped},
      {0, 1, &NdCopier::copy_untyped},
  };
  for (const Case& c : cases) EXPECT_EQ(NdCopier::copy_fn(c.itemsize, c.alignment), c.want) << c.itemsize << "/" << c.alignment;
}

// Random layouts against the element-by-element reference, through the
// chosen copy function and through the byte-wise one.
TEST(NdCopy, RandomLayoutsMatchReference) {
  // The fixed seed makes every round, and the round number in the trace, reproducible.
  std::mt19937_64 rng(1106);
  for (int round = 0; round < 400; ++round) {
    const ElementLayout el = random_element(rng);
    const std::vector<uint64_t> shape = random_shape(rng);
    const bool unaligned = rng() % 4 == 0;
    Layout sl{shape, random_src_strides(rng, shape, el.itemsize, el.alignment), el.itemsize,
              unaligned ? rng() % 16 : el.alignment * (rng() % 3)};
    Layout dl{shape, random_dst_strides(rng, shape, el.itemsize, el.alignment), el.itemsize,
              unaligned ? rng() % 16 : el.alignment * (rng() % 3)};
    if (rng() % 5 == 0) {  // both C-contiguous: one merged run
      int64_t s = el.itemsize;
      for (size_t d = shape.size(); d-- > 0;) {
        sl.strides[d] = dl.strides[d] = s;
        s *= static_cast<int64_t>(std::max<uint64_t>(shape[d], 1));
      }
    }
    // Placement comes after any stride change, since the buffer size and origin depend on the
    // final strides.
    sl.place();
    dl.place();
    SCOPED_TRACE(testing::Message() << "round " << round << " itemsize " << el.itemsize << " align " << el.alignment);
    // The buffers come from the heap, aligned to 16, so `misalign` sets the
    // alignment of both starts.
    check_copy(NdCopier::copy_fn(el.itemsize, el.alignment), sl, dl, el.alignment, rng);
    // Same layouts again through the byte-wise path, with fresh random buffers.
    check_copy(&NdCopier::copy_untyped, sl, dl, el.alignment, rng);
  }
}

// Sources whose smallest stride lies on another dim than the destination's
// (transposes, Fortran-order into C-order, any permutation), two to four
// dims of which two are long enough for several tiles with ragged edges;
// some sources repeat along a short dim (stride 0), some layouts have gaps
// or run backwards, some starts are unaligned.
TEST(NdCopy, TransposedLayoutsMatchReference) {
  std::mt19937_64 rng(2106);
  for (int round = 0; round < 160; ++round) {
    const ElementLayout el = random_element(rng);
    const size_t ndim = 2 + rng() % 3;
    std::vector<uint64_t> shape(ndim);
    for (auto& e : shape) e = 1 + rng() % 3;
    const size_t long0 = rng() % ndim;
    // Adding 1 to ndim-1 before the modulus makes long1 always differ from long0.
    const size_t long1 = (long0 + 1 + rng() % (ndim - 1)) % ndim;
    shape[long0] = 1 + rng() % 150;
    shape[long1] = 1 + rng() % 150;
    // Caps the element count: above 8000 elements on the two long dims, every short dim is forced
    // to 1.
    if (shape[long0] * shape[long1] > 8000)
      for (size_t d = 0; d < ndim; ++d)
        if (d != long0 && d != long1) shape[d] = 1;

    std::vector<size_t> dst_order(ndim);
    std::iota(dst_order.begin(), dst_order.end(), 0);
    if (rng() % 2) std::shuffle(dst_order.begin(), dst_order.end(), rng);
    // Reversing the destination's order makes the destination's innermost dim the source's
    // outermost, and the other way round.
    std::vector<size_t> src_order(dst_order.rbegin(), dst_order.rend());
    if (rng() % 3 == 0) {  // any order, the destination's innermost dim outermost
      std::shuffle(src_order.begin(), src_order.end(), rng);
      std::erase(src_order, dst_order.back());
      src_order.insert(src_order.begin(), dst_order.back());
    }
    const bool vary = rng() % 3 == 0;
    std::vector<int64_t> src_strides = packed_strides(rng, shape, src_order, el.itemsize, el.alignment, vary);
    const std::vector<int64_t> dst_strides = packed_strides(rng, shape, dst_order, el.itemsize, el.alignment, vary);
    if (rng() % 4 == 0) {
      const size_t d = rng() % ndim;
      // Broadcast only on a short dim; the long dims keep their strides.
      if (d != long0 && d != long1) src_strides[d] = 0;
    }
    const bool unaligned = rng() % 4 == 0;
    Layout sl{shape, src_strides, el.itemsize, unaligned ? rng() % 16 : el.alignment * (rng() % 3)};
    Layout dl{shape, dst_strides, el.itemsize, unaligned ? rng() % 16 : el.alignment * (rng() % 3)};
    sl.place();
    dl.place();
    SCOPED_TRACE(testing::Message() << "round " << round << " itemsize " << el.itemsize << " align " << el.alignment);
    check_copy(NdCopier::copy_fn(el.itemsize, el.alignment), sl, dl, el.alignment, rng);
    check_copy(&NdCopier::copy_untyped, sl, dl, el.alignment, rng);
  }
}

// The destination always starts at offset 0; only the source start can be shifted.
struct CopyCase {
  const char* name;
  uint16_t itemsize, alignment;
  std::vector<uint64_t> shape;
  std::vector<int64_t> src_strides, dst_strides;
  size_t src_misalign = 0;
};

class NdCopyCases : public testing::TestWithParam<CopyCase> {};

TEST_P(NdCopyCases, MatchesReference) {
  const CopyCase& c = GetParam();
  // The seed only fills the buffers; the layouts are fixed by the case.
  std::mt19937_64 rng(7);
  Layout sl{c.shape, c.src_strides, c.itemsize, c.src_misalign};
  Layout dl{c.shape, c.dst_strides, c.itemsize, 0};
  sl.place();
  dl.place();
  check_copy(NdCopier::copy_fn(c.itemsize, c.alignment), sl, dl, c.alignment, rng);
}

// Each case's name becomes its test name. u8_run_63 and u8_run_64 bracket a run length of 64.
// complex64 reads a reversed source from an unaligned start. Both overlapping-destination cases
// write a 70×70 shape into far fewer distinct slots.
INSTANTIATE_TEST_SUITE_P(
    Examples, NdCopyCases,
    testing::Values(CopyCase{"u32_4x16_contiguous", 4, 4, {4, 16}, {64, 4}, {64, 4}},
                    CopyCase{"u64pair_run_64", 16, 8, {64}, {16}, {16}},
                    CopyCase{"u16_broadcast_3x5", 2, 2, {3, 5}, {0, 0}, {10, 2}},
                    CopyCase{"struct12_broadcast_10", 12, 4, {10}, {0}, {12}},
                    CopyCase{"struct12_broadcast_2d", 12, 4, {3, 10}, {0, 0}, {120, 12}},
                    CopyCase{"rank0", 4, 4, {}, {}, {}},
                    CopyCase{"ones", 8, 8, {1, 1, 1}, {8, 8, 8}, {8, 8, 8}},
                    CopyCase{"zero_extent", 4, 4, {3, 0, 5}, {20, 20, 4}, {20, 20, 4}},
                    CopyCase{"u32_unaligned_source", 4, 4, {3, 7}, {28, 4}, {28, 4}, 2},
                    CopyCase{"u32_unaligned_strided_source", 4, 4, {9}, {6}, {4}, 2},
                    CopyCase{"packed_struct_8_2", 8, 2, {5, 3}, {24, 8}, {24, 8}},
                    CopyCase{"complex64", 8, 4, {6}, {-8}, {8}, 4},
                    CopyCase{"u8_run_63", 1, 1, {63}, {1}, {1}},
                    CopyCase{"u8_run_64", 1, 1, {64}, {1}, {1}},
                    CopyCase{"u8_rows_of_64", 1, 1, {3, 64}, {100, 1}, {64, 1}},
                    CopyCase{"reversed_source", 4, 4, {10}, {-4}, {4}},
                    CopyCase{"untyped_broadcast_every_second", 3, 1, {6}, {0}, {6}},
                    CopyCase{"transpose", 4, 4, {5, 7}, {4, 20}, {28, 4}},
                    CopyCase{"transpose_u8_several_tiles", 1, 1, {150, 131}, {1, 150}, {131, 1}},
                    CopyCase{"transpose_complex64_unaligned", 8, 4, {33, 70}, {8, 264}, {560, 8}, 2},
                    CopyCase{"fortran_to_c_u16", 2, 2, {9, 5, 70}, {2, 18, 90}, {700, 140, 2}},
                    CopyCase{"transpose_into_strided_rows", 4, 4, {40, 90}, {4, 160}, {400, 4}},
                    CopyCase{"transpose_reversed_source", 4, 4, {40, 90}, {-4, 160}, {360, 4}},
                    // Destination elements overlap: the last write in index
                    // order must win, as without tiling.
                    CopyCase{"transpose_into_overlapping_destination", 4, 4, {70, 70}, {4, 280}, {8, 4}},
                    CopyCase{"struct3_into_overlapping_destination", 3, 1, {70, 70}, {3, 210}, {6, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NdCopy, CopyFunctionByDtype) {
  const auto scalar = [](ScalarKind kind, uint16_t itemsize, uint64_t alignment) {
    return Dtype::scalar(kind, itemsize, expect_ok(Alignment::make(alignment), "alignment"));
  };
  EXPECT_EQ(NdCopier::copy_fn(Dtype::plain(ScalarKind::Bool)), &NdCopier::scalar_fn<uint8_t>);
  EXPECT_EQ(NdCopier::copy_fn(Dtype::plain(ScalarKind::F16)), &NdCopier::scalar_fn<uint16_t>);
  EXPECT_EQ(NdCopier::copy_fn(Dtype::plain(ScalarKind::F32)), &NdCopier::scalar_fn<uint32_t>);
  EXPECT_EQ(NdCopier::copy_fn(Dtype::plain(ScalarKind::ComplexF32)), &NdCopier::scalar_fn<U32Pair>);
  EXPECT_EQ(NdCopier::copy_fn(Dtype::plain(ScalarKind::I64)), &NdCopier::scalar_fn<uint64_t>);
  EXPECT_EQ(NdCopier::copy_fn(Dtype::plain(ScalarKind::ComplexF64)), &NdCopier::scalar_fn<U64Pair>);
  // A 16-byte complex over-aligned to 16 and a 2-byte integer aligned to 1 both fall to
  // copy_untyped, like the 16/16 and 2/1 pairs above.
  EXPECT_EQ(NdCopier::copy_fn(scalar(ScalarKind::ComplexF64, 16, 16)), &NdCopier::copy_untyped);
  EXPECT_EQ(NdCopier::copy_fn(scalar(ScalarKind::I16, 2, 1)), &NdCopier::copy_untyped);
}

TEST(NdCopy, ExtentOneIgnoresStrideLists) {
  const uint32_t src = 0xdeadbeef;
  // Stride lists are left empty: a single element needs no step, so both the typed 4-byte path and
  // the untyped 3-byte path copy it.
  for (uint16_t itemsize : {4, 3}) {
    uint32_t dst = 0;
    NdCopier c;
    c.src = std::as_bytes(std::span(&src, 1));
    c.dst = std::as_writable_bytes(std::span(&dst, 1));
    c.shape = DimDyn{1};
    c.itemsize = itemsize;
    c.alignment = itemsize == 4 ? 4 : 1;
    NdCopier::copy_fn(c.itemsize, c.alignment)(c);
    // Only itemsize bytes are compared, so the fourth byte of dst is not checked in the 3-byte
    // case.
    EXPECT_EQ(std::memcmp(&dst, &src, itemsize), 0);
  }
}

TEST(NdCopy, OneDimWithoutStridesPanics) {
  uint32_t src[2] = {1, 2}, dst[2] = {};
  NdCopier c;
  c.src = std::as_bytes(std::span(src));
  c.dst = std::as_writable_bytes(std::span(dst));
  c.shape = DimDyn{2};
  c.itemsize = 4;
  c.alignment = 4;
  // Extent 2 needs a step, so empty stride lists panic on both paths.
  EXPECT_THROW(NdCopier::scalar_fn<uint32_t>(c), Panic);
  EXPECT_THROW(NdCopier::copy_untyped(c), Panic);
  // A one-entry stride list for two dims also panics.
  c.shape = DimDyn{2, 1};
  c.src_strides = Strides{4};
  c.dst_strides = Strides{4};
  EXPECT_THROW(NdCopier::scalar_fn<uint32_t>(c), Panic);
}

TEST(NdCopy, CopiesWithoutAllocating) {
  std::vector<uint64_t> src(3 * 4 * 5 * 6 * 7), dst(src.size());
  std::iota(src.begin(), src.end(), 0);
  NdCopier c;
  c.src = std::as_bytes(std::span(src));
  c.dst = std::as_writable_bytes(std::span(dst));
  c.shape = DimDyn{3, 4, 5, 6, 7};
  // Source strides grow from dim 0, so the source's innermost dim is the destination's outermost.
  c.src_strides = Strides{8, 24, 96, 480, 2880};  // fully transposed
  c.dst_strides = Strides{6720, 1680, 336, 56, 8};
  // Counts heap allocations made while count is in scope; neither copy path may make any.
  test::CountAllocations count;
  NdCopier::copy_fn(8, 8)(c);
  c.itemsize = 8;
  NdCopier::copy_untyped(c);
  EXPECT_EQ(count.count(), 0u);
  // dst[1] is index (0,0,0,0,1), which sits in the source at byte 2880, element 2880 / 8 = 360 =
  // 3·4·5·6.
  EXPECT_EQ(dst[1], src[3 * 4 * 5 * 6]);
}

TEST(NdCopy, FillContiguousMatchesRepeatedCopies) {
  std::mt19937_64 rng(1107);
  // Itemsize 0 and count 0 are included; the item buffer always has at least one byte.
  for (size_t itemsize : {0, 1, 2, 3, 4, 5, 8, 12, 16, 24, 32, 40}) {
    for (uint64_t count : {0, 1, 2, 3, 7, 8, 31, 33, 64, 70}) {
      // Shifts both starts by the same 0 to 7 bytes, so no alignment can be assumed.
      const size_t misalign = rng() % 8;
      const Bytes item = random_bytes(rng, std::max<size_t>(itemsize, 1) + misalign);
      Bytes dst = random_bytes(rng, itemsize * count + misalign);
      Bytes want = dst;
      for (uint64_t k = 0; k < count; ++k)
        std::memcpy(want.data() + misalign + k * itemsize, item.data() + misalign, itemsize);
      fill_contiguous(item.data() + misalign, dst.data() + misalign, count, itemsize);
      ASSERT_EQ(dst, want) << "itemsize " << itemsize << " count " << count;
    }
  }
}

}  // namespace test_nd_copy
