// Compact storage and compaction: blocks round-trip bit for bit for every
// dtype and layout, edge blocks are zero-padded, reads decode only the
// blocks they overlap (each once, by the cheapest path the destination
// allows), and damaged block tables give errors, never a crash or wrong data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "vek/array/compaction.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/compact.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/storage/scalar.hpp"
#include "storage_test_nodes.hpp"
#include "test_support.hpp"
#include "vek/util/iter/nd_iter.hpp"

namespace test_compact {

using namespace vek;
using vek::test::element_count;
using vek::test::random_bytes;
using vek::test::VecLeaf;

using Bytes = std::vector<uint8_t>;
using Shape = std::vector<uint64_t>;

// Random elements valid for the dtype (bool bytes are 0 or 1).
Bytes random_elements(const Dtype& dtype, uint64_t count, uint32_t seed) {
  Bytes b = random_bytes(count * dtype.itemsize(), seed);
  if (dtype.scalar_kind() == ScalarKind::Bool)
    for (auto& x : b) x &= 1;
  return b;
}

// Wraps a VecLeaf over `bytes` in a type-erased handle; the tests pass the bytes in row-major
// order, which `expected_region` and `expect_blocks_match` assume when they cut expected data out
// of them.
ArrayStorageAny leaf(Shape shape, const Dtype& dtype, Bytes bytes) {
  return ArrayStorageAny::make(VecLeaf(std::move(shape), dtype, std::move(bytes)));
}

// Params whose only setting is the block shape; a shape that `block_shape` rejects fails the test
// through `expect_ok`.
ArrayParams with_block(std::vector<uint32_t> block) {
  ArrayParams p;
  expect_ok(p.block_shape(block), "block_shape");
  return p;
}

// Each call gets a fresh ReadContext, so pooled buffers from one compaction never carry over into
// a test's own reads.
Compact compact_of(const ArrayStorageAny& source, ArrayParams params = {}) {
  ReadContext ctx;
  return expect_ok(compact_with(source, params, ctx), "compact_with");
}

Region full(std::span<const uint64_t> shape) { return full_region(shape); }

// Row-major strides of `extents` with the dims nested in `order` (outermost
// first).
std::vector<int64_t> strides_in_order(std::span<const uint64_t> extents, std::span<const uint8_t> order,
                                      uint64_t itemsize) {
  // Dims missing from `order` keep the item size as their stride. Example: extents {3, 4}, order
  // {1, 0}, item size 2. i=1 sets s[0]=2 and step becomes 6; i=0 sets s[1]=6, giving {2, 6}, which
  // is column-major. The identity order gives {8, 2}.
  std::vector<int64_t> s(extents.size(), static_cast<int64_t>(itemsize));
  uint64_t step = itemsize;
  // Walks `order` from its innermost dim outwards; `i-- > 0` stops at zero without wrapping the
  // unsigned index.
  for (size_t i = order.size(); i-- > 0;) {
    s[order[i]] = static_cast<int64_t>(step);
    step *= extents[order[i]];
  }
  return s;
}

// Dim d at position d means the last dim is innermost, which is row-major nesting in
// `strides_in_order`.
std::vector<uint8_t> identity_order(size_t ndim) {
  std::vector<uint8_t> o(ndim);
  for (size_t d = 0; d < ndim; ++d) o[d] = static_cast<uint8_t>(d);
  return o;
}

// The elements of `region` of a row-major array, row-major.
Bytes expected_region(const Bytes& all, std::span<const uint64_t> shape, std::span<const Range> region,
                      uint64_t itemsize) {
  // The strides are for the whole array, so each absolute index from the iterator maps straight to
  // a byte offset in `all`. A range with start equal to end yields no elements.
  const std::vector<int64_t> strides = test::c_strides(shape, itemsize);
  DimDyn begin, end;
  for (const Range& r : region) {
    begin.push_back(r.start);
    end.push_back(r.end);
  }
  Bytes out;
  // The iterator runs from `begin` to `end`, so `item->index` holds absolute coordinates, not
  // coordinates relative to the region.
  auto it = NdIterBuilder<DimDyn>(begin, end).build();
  while (auto item = it.next()) {
    uint64_t off = 0;
    for (size_t d = 0; d < shape.size(); ++d) off += item->index[d] * strides[d];
    out.insert(out.end(), all.begin() + off, all.begin() + off + itemsize);
  }
  return out;
}

// Gathers the region's elements, row-major, from a buffer at `strides`.
Bytes gather(const uint8_t* base, std::span<const int64_t> strides, std::span<const uint64_t> extents,
             uint64_t itemsize) {
  Bytes out;
  // Indices run from zero to `extents`. They are relative to `base`, so the strides alone place
  // each element whatever the nesting of the dims.
  auto it = NdIterBuilder<DimDyn>(DimDyn::filled(extents.size(), 0), DimDyn::from(extents)).build();
  while (auto item = it.next()) {
    int64_t off = 0;
    for (size_t d = 0; d < extents.size(); ++d) off += static_cast<int64_t>(item->index[d]) * strides[d];
    out.insert(out.end(), base + off, base + off + itemsize);
  }
  return out;
}

// Reads `region` into a fresh destination nested in `order` (pre-filled with
// 0xAB) and returns the elements row-major.
Result<Bytes> read_region(const ArrayStorage& node, std::span<const Range> region, ReadContext& ctx,
                          std::vector<uint8_t> order = {}) {
  // The destination is dense in `order`, sized to exactly the region's bytes. Any element the read
  // fails to write keeps the 0xAB fill and makes the gathered result differ from the expected
  // bytes.
  const uint64_t itemsize = node.dtype().dtype().itemsize();
  std::vector<uint64_t> extents;
  for (const Range& r : region) extents.push_back(r.len());
  if (order.empty()) order = identity_order(extents.size());
  const std::vector<int64_t> strides = strides_in_order(extents, order, itemsize);
  Bytes buf(element_count(extents) * itemsize, 0xAB);
  StridedBuf out = StridedBuf::writable(buf, strides);
  // A failed read returns its error here, before anything is gathered.
  VEK_TRY(node.read_data(region, ctx, &out));
  return gather(buf.data(), strides, extents, itemsize);
}

Bytes read_all(const ArrayStorage& node) {
  ReadContext ctx;
  // Any read error fails the test through `expect_ok` rather than being returned.
  return expect_ok(read_region(node, full(node.shape()), ctx), "read_all");
}

// Decodes every block of the table and compares it with the block cut from
// the row-major source: elements inside the array at their place in the
// block, zero bytes past the array's edge.
void expect_blocks_match(const Compact& node, const Bytes& all) {
  // Block indices are counted in the row-major order of the grid, which is the order the table's
  // blocks are checked in below.
  const std::span<const uint64_t> shape = node.shape();
  const size_t ndim = shape.size();
  const uint64_t itemsize = node.dtype().dtype().itemsize();
  const BlockShape& block = node.block_shape();
  DimDyn grid, block_dims;
  for (size_t d = 0; d < ndim; ++d) {
    // Ceiling division: shape 7 with block 3 gives 3 blocks along that dim, the last holding a
    // single row.
    grid.push_back((shape[d] + block[d] - 1) / block[d]);
    block_dims.push_back(block[d]);
  }
  ASSERT_EQ(node.table().nblocks(), element_count(grid)) << "block count";
  // Each entry carries two blocks (`offsets[0..1]`, `lengths[0..1]`), so 3 blocks need 2 entries
  // and 9 need 5.
  ASSERT_EQ(node.table().entries().size(), (node.table().nblocks() + 1) / 2);
  const std::vector<int64_t> src_strides = test::c_strides(shape, itemsize);
  // Every block decodes to a full block's bytes, edge blocks included; the part past the array is
  // padding.
  const uint64_t block_bytes = element_count(block_dims) * itemsize;
  ReadContext ctx;
  uint64_t index = 0;
  auto blocks = NdIterBuilder<DimDyn>(DimDyn::filled(ndim, 0), grid).build();
  while (auto b = blocks.next()) {
    Bytes got(block_bytes);
    // ASSERT inside the loop ends the whole check at the first block that fails to decode.
    ASSERT_TRUE(node.table().read_block(index, got, ctx)) << "block " << index;
    Bytes want(block_bytes, 0);
    uint64_t pos = 0;
    auto inner = NdIterBuilder<DimDyn>(DimDyn::filled(ndim, 0), block_dims).build();
    while (auto k = inner.next()) {
      bool inside = true;
      uint64_t off = 0;
      for (size_t d = 0; d < ndim; ++d) {
        // `g` is the element's coordinate in the whole array. Its offset is summed even when it
        // lies outside, but it is used only when `inside` holds.
        const uint64_t g = b->index[d] * block[d] + k->index[d];
        inside &= g < shape[d];
        off += g * src_strides[d];
      }
      // Positions outside the array stay zero in `want`, so the comparison demands zero padding.
      if (inside) std::memcpy(want.data() + pos, all.data() + off, itemsize);
      pos += itemsize;
    }
    EXPECT_EQ(got, want) << "block " << index;
    ++index;
  }
}

// A leaf over another node with a spec of the test's choosing; it logs the
// regions it is asked for and can be told to fail.
class SpecLeaf final : public ArrayStorage {
 public:
  // Data, shape and dtype come from `inner`; only the spec and the info name are the test's.
  SpecLeaf(ArrayStorageAny inner, ArraySpecOwned spec) : inner_(std::move(inner)), spec_(std::move(spec)) {}

