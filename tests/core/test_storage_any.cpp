/*
 * Tests the shared storage handle ArrayStorageAny, the typed wrapper IntoType, the child lists of
 * ArrayStorageInfo and View, using the VecLeaf, PassNode and Probe nodes from the test helper
 * header. The tests check that the handle caches the node's shape, dtype and spec, and that reads,
 * compact pointers and errors pass through to the node unchanged. They also check that copies are
 * counted and that dropping the last handle destroys the whole subtree exactly once, including
 * when handles are dropped on other threads during a read. IntoType is checked to accept only the
 * exactly matching plain dtype and to hand typed read buffers over without copying.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "vek/ops/into_type.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/storage/scalar.hpp"
#include "storage_test_nodes.hpp"

namespace test_storage_any {

using namespace vek;
using vek::test::PassNode;
using vek::test::Probe;
using vek::test::VecLeaf;

// Builds a Region from one half-open range per dimension. For example, {{1, 2}, {1, 3}} on a 2x3
// array selects row 1, columns 1 and 2.
Region region_of(std::initializer_list<Range> ranges) { return Region(ranges); }

// Walks info() downward through nodes with exactly one child and returns their names from the top.
// A handle over a VecLeaf gives {"Any", "Plain"}.
std::vector<std::string_view> info_chain(const ArrayStorage& node) {
  std::vector<std::string_view> names;
  const ArrayStorage* n = &node;
  for (;;) {
    const ArrayStorageInfo info = n->info();
    names.push_back(info.name());
    // Stops at a leaf (no children) or at a node with two or more children, since there the next
    // step would be ambiguous.
    if (info.child_count() != 1) return names;
    n = &info.child(0);
  }
}

// A struct with a single i32 field "a" at offset 0, itemsize 4 and alignment 4. It has the same
// size as a plain i32, so the tests can show that size alone never makes a dtype match.
Dtype struct_dtype_i32_field() {
  std::vector<Field> fields = {Field{"a", 0, Dtype::plain(ScalarKind::I32)}};
  return expect_ok(Dtype::new_struct(std::move(fields), {}, 4, expect_ok(Alignment::make(4), "align")), "struct");
}

// ---- Shared handle -------------------------------------------------------------

TEST(StorageAny, CachesTheNodesMetadata) {
  const ArrayStorageAny h = ArrayStorageAny::make(VecLeaf::of<int32_t>({2, 3}, {1, 2, 3, 4, 5, 6}));
  const ArrayStorage& node = h.storage();
  EXPECT_EQ(h.shape().size(), 2u);
  EXPECT_TRUE(std::ranges::equal(h.shape(), node.shape()));
  EXPECT_NE(h.shape().data(), node.shape().data());  // answered from the cache
  EXPECT_EQ(h.dtype(), node.dtype());
  EXPECT_EQ(h.spec().shared(), node.spec().shared());  // one shared part, counted
  EXPECT_EQ(h.spec().dynamic(), node.spec().dynamic());
  EXPECT_EQ(h.spec().kind(), node.spec().kind());
  // meta() returns the same stored object on every call rather than building a new one.
  EXPECT_EQ(&h.meta(), &h.meta());

  const ArrayStorageInfo info = h.info();
  EXPECT_EQ(info.name(), "Any");
  ASSERT_EQ(info.child_count(), 1u);
  // The handle's one child is the wrapped node itself, not a copy of it.
  EXPECT_EQ(&info.child(0), &node);
  EXPECT_EQ(info_chain(h), (std::vector<std::string_view>{"Any", "Plain"}));

  // Zero dims: an empty cached shape. Struct dtypes are cloned into the cache.
  const ArrayStorageAny z = ArrayStorageAny::make(expect_ok(Scalar<uint8_t>::make({}, ArrayParams(), 1), "s"));
  EXPECT_TRUE(z.shape().empty());
  // Two elements of the 4-byte struct need 8 bytes of data.
  const ArrayStorageAny st = ArrayStorageAny::make(VecLeaf({2}, struct_dtype_i32_field(), std::vector<uint8_t>(8)));
  EXPECT_EQ(st.dtype(), st.storage().dtype());
  EXPECT_EQ(st.dtype().dtype().fields().size(), 1u);
}

TEST(StorageAny, ReadsAndQueriesPassThroughUnchanged) {
  VecLeaf leaf = VecLeaf::of<int32_t>({2, 3}, {1, 2, 3, 4, 5, 6});
  int marker = 0;
  // The compact pointer is only compared by address and never dereferenced. The checks below
  // confirm that the handle and IntoType return this exact pointer.
  leaf.compact = reinterpret_cast<const CompactBorrowed*>(&marker);
  const ArrayStorageAny h = ArrayStorageAny::make(std::move(leaf));
  ReadContext ctx;

  // Row 1, column 1 of the row-major data {1..6} is flat index 4, so the first element read is 5.
  StridedBuf v = expect_ok(h.read_data(region_of({{1, 2}, {1, 3}}), ctx, nullptr), "read");
  EXPECT_EQ(v.kind(), StridedBuf::Kind::ReadOnlyView);
  int32_t first;
  std::memcpy(&first, v.data().bytes.data(), 4);
  EXPECT_EQ(first, 5);

  // The node's own checks, in the node's order, reach the caller unchanged.
  StridedBuf ro = StridedBuf::read_only({}, std::vector<int64_t>{4});
  // Both the region rank (1 against shape rank 2) and the out buffer's rank are wrong; the message
  // shows that the region check fires first.
  auto r = h.read_data(region_of({{0, 1}}), ctx, &ro);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Index has different number of dimensions 1 than shape 2");

  EXPECT_EQ(h.as_compact(), reinterpret_cast<const CompactBorrowed*>(&marker));
  const IntoType<int32_t> t = expect_ok(IntoType<int32_t>::make(h), "typed");
  EXPECT_EQ(t.as_compact(), reinterpret_cast<const CompactBorrowed*>(&marker));
  const ArrayStorageAny plain = ArrayStorageAny::make(VecLeaf::of<int32_t>({1}, {0}));
  // A node with no compact form yields nullptr through both the handle and the typed wrapper.
  EXPECT_EQ(plain.as_compact(), nullptr);
  EXPECT_EQ(expect_ok(IntoType<int32_t>::make(plain), "typed").as_compact(), nullptr);
}

TEST(StorageAny, CountsReferencesAndReleasesWholeSubtrees) {
  auto leaf_probe = std::make_shared<Probe>();
  auto shared_probe = std::make_shared<Probe>();
  auto op_probe = std::make_shared<Probe>();

  ArrayStorageAny leaf = ArrayStorageAny::make(VecLeaf::of<float>({4}, {1, 2, 3, 4}, false, leaf_probe));
  ArrayStorageAny kept = ArrayStorageAny::make(VecLeaf::of<float>({4}, {1, 2, 3, 4}, false, shared_probe));
  EXPECT_EQ(leaf.use_count(), 1);
  {
    // Copying a handle shares the node and bumps the count; leaving the scope drops it again.
    ArrayStorageAny copy = leaf;
    EXPECT_EQ(leaf.use_count(), 2);
    EXPECT_TRUE(copy.same_node(leaf));
  }
  EXPECT_EQ(leaf.use_count(), 1);

  // A tree whose first input is held only by the tree and whose second is
  // also held outside it.
  std::optional<ArrayStorageAny> root =
      ArrayStorageAny::make(PassNode(ArrayStorageAny::make(PassNode(std::move(leaf), op_probe)), nullptr));
  // other holds a copy of kept, so kept's node now has two owners.
  std::optional<ArrayStorageAny> other = ArrayStorageAny::make(PassNode(kept));
  EXPECT_EQ(kept.use_count(), 2);
  // Each PassNode reports its name as "Flip", and each make adds an "Any" level above the node it
  // wraps.
  EXPECT_EQ(info_chain(*root), (std::vector<std::string_view>{"Any", "Flip", "Any", "Flip", "Any", "Plain"}));

  // The inner PassNode and the leaf were held only through root, so dropping root destroys both,
  // one destruction each.
  root.reset();
  EXPECT_EQ(op_probe->destroyed.load(), 1);
  EXPECT_EQ(leaf_probe->destroyed.load(), 1);
  // kept still owns its node, so dropping other only lowers the count back to 1 and destroys
  // nothing.
  other.reset();
  EXPECT_EQ(shared_probe->destroyed.load(), 0);
  EXPECT_EQ(kept.use_count(), 1);
}

TEST(StorageAny, FromInnerBox) {
  auto probe = std::make_shared<Probe>();
  VecLeaf leaf = VecLeaf::of<uint16_t>({3}, {7, 8, 9}, false, probe);
  // The metadata is built from the leaf before the leaf is moved into the inner box.
  AnyMeta meta = AnyMeta::make(leaf);
  {
    ArrayStorageAny h =
        ArrayStorageAny::from_inner_box(std::make_unique<AnyInnerImpl<VecLeaf>>(std::move(leaf), std::move(meta)));
    EXPECT_EQ(h.use_count(), 1);
    EXPECT_EQ(h.dtype(), TypeDyn::of<uint16_t>());
    EXPECT_EQ(h.info().name(), "Any");
  }
  EXPECT_EQ(probe->destroyed.load(), 1);
}

// A handle released on another thread while a read through a second handle
// is in progress: the node lives until the read is done and is destroyed,
// once, on the thread that releases the last handle.
TEST(StorageAny, ReleasedFromAnotherThreadWhileAReadRuns) {
  // Repeated rounds vary the thread interleaving.
  for (int round = 0; round < 20; ++round) {
    auto probe = std::make_shared<Probe>();
    std::latch read_started(1), released(1);
    VecLeaf leaf = VecLeaf::of<int64_t>({64}, std::vector<int64_t>(64, round), /*pooled=*/true, probe);
    // Blocks the read midway until the releaser has dropped its handle, so the release always
    // happens while the read is running.
    leaf.on_read = [&] {
      read_started.count_down();
      released.wait();
    };
    std::optional<ArrayStorageAny> mine = ArrayStorageAny::make(std::move(leaf));
    ArrayStorageAny theirs = *mine;

    std::thread::id reader_id;
    // The reader owns the moved-in copy, so once mine is reset it holds the only remaining handle.
    std::thread reader([&, h = std::move(theirs)]() mutable {
      reader_id = std::this_thread::get_id();
      ReadContext ctx;
      {
        auto r = h.read_as_elementwise_pipeline<int64_t>(region_of({{0, 64}}), ctx);
        ASSERT_TRUE(r);
        int64_t v;
        // Element 63 lies at byte offset 63 * 8 = 504 and holds the round number.
        std::memcpy(&v, r->operand().buf().data().bytes.data() + 63 * 8, 8);
        EXPECT_EQ(v, round);
      }
      // The pipeline's pooled buffer went back to the pool when its scope ended.
      EXPECT_EQ(ctx.pool().on_loan(), 0u);
      { ArrayStorageAny last = std::move(h); }  // the last handle goes here
      // The node was destroyed when last went out of scope, on this reader thread.
      EXPECT_EQ(probe->destroyed.load(), 1);
    });
    std::thread releaser([&] {
      read_started.wait();
      mine.reset();
      released.count_down();
    });
    releaser.join();
    reader.join();
    EXPECT_EQ(probe->destroyed.load(), 1);
    // The recorded thread of destruction is the one that dropped the last handle, not the one that
    // reset mine.
    EXPECT_EQ(probe->thread.load(), reader_id);
  }
}

