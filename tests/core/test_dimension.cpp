#include <gtest/gtest.h>

#include "dimension.hpp"

using namespace vek;

TEST(Dims, PrintsAsList) {
  EXPECT_EQ(fmt::format("{}", DimDyn{2, 3, 4}), "[2, 3, 4]");
  EXPECT_EQ(fmt::format("{}", DimDyn{}), "[]");
  EXPECT_EQ(DimDyn{}.element_count(), 1u);
}
