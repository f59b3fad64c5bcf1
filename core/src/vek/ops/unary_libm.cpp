// The members whose kernels call the C math library: Exp, Ln, Sin, Cos,
// Tan, Asin, Acos, Atan, and log with a base (see ops/unary.hpp).
#include <math.h>

#include <utility>

#include "vek/ops/cast_kernels.hpp"
#include "vek/ops/op1_impl.hpp"
#include "vek/ops/unary.hpp"

namespace vek {

double log_base_factor(double base) { return 1.0 / ::log(base); }

template <Element T>
Result<ArrayStorageAny> make_log(IntoType<T> source, std::optional<double> factor) {
  VEK_ASSIGN(Ln<T> ln, Ln<T>::make(std::move(source), LnKernel{}));
  if (!factor) return ArrayStorageAny::make(std::move(ln));
  // The cast's own f64 -> T rule: f16 through f32, beyond T's range infinite.
  const LogScaleKernel<T> scale{cast_element<T>(*factor)};
  VEK_ASSIGN(typename LogScaled<T>::Inner scaled, LogScaled<T>::Inner::make(std::move(ln), scale));
  return ArrayStorageAny::make(LogScaled<T>(std::move(scaled)));
}

#define VEK_X(T)                                                     \
  VEK_UNARY_LIBM_NODES(VEK_NODE_DEFINE, T)                           \
  template class VEK_LOG_SCALED_OP1(T);                              \
  template Result<ArrayStorageAny> make_log<T>(IntoType<T>, std::optional<double>);
VEK_FLOAT_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
