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
// The nodes are listed below, their element types in
// ops/bitwise_kernels.hpp; their code is compiled in three translation
// units (bitwise_logic.cpp: And, Or, Xor, Not; bitwise_shift.cpp: shifts and
// rotations; bitwise_bits.cpp: counts, ReverseBits, SwapBytes) and declared
// extern here.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vek/element_type.hpp"
#include "vek/ops/bitwise_kernels.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/ops/node_list.hpp"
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

// The nodes over one value type T (see ops/node_list.hpp). And, Or, Xor and
// Not over VEK_BITWISE_LOGIC_TYPES (bitwise_logic.cpp):
#define VEK_BITWISE_LOGIC_NODES(X, T)                                                       \
  X(And, OP2, AndKernel, T, T) X(Or, OP2, OrKernel, T, T) X(Xor, OP2, XorKernel, T, T) \
  X(Not, OP1, NotKernel<T>, T)
// Over VEK_BITWISE_INTEGER_TYPES: the shifts (value and amount of type T)
// and rotations (amount u32) (bitwise_shift.cpp),
#define VEK_BITWISE_SHIFT_NODES(X, T)                                                                   \
  X(BitwiseShiftLeft, OP2, BitwiseShiftLeftKernel, T, T)                                                \
  X(BitwiseShiftRight, OP2, BitwiseShiftRightKernel, T, T)                                              \
  X(BitwiseRotateLeft, OP2, BitwiseRotateLeftKernel, T, uint32_t)                                       \
  X(BitwiseRotateRight, OP2, BitwiseRotateRightKernel, T, uint32_t)
// the bit counts, ReverseBits and SwapBytes (bitwise_bits.cpp).
#define VEK_BITWISE_BITS_NODES(X, T)                                                                    \
  X(CountOnes, OP1, CountOnesKernel, T) X(CountZeros, OP1, CountZerosKernel, T)                         \
  X(LeadingZeros, OP1, LeadingZerosKernel, T) X(TrailingZeros, OP1, TrailingZerosKernel, T)             \
  X(ReverseBits, OP1, ReverseBitsKernel, T) X(SwapBytes, OP1, SwapBytesKernel, T)

VEK_BITWISE_LOGIC_NODES(VEK_NODE_ALIAS, T)
VEK_BITWISE_SHIFT_NODES(VEK_NODE_ALIAS, T)
VEK_BITWISE_BITS_NODES(VEK_NODE_ALIAS, T)

#define VEK_X(T) VEK_BITWISE_LOGIC_NODES(VEK_NODE_EXTERN, T)
VEK_BITWISE_LOGIC_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T)                                  \
  VEK_BITWISE_SHIFT_NODES(VEK_NODE_EXTERN, T)     \
  VEK_BITWISE_BITS_NODES(VEK_NODE_EXTERN, T)
VEK_BITWISE_INTEGER_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
