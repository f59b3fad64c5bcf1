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
Result<typename Op1<S, F, NAME>::Stage> Op1<S, F, NAME>::read_as_elementwise_pipeline(std::span<const Range> region,
                                                                                     ReadContext& ctx) const {
  VEK_ASSIGN(typename PipelineSource<S>::Stage source, PipelineSource<S>::read(source_, region, ctx));
  return Stage(std::move(source), kernel_);
}

template <typename S, typename F, NodeName NAME>
Result<StridedBuf> Op1<S, F, NAME>::read_data(std::span<const Range> region, ReadContext& ctx,
                                              StridedBuf* out) const {
  static_assert(ElementwisePipelineImpl<Stage, Output>);
  VEK_TRY(check_out_buf(out, shape()));
  VEK_ASSIGN(Stage stage, read_as_elementwise_pipeline(region, ctx));
  return stage.to_buf(region, ctx, out);
}

}  // namespace vek
