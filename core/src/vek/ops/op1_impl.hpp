// Member definitions of Op1: included only by the translation units that
// instantiate one-input node families (see ops/op1.hpp).
#pragma once

#include "vek/ops/op1.hpp"

namespace vek {

template <typename S, typename F, NodeName NAME>
Result<Op1<S, F, NAME>> Op1<S, F, NAME>::make(S source, F kernel) {
  ArraySpecDynamic spec = op1_dynamic_spec(source.spec());
  return Op1(std::move(source), std::move(spec), std::move(kernel));
}

template <typename S, typename F, NodeName NAME>
void Op1<S, F, NAME>::chunk(const void* self, const ChunkCall& call) {
  const Op1& node = *static_cast<const Op1*>(self);
  using SrcCursor = typename PipelineSource<S>::Cursor;
  run_chunk(Op1Cursor<SrcCursor, F>{PipelineSource<S>::cursor(node.source_, call.inputs[0]), node.kernel_}, call);
}

template <typename S, typename F, NodeName NAME>
std::optional<ElementwiseDesc> Op1<S, F, NAME>::as_elementwise() const {
  return ElementwiseDesc{this,     &chunk, 1, {&PipelineSource<S>::leaf(source_), nullptr, nullptr},
                         &Ty<Output>::dtype(), MAY_FAIL};
}

template <typename S, typename F, NodeName NAME>
Result<StridedBuf> Op1<S, F, NAME>::read_data(std::span<const Range> region, ReadContext& ctx,
                                              StridedBuf* out) const {
  VEK_TRY(check_out_buf(out, shape()));
  // A kernel that can fail is evaluated on its own, so the first failing
  // element of its own walk decides the error.
  return read_fused(*as_elementwise(), region, ctx, out, /*fuse_inputs=*/!MAY_FAIL);
}

}  // namespace vek
