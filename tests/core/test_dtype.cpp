/*
 * Tests dtypes: the fact table of plain scalar kinds, compile-time and run-time kind dispatch,
 * alignment checks, sub-array shapes, packed and aligned struct layouts, equality and the messages
 * of dtype checks. The helpers build alignments, sub-arrays and structs through expect_ok, so a
 * refused construction shows up at the helper rather than later. The table-driven tests run each
 * row under SCOPED_TRACE, so a failure names its row. Errors are checked by both kind and exact
 * message text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vek/dtype.hpp"

namespace test_dtype {

using namespace vek;

// Used for values the test knows are valid; expect_ok takes the value out of the result, with the
// label for a failure.
Alignment align(uint64_t a) { return expect_ok(Alignment::make(a), "test alignment"); }

// set_shape multiplies the itemsize by the shape product, so I16 with {2, 3} gets itemsize 12
// while its alignment stays 2.
Dtype sub_array(ScalarKind kind, std::vector<uint16_t> shape) {
  Dtype d = Dtype::plain(kind);
  expect_ok(d.set_shape(shape), "test sub-array");
  return d;
}

Field field(std::string name, uint16_t offset, Dtype dtype) { return Field{std::move(name), offset, std::move(dtype)}; }

// With the default empty shape the result is a single record, not a sub-array of records.
Dtype make_struct(std::vector<Field> fields, uint16_t itemsize, uint64_t alignment, std::vector<uint16_t> shape = {}) {
  return expect_ok(Dtype::new_struct(std::move(fields), shape, itemsize, align(alignment)), "test struct");
}

// Plain one-byte and four-byte field types that the struct cases below reuse.
const Dtype U8 = Dtype::plain(ScalarKind::U8);
const Dtype I32 = Dtype::plain(ScalarKind::I32);

TEST(ScalarKinds, TableOfFactsAndNames) {
  struct Row {
    ScalarKind kind;
    uint8_t value;
    const char* debug;
    const char* short_name;
    uint8_t itemsize, alignment;
  };
  const Row rows[] = {
      {ScalarKind::I8, 0, "I8", "i8", 1, 1},
      {ScalarKind::I16, 1, "I16", "i16", 2, 2},
      {ScalarKind::I32, 2, "I32", "i32", 4, 4},
      {ScalarKind::I64, 3, "I64", "i64", 8, 8},
      {ScalarKind::U8, 4, "U8", "u8", 1, 1},
      {ScalarKind::U16, 5, "U16", "u16", 2, 2},
      {ScalarKind::U32, 6, "U32", "u32", 4, 4},
      {ScalarKind::U64, 7, "U64", "u64", 8, 8},
      {ScalarKind::F16, 8, "F16", "f16", 2, 2},
      {ScalarKind::F32, 9, "F32", "f32", 4, 4},
      {ScalarKind::F64, 10, "F64", "f64", 8, 8},
      {ScalarKind::ComplexF32, 11, "ComplexF32", "Complex<f32>", 8, 4},
      {ScalarKind::ComplexF64, 12, "ComplexF64", "Complex<f64>", 16, 8},
      {ScalarKind::Bool, 13, "Bool", "bool", 1, 1},
  };
  // Every kind needs a row, so adding a ScalarKind without one fails here before the loop runs.
  ASSERT_EQ(std::size(rows), SCALAR_KIND_COUNT);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.debug);
    // Rows follow enum order: row i is both ALL_SCALAR_KINDS[i] and the kind whose enum value is
    // i.
    EXPECT_EQ(ALL_SCALAR_KINDS[i], r.kind);
    EXPECT_EQ(static_cast<uint8_t>(r.kind), r.value);
    EXPECT_EQ(fmt::format("{}", r.kind), r.debug);
    const Dtype d = Dtype::plain(r.kind);
    // The kind prints its enum name (ComplexF32), while a plain dtype of it prints the short name
    // (Complex<f32>).
    EXPECT_EQ(fmt::format("{}", d), r.short_name);
    EXPECT_EQ(d.itemsize(), r.itemsize);
    EXPECT_EQ(d.alignment().value(), r.alignment);
    // debug() spells out every part even where the {} form is only the short name.
    EXPECT_EQ(d.debug(), fmt::format("Dtype {{ scalar: {}, shape: [], itemsize: {}, alignment: {} }}", r.debug,
                                     r.itemsize, r.alignment));
    EXPECT_TRUE(d.is_plain());
    EXPECT_TRUE(d.is_plain_of(r.kind));
    EXPECT_EQ(TypeDyn::plain(r.kind).dtype(), d);
  }
}

// The compile-time tags and the run-time dispatch agree on every kind.
TEST(ScalarKinds, TagsAndDispatchAgree) {
  // Each C++ element type maps to exactly one kind at compile time; f16 and Complex are the
  // library's own types.
  static_assert(Ty<bool>::kind == ScalarKind::Bool && Ty<int8_t>::kind == ScalarKind::I8 &&
                Ty<uint64_t>::kind == ScalarKind::U64 && Ty<f16>::kind == ScalarKind::F16 &&
                Ty<Complex<float>>::kind == ScalarKind::ComplexF32 && Ty<double>::kind == ScalarKind::F64);
  static_assert(std::is_same_v<ElementOf<ScalarKind::ComplexF64>, Complex<double>>);
  // char is not an element type though int8_t is, and long double is not one either.
  static_assert(!Element<char> && !Element<long double> && Element<int16_t>);
  for (ScalarKind k : ALL_SCALAR_KINDS) {
    SCOPED_TRACE(fmt::format("{}", k));
    // The generic lambda receives the tag type for k, so sizeof and alignof of the real C++ type
    // are checked against the run-time table; for example, Complex<float> must give 8 and 4.
    const auto [kind, size, align_of] = visit_scalar_kind(k, []<typename T>(Ty<T>) {
      return std::tuple{Ty<T>::kind, sizeof(T), alignof(T)};
    });
    EXPECT_EQ(kind, k);
    EXPECT_EQ(size, scalar_kind_info(k).itemsize);
    EXPECT_EQ(align_of, scalar_kind_info(k).alignment);
    const bool same_constant = visit_scalar_kind(k, [&]<typename T>(Ty<T>) {
      // This compares addresses: the per-type constants must be the same objects whether they are
      // reached by kind or by type.
      return &Ty<T>::type_dyn() == &TypeDyn::plain(k) && &Ty<T>::dtype() == &TypeDyn::of<T>().dtype();
    });
    EXPECT_TRUE(same_constant);
  }
  // 14 is one past Bool, the last kind, so dispatch on it panics instead of picking a type.
  EXPECT_THROW(visit_scalar_kind(static_cast<ScalarKind>(14), []<typename T>(Ty<T>) { return 0; }), Panic);
}

TEST(Alignment, ChecksValue) {
  for (uint64_t ok : {1u, 2u, 8u, 32768u}) {
    ASSERT_TRUE(Alignment::make(ok)) << ok;
    EXPECT_EQ(Alignment::make(ok)->value(), ok);
  }
  EXPECT_EQ(fmt::format("{}", align(32768)), "32768");
  // 0, 3 and 12 fail the power-of-two rule; 65536 and 2^40 are powers of two but above 32768.
  for (uint64_t bad : {uint64_t{0}, uint64_t{3}, uint64_t{12}, uint64_t{65536}, uint64_t{1} << 40}) {
    const auto r = Alignment::make(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(),
              fmt::format("invalid alignment {}: must be a non-zero power of two, and less than or equal to 32768", bad));
  }
}

TEST(Dtype, NonPlainScalarsPrintDebugForm) {
  // A U8 with alignment 2 is no longer plain, so it prints the debug form instead of u8.
  const Dtype aligned2 = Dtype::scalar(ScalarKind::U8, 1, align(2));
  EXPECT_FALSE(aligned2.is_plain());
  EXPECT_FALSE(aligned2.is_plain_of(ScalarKind::U8));
  EXPECT_EQ(fmt::format("{}", aligned2), "Dtype { scalar: U8, shape: [], itemsize: 1, alignment: 2 }");

  // A shape of {1} leaves the itemsize at 1 but still makes the dtype non-plain.
  const Dtype one = sub_array(ScalarKind::U8, {1});
  EXPECT_FALSE(one.is_plain_of(ScalarKind::U8));
  EXPECT_EQ(fmt::format("{}", one), "Dtype { scalar: U8, shape: [1], itemsize: 1, alignment: 1 }");
  EXPECT_EQ(fmt::format("{}", sub_array(ScalarKind::I16, {2, 3})),
            "Dtype { scalar: I16, shape: [2, 3], itemsize: 12, alignment: 2 }");
  // ComplexF32 with its natural itemsize 8 and alignment 4 is printed by its short name like the
  // plain dtype.
  EXPECT_EQ(fmt::format("{}", Dtype::scalar(ScalarKind::ComplexF32, 8, align(4))), "Complex<f32>");
}

TEST(Dtype, StructLayouts) {
  struct Case {
    const char* what;
    std::vector<Field> fields;
    std::vector<uint16_t> shape;
    uint16_t itemsize;
    uint64_t alignment;
    const char* error;  // nullptr: accepted
    bool aligned_flag;
  };
  const char* layout = "field offsets are not in a valid packed or aligned layout";
  // A 65535-byte field, the largest itemsize, used to push field ends and offsets past the 16-bit
  // range.
  const Dtype big = sub_array(ScalarKind::U8, {65535});
  // Packed: x ends at 1, y at 1 + 4 = 5, alignment 1. Aligned: y is rounded up to offset 4 and the
  // end of 5 is padded to 8, a multiple of 4. A gap at alignment 1, an end of 5 at alignment 4, or
  // alignment 2 over one-byte fields fits neither layout. A sub-array of records has itemsize 8 ×
  // 6 = 48, and 50 is not divisible by 6. 300 × 300 = 90000 overflows.
  const Case cases[] = {
      {"packed", {field("x", 0, U8), field("y", 1, I32)}, {}, 5, 1, nullptr, false},
      {"aligned", {field("x", 0, U8), field("y", 4, I32)}, {}, 8, 4, nullptr, true},
      {"gap without alignment", {field("x", 0, U8), field("y", 4, I32)}, {}, 8, 1, layout, false},
      {"list order, not offset order", {field("y", 4, I32), field("x", 0, U8)}, {}, 8, 4, layout, false},
      {"trailing padding", {field("a", 0, I32), field("b", 4, U8)}, {}, 8, 4, nullptr, true},
      {"missing padding", {field("a", 0, I32), field("b", 4, U8)}, {}, 5, 4, layout, false},
      {"all alignment 1", {field("a", 0, U8), field("b", 1, U8)}, {}, 2, 1, nullptr, true},
      {"alignment above the fields'", {field("a", 0, U8)}, {}, 2, 2, layout, false},
      {"no fields", {}, {}, 0, 1, nullptr, true},
      {"no fields with a size", {}, {}, 8, 1, layout, false},
      {"sub-array of structs", {field("x", 0, U8), field("y", 4, I32)}, {2, 3}, 48, 4, nullptr, true},
      {"not a multiple", {field("x", 0, U8), field("y", 4, I32)}, {2, 3}, 50, 4,
       "Dtype itemsize is not a multiple of the shape product", false},
      {"shape overflow", {field("x", 0, U8)}, {300, 300}, 1, 1, "Dtype shape overflow", false},
      {"five extents", {field("x", 0, U8)}, {1, 1, 1, 1, 1}, 1, 1,
       "Dtype shape length exceeds the maximum supported dim number 4", false},
      {"zero extent", {field("x", 0, U8)}, {2, 0}, 1, 1, "Dtype shape has zero elements", false},
      {"length before overflow", {}, {300, 300, 1, 1, 1}, 0, 1,
       "Dtype shape length exceeds the maximum supported dim number 4", false},
      {"overflow before zero", {}, {300, 300, 0}, 0, 1, "Dtype shape overflow", false},
      // In 16-bit sums these ends and offsets would wrap around and pass.
      {"packed end past 65535", {field("a", 0, big), field("b", 65535, U8)}, {}, 0, 1, layout, false},
      {"packed wrap back to the start", {field("a", 0, big), field("b", 65535, U8), field("c", 0, U8)}, {}, 1, 1,
       layout, false},
      {"aligned offset past 65535", {field("a", 0, big), field("b", 0, Dtype::plain(ScalarKind::I16))}, {}, 2, 2,
       layout, false},
  };
  // The three "before" rows fix the order of the shape checks: length first, then overflow, then
  // zero extents.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = Dtype::new_struct(c.fields, c.shape, c.itemsize, align(c.alignment));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->is_struct());
    // A struct has no single scalar kind, so scalar_kind() is empty.
    EXPECT_FALSE(r->scalar_kind());
    EXPECT_EQ(r->aligned_flag(), c.aligned_flag);
    EXPECT_EQ(r->itemsize(), c.itemsize);
    // std::ranges::equal compares extents one by one, whatever container type shape() returns.
    EXPECT_TRUE(std::ranges::equal(r->shape(), c.shape));
    EXPECT_TRUE(fields_eq(r->fields(), c.fields));
  }
}

TEST(Dtype, StructText) {
  const Dtype packed = make_struct({field("x", 0, U8), field("y", 1, I32)}, 5, 1);
  const std::string expected =
      "Dtype { fields: [(\"x\", 0, Dtype { scalar: U8, shape: [], itemsize: 1, alignment: 1 }), (\"y\", 1, Dtype { "
      "scalar: I32, shape: [], itemsize: 4, alignment: 4 })], shape: [], itemsize: 5, alignment: 1 }";
  EXPECT_EQ(packed.debug(), expected);
  EXPECT_EQ(fmt::format("{}", packed), expected);

  // Nested structs, sub-array fields and escaped names.
  const Dtype nested = make_struct({field("q\"\\\n", 0, packed), field("s", 5, sub_array(ScalarKind::U8, {3}))}, 16,
                                   1, {2});
  EXPECT_EQ(nested.debug(),
            "Dtype { fields: [(\"q\\\"\\\\\\n\", 0, " + expected +
                "), (\"s\", 5, Dtype { scalar: U8, shape: [3], itemsize: 3, alignment: 1 })], shape: [2], itemsize: "
                "16, alignment: 1 }");
  // An empty struct with size 0 is accepted and prints with an empty field list.
  EXPECT_EQ(make_struct({}, 0, 1).debug(), "Dtype { fields: [], shape: [], itemsize: 0, alignment: 1 }");
}

TEST(Dtype, SetShape) {
  Dtype d = Dtype::plain(ScalarKind::I16);
  // 2 × 3 = 6 elements of 2 bytes gives itemsize 12.
  ASSERT_TRUE(d.set_shape(std::vector<uint16_t>{2, 3}));
  EXPECT_EQ(d.itemsize(), 12);
  EXPECT_EQ(d.alignment().value(), 2);
  EXPECT_EQ(d.shape_size(), 6u);
  // The new shape replaces the old one: {4} gives 2 × 4 = 8, not 12 × 4.
  ASSERT_TRUE(d.set_shape(std::vector<uint16_t>{4}));
  EXPECT_EQ(d.itemsize(), 8);
  // An empty shape turns the dtype back into exactly the plain I16.
  ASSERT_TRUE(d.set_shape({}));
  EXPECT_EQ(d, Dtype::plain(ScalarKind::I16));

  struct Refusal {
    ScalarKind kind;
    std::vector<uint16_t> shape;
    const char* error;
  };
  const Refusal refusals[] = {
      {ScalarKind::U8, {40000, 2}, "Dtype shape overflow"},  // partial product
      {ScalarKind::I16, {300, 200}, "Dtype shape overflow"},  // product 60000 fits, itemsize 120000 does not
      {ScalarKind::U8, {1, 1, 1, 1, 1}, "Dtype shape length exceeds the maximum supported dim number 4"},
      {ScalarKind::U8, {3, 0}, "Dtype shape has zero elements"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.error);
    // Each refusal starts from a {1} sub-array, so the checks below show that a failed set_shape
    // leaves the dtype unchanged.
    Dtype base = sub_array(r.kind, {1});
    const Dtype before = base;
    const Status s = base.set_shape(r.shape);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(s.error().message(), r.error);
    EXPECT_EQ(base, before);
    EXPECT_EQ(base.itemsize(), before.itemsize());
  }
  Dtype largest = Dtype::plain(ScalarKind::U8);
  // 65535 is the largest itemsize that still fits in 16 bits.
  EXPECT_TRUE(largest.set_shape(std::vector<uint16_t>{65535}));
  EXPECT_EQ(largest.itemsize(), 65535);

  // A struct keeps its fields, alignment and flag; a copy is unaffected.
  const Dtype s = make_struct({field("x", 0, U8), field("y", 4, I32)}, 24, 4, {3});
  Dtype t = s;
  ASSERT_TRUE(t.set_shape(std::vector<uint16_t>{2}));
  EXPECT_EQ(t.itemsize(), 16);
  EXPECT_TRUE(t.aligned_flag());
  EXPECT_TRUE(fields_eq(t.fields(), s.fields()));
  EXPECT_EQ(s.itemsize(), 24);
  // t was reshaped from a copy, so s keeps its own shape and itemsize.
  EXPECT_NE(s, t);
}

TEST(Dtype, Equality) {
  // Each call returns a fresh vector, so each struct is built from its own field list.
  auto xy = [] { return std::vector<Field>{field("x", 0, U8), field("y", 4, I32)}; };
  const Dtype a = make_struct(xy(), 8, 4);
  EXPECT_EQ(a, make_struct(xy(), 8, 4));  // separately built
  EXPECT_EQ(a, Dtype(a));
  EXPECT_NE(a, make_struct({field("x", 0, U8), field("z", 4, I32)}, 8, 4));
  EXPECT_NE(a, make_struct(xy(), 16, 4, {2}));
  EXPECT_NE(make_struct({field("x", 0, U8)}, 1, 1), U8);  // struct vs scalar
  EXPECT_EQ(make_struct({field("x", 0, U8), field("y", 1, U8)}, 2, 1),
            make_struct({field("x", 0, U8), field("y", 1, U8)}, 2, 1));

  // Field lists: one name, one offset, one nested alignment.
  const std::vector<Field> base = xy();
  EXPECT_TRUE(fields_eq(base, xy()));
  using Fields = std::vector<Field>;
  EXPECT_FALSE(fields_eq(base, Fields{field("x", 0, U8)}));
  // The same fields but with y at offset 5 instead of 4.
  EXPECT_FALSE(fields_eq(base, Fields{field("x", 0, U8), field("y", 5, I32)}));
  // Fields are compared by their full dtype, so a U8 with alignment 2 differs from the plain U8.
  EXPECT_FALSE(fields_eq(base, Fields{field("x", 0, Dtype::scalar(ScalarKind::U8, 1, align(2))), field("y", 4, I32)}));
  // Names are compared in full, so "ab" and "a" differ.
  EXPECT_FALSE(fields_eq(Fields{field("ab", 0, U8)}, Fields{field("a", 0, U8)}));

  EXPECT_NE(Dtype::plain(ScalarKind::I32), Dtype::plain(ScalarKind::U32));
  EXPECT_NE(Dtype::plain(ScalarKind::I32), Dtype::plain(ScalarKind::F32));
  EXPECT_NE(U8, Dtype::scalar(ScalarKind::U8, 1, align(2)));
  EXPECT_NE(U8, sub_array(ScalarKind::U8, {1}));
  EXPECT_EQ(sub_array(ScalarKind::I16, {2, 3}), sub_array(ScalarKind::I16, {2, 3}));
  EXPECT_NE(sub_array(ScalarKind::I16, {2, 3}), sub_array(ScalarKind::I16, {3, 2}));
  // Same product, 6, but a different shape, so the dtypes are not equal.
  EXPECT_NE(sub_array(ScalarKind::I16, {6}), sub_array(ScalarKind::I16, {6, 1}));
}

TEST(DtypeChecks, MessagesAndKinds) {
  EXPECT_TRUE(check_dtype(Dtype::plain(ScalarKind::F32), Dtype::plain(ScalarKind::F32)));
  // The first argument is the expected dtype and the second is the one found, as the message
  // wording shows.
  const Status s = check_dtype(Dtype::plain(ScalarKind::F32), I32);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::UnsupportedDtype);
  EXPECT_EQ(s.error().message(), "expected dtype f32 but got i32");

  const Dtype packed = make_struct({field("x", 0, U8), field("y", 1, I32)}, 5, 1);
  // A struct that is found is named by its full debug text.
  EXPECT_EQ(check_dtype(Dtype::plain(ScalarKind::U8), packed).error().message(),
            "expected dtype u8 but got " + packed.debug());

  EXPECT_TRUE(check_dtype_size_nonzero(U8));
  // The empty struct is a valid dtype, but arrays of it are refused because its itemsize is 0.
  const Status z = check_dtype_size_nonzero(make_struct({}, 0, 1));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind(), ErrorKind::UnsupportedDtype);
  EXPECT_EQ(z.error().message(),
            "arrays of a zero-sized dtype are not supported: Dtype { fields: [], shape: [], itemsize: 0, alignment: 1 }");
}

}  // namespace test_dtype
