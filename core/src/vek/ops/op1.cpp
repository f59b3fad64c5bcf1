/*
 * Computes a one-input node's dynamic spec: the source's plus one element-wise cost.
 */
#include "vek/ops/op1.hpp"

namespace vek {

ArraySpecDynamic op1_dynamic_spec(const ArraySpec& source) {
  ArraySpecDynamic d = source.dynamic();
  d.add_elementwise_cost(1.0f);
  return d;
}

}  // namespace vek