// Many threads copying and dropping handles of one tree at once.
TEST(StorageAny, ConcurrentCopiesAndReleases) {
  auto probe = std::make_shared<Probe>();
  // Each thread captures its own copy of the handle before root is reset, so the tree stays alive
  // through those copies alone.
  std::optional<ArrayStorageAny> root = ArrayStorageAny::make(
      PassNode(ArrayStorageAny::make(VecLeaf::of<double>({8}, std::vector<double>(8, 1.5), false, probe))));
  std::vector<std::thread> threads;
  std::latch go(1);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, h = *root] {
      go.wait();
      ReadContext ctx;
      for (int i = 0; i < 200; ++i) {
        ArrayStorageAny c = h;
        auto r = c.read_data(region_of({{0, 8}}), ctx, nullptr);
        ASSERT_TRUE(r);
      }
    });
  root.reset();
  // Threads start copying and reading only after root has been dropped.
  go.count_down();
  for (auto& th : threads) th.join();
  // With concurrent copies and drops, the leaf is still destroyed exactly once, after every thread
  // has finished.
  EXPECT_EQ(probe->destroyed.load(), 1);
}

// ---- Typed handle and typed reads ---------------------------------------------

TEST(StorageIntoType, RefusesOtherDtypesAndReleasesTheHandle) {
  const ArrayStorageAny f64 = ArrayStorageAny::make(VecLeaf::of<double>({2}, {1, 2}));
  {
    // make takes its own copy of the handle. On refusal that copy is released, as the use count of
    // 1 after the scope shows.
    auto r = IntoType<float>::make(f64);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedDtype);
    EXPECT_EQ(r.error().message(), "expected dtype f32 but got f64");
  }
  EXPECT_EQ(f64.use_count(), 1);  // the copy given was released

  ReadContext ctx;
  // The typed read path refuses a mismatched dtype with the same error as IntoType::make.
  auto typed = f64.read_as_elementwise_pipeline<float>(region_of({{0, 2}}), ctx);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().kind(), ErrorKind::UnsupportedDtype);
  EXPECT_EQ(typed.error().message(), "expected dtype f32 but got f64");

  // Struct dtypes and sub-arrays never match, even at the same itemsize.
  const ArrayStorageAny st = ArrayStorageAny::make(VecLeaf({2}, struct_dtype_i32_field(), std::vector<uint8_t>(8)));
  // The struct has itemsize 4, like i32, but is still refused; the message prints the struct
  // dtype.
  auto rs = IntoType<int32_t>::make(st);
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().message(), fmt::format("expected dtype i32 but got {}", st.dtype().dtype()));
  EXPECT_FALSE(st.read_as_elementwise_pipeline<int32_t>(region_of({{0, 2}}), ctx));

  // An i32 sub-array of shape {1} is also refused even though each element is 4 bytes.
  Dtype sub = Dtype::plain(ScalarKind::I32);
  ASSERT_TRUE(sub.set_shape(std::vector<uint16_t>{1}));
  const ArrayStorageAny sa = ArrayStorageAny::make(VecLeaf({2}, sub, std::vector<uint8_t>(8)));
  auto rsa = IntoType<int32_t>::make(sa);
  ASSERT_FALSE(rsa);
  EXPECT_EQ(rsa.error().message(), fmt::format("expected dtype i32 but got {}", sub));
}

