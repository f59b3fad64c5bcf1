/*
 * Formats the text of a refused cast from the two dtypes' display forms.
 */
#include "vek/ops/cast_kernels.hpp"

#include <fmt/format.h>

#include "vek/dtype.hpp"

namespace vek {

std::string unsupported_cast_message(const Dtype& from, const Dtype& to) {
  return fmt::format("Unsupported cast from {} to {}", from, to);
}

}  // namespace vek
