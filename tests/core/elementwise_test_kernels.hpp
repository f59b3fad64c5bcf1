// Test kernels and the node types built from them, instantiated once in
// elementwise_test_kernels.cpp the way a kernel family instantiates its
// nodes in its own translation unit.
#pragma once

#include <cstdint>
#include <type_traits>

#include "vek/element_type.hpp"
#include "vek/error.hpp"
#include "vek/ops/map.hpp"
#include "vek/ops/op1.hpp"
#include "vek/ops/op2.hpp"

namespace vek::test {

template <typename T>
inline constexpr bool IS_COMPLEX = std::is_same_v<T, Complex<float>> || std::is_same_v<T, Complex<double>>;

// Wrapping for integers, IEEE for floats (f16 through f32), per component
// for complex.
struct TestAddKernel {
  template <typename T>
  static T call(T a, T b) {
    if constexpr (std::is_same_v<T, f16>) {
      return f16::from_f32(a.to_f32() + b.to_f32());
    } else if constexpr (IS_COMPLEX<T>) {
      return T{a.re + b.re, a.im + b.im};
    } else if constexpr (std::is_integral_v<T>) {
      using U = std::make_unsigned_t<T>;
      return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
    } else {
      return a + b;
    }
  }
};

// Wrapping negation for integers, sign flip for floats.
struct TestNegKernel {
  template <typename T>
  static T call(T x) {
    if constexpr (std::is_same_v<T, f16>) {
      return f16::from_bits(static_cast<uint16_t>(x.bits ^ 0x8000u));
    } else if constexpr (std::is_integral_v<T>) {
      using U = std::make_unsigned_t<T>;
      return static_cast<T>(static_cast<U>(U{0} - static_cast<U>(x)));
    } else {
      return -x;
    }
  }
};

// A kernel whose output type differs from its input's.
struct TestLessKernel {
  template <typename T>
  static bool call(T a, T b) {
    return a < b;
  }
};

// Integer division that has no result for a zero divisor: a panic, as the
// integer division kernels do.
struct TestDivKernel {
  static int32_t call(int32_t a, int32_t b) {
    if (b == 0) panic("attempt to divide by zero");
    return a / b;
  }
};

// A closure: a parameter chosen when the node is built.
struct TestScale {
  double factor;
  double call(double x) const { return x * factor; }
};

template <Element T>
using TestAdd = Op2<T, T, TestAddKernel, "Add">;
template <Element T>
using TestLess = Op2<T, T, TestLessKernel, "Less">;
using TestDiv = Op2<int32_t, int32_t, TestDivKernel, "Div">;
template <Element T>
using TestNeg = Op1<IntoType<T>, TestNegKernel, "Neg">;
using TestScaleOp1 = Op1<IntoType<double>, TestScale>;
using TestNegScaleOp1 = Op1<TestNeg<double>, TestScale>;

#define VEK_TEST_ADD_TYPES(X) \
  X(int8_t) X(uint8_t) X(int16_t) X(int32_t) X(int64_t) X(uint64_t) X(f16) X(float) X(double) X(Complex<float>) \
  X(Complex<double>)
#define VEK_TEST_NEG_TYPES(X) X(int8_t) X(int32_t) X(f16) X(double)

}  // namespace vek::test

namespace vek {
#define VEK_X(T) extern template class Op2<T, T, test::TestAddKernel, "Add">;
VEK_TEST_ADD_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) extern template class Op1<IntoType<T>, test::TestNegKernel, "Neg">;
VEK_TEST_NEG_TYPES(VEK_X)
#undef VEK_X
extern template class Op2<double, double, test::TestLessKernel, "Less">;
extern template class Op2<int32_t, int32_t, test::TestDivKernel, "Div">;
extern template class Op1<IntoType<double>, test::TestScale>;
extern template class Op1<test::TestNeg<double>, test::TestScale>;
}  // namespace vek
