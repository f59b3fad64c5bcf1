// The members of And, Or, Xor and Not, and the byte reading of bool input
// that Not over bool relies on (see ops/bitwise.hpp).
#include "vek/ops/bitwise.hpp"
#include "vek/ops/op1_impl.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

Result<StridedBuf> BoolBytes::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  return input_.read_data(region, ctx, out);
}

Result<OperandTyped<uint8_t>> PipelineSource<BoolBytes>::read(const BoolBytes& s, std::span<const Range> region,
                                                              ReadContext& ctx) {
  VEK_ASSIGN(OperandTyped<bool> leaf, s.input().handle().template read_as_elementwise_pipeline<bool>(region, ctx));
  return OperandTyped<uint8_t>(std::move(leaf.operand()));
}

#define VEK_X(T)                                      \
  template class Op2<T, T, AndKernel, "And">;         \
  template class Op2<T, T, OrKernel, "Or">;           \
  template class Op2<T, T, XorKernel, "Xor">;         \
  template class Op1<NotSource<T>, NotKernel<T>, "Not">;
VEK_BITWISE_LOGIC_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
