// Member definitions of ReductionOp and the finalize and empty-fill loops:
// included only by the translation units that instantiate a kernel family
// (see ops/reduction/node.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vek/ops/reduction/common.hpp"
#include "vek/ops/reduction/fold.hpp"
#include "vek/ops/reduction/node.hpp"
#include "vek/ops/reduction/read_engine.hpp"
#include "vek/ops/reduction/sum_kernels.hpp"

namespace vek {

namespace reduce {

// Output element i = finalize(cell i, R). The cells may be the outputs
// themselves (same memory and strides): each cell is read before its
// output is written.
template <Element T, typename K>
void finalize_run(const K& kernel, const Finalize1DArgs& a) {
  using S = typename K::template Fold<T>::State;
  using O = typename K::template Output<T>;
  // Only Mean checks for R 0; it panics only when there are cells to write, so a run of length 0
  // passes.
  if constexpr (std::is_same_v<K, MeanKernel>) {
    if (a.reduced_count == 0 && a.len != 0) [[unlikely]]
      panic_no_empty_value("Mean");
  }
  for (size_t i = 0; i < a.len; ++i) {
    // Each state is loaded by value before the store, which keeps in-place cells (states and
    // outputs at the same address) correct.
    const S s = load<S>(a.states + static_cast<ptrdiff_t>(i) * a.state_stride);
    const O o = kernel.template finalize<T>(s, a.reduced_count);
    store(a.out + static_cast<ptrdiff_t>(i) * a.out_stride, o);
  }
}

template <Element T, typename K>
void empty_fill_run(const K& kernel, uint8_t* out, size_t len, ptrdiff_t stride) {
  // Returns before kernel.empty<T>() is called, so a run of length 0 asks the kernel for nothing.
  if (len == 0) return;
  const typename K::template Output<T> v = kernel.template empty<T>();
  for (size_t i = 0; i < len; ++i) store(out + static_cast<ptrdiff_t>(i) * stride, v);
}

}  // namespace reduce

template <Element T, typename K, NodeName NAME>
Result<ReductionOp<T, K, NAME>> ReductionOp<T, K, NAME>::make(IntoType<T> input, std::span<const uint64_t> dims,
                                                               K kernel) {
  // The output itemsize, not the state's, is what bounds the output's bytes; whether empty reduced
  // dims are allowed comes from the kernel type.
  VEK_ASSIGN(ReductionParts parts,
             reduction_parts(input.meta(), dims, K::ALLOWS_EMPTY, static_cast<uint16_t>(sizeof(Output))));
  // The input is moved only after the checks pass; on failure VEK_ASSIGN returns early and the
  // handle goes with the parameter.
  return ReductionOp(std::move(input), std::move(kernel), std::move(parts));
}

template <Element T, typename K, NodeName NAME>
Result<StridedBuf> ReductionOp<T, K, NAME>::read_data(std::span<const Range> region, ReadContext& ctx,
                                                      StridedBuf* out) const {
  using E = reduce::Raw<T>;
  // The element and state layouts let reduce_tile_impl build its iterator; each run it finds goes
  // to the Fold's reduce_tile.
  const auto tile = [](const ReduceTileArgs& a) {
    reduce_tile_impl(a, sizeof(E), alignof(E), sizeof(State), alignof(State), &reduce::reduce_tile<Fold>);
  };
  // Both callables capture this to reach kernel_; they are used only during the read_data_impl
  // call below.
  const auto fin = [this](const Finalize1DArgs& a) { reduce::finalize_run<T, K>(kernel_, a); };
  const auto empty_fill = [this](uint8_t* o, size_t len, ptrdiff_t stride) {
    reduce::empty_fill_run<T, K>(kernel_, o, len, stride);
  };
  // K::FINALIZE lets finalize_states skip the finalize pass entirely when the cells already are
  // the destination.
  const ReductionRead read{.input = input_,
                           .out_shape = shape_,
                           .out_type = Ty<Output>::type_dyn(),
                           .state_size = sizeof(State),
                           .state_align = alignof(State),
                           .reduced = reduced_,
                           .finalize = K::FINALIZE,
                           .tile = tile,
                           .fin = fin,
                           .empty_fill = empty_fill,
                           .layout_order = spec_.read_layout_order,
                           .node = *this};
  return read_data_impl(read, region, ctx, out);
}

template <Element T, typename K, NodeName NAME>
void ReductionOp<T, K, NAME>::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  // Example: input [4,5], dim 1 reduced, output region [1,3) gives the input region [1,3)×[0,5).
  const Region in_region = reduction_input_region(input_.shape(), reduced_, region);
  visit(input_, in_region);
}

}  // namespace vek