// Every plain dtype is accepted by exactly its own element type.
TEST(StorageIntoType, AcceptsExactlyItsOwnKind) {
  for (ScalarKind node_kind : ALL_SCALAR_KINDS) {
    const ArrayStorageAny h = ArrayStorageAny::make(VecLeaf({1}, Dtype::plain(node_kind), std::vector<uint8_t>(16)));
    for (ScalarKind want : ALL_SCALAR_KINDS) {
      // visit_scalar_kind turns the runtime kind into a type T, so IntoType<T> is tried for every
      // pair of kinds.
      const bool ok = visit_scalar_kind(want, [&]<typename T>(Ty<T>) { return IntoType<T>::make(h).has_value(); });
      EXPECT_EQ(ok, want == node_kind) << scalar_kind_info(want).short_name << " over "
                                       << scalar_kind_info(node_kind).short_name;
    }
    // Neither the accepted nor the refused typed handles keep a reference once they go out of
    // scope.
    EXPECT_EQ(h.use_count(), 1);
  }
}

TEST(StorageIntoType, ForwardsToTheHandle) {
  const ArrayStorageAny h = ArrayStorageAny::make(VecLeaf::of<Complex<float>>({2, 2}, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}));
  const IntoType<Complex<float>> t = expect_ok(IntoType<Complex<float>>::make(h), "typed");
  // The typed wrapper holds its own copy of the handle.
  EXPECT_EQ(h.use_count(), 2);
  EXPECT_TRUE(t.handle().same_node(h));
  EXPECT_EQ(&t.dtype(), &Ty<Complex<float>>::type_dyn());
  // The shape pointer is the same as the handle's, so IntoType forwards to the handle instead of
  // caching its own copy.
  EXPECT_EQ(t.shape().data(), h.shape().data());
  EXPECT_EQ(t.spec().shared(), h.spec().shared());
  EXPECT_EQ(&t.spec().dynamic(), &h.spec().dynamic());
  EXPECT_EQ(t.spec().kind(), h.spec().kind());
  EXPECT_EQ(info_chain(t), (std::vector<std::string_view>{"IntoType", "Any", "Plain"}));
  EXPECT_EQ(&t.info().child(0), &t.handle());

  // Wrapping a typed handle in a handle gives Any, IntoType, Any, node.
  const ArrayStorageAny wrapped = ArrayStorageAny::make(expect_ok(IntoType<Complex<float>>::make(h), "typed"));
  EXPECT_EQ(info_chain(wrapped), (std::vector<std::string_view>{"Any", "IntoType", "Any", "Plain"}));

  // Reads go to the node, out buffer included; its checks apply unchanged.
  ReadContext ctx;
  Complex<float> dest[2] = {};
  // Each Complex<float> is 8 bytes. Row 1 of the 2x2 data is {5,6},{7,8}, so dest[0].re becomes 5
  // and dest[1].im becomes 8.
  StridedBuf out = StridedBuf::writable({reinterpret_cast<uint8_t*>(dest), sizeof dest}, std::vector<int64_t>{8, 8});
  ASSERT_TRUE(t.read_data(region_of({{1, 2}, {0, 2}}), ctx, &out));
  EXPECT_EQ(dest[0].re, 5);
  EXPECT_EQ(dest[1].im, 8);
  // The range 0..3 goes past dimension 0, which has size 2.
  auto bad = t.read_data(region_of({{0, 3}, {0, 2}}), ctx, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Index range 0..3 out of bounds for shape dimension 0 with size 2");
}

