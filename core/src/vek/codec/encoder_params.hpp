// Codec settings of one array: the zstd level and the filters applied, in
// list order, to every block before compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vek/dimension.hpp"
#include "vek/error.hpp"

namespace vek {

// Stored as one byte in block tables and archives; the values never change.
enum class Filter : uint8_t {
  ByteShuffle = 0,
  BitShuffle = 1,
};

inline constexpr size_t FILTERS_MAX = 4;
using FilterList = ArrayVec<Filter, FILTERS_MAX>;

class EncoderParams {
 public:
  // Level 3 with a single byte-shuffle filter.
  EncoderParams() = default;

  int8_t level() const { return level_; }
  const FilterList& filters() const { return filters_; }

  // -128..127; anything else is refused and the settings stay as they were.
  Status level(int32_t level);
  // Replaces the whole list (empty and duplicates allowed); more than
  // FILTERS_MAX is refused and the settings stay as they were.
  Status filters(std::span<const Filter> filters);

  friend bool operator==(const EncoderParams&, const EncoderParams&) = default;

 private:
  int8_t level_ = 3;
  FilterList filters_{Filter::ByteShuffle};
};

}  // namespace vek
