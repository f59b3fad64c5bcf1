// The reduction node: one generic node behind the eleven reductions, an
// input of element type T, a kernel K and a name for `info`.
//
//   template <Element T> using Sum = ReductionOp<T, SumKernel, "Sum">;
//   Sum<float>::make(input, dims)               -> Result<Sum<float>>
//   Variance<double>::make(input, dims, {ddof})
//   ArgMax<f16>::make(input, dim)
//
// Building it checks the dims and fixes the output shape (the kept dims, in
// order) and spec; reading it hands the read engine the kernel's sizes and
// three callables: the tile callable (its fold entry reduce_tile<Fold>), the
// finalize callable and the empty fill. Member definitions live in
// ops/reduction/node_impl.hpp, included only by the translation units that
// instantiate a kernel family.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "vek/dimension.hpp"
#include "vek/element_type.hpp"
#include "vek/error.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/ops/node_name.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/storage/params.hpp"

namespace vek {

using ReducedMask = ArrayVec<bool, NDIM_MAX>;

// What construction derives from the input's cached facts.
struct ReductionParts {
  DimDyn shape;  // the kept dims' extents, in dim order
  ArraySpecDynamic spec;
  ReducedMask reduced;  // one entry per input dim
};

// The construction shared by every reduction node. Each dim in the given
// order: InvalidArgument "dim {} out of bounds for array of ndim {}", then
// "duplicate dim {}"; then, unless `allows_empty`, the first reduced dim of
// extent 0 in dim order: "reduction on empty dimension not supported". The
// reduced count and the output's bytes are products checked against 64
// bits (InvalidShapeOperation "shape has overflowed u64 product with
// itemsize {}: [{}]"); only a lazy view with an empty dim can get there.
// The output spec keeps the input's hints of the kept dims, renumbered, and
// costs (R + 4) times the input's.
Result<ReductionParts> reduction_parts(const AnyMeta& input, std::span<const uint64_t> dims, bool allows_empty,
                                       uint16_t out_itemsize);

template <Element T, typename K, NodeName NAME>
class ReductionOp final : public ArrayStorage {
 public:
  using Kernel = K;
  using Fold = typename K::template Fold<T>;
  using State = typename Fold::State;
  using Output = typename K::template Output<T>;

  // On error the input handle is released.
  static Result<ReductionOp> make(IntoType<T> input, std::span<const uint64_t> dims, K kernel = K{});
  static Result<ReductionOp> make(IntoType<T> input, uint64_t dim, K kernel = K{}) {
    return make(std::move(input), std::span<const uint64_t>(&dim, 1), std::move(kernel));
  }

  // The read engine with this kernel's parameters (see read_engine.hpp).
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return Ty<Output>::type_dyn(); }
  // The input's shared part, this node's own dynamic part, kind 0.
  ArraySpec spec() const override { return ArraySpec(input_.meta().spec.shared, spec_, SPEC_KIND_OP); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo(NAME.view(), input_); }
  // The input over the kept dims' ranges, the reduced dims whole.
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;
  bool holds_reduction() const override { return true; }

  const IntoType<T>& input() const { return input_; }
  const K& kernel() const { return kernel_; }
  std::span<const bool> reduced() const { return reduced_; }
  const ArraySpecDynamic& dynamic_spec() const { return spec_; }

 private:
  ReductionOp(IntoType<T> input, K kernel, ReductionParts parts)
      : input_(std::move(input)),
        kernel_(std::move(kernel)),
        shape_(std::move(parts.shape)),
        spec_(std::move(parts.spec)),
        reduced_(std::move(parts.reduced)) {}

  IntoType<T> input_;
  K kernel_;
  DimDyn shape_;
  ArraySpecDynamic spec_;
  ReducedMask reduced_;
};

}  // namespace vek