TEST(StorageIntoType, TypedReadsHandTheBufferOverUncopied) {
  ReadContext ctx;
  // Scalar storage: a view of the node's value with zero strides.
  const ArrayStorageAny s = ArrayStorageAny::make(expect_ok(Scalar<int16_t>::make(std::vector<uint64_t>{3, 4}, ArrayParams(), -5), "s"));
  {
    // A 3x1 region of the 3x4 scalar. Zero strides make every element refer to the single stored
    // value.
    auto op = s.read_as_elementwise_pipeline<int16_t>(region_of({{0, 3}, {1, 2}}), ctx);
    ASSERT_TRUE(op);
    const Operand& o = op->operand();
    EXPECT_EQ(o.buf().kind(), StridedBuf::Kind::ReadOnlyView);
    EXPECT_EQ(o.buf().ndim(), 2u);
    EXPECT_EQ(o.buf().strides()[0], 0);
    EXPECT_EQ(o.buf().strides()[1], 0);
    const auto& node = static_cast<const Scalar<int16_t>&>(s.storage());
    // The operand's data pointer equals that of a direct full read, so no copy was made.
    EXPECT_EQ(o.buf().data().bytes.data(), expect_ok(node.read_data(region_of({{0, 3}, {0, 4}}), ctx, nullptr), "r")
                                                .data()
                                                .bytes.data());
    EXPECT_EQ(&o.dtype(), &s.meta().dtype.dtype());
    // No row is set until set_row is called.
    EXPECT_EQ(o.row_ptr(), nullptr);
    EXPECT_EQ(o.row_stride(), 0);
    op->operand().set_row(o.buf().data().bytes.data(), 0);
    EXPECT_EQ(op->load(0), -5);
    // With row stride 0, any index loads the same value, -5.
    EXPECT_EQ(op->load(7), -5);
  }

  // A node that fills a pooled buffer: the operand owns it and gives it back.
  const ArrayStorageAny p = ArrayStorageAny::make(VecLeaf::of<uint32_t>({2, 2}, {1, 2, 3, 4}, /*pooled=*/true));
  {
    // Column 1 of rows 0 and 1 holds 2 and 4, written into a pooled buffer that stays on loan
    // while the operand lives.
    auto op = p.read_as_elementwise_pipeline<uint32_t>(region_of({{0, 2}, {1, 2}}), ctx);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->operand().buf().kind(), StridedBuf::Kind::Pooled);
    EXPECT_EQ(ctx.pool().on_loan(), 1u);
    // A 4-byte row stride steps one uint32 per index, so load(0) gives 2 and load(1) gives 4.
    op->operand().set_row(op->operand().buf().data().bytes.data(), 4);
    EXPECT_EQ(op->load(0), 2u);
    EXPECT_EQ(op->load(1), 4u);
  }
  // Destroying the pipeline returned the pooled buffer.
  EXPECT_EQ(ctx.pool().on_loan(), 0u);

  // A region error of the node passes through unchanged.
  auto bad = p.read_as_elementwise_pipeline<uint32_t>(region_of({{0, 2}}), ctx);
  ASSERT_FALSE(bad);
  // A rank mismatch is reported as InvalidIndex with the node's own message.
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidIndex);
  EXPECT_EQ(bad.error().message(), "Index has different number of dimensions 1 than shape 2");
}

