// Element types in archive headers: the system's Dtype to and from the
// schema message `Dtype`.
#pragma once

#include "vek/archive/schema/messages.hpp"
#include "vek/dtype.hpp"
#include "vek/error.hpp"

namespace vek {

// Never fails: scalars as (kind code + 1, little-endian), structs field by
// field, the sub-array shape, itemsize and alignment widened to 32 bits.
v1::Dtype dtype_to_proto(const Dtype& dtype);

// Validates every number of a message that came from a file: alignment,
// itemsize and sub-array shape first, then the kind. Scalars must have
// their kind's natural size and alignment; structs must lie in the packed
// or aligned layout. Errors are InvalidArchive, except TooManyDimensions for
// a sub-array shape of more than 8 entries. Recursion over struct fields is
// bounded by the message's own nesting, which decoding limits.
Result<Dtype> dtype_from_proto(const v1::Dtype& msg);

// How many struct levels a dtype nests (0 for a scalar or a struct without
// fields), and the most an archive can hold: a header nested deeper cannot
// be decoded again, so writers refuse such dtypes.
uint32_t dtype_struct_depth(const Dtype& dtype);
inline constexpr uint32_t ARCHIVE_DTYPE_DEPTH_MAX = 32;

}  // namespace vek
