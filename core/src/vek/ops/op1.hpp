// The generic one-input element-wise node: a source, a kernel, and the
// node's own ArraySpecDynamic (the source's with one element-wise cost added).
// Reading it runs the kernel over the source's region into the destination
// through the fused evaluator (storage/elementwise_pipeline/fused.hpp),
// which also runs it inside a parent's evaluation.
//
// The source is a typed handle (IntoType<T>) or a one-input node held by
// value, whose kernel then runs inside the same loop (log with a base holds
// its Ln node so). Every one-input node type is an instance under its own
// name, e.g.
//
//   template <Element T> using Neg = Op1<IntoType<T>, NegKernel, "Neg">;
//
// made, with its `extern template` lines, from the family's node list (see
// ops/node_list.hpp). Member definitions live in ops/op1_impl.hpp, which only
// the translation units instantiating a node family include:
//
//   // unary.hpp, from the node list              // unary_neg_abs_sign.cpp, from the list
//   extern template class Op1<IntoType<int8_t>,   #include "vek/ops/op1_impl.hpp"
//                             NegKernel, "Neg">;  template class Op1<IntoType<int8_t>,
//                                                                    NegKernel, "Neg">;
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "vek/element_type.hpp"
#include "vek/error.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/ops/node_name.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/storage/elementwise_pipeline/stage.hpp"
#include "vek/storage/params.hpp"

namespace vek {

template <typename S, typename F, NodeName NAME>
class Op1;

// How a one-input node reads its source: the handle at the bottom of the
// chain is the node's one input, and the kernels of a chain of nodes held
// by value run in one cursor.
template <typename S>
struct PipelineSource;

template <Element T>
struct PipelineSource<IntoType<T>> {
  using Cursor = LeafCursor<T>;
  static constexpr bool MAY_FAIL = false;
  static const ArrayStorageAny& leaf(const IntoType<T>& s) { return s.handle(); }
  static Cursor cursor(const IntoType<T>&, ChunkInput in) { return {in.ptr, in.stride}; }
};

template <typename S, typename F, NodeName NAME>
struct PipelineSource<Op1<S, F, NAME>> {
  using Cursor = Op1Cursor<typename PipelineSource<S>::Cursor, F>;
  static constexpr bool MAY_FAIL = Op1<S, F, NAME>::MAY_FAIL;
  static const ArrayStorageAny& leaf(const Op1<S, F, NAME>& s) { return PipelineSource<S>::leaf(s.source()); }
  static Cursor cursor(const Op1<S, F, NAME>& s, ChunkInput in) {
    return {PipelineSource<S>::cursor(s.source(), in), s.kernel()};
  }
};

// The ArraySpecDynamic of a one-input node over a source with ArraySpec
// `source`: a copy of the source's with one element-wise cost of 1.0 added.
ArraySpecDynamic op1_dynamic_spec(const ArraySpec& source);

template <typename S, typename F, NodeName NAME = "Op1">
class Op1 final : public ArrayStorage {
 public:
  using Input = typename PipelineSource<S>::Cursor::Output;
  using Output = KernelOutput<F, Input>;
  static_assert(Element<Output>, "a kernel must return an element type");

  // Never fails; no shape, dtype or parameter is checked here.
  static Result<Op1> make(S source, F kernel);

  // check_out_buf against the node's shape, then the source's read (its
  // errors unchanged), then the kernel into `out` or a new pool buffer.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return source_.shape(); }
  const TypeDyn& dtype() const override { return Ty<Output>::type_dyn(); }
  // The source's shared part itself, this node's own dynamic part, kind 0.
  ArraySpec spec() const override { return ArraySpec(source_.spec().shared(), dynamic_spec_, SPEC_KIND_OP); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo(NAME.view(), source_); }
  std::optional<ElementwiseDesc> as_elementwise() const override;

  const S& source() const { return source_; }
  const F& kernel() const { return kernel_; }
  const ArraySpecDynamic& dynamic_spec() const { return dynamic_spec_; }

  static constexpr bool MAY_FAIL = kernel_may_fail<F, Input>() || PipelineSource<S>::MAY_FAIL;

 private:
  static void chunk(const void* self, const ChunkCall& call);

  Op1(S source, ArraySpecDynamic dynamic_spec, F kernel)
      : source_(std::move(source)), dynamic_spec_(std::move(dynamic_spec)), kernel_(std::move(kernel)) {}

  S source_;
  ArraySpecDynamic dynamic_spec_;
  F kernel_;
};

}  // namespace vek
