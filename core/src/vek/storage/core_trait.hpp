// The interface every storage node implements: leaves, operation nodes,
// shape views and the handles through which nodes hold one another.
//
// Nodes are built once and never change; a read leaves every node untouched.
// All scratch state of a read lives in the reader's ReadContext and in the
// destination, which is what lets one tree be read from several threads at
// once, each reader with its own context.
//
// The read contract of read_data(region, ctx, out):
// - region: one half-open range per dim (start <= end <= extent), in dim
//   order; empty for a node of ndim 0.
// - Before producing any element a node validates the region and `out`
//   (check_get_range, check_out_buf) in the order of its node family.
// - With `out` (non-null), the node writes every element of the region into
//   it at out's strides and returns out->writable_view(); the caller may drop
//   that result.
// - Without `out`, it returns a ReadOnlyView of memory it (or a node below
//   it) holds, or a Pooled buffer from ctx.pool() that it filled, in a layout
//   of its choosing. Views stay valid while the caller keeps the tree alive.
// - The elements are in the node's dtype; errors of child reads pass
//   through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vek/dimension.hpp"
#include "vek/dtype.hpp"
#include "vek/error.hpp"
#include "vek/storage/buf.hpp"
#include "vek/storage/elementwise_pipeline/fused.hpp"
#include "vek/storage/info.hpp"
#include "vek/storage/params.hpp"
#include "vek/util/fn_ref.hpp"

namespace vek {

class ReadContext;
class ArrayStorage;

// (child, region of the child): one child a read asks for, and the bounding
// region of what it asks of it.
using ChildRegionFn = FnRef<void(const ArrayStorage&, std::span<const Range>)>;
// A borrowed view of the compressed blocks of block-compressed storage,
// valid while that node lives; defined with compact storage.
class CompactBorrowed;

class ArrayStorage {
 public:
  virtual ~ArrayStorage() = default;

  virtual Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const = 0;
  // The queries never fail, allocate nothing (info: only the heap list of a
  // node of more than two children) and return references into the node.
  virtual std::span<const uint64_t> shape() const = 0;
  virtual const TypeDyn& dtype() const = 0;
  virtual ArraySpec spec() const = 0;
  virtual ArrayStorageInfo info() const = 0;
  // The compressed blocks of block-compressed storage; null for every other
  // node. Handles pass the question on to the node they wrap.
  virtual const CompactBorrowed* as_compact() const { return nullptr; }
  // How an element-wise node is evaluated chunk by chunk, so that a parent
  // can fuse it into its own evaluation; nothing for every other node.
  // Handles pass the question on to the node they wrap.
  virtual std::optional<ElementwiseDesc> as_elementwise() const { return std::nullopt; }
  // Calls `visit` for the children a read of `region` (in bounds, no range
  // empty) reads, each with the bounding region of what that read asks of
  // it; a child may be visited more than once. What lets a read be planned
  // before it starts (HeldResults): a region reported too large or too small
  // costs work, never values. The default: an element-wise node's inputs
  // over `region`, every other node's children whole.
  virtual void child_regions(std::span<const Range> region, ChildRegionFn visit) const;
  // Whether this node or one below it is a reduction. Handles answer from
  // the metadata they cached when the node was wrapped.
  virtual bool holds_reduction() const;

  size_t ndim() const { return shape().size(); }

 protected:
  ArrayStorage() = default;
  ArrayStorage(const ArrayStorage&) = default;
  ArrayStorage(ArrayStorage&&) = default;
  ArrayStorage& operator=(const ArrayStorage&) = default;
  ArrayStorage& operator=(ArrayStorage&&) = default;
};

// A borrowed reference to a node that is itself a node, forwarding every
// operation: it lets a reader hand a node by reference to code that wants a
// node type. Never placed under a shared handle.
template <typename S>
class View final : public ArrayStorage {
 public:
  explicit View(const S& node) : node_(&node) {}

  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override {
    return node_->read_data(region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return node_->shape(); }
  const TypeDyn& dtype() const override { return node_->dtype(); }
  ArraySpec spec() const override { return node_->spec(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("View", *node_); }
  const CompactBorrowed* as_compact() const override { return node_->as_compact(); }
  std::optional<ElementwiseDesc> as_elementwise() const override { return node_->as_elementwise(); }
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override { visit(*node_, region); }
  bool holds_reduction() const override { return node_->holds_reduction(); }

  const S& get() const { return *node_; }

 private:
  const S* node_;
};

// Fills every unset setting of `params` from the node's spec (encoder, block
// shape with its pinned dims, block size, read size); set values stay.
void override_from_storage(ArrayParams& params, const ArrayStorage& storage);

// The params rule of both in-memory leaves: without pinned dims, pin none
// of the ndim dims and, if no block shape is given either, start from blocks
// of 1 in every dim. Given pinned dims, the params stay as they are.
// ndim <= NDIM_MAX.
void complete_in_memory_leaf_params(ArrayParams& params, size_t ndim);

// The spec of an in-memory leaf of `shape` and `dtype` made from `params`
// (complete_in_memory_leaf_params, then into_spec): what Plain and Scalar
// report before their own adjustments. Remembers the last spec made on the
// calling thread, so the same leaf made again in a loop (`a * 2.0`, an
// `asarray` of same-shaped data) reuses it instead of tuning again.
Result<ArraySpecOwned> in_memory_leaf_spec(ArrayParams params, std::span<const uint64_t> shape, const Dtype& dtype);

}  // namespace vek
