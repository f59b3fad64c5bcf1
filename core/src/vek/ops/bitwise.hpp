// The bitwise nodes: And, Or, Xor and Not over bool and the integers, the
// shifts and rotations, the bit counts (u32 output), ReverseBits and
// SwapBytes. Each is the generic two-input (or one-input) node under its own
// name with its kernel from ops/bitwise_kernels.hpp; the logical operations
// build the bool members over operands cast to bool.
//
//   And<uint8_t>::make(a, b)                  -> Result<And<uint8_t>>
//   BitwiseRotateLeft<int16_t>::make(x, n)     (n: IntoType<uint32_t>)
//   CountOnes<int64_t>::make(x, {})           -> Result<CountOnes<int64_t>>
//   make_not(IntoType<bool>)                  -> Result<Not<bool>>
//
// The members are listed in ops/bitwise_kernels.hpp; their code is compiled
// in three translation units (bitwise_logic.cpp: And, Or, Xor, Not;
// bitwise_shift.cpp: shifts and rotations; bitwise_bits.cpp: counts,
// ReverseBits, SwapBytes) and declared extern here.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "vek/element_type.hpp"
#include "vek/ops/bitwise_kernels.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/ops/op1.hpp"
#include "vek/ops/op2.hpp"

namespace vek {

// A bool input whose elements reach the kernel as raw bytes. NOT is defined
// for every byte a bool array may hold (a NumPy view of other data may hold
// any), so its bool loop must never load a byte as a C++ bool, which the
// compiler takes to be 0 or 1. Answers every storage operation as the typed
// handle it wraps, so it prints as that handle ("IntoType" over the input).
class BoolBytes final : public ArrayStorage {
 public:
  explicit BoolBytes(IntoType<bool> input) : input_(std::move(input)) {}

  const IntoType<bool>& input() const { return input_; }

  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return input_.shape(); }
  const TypeDyn& dtype() const override { return input_.dtype(); }
  ArraySpec spec() const override { return input_.spec(); }
  ArrayStorageInfo info() const override { return input_.info(); }
  const CompactBorrowed* as_compact() const override { return input_.as_compact(); }

 private:
  IntoType<bool> input_;
};

// The bool leaf's operand read as u8: same size, same alignment, same bytes.
template <>
struct PipelineSource<BoolBytes> {
  using Stage = OperandTyped<uint8_t>;
  static Result<Stage> read(const BoolBytes& s, std::span<const Range> region, ReadContext& ctx);
};

template <Element T>
using And = Op2<T, T, AndKernel, "And">;
template <Element T>
using Or = Op2<T, T, OrKernel, "Or">;
template <Element T>
using Xor = Op2<T, T, XorKernel, "Xor">;

template <Element T>
using NotSource = std::conditional_t<std::is_same_v<T, bool>, BoolBytes, IntoType<T>>;
template <Element T>
using Not = Op1<NotSource<T>, NotKernel<T>, "Not">;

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

// The Not node over a typed input (bool input read through BoolBytes).
template <Element T>
Result<Not<T>> make_not(IntoType<T> input) {
  return Not<T>::make(NotSource<T>(std::move(input)), NotKernel<T>{});
}

#define VEK_X(T)                                             \
  extern template class Op2<T, T, AndKernel, "And">;         \
  extern template class Op2<T, T, OrKernel, "Or">;           \
  extern template class Op2<T, T, XorKernel, "Xor">;         \
  extern template class Op1<NotSource<T>, NotKernel<T>, "Not">;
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
