/*
 * Builds the error IntoDim::make returns when a storage's rank differs from the wanted one, with
 * the extents joined by commas.
 */
#include "vek/storage/elementwise_pipeline/into_dim.hpp"

#include <fmt/ranges.h>

namespace vek {

std::unexpected<Error> into_dim_fail(std::span<const uint64_t> shape, size_t ndim) {
  return fail(ErrorKind::InvalidShapeOperation, "Cannot convert array with shape [{}] to dimension with ndim={}",
              fmt::join(shape, ", "), ndim);
}

}  // namespace vek
