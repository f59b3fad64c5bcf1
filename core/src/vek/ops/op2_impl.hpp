// Member definitions of Op2: included only by the translation units that
// instantiate two-input node families (see ops/op2.hpp).
#pragma once

#include "vek/ops/op2.hpp"

namespace vek {

template <Element A, Element B, typename K, NodeName NAME>
Result<Op2<A, B, K, NAME>> Op2<A, B, K, NAME>::make(IntoType<A> a, IntoType<B> b, K kernel, bool swapped) {
  VEK_TRY(check_op2_shapes(a.shape(), b.shape(), swapped));
  ArraySpecDynamic spec = swapped ? op2_dynamic_spec(b.spec(), a.spec()) : op2_dynamic_spec(a.spec(), b.spec());
  return Op2(std::move(a), std::move(b), std::move(kernel), std::move(spec));
}

template <Element A, Element B, typename K, NodeName NAME>
void Op2<A, B, K, NAME>::chunk(const void* self, const ChunkCall& call) {
  run_op2_chunk<A, B, K>(static_cast<const Op2*>(self)->kernel_, call);
}

template <Element A, Element B, typename K, NodeName NAME>
std::optional<ElementwiseDesc> Op2<A, B, K, NAME>::as_elementwise() const {
  return ElementwiseDesc{this, &chunk, 2, {&a_.handle(), &b_.handle(), nullptr}, &Ty<Output>::dtype(), MAY_FAIL};
}

template <Element A, Element B, typename K, NodeName NAME>
Result<StridedBuf> Op2<A, B, K, NAME>::read_data(std::span<const Range> region, ReadContext& ctx,
                                                 StridedBuf* out) const {
  VEK_TRY(check_out_buf(out, shape()));
  // A kernel that can fail is evaluated on its own, so the first failing
  // element of its own walk decides the error.
  return read_fused(*as_elementwise(), region, ctx, out, /*fuse_inputs=*/!MAY_FAIL);
}

}  // namespace vek
