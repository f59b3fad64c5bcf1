#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "vek/util/bool_lanes.hpp"

namespace test_bool_lanes {

using namespace vek;

// Every single true lane lands at its own byte, and random masks come out
// lane for lane, as 0 or 1.
template <typename Lane>
void check_lanes() {
  std::mt19937 rng(7);
  for (int pattern = -1; pattern < 32 + 200; ++pattern) {
    std::array<Lane, 32> lanes{};
    for (int j = 0; j < 32; ++j) lanes[j] = (pattern < 32 ? j == pattern : (rng() & 1) != 0) ? Lane{-1} : Lane{0};
    std::array<uint8_t, 34> out;
    out.fill(0xAA);
    store_bool_lanes(lanes.data(), out.data() + 1);
    ASSERT_EQ(out[0], 0xAA);
    ASSERT_EQ(out[33], 0xAA);
    for (int j = 0; j < 32; ++j) ASSERT_EQ(out[j + 1], lanes[j] ? 1 : 0) << "pattern " << pattern << " lane " << j;
  }
}

TEST(BoolLanes, NarrowMasksToBoolsInOrder) {
  check_lanes<int32_t>();
  check_lanes<int64_t>();
}

}  // namespace test_bool_lanes
