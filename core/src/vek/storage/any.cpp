#include "vek/storage/any.hpp"

#include <atomic>

#include "vek/storage/read_context.hpp"
#include "vek/util/stack_guard.hpp"

namespace vek {

AnyMeta AnyMeta::make(const ArrayStorage& node) {
  DimDyn shape = DimDyn::from(node.shape());
  TypeDyn dtype = node.dtype();
  ArraySpecOwned spec = node.spec().to_owned();
  const bool holds_reduction = node.holds_reduction();
  return AnyMeta{std::move(shape), std::move(dtype), std::move(spec), holds_reduction};
}

namespace {

std::unexpected<Error> check_element_dtype_fail(ScalarKind expected, const Dtype& found) {
  return fail(ErrorKind::UnsupportedDtype, "expected dtype {} but got {}", Dtype::plain(expected), found);
}

}  // namespace

Status check_element_dtype(ScalarKind expected, const Dtype& found) {
  if (!found.is_plain_of(expected)) [[unlikely]]
    return check_element_dtype_fail(expected, found);
  return {};
}

namespace {

// Node destructions nested inside one another before a release parks the
// node: deep enough that ordinary trees go in one release, shallow enough
// (a few KiB of frames) for any thread's stack.
constexpr uint32_t RELEASE_NESTING_MAX = 32;

// Trivially destructible, so releases made while static objects are
// destroyed, after the thread's own thread_locals, still find it usable.
struct ReleaseQueue {
  uint32_t nesting = 0;
  const AnyInner* parked = nullptr;  // newest first
};

constinit thread_local ReleaseQueue release_queue;

}  // namespace

void ArrayStorageAny::release(std::shared_ptr<const AnyInner> inner) noexcept {
  ReleaseQueue& q = release_queue;
  // Only a sole owner may park: no other handle, on any thread, can then
  // reach the node's parking fields. With other owners the release is a
  // plain decrement (unless they all let go at this very moment, which
  // costs one more level, not a chain).
  if (q.nesting >= RELEASE_NESTING_MAX && inner.use_count() == 1) {
    // Pairs with the other owners' releasing decrements, as the final
    // decrement itself would.
    std::atomic_thread_fence(std::memory_order_acquire);
    const AnyInner* node = inner.get();
    node->parked_next_ = q.parked;
    node->parked_self_ = std::move(inner);
    q.parked = node;
    return;
  }
  ++q.nesting;
  inner.reset();
  --q.nesting;
  if (q.nesting != 0) return;
  while (const AnyInner* node = q.parked) {
    q.parked = node->parked_next_;
    std::shared_ptr<const AnyInner> last = std::move(node->parked_self_);
    ++q.nesting;
    last.reset();
    --q.nesting;
  }
}

ArrayStorageAny ArrayStorageAny::from_inner_box(std::unique_ptr<AnyInner> inner) {
  return ArrayStorageAny(std::shared_ptr<const AnyInner>(std::move(inner)));
}

Result<StridedBuf> ArrayStorageAny::read_data(std::span<const Range> region, ReadContext& ctx,
                                              StridedBuf* out) const {
  const StackDepthGuard level;
  VEK_TRY(level.check());
  return storage().read_data(region, ctx, out);
}

std::span<const uint64_t> ArrayStorageAny::shape() const { return meta().shape; }
const TypeDyn& ArrayStorageAny::dtype() const { return meta().dtype; }
ArraySpec ArrayStorageAny::spec() const { return meta().spec.as_spec(); }
ArrayStorageInfo ArrayStorageAny::info() const { return ArrayStorageInfo("Any", storage()); }
const CompactBorrowed* ArrayStorageAny::as_compact() const {
  // Only wrappers pass the question on, but a chain of them may be deep.
  // Where the stack ends the answer is "not compact": a caller then reads
  // the tree instead, and that read reports the depth.
  const StackDepthGuard level;
  if (!level.check()) return nullptr;
  return storage().as_compact();
}
std::optional<ElementwiseDesc> ArrayStorageAny::as_elementwise() const { return storage().as_elementwise(); }
void ArrayStorageAny::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  visit(storage(), region);
}


}  // namespace vek
