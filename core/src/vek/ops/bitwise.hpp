// The bitwise nodes: And, Or, Xor and Not over bool and the integers, the
// shifts and rotations, the bit counts (u32 output), ReverseBits and
// SwapBytes. Each is the generic two-input (or one-input) node under its own
// name with its kernel from ops/bitwise_kernels.hpp; the logical operations
// build the bool members over operands cast to bool.
//
//   And<uint8_t>::make(a, b)                  -> Result<And<uint8_t>>
//   BitwiseRotateLeft<int16_t>::make(x, n)     (n: IntoType<uint32_t>)
//   CountOnes<int64_t>::make(x, {})           -> Result<CountOnes<int64_t>>
//
// The members are listed in ops/bitwise_kernels.hpp; their code is compiled
// in three translation units (bitwise_logic.cpp: And, Or, Xor, Not;
// bitwise_shift.cpp: shifts and rotations; bitwise_bits.cpp: counts,
// ReverseBits, SwapBytes) and declared extern here.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vek/element_type.hpp"
#include "vek/ops/bitwise_kernels.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/ops/op1.hpp"
#include "vek/ops/op2.hpp"

namespace vek {

// Bool inputs reach the bitwise kernels as bytes. A byte other than 0 or 1
// is possible (a NumPy bool view of other data), and a C++ bool holding one
// is undefined; besides, GCC vectorises bools made by comparisons but not
// bools loaded from memory. So the loops of And, Or and Xor over bool test
// each byte against zero (any non-zero byte is True), and Not's loop hands the
// byte itself to NotKernel<bool>, which takes bit 0 only.
namespace bitwise {

template <bool CONTIGUOUS>
inline uint8_t byte_at(const LeafCursor<bool>& c, uint64_t i) {
  uint8_t v;
  std::memcpy(&v, c.ptr + static_cast<ptrdiff_t>(CONTIGUOUS ? i : i * static_cast<uint64_t>(c.stride)), 1);
  return v;
}

template <typename K>
concept BoolPairKernel = std::same_as<K, AndKernel> || std::same_as<K, OrKernel> || std::same_as<K, XorKernel>;

}  // namespace bitwise

template <bitwise::BoolPairKernel K>
struct Op2CursorOf<LeafCursor<bool>, LeafCursor<bool>, K> {
  using Output = bool;
  static constexpr size_t WIDEST = 1;

  LeafCursor<bool> a;
  LeafCursor<bool> b;
  K kernel;

  template <bool CONTIGUOUS>
  bool get(uint64_t i) const {
    return K::call(bitwise::byte_at<CONTIGUOUS>(a, i) != 0, bitwise::byte_at<CONTIGUOUS>(b, i) != 0);
  }
};

template <>
struct Op1Cursor<LeafCursor<bool>, NotKernel<bool>> {
  using Output = bool;
  static constexpr size_t WIDEST = 1;

  LeafCursor<bool> src;
  NotKernel<bool> kernel;

  template <bool CONTIGUOUS>
  bool get(uint64_t i) const {
    return NotKernel<bool>::call(bitwise::byte_at<CONTIGUOUS>(src, i));
  }
};

template <Element T>
using And = Op2<T, T, AndKernel, "And">;
template <Element T>
using Or = Op2<T, T, OrKernel, "Or">;
template <Element T>
using Xor = Op2<T, T, XorKernel, "Xor">;

template <Element T>
using Not = Op1<IntoType<T>, NotKernel<T>, "Not">;

// Value and amount of one type T.
template <Element T>
using BitwiseShiftLeft = Op2<T, T, BitwiseShiftLeftKernel, "BitwiseShiftLeft">;
template <Element T>
using BitwiseShiftRight = Op2<T, T, BitwiseShiftRightKernel, "BitwiseShiftRight">;
// Value of type T, amount u32.
template <Element T>
using BitwiseRotateLeft = Op2<T, uint32_t, BitwiseRotateLeftKernel, "BitwiseRotateLeft">;
template <Element T>
using BitwiseRotateRight = Op2<T, uint32_t, BitwiseRotateRightKernel, "BitwiseRotateRight">;

template <Element T>
using CountOnes = Op1<IntoType<T>, CountOnesKernel, "CountOnes">;
template <Element T>
using CountZeros = Op1<IntoType<T>, CountZerosKernel, "CountZeros">;
template <Element T>
using LeadingZeros = Op1<IntoType<T>, LeadingZerosKernel, "LeadingZeros">;
template <Element T>
using TrailingZeros = Op1<IntoType<T>, TrailingZerosKernel, "TrailingZeros">;
template <Element T>
using ReverseBits = Op1<IntoType<T>, ReverseBitsKernel, "ReverseBits">;
template <Element T>
using SwapBytes = Op1<IntoType<T>, SwapBytesKernel, "SwapBytes">;

#define VEK_X(T)                                             \
  extern template class Op2<T, T, AndKernel, "And">;         \
  extern template class Op2<T, T, OrKernel, "Or">;           \
  extern template class Op2<T, T, XorKernel, "Xor">;         \
  extern template class Op1<IntoType<T>, NotKernel<T>, "Not">;
VEK_BITWISE_LOGIC_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T)                                                                          \
  extern template class Op2<T, T, BitwiseShiftLeftKernel, "BitwiseShiftLeft">;            \
  extern template class Op2<T, T, BitwiseShiftRightKernel, "BitwiseShiftRight">;          \
  extern template class Op2<T, uint32_t, BitwiseRotateLeftKernel, "BitwiseRotateLeft">;   \
  extern template class Op2<T, uint32_t, BitwiseRotateRightKernel, "BitwiseRotateRight">; \
  extern template class Op1<IntoType<T>, CountOnesKernel, "CountOnes">;                   \
  extern template class Op1<IntoType<T>, CountZerosKernel, "CountZeros">;                 \
  extern template class Op1<IntoType<T>, LeadingZerosKernel, "LeadingZeros">;             \
  extern template class Op1<IntoType<T>, TrailingZerosKernel, "TrailingZeros">;           \
  extern template class Op1<IntoType<T>, ReverseBitsKernel, "ReverseBits">;               \
  extern template class Op1<IntoType<T>, SwapBytesKernel, "SwapBytes">;
VEK_BITWISE_INTEGER_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
