/*
 * Checks the text form and size limits of the dimension containers. Dynamic dims print as a
 * bracketed list and hold at most eight extents. Fixed-rank dims must be built from exactly their
 * rank. Every overrun or rank mismatch ends in a Panic, whose message the tests compare word for
 * word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vek/dimension.hpp"
#include "test_support.hpp"

namespace test_dimension {

using namespace vek;
using vek::test::panic_message;

TEST(Dims, PrintsAsList) {
  EXPECT_EQ(fmt::format("{}", DimDyn{2, 3, 4}), "[2, 3, 4]");
  EXPECT_EQ(fmt::format("{}", DimDyn{}), "[]");
  // An empty shape has one element (the empty product), as a scalar does.
  EXPECT_EQ(DimDyn{}.element_count(), 1u);
}

TEST(Dims, CapacityIsEightAndOverrunsPanic) {
  const std::vector<uint64_t> eight{1, 2, 3, 4, 5, 6, 7, 8};
  DimDyn d = DimDyn::from(eight);
  EXPECT_EQ(d.ndim(), 8u);
  EXPECT_EQ(fmt::format("{}", d), "[1, 2, 3, 4, 5, 6, 7, 8]");
  // On a full dim, push_back fails the capacity assertion, while from() on nine values reports the
  // count. ArrayVec and Strides each use their own message for the same limit.
  EXPECT_EQ(panic_message([&] { d.push_back(9); }), "assertion failed: self.len() < Self::CAPACITY");

  const std::vector<uint64_t> nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_THROW(DimDyn::from(nine), Panic);
  EXPECT_EQ(panic_message([&] { DimDyn::from(nine); }), "Too many dimensions: 9 (max=8)");
  EXPECT_EQ(panic_message([&] { ArrayVec<uint64_t, 8>::from(nine); }),
            "ArrayVec: capacity exceeded in extend/from_iter");
  EXPECT_EQ(panic_message([&] { Strides::filled(9, 0); }), "assertion failed: ndim <= NDIM_MAX");
  EXPECT_EQ(fmt::format("{}", Strides::filled(3, -8)), "[-8, -8, -8]");
}

TEST(Dims, FixedRankMustMatch) {
  const std::vector<uint64_t> three{2, 3, 4};
  EXPECT_EQ(Dim<3>::from(three)[2], 4u);
  // first(2) gives a two-element span, so the rank check sees 2 against Dim<3>'s 3.
  EXPECT_EQ(panic_message([&] { Dim<3>::from(std::span(three).first(2)); }),
            "ndim 2 does not match expected 3 for this dimension type");
  EXPECT_EQ(panic_message([&] { Dim<1>::from(three); }), "ndim 3 does not match expected 1 for this dimension type");
}

TEST(Dims, RangesAndU32ListsPrint) {
  // A Range prints as start..end with the end exclusive, and u32 lists use the same bracket form
  // as dims.
  EXPECT_EQ(fmt::format("{}", Range{3, 12}), "3..12");
  EXPECT_EQ(fmt::format("{}", ArrayVec<uint32_t, 8>{64, 128}), "[64, 128]");
  EXPECT_EQ(fmt::format("{}", ArrayVec<uint32_t, 8>{}), "[]");
}

}  // namespace test_dimension