// ---- Info and View -----------------------------------------------------------

TEST(StorageInfo, ChildrenInlineUpToTwo) {
  const ArrayStorageAny a = ArrayStorageAny::make(VecLeaf::of<int8_t>({1}, {1}));
  const ArrayStorageAny b = ArrayStorageAny::make(VecLeaf::of<int8_t>({1}, {2}));
  const ArrayStorageAny c = ArrayStorageAny::make(VecLeaf::of<int8_t>({1}, {3}));

  // Two children fit inline without a heap allocation.
  const ArrayStorageInfo two("Add", a, b);
  EXPECT_FALSE(two.children_on_heap());
  EXPECT_EQ(two.child_count(), 2u);
  EXPECT_EQ(&two.child(1), &b);

  // A third child forces the list onto the heap.
  const ArrayStorageInfo three("Where", std::vector<const ArrayStorage*>{&a, &b, &c});
  EXPECT_TRUE(three.children_on_heap());
  EXPECT_EQ(three.child_count(), 3u);
  EXPECT_EQ(&three.child(2), &c);

  // A list of at most two moves inline.
  const ArrayStorageInfo from_vec("Concatenate", std::vector<const ArrayStorage*>{&a, &c});
  EXPECT_FALSE(from_vec.children_on_heap());
  EXPECT_EQ(&from_vec.child(1), &c);
  // An empty list gives zero children.
  EXPECT_EQ(ArrayStorageInfo("Stack", std::vector<const ArrayStorage*>{}).child_count(), 0u);

  // View forwards to the node it borrows.
  const View<ArrayStorageAny> v(a);
  EXPECT_EQ(v.shape().data(), a.shape().data());
  EXPECT_EQ(&v.dtype(), &a.dtype());
  EXPECT_EQ(&v.info().child(0), &a);
  ReadContext ctx;
  EXPECT_TRUE(v.read_data(region_of({{0, 1}}), ctx, nullptr));
}

}  // namespace test_storage_any
