// The shared, type-erased handle through which every node is held once it
// is built: a Python Array owns one, every operation node owns one per input.
//
// The handle also caches the node's shape, dtype and spec (AnyMeta), copied
// once when the node is wrapped, so that constructors and readers asking
// about their inputs never call into the node.
//
// Reference counting is std::shared_ptr's: a copy increments atomically, a
// release decrements with acquire-release ordering, so every use through
// other handles happens before the node is destroyed, on whichever thread
// drops the last handle. No weak references are ever taken.
//
// Trees can be millions of nodes deep, so neither reads nor releases may
// recurse once per node without bound: the handle is where every node
// descends into a child, so reads check the thread's remaining stack here
// (StackDepthGuard), and a release that is already nested deeply parks the
// node in a per-thread queue that the outermost release drains in a loop.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "vek/dimension.hpp"
#include "vek/dtype.hpp"
#include "vek/element_type.hpp"
#include "vek/error.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/storage/elementwise_pipeline/operand.hpp"
#include "vek/storage/params.hpp"

namespace vek {

// A node's shape, dtype and spec, owned. The spec's immutable part is shared
// by count with the node's, so all nodes of an expression keep sharing it.
struct AnyMeta {
  DimDyn shape;
  TypeDyn dtype;
  ArraySpecOwned spec;
  // The node or one below it is a reduction: only reads of such trees are
  // planned (HeldResults).
  bool holds_reduction = false;

  // Asks the node for shape(), dtype(), spec() and holds_reduction(), in
  // that order. More than NDIM_MAX dims is an internal error.
  static AnyMeta make(const ArrayStorage& node);
};

class AnyInner {
 public:
  virtual ~AnyInner() = default;
  virtual const ArrayStorage& storage() const = 0;
  virtual const AnyMeta& meta() const = 0;

 private:
  friend class ArrayStorageAny;
  // Set only while the node waits in its thread's release queue (see
  // ArrayStorageAny::release): the queue's one reference to the node, and
  // the node queued before it.
  mutable std::shared_ptr<const AnyInner> parked_self_;
  mutable const AnyInner* parked_next_ = nullptr;
};

template <typename S>
class AnyInnerImpl final : public AnyInner {
 public:
  AnyInnerImpl(S&& storage, AnyMeta&& meta) : meta_(std::move(meta)), storage_(std::move(storage)) {}

  const ArrayStorage& storage() const override { return storage_; }
  const AnyMeta& meta() const override { return meta_; }

 private:
  // Declared after the metadata so that it is destroyed first: the node's
  // input handles go before its cached metadata.
  AnyMeta meta_;
  S storage_;
};

// The dtype test of typed reads: the plain scalar dtype of `expected`
// (scalar, no sub-array, natural itemsize and alignment), else
// UnsupportedDtype "expected dtype {} but got {}".
Status check_element_dtype(ScalarKind expected, const Dtype& found);

class ArrayStorageAny final : public ArrayStorage {
 public:
  // Wraps a fully built node (count 1). The node and its metadata share one
  // heap block with the count.
  template <typename S>
  static ArrayStorageAny make(S node) {
    static_assert(std::is_base_of_v<ArrayStorage, S> && !std::is_same_v<S, ArrayStorageAny>);
    AnyMeta meta = AnyMeta::make(node);
    return ArrayStorageAny(std::make_shared<AnyInnerImpl<S>>(std::move(node), std::move(meta)));
  }
  // Takes over an object already on the heap.
  static ArrayStorageAny from_inner_box(std::unique_ptr<AnyInner> inner);

  ArrayStorageAny(const ArrayStorageAny&) = default;
  ArrayStorageAny(ArrayStorageAny&&) noexcept = default;
  // The node given up goes through release, as in the destructor.
  ArrayStorageAny& operator=(const ArrayStorageAny& other) {
    ArrayStorageAny(other).swap(*this);
    return *this;
  }
  ArrayStorageAny& operator=(ArrayStorageAny&& other) noexcept {
    ArrayStorageAny(std::move(other)).swap(*this);
    return *this;
  }
  ~ArrayStorageAny() {
    if (inner_) release(std::move(inner_));
  }
  void swap(ArrayStorageAny& other) noexcept { inner_.swap(other.inner_); }

  // The wrapped node, and its cached metadata.
  const ArrayStorage& storage() const { return inner_->storage(); }
  const AnyMeta& meta() const { return inner_->meta(); }

  // Forwards to the node once the thread's remaining stack allows one more
  // level (StackDepthGuard::check, whose error comes first).
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override;
  const TypeDyn& dtype() const override;
  ArraySpec spec() const override;
  // "Any" with one child, the wrapped node.
  ArrayStorageInfo info() const override;
  // The node's answer; null where the thread's stack ends first.
  const CompactBorrowed* as_compact() const override;
  std::optional<ElementwiseDesc> as_elementwise() const override;
  // The wrapped node over the same region: the node itself, not this
  // handle, is what parents share.
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;
  bool holds_reduction() const override { return meta().holds_reduction; }

  // Handles sharing this node, this one included (for tests and debugging).
  long use_count() const { return inner_.use_count(); }
  // Both handles refer to the same node.
  bool same_node(const ArrayStorageAny& other) const { return inner_ == other.inner_; }

 private:
  explicit ArrayStorageAny(std::shared_ptr<const AnyInner> inner) : inner_(std::move(inner)) {}

  // Gives up one reference. Destroying a node releases its inputs' handles
  // from inside its destructor, so a chain would recurse once per node:
  // past a fixed nesting the node is parked instead, and the outermost
  // release on the thread destroys the parked nodes one after another.
  static void release(std::shared_ptr<const AnyInner> inner) noexcept;

  std::shared_ptr<const AnyInner> inner_;
};


}  // namespace vek
