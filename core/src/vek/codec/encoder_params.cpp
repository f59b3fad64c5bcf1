/*
 * Implements the EncoderParams setters, each checking its argument and returning before it assigns
 * anything.
 */
#include "vek/codec/encoder_params.hpp"

namespace vek {

Status EncoderParams::level(int32_t level) {
  if (level < INT8_MIN || level > INT8_MAX) [[unlikely]]
    return fail(ErrorKind::InvalidArgument, "compression level {} is out of the supported range", level);
  // The range check above makes this narrowing cast exact: 127 is stored as 127, and 128 never
  // gets here.
  level_ = static_cast<int8_t>(level);
  return {};
}

Status EncoderParams::filters(std::span<const Filter> filters) {
  if (filters.size() > FILTERS_MAX) [[unlikely]]
    return fail(ErrorKind::InvalidArgument, "At most {} filters are supported", FILTERS_MAX);
  filters_ = FilterList::from(filters);
  return {};
}

}  // namespace vek
