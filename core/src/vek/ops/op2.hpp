// The generic two-input element-wise node: two typed children of one shape,
// a kernel value (empty, or the operation's parameters), and the node's own
// ArraySpecDynamic combined from both children. Reading it reads the same region
// of a, then b, and runs the kernel over them into the destination through
// the fused evaluator (storage/elementwise_pipeline/fused.hpp), which also
// runs it inside a parent's evaluation. The node never broadcasts: the
// operations broadcast their operands before building it.
//
// Every two-input node type is an instance under its own name, e.g.
//
//   template <Element T> using Add = Op2<T, T, AddKernel, "Add">;
//
// built with Add<T>::make(a, b). A node over its caller's operands in
// reverse order is built with make(b, a, {}, /*swapped=*/true) and shown in
// the caller's order by a wrapper (Greater, ops/cmp.hpp).
// Member definitions live in ops/op2_impl.hpp, which only the translation
// unit instantiating a node family includes (`template class Op2<...>;`
// there, `extern template class Op2<...>;` in the family's header).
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

// Same ndim and extents, else InvalidArgument "Op2 shape mismatch between
// `a` {} and `b` {}" naming the caller's first operand first: `a` unless
// `swapped` (then `b`).
Status check_op2_shapes(std::span<const uint64_t> a, std::span<const uint64_t> b, bool swapped);

// The ArraySpecDynamic of a two-input node over children with ArraySpecs
// `first` and `second` in the caller's order: combine_elementwise_hints and
// combine_block_layout over (first, second), then ArraySpecDynamic::make.
ArraySpecDynamic op2_dynamic_spec(const ArraySpec& first, const ArraySpec& second);

template <Element A, Element B, typename K, NodeName NAME = "Op2">
class Op2 final : public ArrayStorage {
 public:
  using Output = KernelOutput<K, A, B>;
  static_assert(Element<Output>, "a kernel must return an element type");

  // `swapped`: the handles arrive in reverse of the caller's operand order
  // (the caller's first operand is b). It orders the mismatch message and
  // the ArraySpec combination only, and is not kept. On error both handles are
  // released.
  static Result<Op2> make(IntoType<A> a, IntoType<B> b, K kernel = K{}, bool swapped = false);

  // check_out_buf against the node's shape, then a's read, then b's (each
  // error unchanged; a's buffer is released when b fails), then the stage
  // into `out` or a new pool buffer. Element-wise inputs are fused into
  // the one evaluation (fused.hpp) unless the kernel can fail.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return a_.shape(); }
  const TypeDyn& dtype() const override { return Ty<Output>::type_dyn(); }
  // a's shared part itself, this node's own dynamic part, kind 0.
  ArraySpec spec() const override { return ArraySpec(a_.spec().shared(), spec_, SPEC_KIND_OP); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo(NAME.view(), a_, b_); }
  std::optional<ElementwiseDesc> as_elementwise() const override;

  const IntoType<A>& a() const { return a_; }
  const IntoType<B>& b() const { return b_; }
  const K& kernel() const { return kernel_; }
  const ArraySpecDynamic& dynamic_spec() const { return spec_; }

 private:
  Op2(IntoType<A> a, IntoType<B> b, K kernel, ArraySpecDynamic spec)
      : a_(std::move(a)), b_(std::move(b)), kernel_(std::move(kernel)), spec_(std::move(spec)) {}

  IntoType<A> a_;
  IntoType<B> b_;
  K kernel_;
  static constexpr bool MAY_FAIL = kernel_may_fail<K, A, B>();
  static void chunk(const void* self, const ChunkCall& call);

  ArraySpecDynamic spec_;
};

}  // namespace vek
