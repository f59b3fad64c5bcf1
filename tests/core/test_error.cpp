/*
 * Tests for the error layer. They check that each ErrorKind's number and printed name match its
 * place in a fixed table, how Error prints in its plain and debug forms, and how the fail,
 * VEK_ASSIGN, VEK_TRY and expect_ok helpers pass errors along. They also check that Result behaves
 * like std::expected, and that the check helpers report dimension-count, shape-overflow and region
 * errors in a fixed order with fixed messages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

#include "vek/dimension.hpp"
#include "vek/error.hpp"
#include "test_support.hpp"

namespace test_error {

using namespace vek;
using vek::test::panic_message;
using vek::test::expect_error;

// The table follows the enum's order, so each kind's underlying value must equal its index;
// inserting or reordering a kind anywhere but the end fails here.
TEST(Error, KindsAndTextForms) {
  const std::pair<ErrorKind, const char*> kinds[] = {
      {ErrorKind::InvalidIndex, "InvalidIndex"},
      {ErrorKind::InvalidBufferSize, "InvalidBufferSize"},
      {ErrorKind::TooManyDimensions, "TooManyDimensions"},
      {ErrorKind::InvalidShapeOperation, "InvalidShapeOperation"},
      {ErrorKind::UnsupportedDtype, "UnsupportedDtype"},
      {ErrorKind::InvalidArgument, "InvalidArgument"},
      {ErrorKind::Io, "Io"},
      {ErrorKind::InvalidArchive, "InvalidArchive"},
      {ErrorKind::CodecError, "CodecError"},
      {ErrorKind::Interrupted, "Interrupted"},
  };
  for (size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(static_cast<size_t>(kinds[i].first), i);
    EXPECT_EQ(fmt::format("{}", kinds[i].first), kinds[i].second);
  }
  // Compilation fails if ErrorKind grows past one byte or Error past one pointer's width.
  static_assert(sizeof(ErrorKind) == 1 && sizeof(Error) == sizeof(void*));

  const Error e(ErrorKind::InvalidIndex, "say \"hi\"\\\n\tend\x01");
  EXPECT_EQ(fmt::format("{}", e), "say \"hi\"\\\n\tend\x01");
  EXPECT_EQ(e.debug(), "Error { kind: InvalidIndex, message: \"say \\\"hi\\\"\\\\\\n\\tend\\u{1}\" }");

  // Error::io sets kind Io and puts "IO error: " in front of the given text.
  const Error io = Error::io("No such file or directory (os error 2)");
  EXPECT_EQ(io.kind(), ErrorKind::Io);
  EXPECT_EQ(io.message(), "IO error: No such file or directory (os error 2)");
}

TEST(Error, PropagationMacros) {
  // inner fails for negative n. outer passes it through VEK_ASSIGN, then through check_ndim, so 5
  // gives 6, -7 stops at inner with "bad -7", and 9 passes inner but fails the limit of 8
  // dimensions.
  auto inner = [](int n) -> Result<size_t> {
    if (n < 0) return fail(ErrorKind::CodecError, "bad {}", n);
    return static_cast<size_t>(n);
  };
  auto outer = [&](int n) -> Result<size_t> {
    VEK_ASSIGN(const size_t v, inner(n));
    VEK_TRY(check_ndim(v));
    return v + 1;
  };
  EXPECT_EQ(outer(5).value(), 6u);
  EXPECT_EQ(outer(-7).error().message(), "bad -7");
  EXPECT_EQ(outer(9).error().kind(), ErrorKind::TooManyDimensions);
  // expect_ok panics with the context, ": ", and the error's debug form.
  EXPECT_EQ(panic_message([&] { expect_ok(inner(-7), "reading block"); }),
            "reading block: Error { kind: CodecError, message: \"bad -7\" }");
}

// Result adds [[nodiscard]] to std::expected and nothing else: it copies,
// converts and propagates as std::expected does.
TEST(Error, ResultBehavesAsStdExpected) {
  // A Result<bool> is never taken for the bool it could convert to.
  Result<bool> failed = fail(ErrorKind::Io, "lost");
  // A copy of a failed result keeps the error; assigning a result that holds false then makes it
  // succeed, which is tested through has-value and not through the stored bool.
  Result<bool> copy = failed;
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(), "lost");
  Result<bool> no = false;
  copy = no;
  ASSERT_TRUE(copy);
  EXPECT_FALSE(*copy);

  // Implicit where std::expected is, explicit where it is.
  static_assert(std::is_convertible_v<std::expected<int, Error>, Result<int>>);
  // Construction from size_t is allowed but only explicitly, because vector's size constructor is
  // explicit and std::expected follows that.
  static_assert(std::is_constructible_v<Result<std::vector<int>>, size_t>);
  static_assert(!std::is_convertible_v<size_t, Result<std::vector<int>>>);

  // The macros propagate any error type.
  using Text = Expected<int, std::string>;
  // With a string error type: 12 passes both steps (inner(2)), -1 fails at the first step, and 3
  // passes the first step but fails at inner(-7).
  auto inner = [](int n) -> Text {
    if (n < 0) return std::unexpected(std::string("negative"));
    return n;
  };
  auto outer = [&](int n) -> Expected<void, std::string> {
    VEK_ASSIGN(const int v, inner(n));
    VEK_TRY(inner(v - 10));
    return {};
  };
  EXPECT_TRUE(outer(12));
  EXPECT_EQ(outer(-1).error(), "negative");
  EXPECT_EQ(outer(3).error(), "negative");
}

// The limit is inclusive: 8 passes and 9 fails.
TEST(Checks, NdimAndShapeOverflow) {
  EXPECT_TRUE(check_ndim(8));
  expect_error(check_ndim(9), ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)");

  // 2^32 times 2^32 is 2^64, one past the u64 range, so even with itemsize 1 the check overflows
  // and the error lists the shape.
  const uint64_t big = uint64_t{1} << 32;
  const std::vector<uint64_t> two_big{big, big};
  const auto r = check_shape_overflow(two_big, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidShapeOperation);
  EXPECT_EQ(r.error().message(), "shape has overflowed u64 product with itemsize 1: [4294967296, 4294967296]");
  EXPECT_EQ(check_shape_overflow(std::vector<uint64_t>{big, 0}, 1).value(), 0u);
  // A zero extent anywhere makes an empty array, even after extents whose
  // partial product would not fit.
  EXPECT_EQ(check_shape_overflow(std::vector<uint64_t>{big, big, 0}, 8).value(), 0u);
  // An empty shape has product 1, so the result is just the itemsize, 16.
  EXPECT_EQ(check_shape_overflow(std::vector<uint64_t>{}, 16).value(), 16u);
  // The extents fit; the itemsize pushes the product over.
  EXPECT_EQ(check_shape_overflow(std::vector<uint64_t>{big, big / 2}, 2).error().message(),
            "shape has overflowed u64 product with itemsize 2: [4294967296, 2147483648]");
  // 2^32 times 2^31 times 1 is 2^63, which fits; itemsize 2 makes it 2^64 and it fails.
  EXPECT_EQ(check_shape_overflow(std::vector<uint64_t>{big, big / 2}, 1).value(), uint64_t{1} << 63);
}

// The rank is compared before any range, and ranges are checked from dim 0 up. A range equal to
// the size at both ends (5..5) is empty and valid; a reversed range (3..2) is rejected.
TEST(Checks, RegionRankThenRanges) {
  const std::vector<uint64_t> shape{4, 5};
  struct Case {
    Region region;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {{{0, 4}, {0, 5}}, nullptr},
      {{{0, 4}, {5, 5}}, nullptr},  // empty at the end
      {{{0, 0}, {0, 0}}, nullptr},
      {{{0, 4}, {0, 5}, {0, 1}}, "Index has different number of dimensions 3 than shape 2"},
      {{{9, 1}, {9, 1}, {9, 1}}, "Index has different number of dimensions 3 than shape 2"},  // rank first
      {{{0, 4}}, "Index has different number of dimensions 1 than shape 2"},
      {{{0, 4}, {2, 7}}, "Index range 2..7 out of bounds for shape dimension 1 with size 5"},
      {{{0, 4}, {3, 2}}, "Index range 3..2 out of bounds for shape dimension 1 with size 5"},
      {{{3, 12}, {2, 7}}, "Index range 3..12 out of bounds for shape dimension 0 with size 4"},  // lower dim
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "valid");
    const Status s = check_get_range(shape, c.region);
    if (!c.error) {
      EXPECT_TRUE(s);
      continue;
    }
    expect_error(s, ErrorKind::InvalidIndex, c.error);
  }
  // A rank-0 shape with an empty region is valid.
  EXPECT_TRUE(check_get_range(std::vector<uint64_t>{}, Region{}));
}

// Direct calls of the failing helpers, with their own argument order.
TEST(Checks, FailingHelpersFillPlaceholdersInOrder) {
  // The helpers build the messages directly. get_range_fail_ndim takes the shape's rank first,
  // check_range_fail takes dim, range and size, and shape_overflow_fail takes the shape and the
  // itemsize.
  expect_error(check_dim_fail(12), ErrorKind::TooManyDimensions, "Too many dimensions: 12 (max=8)");
  expect_error(get_range_fail_ndim(2, 3), ErrorKind::InvalidIndex,
               "Index has different number of dimensions 3 than shape 2");
  expect_error(check_range_fail(1, Range{2, 7}, 5), ErrorKind::InvalidIndex,
               "Index range 2..7 out of bounds for shape dimension 1 with size 5");
  expect_error(shape_overflow_fail(std::vector<uint64_t>{3, 4}, 9), ErrorKind::InvalidShapeOperation,
               "shape has overflowed u64 product with itemsize 9: [3, 4]");
}

}  // namespace test_error
