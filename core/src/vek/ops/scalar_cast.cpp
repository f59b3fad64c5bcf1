#include "vek/ops/scalar_cast.hpp"

#include <type_traits>

#include "vek/error.hpp"
#include "vek/ops/cast_kernels.hpp"

namespace vek {

namespace {

// An element of type T in the 64-bit form of its family.
template <Element T>
ScalarValue widen_to_value(T x) {
  if constexpr (std::is_same_v<T, bool>) {
    return x;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<int64_t>(x);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(x);
  } else if constexpr (std::is_same_v<T, f16>) {
    return x.to_f64();
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(x);
  } else {
    return Complex<double>{static_cast<double>(x.re), static_cast<double>(x.im)};
  }
}

}  // namespace

ScalarValue cast_scalar_value(const ScalarValue& value, ScalarKind kind) {
  return visit_scalar_kind(kind, [&]<typename T>(Ty<T>) {
    return std::visit(
        [&]<typename S>(S x) -> ScalarValue {
          if constexpr (cast_supported(ElementTraits<S>::kind, ElementTraits<T>::kind)) {
            T element = CastKernel<T>::call(x);
            // GCC 12 folds a vectorised (double)(float) of two neighbouring
            // values back to the doubles, dropping the rounding (Complex<f64>
            // to Complex<f32> came back unrounded). Widen what was stored.
            asm volatile("" : "+m"(element));
            return widen_to_value<T>(element);
          } else {
            panicf("complex scalar cast to {}", kind);
          }
        },
        value);
  });
}

}  // namespace vek