  // Held by shared_ptr so a test can keep the log after moving the leaf into a handle, as the
  // read-size test does.
  std::shared_ptr<std::vector<Region>> log = std::make_shared<std::vector<Region>>();
  bool fail = false;

  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override {
    log->push_back(Region::from(region));
    // The region is logged before the refusal, so a failed read still shows in `log`.
    if (fail) return vek::fail(ErrorKind::InvalidShapeOperation, "source refused the read");
    return inner_.read_data(region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return inner_.shape(); }
  const TypeDyn& dtype() const override { return inner_.dtype(); }
  ArraySpec spec() const override { return spec_.as_spec(); }
  // Reports itself under the name "Plain", distinct from the "Compact" that compacted nodes
  // report.
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Plain"); }

 private:
  ArrayStorageAny inner_;
  ArraySpecOwned spec_;
};

// The spec of a source with pinned `block` and a read-size range.
ArraySpecOwned source_spec(std::span<const uint64_t> shape, const Dtype& dtype, std::vector<uint32_t> block,
                           uint64_t read_min, uint64_t read_max) {
  // The block shape is pinned through `with_block`, and the read-size range is set before the spec
  // is built as SPEC_KIND_OP.
  ArrayParams p = with_block(std::move(block));
  p.read_size(read_min, read_max);
  return expect_ok(p.into_spec(shape, dtype, SPEC_KIND_OP), "source spec");
}

// A sink that records the order of the block indices it receives.
class RecordingSink final : public BlockTableBuilder {
 public:
  // Indices are kept in call order and the compressed bytes are dropped, so only the order of
  // production is seen.
  std::vector<uint64_t> indices;
  int finalized = 0;
  // Always succeeds, so the run is never cut short by the sink.
  Status write_compressed_block(uint64_t index, std::span<const uint8_t>) override {
    indices.push_back(index);
    return {};
  }
  Status finalize() override {
    ++finalized;
    return {};
  }
};

// The factory ignores its block count, block shape and codec arguments and hands back the one
// sink. A compaction must therefore finalize exactly once.
std::vector<uint64_t> sink_order(const ArrayStorageAny& source, ArrayParams params) {
  RecordingSink sink;
  ReadContext ctx;
  expect_ok(compact_into_builder_dyn(source, params, ctx,
                                     [&](uint64_t, std::span<const uint32_t>, DecoderCodecConfig)
                                         -> Result<BlockTableBuilder*> { return &sink; }),
            "compact_into_builder_dyn");
  EXPECT_EQ(sink.finalized, 1);
  return sink.indices;
}

Bytes iota_u32(uint64_t n) {
  Bytes b(n * 4);
  // Element i holds i in native byte order; `n` must fit in 32 bits because the loop counter is
  // uint32_t.
  for (uint32_t i = 0; i < n; ++i) std::memcpy(b.data() + 4 * i, &i, 4);
  return b;
}

const Dtype F32 = Dtype::plain(ScalarKind::F32);
const Dtype U16 = Dtype::plain(ScalarKind::U16);
const Dtype U32 = Dtype::plain(ScalarKind::U32);

// ---- Round trips ------------------------------------------------------------------

TEST(CompactRoundTrip, EveryScalarKindFromAVectorLeaf) {
  // A 7x5 array with 3x2 blocks makes a 3x3 grid whose last row and column are edge blocks. Each
  // kind gets its own seed.
  for (ScalarKind kind : ALL_SCALAR_KINDS) {
    SCOPED_TRACE(scalar_kind_info(kind).debug_name);
    const Dtype dtype = Dtype::plain(kind);
    const Shape shape{7, 5};
    const Bytes values = random_elements(dtype, element_count(shape), static_cast<uint32_t>(kind) + 1);
    const Compact node = compact_of(leaf(shape, dtype, values), with_block({3, 2}));
    EXPECT_EQ(node.dtype().dtype(), dtype);
    EXPECT_EQ(read_all(node), values);
    expect_blocks_match(node, values);
  }
}

TEST(CompactRoundTrip, EveryScalarKindFromAScalarLeaf) {
  for (ScalarKind kind : ALL_SCALAR_KINDS) {
    SCOPED_TRACE(scalar_kind_info(kind).debug_name);
    const Dtype dtype = Dtype::plain(kind);
    const Bytes one = random_elements(dtype, 1, 100 + static_cast<uint32_t>(kind));
    const Shape shape{5, 3};
    // `visit_scalar_kind` calls the lambda with the C++ type of `kind`. memcpy turns the random
    // bytes into a value of that type without an aliased read.
    const ArrayStorageAny source = visit_scalar_kind(kind, [&]<typename T>(Ty<T>) {
      T value;
      std::memcpy(&value, one.data(), sizeof(T));
      return ArrayStorageAny::make(expect_ok(Scalar<T>::make(shape, ArrayParams(), value), "scalar"));
    });
    const Compact node = compact_of(source, with_block({2, 2}));
    Bytes want;
    // A scalar source reads as its one value repeated at every one of the 15 positions.
    for (uint64_t i = 0; i < element_count(shape); ++i) want.insert(want.end(), one.begin(), one.end());
    EXPECT_EQ(read_all(node), want);
    expect_blocks_match(node, want);
  }
}

TEST(CompactRoundTrip, StructAndSubArrayDtypes) {
  const auto align = [](uint64_t a) { return expect_ok(Alignment::make(a), "alignment"); };
  // Item size 16 with an 8-byte alignment: bytes 4..7 lie between the fields and bytes 8..15 hold
  // the f64.
  const Dtype aligned_struct = expect_ok(
      Dtype::new_struct({Field{"a", 0, Dtype::plain(ScalarKind::I32)}, Field{"b", 8, Dtype::plain(ScalarKind::F64)}},
                        {}, 16, align(8)),
      "struct");
  // Item size 3: copied byte-wise and shuffled with the generic filters.
  const Dtype packed_struct = expect_ok(
      Dtype::new_struct({Field{"a", 0, Dtype::plain(ScalarKind::U8)}, Field{"b", 1, Dtype::plain(ScalarKind::I16)}},
                        {}, 3, align(1)),
      "packed struct");
  Dtype sub_array = Dtype::plain(ScalarKind::I16);
  // Each element is a 2x3 block of i16.
  expect_ok(sub_array.set_shape(std::vector<uint16_t>{2, 3}), "sub-array");
  for (const Dtype& dtype : {aligned_struct, packed_struct, sub_array}) {
    SCOPED_TRACE(dtype.debug());
    const Shape shape{9, 4};
    // The item size doubles as the seed, so each dtype gets different bytes.
    const Bytes values = random_elements(dtype, element_count(shape), dtype.itemsize());
    ArrayParams params = with_block({4, 3});
    // Byte shuffle runs before bit shuffle for every dtype, including the 3-byte one.
    expect_ok(params.filters(std::vector<Filter>{Filter::ByteShuffle, Filter::BitShuffle}), "filters");
    const Compact node = compact_of(leaf(shape, dtype, values), params);
    EXPECT_EQ(node.dtype().dtype(), dtype);
    EXPECT_EQ(read_all(node), values);
    expect_blocks_match(node, values);
  }
}

// Block grids of every shape that matters: edge blocks in one or all dims,
// blocks of 1, 0-d, zero extents, 8 dims.
TEST(CompactRoundTrip, BlockGridsAndEdgeBlocks) {
  struct Case {
    Shape shape;
    std::vector<uint32_t> block;
  };
  const std::vector<Case> cases = {
      {{10}, {4}},
      {{5}, {2}},
      {{8}, {8}},
      {{3, 5}, {2, 2}},
      {{6, 6}, {2, 3}},
      {{7, 1, 9}, {3, 1, 4}},
      {{1, 1}, {1, 1}},
      {{2, 3, 1, 2, 3, 2, 1, 3}, {1, 2, 1, 2, 2, 1, 1, 2}},
      {{3, 2, 2, 2, 2, 2, 2, 5}, {2, 2, 1, 2, 1, 2, 2, 3}},
      {{}, {}},
      {{0}, {1}},
      {{4, 0}, {2, 1}},
      {{0, 3, 2}, {1, 2, 2}},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("shape {} block {}", c.shape, c.block));
    // One seed for every case; the 0-d case draws one element, and the zero-extent cases draw
    // none.
    const Bytes values = random_elements(U16, element_count(c.shape), 3);
    const Compact node = compact_of(leaf(c.shape, U16, values), with_block(c.block));
    EXPECT_EQ(node.block_shape(), BlockShape::from(c.block));
    expect_blocks_match(node, values);
    EXPECT_EQ(read_all(node), values);

    // Random regions, into row-major and reversed-order destinations.
    ReadContext ctx;
    for (int trial = 0; trial < 20; ++trial) {
      Region region;
      for (uint64_t e : c.shape) {
        // Both ends are drawn from 0..e and sorted, so ranges may be empty (a == b) or cover the
        // whole dim. A zero extent always gives the empty range 0..0.
        const uint64_t a = rng() % (e + 1), b = rng() % (e + 1);
        region.push_back(Range{std::min(a, b), std::max(a, b)});
      }
      std::vector<uint8_t> order = identity_order(c.shape.size());
      // Odd trials reverse the nesting, so the destination is column-major.
      if (trial % 2) order = std::vector<uint8_t>(order.rbegin(), order.rend());
      const Bytes got = expect_ok(read_region(node, region, ctx, order), "read");
      EXPECT_EQ(got, expected_region(values, c.shape, region, 2)) << fmt::format("region {}", region);
    }
  }
}

TEST(CompactRoundTrip, EveryFilterChain) {
  using F = Filter;
  const std::vector<std::vector<Filter>> chains = {
      {},
      {F::ByteShuffle},
      {F::BitShuffle},
      {F::BitShuffle, F::ByteShuffle},
      {F::ByteShuffle, F::BitShuffle, F::BitShuffle},
      {F::ByteShuffle, F::BitShuffle, F::ByteShuffle, F::BitShuffle},
  };
  // Item sizes 1, 4 and 16 bytes put the shuffles through different element widths.
  for (const ScalarKind kind : {ScalarKind::U8, ScalarKind::F32, ScalarKind::ComplexF64}) {
    const Dtype dtype = Dtype::plain(kind);
    const Shape shape{13, 11};
    const Bytes values = random_elements(dtype, element_count(shape), 11);
    for (const auto& chain : chains) {
      SCOPED_TRACE(fmt::format("{} with {} filters", dtype, chain.size()));
      ArrayParams params = with_block({4, 8});
      expect_ok(params.filters(chain), "filters");
      // A negative level must be accepted and stored unchanged.
      expect_ok(params.level(-5), "level");
      const Compact node = compact_of(leaf(shape, dtype, values), params);
      // The chain is checked both in the table's decoder config and in the node's encoder spec.
      EXPECT_EQ(node.table().codec().filters, FilterList::from(chain));
      EXPECT_EQ(node.spec().encoder().filters(), FilterList::from(chain));
      EXPECT_EQ(node.spec().encoder().level(), -5);
      EXPECT_EQ(read_all(node), values);
      expect_blocks_match(node, values);
    }
  }
}

// ---- The node ---------------------------------------------------------------------

TEST(CompactNode, SpecInfoAndCompactView) {
  const Shape shape{20, 30};
  const Bytes values = random_elements(F32, 600, 1);
  ArrayParams params = with_block({8, 16});
  // The read size set here must come back unchanged from the node's spec.
  params.read_size(1000, 5000);
  const ArrayStorageAny handle = ArrayStorageAny::make(compact_of(leaf(shape, F32, values), params));
  const ArraySpec spec = handle.spec();
  EXPECT_EQ(spec.kind(), SPEC_KIND_BLOCK_COMPRESSED);
  EXPECT_EQ(spec.elementwise_cost(), 8.0f);
  EXPECT_EQ(spec.read_layout_order(), (DimOrder{0, 1}));
  EXPECT_EQ(spec.read_size(), (ReadSize{1000, 5000}));
  EXPECT_EQ(handle.storage().info().name(), "Compact");
  // The node holds its blocks itself and reports no child nodes.
  EXPECT_EQ(handle.storage().info().child_count(), 0u);

  // The view borrows the node's frames (through the handle, too).
  const auto& node = dynamic_cast<const Compact&>(handle.storage());
  const CompactBorrowed* view = handle.as_compact();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view, node.as_compact());
  // Equal data pointers show that the view refers to the node's frames and entries rather than
  // holding copies of them.
  EXPECT_EQ(view->table().data().data(), node.table().data().data());
  EXPECT_EQ(view->table().data().size(), node.table().data().size());
  EXPECT_EQ(view->table().entries().data(), node.table().entries().data());
  EXPECT_EQ(view->table().nitems(), node.table().nitems());
  // The block size counts elements: 8 * 16 = 128, not the 512 bytes those f32 elements take.
  EXPECT_EQ(view->table().block_size(), 128u);
  EXPECT_EQ(view->block_shape(), (BlockShape{8, 16}));
  EXPECT_EQ(view->spec().block_shape(), (BlockShape{8, 16}));
  // The view and the handle share one spec object.
  EXPECT_EQ(view->spec().shared().get(), spec.shared().get());
  EXPECT_TRUE(std::ranges::equal(view->shape(), shape));
}

