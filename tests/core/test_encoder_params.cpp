/*
 * Checks the EncoderParams defaults, the accepted compression-level range, the cap on filter-list
 * length, and equality. The setters return a status and leave the stored value untouched when they
 * reject input.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vek/codec/encoder_params.hpp"

namespace test_encoder_params {

using namespace vek;

TEST(EncoderParams, DefaultIsLevel3WithByteShuffle) {
  const EncoderParams p;
  EXPECT_EQ(p.level(), 3);
  EXPECT_EQ(p.filters(), (FilterList{Filter::ByteShuffle}));
  EXPECT_EQ(static_cast<uint8_t>(Filter::ByteShuffle), 0);
  EXPECT_EQ(static_cast<uint8_t>(Filter::BitShuffle), 1);
}

// Accepted levels span -128 to 127 inclusive. Each rejected value is tried after setting -5, so
// the level staying at -5 shows that a rejection writes nothing.
TEST(EncoderParams, LevelRange) {
  for (int32_t level : {-128, 0, 127}) {
    EncoderParams p;
    ASSERT_TRUE(p.level(level).has_value()) << level;
    EXPECT_EQ(p.level(), level);
  }
  for (int32_t level : {-129, 128, INT32_MIN, INT32_MAX}) {
    EncoderParams p;
    ASSERT_TRUE(p.level(-5));
    const Status s = p.level(level);
    ASSERT_FALSE(s.has_value()) << level;
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(s.error().message(), fmt::format("compression level {} is out of the supported range", level));
    EXPECT_EQ(p.level(), -5);
  }
}

// An empty list is accepted. A fifth filter is rejected, and the earlier four-filter list
// survives.
TEST(EncoderParams, FilterListReplacedWholeUpToFour) {
  EncoderParams p;
  ASSERT_TRUE(p.filters(std::vector<Filter>{}));
  EXPECT_TRUE(p.filters().empty());

  const std::vector<Filter> four{Filter::ByteShuffle, Filter::BitShuffle, Filter::ByteShuffle, Filter::BitShuffle};
  ASSERT_TRUE(p.filters(four));
  EXPECT_EQ(p.filters(), FilterList::from(four));

  std::vector<Filter> five = four;
  five.push_back(Filter::BitShuffle);
  const Status s = p.filters(five);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(s.error().message(), "At most 4 filters are supported");
  EXPECT_EQ(p.filters(), FilterList::from(four));
}

TEST(EncoderParams, Equality) {
  EncoderParams a, b;
  EXPECT_EQ(a, b);
  ASSERT_TRUE(b.level(4));
  EXPECT_NE(a, b);
  ASSERT_TRUE(a.level(4));
  ASSERT_TRUE(a.filters(std::vector<Filter>{Filter::BitShuffle}));
  EXPECT_NE(a, b);
}

}  // namespace test_encoder_params