TEST(CompactNode, MappedTableReadsLikeOwnedAndKeepsItsMapAlive) {
  const Shape shape{9, 7};
  const Bytes values = random_elements(U16, 63, 5);
  const Compact owned = compact_of(leaf(shape, U16, values), with_block({4, 3}));

  struct Map {
    Bytes data;
    std::vector<BlockLocation2> entries;
  };
  // Copies the owned table's frames and entries into a block that only this shared_ptr owns,
  // standing in for a file mapping.
  auto map = std::make_shared<Map>(Map{Bytes(owned.table().data().begin(), owned.table().data().end()),
                                       {owned.table().entries().begin(), owned.table().entries().end()}});
  std::weak_ptr<Map> alive = map;
  // MmapBlocks takes the owner along with spans into it, so the owner lives as long as the blocks.
  MmapBlocks blocks{map, map->data, map->entries};
  MmapBlockTable table = expect_ok(
      MmapBlockTable::make(std::move(blocks), owned.table().nblocks(), owned.table().block_size(), owned.table().codec()),
      "mmap table");
  // From here only the table, and then the node, keep the map alive.
  map.reset();
  {
    const ArrayStorageAny handle =
        ArrayStorageAny::make(expect_ok(CompactMmap::make(std::move(table), shape, with_block({4, 3})), "mmap node"));
    // The node built from the table still holds the map.
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(read_all(handle), values);
    EXPECT_EQ(handle.storage().info().name(), "Compact");
    EXPECT_EQ(handle.spec().elementwise_cost(), 8.0f);
    ASSERT_NE(handle.as_compact(), nullptr);
    // The node reads straight from the mapped bytes; they are not copied into the node.
    EXPECT_EQ(handle.as_compact()->table().data().data(), alive.lock()->data.data());
  }
  // Destroying the handle at the end of the scope released the last owner.
  EXPECT_TRUE(alive.expired());
}

TEST(CompactNode, MakeRefusesABadLayoutAndReleasesTheTable) {
  auto keep = std::make_shared<int>(0);
  std::weak_ptr<int> alive = keep;
  const auto mapped_table = [&] {
    // An empty table of 0 blocks with block size 4. Each call makes a new table that holds `keep`.
    return expect_ok(MmapBlockTable::make(MmapBlocks{keep, {}, {}}, 0, 4, DecoderCodecConfig{F32, {}}), "table");
  };

  // Here the first block extent, 4, is larger than the array's 3 in that dim.
  auto bad = CompactMmap::make(mapped_table(), Shape{3, 4}, with_block({4, 2}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(bad.error().message(), "block_shape [4, 2] is invalid for array shape [3, 4]");

  // Shapes may come from a file: a grid that cannot be counted is refused.
  const uint64_t big = uint64_t{1} << 40;
  auto huge = CompactMmap::make(mapped_table(), Shape{big, big}, with_block({1, 1}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), ErrorKind::InvalidArgument);

  // Only `keep` is left: both refused makes dropped the table they were given.
  keep.reset();
  EXPECT_TRUE(alive.expired());
}

// ---- Reads: which blocks, by which path ---------------------------------------------

struct PathCase {
  // `fast`, `in_place` and `scratch` count how many blocks each read path handled; `decoded` lists
  // the decoded block indices in decode order.
  const char* name;
  Shape shape;
  std::vector<uint32_t> block;
  std::vector<Range> region;
  bool column_major;
  uint64_t fast, in_place, scratch;
  std::vector<uint64_t> decoded;
};

// Worked case "partial, full, partial": region 2..10 with block 4 touches blocks 0, 1 and 2. Block
// 1 (4..8) lies wholly inside the region and is decoded in place. Block 0 is needed only from 2,
// and block 2 is the edge block with padding past 10, so both go through scratch.
TEST(CompactRead, DecodesEachOverlappedBlockOnceByTheCheapestPath) {
  const std::vector<PathCase> cases = {
      {"exactly one block", {10}, {4}, {{4, 8}}, false, 1, 0, 0, {1}},
      {"one block and the edge block", {10}, {4}, {{4, 10}}, false, 0, 1, 1, {1, 2}},
      {"partial, full, partial", {10}, {4}, {{2, 10}}, false, 0, 1, 2, {0, 1, 2}},
      {"part of the edge block", {10}, {4}, {{8, 10}}, false, 0, 0, 1, {2}},
      {"part of one block", {10}, {4}, {{5, 7}}, false, 0, 0, 1, {1}},
      {"full blocks, rows wider than blocks", {6, 6}, {2, 3}, {{0, 2}, {0, 6}}, false, 0, 0, 2, {0, 1}},
      {"chained blocks", {6, 6}, {1, 3}, {{0, 2}, {0, 6}}, false, 0, 4, 0, {0, 1, 2, 3}},
      {"chained blocks, column-major", {6, 6}, {1, 3}, {{0, 2}, {0, 6}}, true, 0, 0, 4, {0, 1, 2, 3}},
      {"whole rows of blocks", {6, 6}, {2, 6}, {{0, 6}, {0, 6}}, false, 0, 3, 0, {0, 1, 2}},
      {"one block, column-major", {6, 6}, {2, 3}, {{2, 4}, {3, 6}}, true, 0, 0, 1, {3}},
      {"one block of a 3-d array", {4, 6, 8}, {2, 3, 4}, {{2, 4}, {3, 6}, {4, 8}}, false, 1, 0, 0, {7}},
      {"0-d", {}, {}, {}, false, 1, 0, 0, {0}},
  };
  // Cases with two columns of blocks, such as "full blocks, rows wider than blocks", take scratch:
  // a 2x3 block is not a contiguous run in a destination whose rows are 6 wide.
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes values = random_elements(U32, element_count(c.shape), 9);
    // In "one block, column-major", rows 2..4 and columns 3..6 are grid position (1, 1); with two
    // columns of blocks that is index 3.
    const Compact node = compact_of(leaf(c.shape, U32, values), with_block(c.block));
    std::vector<uint8_t> order = identity_order(c.shape.size());
    if (c.column_major) std::reverse(order.begin(), order.end());
    ReadContext ctx;
    CompactReadStats stats;
    Bytes got;
    {
      // Reads inside this scope count into `stats`; the scope closes before the counts are
      // checked.
      CompactReadStatsScope scope(stats);
      got = expect_ok(read_region(node, c.region, ctx, order), "read");
    }
    EXPECT_EQ(got, expected_region(values, c.shape, c.region, 4));
    EXPECT_EQ(stats.fast, c.fast);
    EXPECT_EQ(stats.in_place, c.in_place);
    EXPECT_EQ(stats.scratch, c.scratch);
    EXPECT_EQ(stats.decoded, c.decoded);
    // Every scratch buffer taken from the context's pool was given back.
    EXPECT_EQ(ctx.pool().on_loan(), 0u);
  }
}

TEST(CompactRead, EmptyRegionDecodesNothingAndLeavesTheDestination) {
  // A 10x4 array with 4x2 blocks, so any non-empty read would decode at least one block.
  const Compact node = compact_of(leaf({10, 4}, U32, random_elements(U32, 40, 1)), with_block({4, 2}));
  ReadContext ctx;
  CompactReadStats stats;
  CompactReadStatsScope scope(stats);
  // One region is empty in dim 0 (3..3), the other in dim 1 (4..4).
  for (const Region& region : {Region{{3, 3}, {0, 4}}, Region{{0, 10}, {4, 4}}}) {
    Bytes buf(8, 0xAB);
    // The 8-byte buffer and its strides are never written, because the region has no elements.
    const std::vector<int64_t> strides{4, 4};
    StridedBuf out = StridedBuf::writable(buf, strides);
    ASSERT_TRUE(node.read_data(region, ctx, &out));
    EXPECT_EQ(buf, Bytes(8, 0xAB));
  }
  // `total()` is zero: no block went down any path.
  EXPECT_EQ(stats.total(), 0u);
}

TEST(CompactRead, WithoutDestinationGivesAPooledRowMajorBuffer) {
  const Shape shape{10, 7};
  const Bytes values = random_elements(U16, 70, 4);
  const Compact node = compact_of(leaf(shape, U16, values), with_block({4, 4}));
  ReadContext ctx;
  for (const Region& region : {Region{{4, 8}, {4, 7}}, Region{{1, 9}, {2, 6}}, Region{{0, 10}, {0, 7}}}) {
    // With no destination, the read returns a buffer from the context's pool.
    StridedBuf buf = expect_ok(node.read_data(region, ctx, nullptr), "read");
    EXPECT_EQ(buf.kind(), StridedBuf::Kind::Pooled);
    const uint64_t cols = region[1].len();
    EXPECT_EQ(std::vector<int64_t>(buf.strides().begin(), buf.strides().end()),
              (std::vector<int64_t>{static_cast<int64_t>(2 * cols), 2}));
    const std::vector<uint64_t> extents{region[0].len(), cols};
    EXPECT_EQ(gather(buf.data().bytes.data(), buf.strides(), extents, 2), expected_region(values, shape, region, 2));
  }
  // Each pooled buffer went back to the pool when `buf` was destroyed at the end of its iteration.
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// A small region of a large array decodes exactly the blocks it overlaps,
// each once, whatever the destination's layout.
TEST(CompactRead, RandomSmallRegionsOfALargeArrayDecodeOnlyTheirBlocks) {
  struct Layout {
    Shape shape;
    std::vector<uint32_t> block;
  };
  // Grids of 19x16 blocks, and of 5x12x4 blocks in three dims.
  for (const Layout& l : {Layout{{300, 500}, {16, 32}}, Layout{{40, 60, 50}, {8, 5, 16}}}) {
    const Bytes values = random_elements(U16, element_count(l.shape), 21);
    const Compact node = compact_of(leaf(l.shape, U16, values), with_block(l.block));
    const size_t ndim = l.shape.size();
    std::mt19937 rng(5);
    ReadContext ctx;
    for (int trial = 0; trial < 60; ++trial) {
      Region region;
      std::set<uint64_t> overlapped;
      uint64_t grid_stride = 1;
      std::vector<uint64_t> lo(ndim), hi(ndim), gs(ndim);
      // Row-major grid strides. For the first layout the grid is 19x16, giving {16, 1}.
      for (size_t d = ndim; d-- > 0;) {
        gs[d] = grid_stride;
        grid_stride *= (l.shape[d] + l.block[d] - 1) / l.block[d];
      }
      for (size_t d = 0; d < ndim; ++d) {
        // A length of at most twice the block lets a region span up to three blocks in each dim.
        const uint64_t len = 1 + rng() % (2 * l.block[d]);
        // The start keeps `start + len` at or inside the extent.
        const uint64_t start = rng() % (l.shape[d] - len + 1);
        region.push_back(Range{start, start + len});
        // `lo` and `hi` are the first and last block coordinates the region touches; `hi` uses the
        // last element, `start + len - 1`.
        lo[d] = start / l.block[d];
        hi[d] = (start + len - 1) / l.block[d];
      }
      // Every combination of the overlapped block coordinates.
      overlapped = {0};
      // Builds the flat index of every block in the product of the per-dim ranges. Example: lo {1,
      // 0}, hi {2, 1} with strides {16, 1} gives {16, 17, 32, 33}.
      for (size_t d = 0; d < ndim; ++d) {
        std::set<uint64_t> next;
        for (uint64_t base : overlapped)
          for (uint64_t k = lo[d]; k <= hi[d]; ++k) next.insert(base + k * gs[d]);
        overlapped = next;
      }

      std::vector<uint8_t> order = identity_order(ndim);
      // A random nesting, so the same blocks are read into row-major, column-major and mixed
      // destinations.
      std::shuffle(order.begin(), order.end(), rng);
      CompactReadStats stats;
      Bytes got;
      {
        CompactReadStatsScope scope(stats);
        got = expect_ok(read_region(node, region, ctx, order), "read");
      }
      EXPECT_EQ(got, expected_region(values, l.shape, region, 2));
      // The size check catches a block decoded twice, which the set comparison next would hide.
      EXPECT_EQ(stats.decoded.size(), overlapped.size()) << "each block once";
      EXPECT_EQ(std::set<uint64_t>(stats.decoded.begin(), stats.decoded.end()), overlapped);
      // Each decoded block went down exactly one path.
      EXPECT_EQ(stats.total(), stats.decoded.size());
    }
  }
}

TEST(CompactRead, ChecksRegionThenDestination) {
  const Compact node = compact_of(leaf({5, 3, 2}, U32, random_elements(U32, 30, 1)), with_block({2, 2, 2}));
  ReadContext ctx;
  // Returns the error message, or an empty string when the read unexpectedly succeeds.
  const auto err = [&](std::span<const Range> region, StridedBuf* out) {
    auto r = node.read_data(region, ctx, out);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message();
  };
  // The checks run in order: rank, then each range's bounds; a start greater than its end (2..1)
  // counts as out of bounds.
  EXPECT_EQ(err(Region{{0, 2}, {0, 1}}, nullptr), "Index has different number of dimensions 2 than shape 3");
  EXPECT_EQ(err(Region{{0, 7}, {0, 1}, {0, 1}}, nullptr),
            "Index range 0..7 out of bounds for shape dimension 0 with size 5");
  EXPECT_EQ(err(Region{{0, 1}, {2, 1}, {0, 1}}, nullptr),
            "Index range 2..1 out of bounds for shape dimension 1 with size 3");
  Bytes buf(64);
  const std::vector<int64_t> one{4};
  // Only one stride for a 3-d array.
  StridedBuf flat = StridedBuf::writable(buf, one);
  EXPECT_EQ(err(Region{{0, 1}, {0, 1}, {0, 1}}, &flat), "out buffer has 1 strides but array has 3 dimensions");
  const std::vector<int64_t> three{4, 4, 4};
  StridedBuf ro = StridedBuf::read_only(buf, three);
  EXPECT_EQ(err(Region{{0, 1}, {0, 1}, {0, 1}}, &ro),
            "out buffer must be a writable destination, not a read-only view");
  // The region is checked before the destination.
  EXPECT_EQ(err(Region{{0, 9}, {0, 1}, {0, 1}}, &ro),
            "Index range 0..9 out of bounds for shape dimension 0 with size 5");
}

TEST(CompactRead, DestinationTooShortIsAPanicNotAnOverrun) {
  const Compact node = compact_of(leaf({8, 8}, U32, random_elements(U32, 64, 1)), with_block({4, 4}));
  ReadContext ctx;
  for (const Region& region : {Region{{0, 4}, {0, 4}}, Region{{0, 8}, {0, 8}}, Region{{1, 3}, {1, 3}}}) {
    const uint64_t cols = region[1].len();
    // Four bytes short of the region's row-major size. Case 1 is exactly block 0, case 2 the whole
    // array and case 3 part of one block.
    Bytes buf(region[0].len() * cols * 4 - 4);
    const std::vector<int64_t> strides{static_cast<int64_t>(4 * cols), 4};
    StridedBuf out = StridedBuf::writable(buf, strides);
    EXPECT_THROW((void)node.read_data(region, ctx, &out), Panic);
  }
  // Pooled buffers are given back even when the read throws.
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

TEST(CompactRead, SteadyStateReadsAllocateNothing) {
  const Compact node = compact_of(leaf({64, 64}, F32, random_elements(F32, 4096, 2)), with_block({8, 16}));
  ReadContext ctx;
  const Region region{{3, 29}, {5, 50}};
  Bytes buf(26 * 45 * 4);
  const std::vector<int64_t> strides{45 * 4, 4};
  StridedBuf out = StridedBuf::writable(buf, strides);
  // The first read fills the pool, so the counted read below can reuse its buffers.
  ASSERT_TRUE(node.read_data(region, ctx, &out));
  // Allocations are counted only from here on, which covers just the second read.
  test::CountAllocations count;
  ASSERT_TRUE(node.read_data(region, ctx, &out));
  EXPECT_EQ(count.count(), 0u);
}

// ---- Damaged tables -------------------------------------------------------------------

struct Damage {
  const char* name;
  // `kind` is the error every read through damaged block 0 must give. `other_blocks_readable` says
  // whether blocks 1 and 2 still decode.
  ErrorKind kind;
  bool other_blocks_readable;
  // Changes a copy of a good table's parts.
  std::function<void(OwnedBlocks&, uint32_t& block_size, const DecoderCodecConfig&)> apply;
};

TEST(CompactRead, DamagedTablesGiveErrors) {
  const Shape shape{12, 10};
  const Bytes values = random_elements(F32, 120, 3);
  // 12x10 with 4x10 blocks makes 3 blocks of whole rows; block 0 is the first slot of
  // `entries[0]`.
  const Compact good = compact_of(leaf(shape, F32, values), with_block({4, 10}));
  ASSERT_EQ(good.table().nblocks(), 3u);

  const std::vector<Damage> damages = {
      {"truncated frame", ErrorKind::CodecError, true,
       [](OwnedBlocks& b, uint32_t&, const DecoderCodecConfig&) { b.entries[0].lengths[0] -= 3; }},
      {"frame of a smaller block", ErrorKind::CodecError, true,
       [](OwnedBlocks& b, uint32_t& block_size, const DecoderCodecConfig& codec) {
         // Encodes 2 * block_size bytes: 80 bytes, half of the 160 bytes that a block of 40 f32
         // elements takes.
         Encoder enc = expect_ok(Encoder::make(EncoderParams(), codec.dtype), "encoder");
         const Bytes half(block_size * 2, 0x11);
         Bytes frame(Encoder::encode_bound(half.size()));
         frame.resize(expect_ok(enc.encode(half, frame), "encode"));
         // The new frame is appended and block 0 is pointed at it; the old frame stays in the data
         // unused.
         b.entries[0].offsets[0] = b.data.size();
         b.entries[0].lengths[0] = static_cast<uint32_t>(frame.size());
         b.data.insert(b.data.end(), frame.begin(), frame.end());
       }},
      {"garbage frame", ErrorKind::CodecError, true,
       [](OwnedBlocks& b, uint32_t&, const DecoderCodecConfig&) {
         const uint64_t off = b.entries[0].offsets[0];
         // Overwrites block 0's frame in place with a fixed pattern; the length and offset stay
         // valid.
         for (uint64_t i = 0; i < b.entries[0].lengths[0]; ++i) b.data[off + i] = static_cast<uint8_t>(i * 37);
       }},
      {"offset past the data", ErrorKind::InvalidArchive, true,
       [](OwnedBlocks& b, uint32_t&, const DecoderCodecConfig&) { b.entries[0].offsets[0] = b.data.size() + 1; }},
      {"length running past the data", ErrorKind::InvalidArchive, true,
       [](OwnedBlocks& b, uint32_t&, const DecoderCodecConfig&) {
         b.entries[0].offsets[0] = b.data.size() - 2;
         b.entries[0].lengths[0] = 100;
       }},
      {"huge offset", ErrorKind::InvalidArchive, true,
       [](OwnedBlocks& b, uint32_t&, const DecoderCodecConfig&) { b.entries[0].offsets[0] = UINT64_MAX - 5; }},
      {"too few entries", ErrorKind::InvalidArchive, false,
       [](OwnedBlocks& b, uint32_t&, const DecoderCodecConfig&) { b.entries.clear(); }},
      {"block size not the block shape's", ErrorKind::InvalidBufferSize, false,
       [](OwnedBlocks&, uint32_t& block_size, const DecoderCodecConfig&) { block_size = 30; }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    OwnedBlocks blocks{BlockBytes(good.table().data().begin(), good.table().data().end()),
                       {good.table().entries().begin(), good.table().entries().end()}};
    uint32_t block_size = good.table().block_size();
    damage.apply(blocks, block_size, good.table().codec());
    // The table holds 3 blocks, the count of the good table.
    OwnedBlockTable table =
        expect_ok(OwnedBlockTable::make(std::move(blocks), 3, block_size, good.table().codec()), "table");
    const Compact node = expect_ok(Compact::make(std::move(table), shape, with_block({4, 10})), "node");

    ReadContext ctx;
    // Through the fast path (block 0 exactly), the scratch path (part of
    // block 0), the in-place path and without a destination.
    for (const Region& region : {Region{{0, 4}, {0, 10}}, Region{{1, 3}, {1, 4}}, Region{{0, 12}, {0, 10}}}) {
      auto r = read_region(node, region, ctx);
      ASSERT_FALSE(r) << fmt::format("region {}", region);
      EXPECT_EQ(r.error().kind(), damage.kind) << r.error().message();
      // The same region without a destination, through the pooled buffer.
      auto pooled = node.read_data(region, ctx, nullptr);
      ASSERT_FALSE(pooled);
      EXPECT_EQ(pooled.error().kind(), damage.kind);
    }
    if (damage.kind == ErrorKind::InvalidBufferSize) {
      // Block 1 fails too: 160 bytes are 40 f32 elements, 120 bytes the 30 the table claims.
      auto r = read_region(node, Region{{4, 8}, {5, 10}}, ctx);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Buffer size does not match block size: got 160, expected 120");
    }
    if (damage.other_blocks_readable) {
      // Blocks the damage does not touch still read.
      EXPECT_EQ(expect_ok(read_region(node, Region{{4, 12}, {0, 10}}, ctx), "undamaged"),
                expected_region(values, shape, Region{{4, 12}, {0, 10}}, 4));
    }
    // Failed reads gave back their pooled buffers as well.
    EXPECT_EQ(ctx.pool().on_loan(), 0u);
  }
}

// ---- Compaction ---------------------------------------------------------------------

TEST(Compaction, ZeroDimensionalArrayIsOneBlock) {
  const Bytes one = random_elements(F32, 1, 8);
  // No params are given, so the block shape comes from the defaults.
  const Compact node = compact_of(leaf({}, F32, one));
  EXPECT_EQ(node.table().nblocks(), 1u);
  EXPECT_EQ(node.table().entries().size(), 1u);
  // The single entry's second slot is unused and has length 0.
  EXPECT_EQ(node.table().entries()[0].lengths[1], 0u);
  EXPECT_TRUE(node.block_shape().empty());
  EXPECT_EQ(read_all(node), one);
}

TEST(Compaction, ZeroExtentWritesNoBlockAndNeverReadsTheSource) {
  // A 3x0x4 array has no elements, so the leaf holds no bytes.
  VecLeaf source({3, 0, 4}, U16, {});
  int reads = 0;
  // Counts reads of the source: a compaction must not read an array with no elements.
  source.on_read = [&] { ++reads; };
  const Compact node = compact_of(ArrayStorageAny::make(std::move(source)));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(node.table().nblocks(), 0u);
  EXPECT_TRUE(node.table().entries().empty());
  EXPECT_TRUE(node.table().data().empty());
  EXPECT_TRUE(std::ranges::equal(node.shape(), Shape{3, 0, 4}));
  ReadContext ctx;
  // A full read of an empty array succeeds and gives no bytes.
  EXPECT_EQ(expect_ok(read_region(node, full(node.shape()), ctx), "read"), Bytes{});
}

TEST(Compaction, EdgeBlocksArePaddedWithZeros) {
  // Shape (5,), block (2,): block 2 holds element 4, then zero bytes.
  const Bytes five = random_elements(F32, 5, 1);
  // Shape 5 with block 2 gives blocks [0, 1], [2, 3] and [4, padding].
  const Compact a = compact_of(leaf({5}, F32, five), with_block({2}));
  ASSERT_EQ(a.table().nblocks(), 3u);
  ReadContext ctx;
  // Filled with 0xAB, so the padding must be written as zeros by `read_block`, not merely left
  // alone.
  Bytes block(8, 0xAB);
  ASSERT_TRUE(a.table().read_block(2, block, ctx));
  // Element 4 of f32 starts at byte 16; the next 4 bytes must be zero.
  Bytes want(five.begin() + 16, five.end());
  want.resize(8, 0);
  EXPECT_EQ(block, want);

  // Shape (3, 5), block (2, 2): block 5 (grid position (1, 2)) holds element
  // [2, 4] first, zeros elsewhere.
  const Bytes values = iota_u32(15);
  // A 3x5 array with 2x2 blocks makes a 2x3 grid. Block 5 covers rows 2..4 and columns 4..6, and
  // only (2, 4) lies inside the array.
  const Compact b = compact_of(leaf({3, 5}, U32, values), with_block({2, 2}));
  ASSERT_EQ(b.table().nblocks(), 6u);
  Bytes block5(16, 0xAB);
  ASSERT_TRUE(b.table().read_block(5, block5, ctx));
  Bytes want5(16, 0);
  // iota stores each element's row-major index: 2 * 5 + 4 = 14.
  const uint32_t e = 2 * 5 + 4;
  std::memcpy(want5.data(), &e, 4);
  EXPECT_EQ(block5, want5);
}

TEST(Compaction, SinkReceivesBlocksRegionByRegion) {
  const Shape shape{4, 4};
  const ArrayStorageAny values = leaf(shape, U32, iota_u32(16));
  // Block (2, 2) = 16 bytes; a read size of 32 bytes allows 2 blocks per
  // region, started from the ratio of the source's blocks to the new ones.
  const auto source = [&](std::vector<uint32_t> source_block) {
    return ArrayStorageAny::make(SpecLeaf(values, source_spec(shape, U32, std::move(source_block), 32, 32)));
  };
  // Source blocks of 4x2 are columns of two new blocks, so the first region yields blocks 0 and 2
  // and the second 1 and 3.
  EXPECT_EQ(sink_order(source({4, 2}), with_block({2, 2})), (std::vector<uint64_t>{0, 2, 1, 3}));
  // Source blocks of 2x4 are rows of two new blocks, which gives plain index order.
  EXPECT_EQ(sink_order(source({2, 4}), with_block({2, 2})), (std::vector<uint64_t>{0, 1, 2, 3}));

  // Frames lie in production order; the entries still name each block's.
  ArrayParams params = with_block({2, 2});
  const Compact node = compact_of(source({4, 2}), params);
  const auto& entries = node.table().entries();
  // Block 0 was produced first, so its frame starts at 0.
  EXPECT_EQ(entries[0].offsets[0], 0u);
  // `entries[1]` slot 0 is block 2, which was produced second.
  EXPECT_EQ(entries[1].offsets[0], entries[0].lengths[0]);                           // block 2 second
  EXPECT_EQ(entries[0].offsets[1], entries[0].lengths[0] + entries[1].lengths[0]);  // block 1 third
  EXPECT_EQ(read_all(node), iota_u32(16));
}

TEST(Compaction, RegionsFollowTheSourceReadSize) {
  // 100000 f32 elements whose source blocks are 1024 long, read size
  // 64..128 KiB, compacted into blocks of 256: regions of 64 blocks.
  const Shape shape{100000};
  const Bytes values = random_elements(F32, 100000, 4);
  // Each new block of 256 f32 is 1 KiB, each source block 4 KiB.
  SpecLeaf spec_leaf(leaf(shape, F32, values), source_spec(shape, F32, {1024}, 65536, 131072));
  const auto log = spec_leaf.log;
  const ArrayStorageAny source = ArrayStorageAny::make(std::move(spec_leaf));

  ArrayParams params = with_block({256});
  params.read_size(1, 1);  // reaches only the new spec
  const Compact node = compact_of(source, params);
  // Seven reads of 16384 elements each: 64 KiB, the read-size minimum, which is 64 new blocks or
  // 16 source blocks. 100000 / 16384 is about 6.1, so the seventh read ends at 100000.
  ASSERT_EQ(log->size(), 7u);
  for (uint64_t i = 0; i < 7; ++i) EXPECT_EQ((*log)[i][0], (Range{i * 16384, std::min<uint64_t>((i + 1) * 16384, 100000)}));
  EXPECT_EQ(node.spec().read_size(), (ReadSize{1, 1}));
  // ceil(100000 / 256) = 391 blocks; the last holds 160 elements and padding.
  EXPECT_EQ(node.table().nblocks(), 391u);
  expect_blocks_match(node, values);
}

TEST(Compaction, InheritsUnsetSettingsFromTheSource) {
  const Shape shape{40, 30};
  const Bytes values = random_elements(U16, 1200, 6);
  // 40x30 with 8x10 blocks makes a 5x3 grid of 15 blocks.
  ArrayParams first = with_block({8, 10});
  expect_ok(first.filters(std::vector<Filter>{Filter::BitShuffle}), "filters");
  first.read_size(4096, 8192);
  const ArrayStorageAny compacted = ArrayStorageAny::make(compact_of(leaf(shape, U16, values), first));

  // Compacting compact storage decodes every block and encodes it again with
  // the same settings.
  CompactReadStats stats;
  // Empty params: every setting of the second compaction comes from the compacted source.
  ArrayParams params;
  Compact again = [&] {
    CompactReadStatsScope scope(stats);
    return compact_of(compacted, params);
  }();
  // All 15 blocks of the source were decoded.
  EXPECT_EQ(std::set<uint64_t>(stats.decoded.begin(), stats.decoded.end()).size(), 15u);
  EXPECT_EQ(again.block_shape(), (BlockShape{8, 10}));
  EXPECT_EQ(again.spec().encoder().filters(), (FilterList{Filter::BitShuffle}));
  EXPECT_EQ(again.spec().read_size(), (ReadSize{4096, 8192}));
  EXPECT_EQ(again.spec().block_shape_fixed_dims(), compacted.spec().block_shape_fixed_dims());
  EXPECT_EQ(read_all(again), values);

  // Pinned dims given without a block shape are replaced by the source's.
  ArrayParams flags_only;
  const bool pin_first[] = {true, false};
  expect_ok(flags_only.block_shape_fixed_dims(pin_first), "flags");
  ReadContext ctx;
  // `compact_with` takes the params by reference and writes the settings it resolved back into
  // them, as the checks below show.
  const Compact third = expect_ok(compact_with(compacted, flags_only, ctx), "compact_with");
  EXPECT_EQ(*flags_only.block_shape_fixed_dims(), compacted.spec().block_shape_fixed_dims());
  EXPECT_EQ(*flags_only.block_shape(), (BlockShape{8, 10}));
  EXPECT_EQ(read_all(third), values);
}

TEST(Compaction, ErrorsEndTheRun) {
  const Shape shape{6, 4};
  // Reads are counted so the test can show that bad params fail before any read.
  VecLeaf counted(shape, U32, iota_u32(24));
  int reads = 0;
  counted.on_read = [&] { ++reads; };
  const ArrayStorageAny source = ArrayStorageAny::make(std::move(counted));
  ReadContext ctx;

  ArrayParams wrong_rank = with_block({2});
  auto r = compact_with(source, wrong_rank, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  // One block dim for a 2-d array.
  EXPECT_EQ(r.error().message(), "ndim does not match block_shape length: expected 2, got 1");

  ArrayParams too_big = with_block({7, 1});
  auto r2 = compact_with(source, too_big, ctx);
  ASSERT_FALSE(r2);
  // 7 rows in a block where the array has 6.
  EXPECT_EQ(r2.error().message(), "block_shape [7, 1] is invalid for array shape [6, 4]");
  EXPECT_EQ(reads, 0);

  // A source's read error passes through unchanged.
  SpecLeaf failing(source, source.spec().to_owned());
  failing.fail = true;
  ArrayParams params;
  auto r3 = compact_with(ArrayStorageAny::make(std::move(failing)), params, ctx);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().kind(), ErrorKind::InvalidShapeOperation);
  EXPECT_EQ(r3.error().message(), "source refused the read");
  // The failed run gave back everything it took from the pool.
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

TEST(Compaction, CompactStorageGivesAHandleOverCompact) {
  const Bytes values = random_elements(F32, 50, 2);
  const ArrayStorageAny source = leaf({5, 10}, F32, values);
  ReadContext ctx;

  ArrayParams params;
  // With no dtype the result keeps the source's f32; each call gets fresh params, because
  // compaction writes resolved settings back into them.
  const ArrayStorageAny same = expect_ok(compact_storage(source, std::nullopt, params, ctx), "no dtype");
  EXPECT_EQ(same.storage().info().name(), "Compact");
  EXPECT_NE(same.as_compact(), nullptr);
  EXPECT_EQ(read_all(same), values);

  ArrayParams again;
  const ArrayStorageAny equal_dtype = expect_ok(compact_storage(source, F32, again, ctx), "equal dtype");
  EXPECT_EQ(read_all(equal_dtype), values);

  ArrayParams other;
  // A dtype that differs from the source's is refused rather than converted.
  auto cast = compact_storage(source, Dtype::plain(ScalarKind::F64), other, ctx);
  ASSERT_FALSE(cast);
  EXPECT_EQ(cast.error().kind(), ErrorKind::UnsupportedDtype);
  EXPECT_EQ(cast.error().message(), "Unsupported cast from f32 to f64");
}

}  // namespace test_compact
