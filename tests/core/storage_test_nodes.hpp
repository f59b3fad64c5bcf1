// Small storage nodes for interface tests: a leaf over a byte vector in C
// order, and a one-input node over a handle. Both can carry a Probe that
// records their destruction.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "vek/storage/any.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/storage/read_context.hpp"
#include "test_support.hpp"

namespace vek::test {

// Records how often, and on which thread, the node owning it was destroyed
// (moved-from nodes hold no probe and record nothing).
struct Probe {
  std::atomic<int> destroyed{0};
  std::atomic<std::thread::id> thread{};
};

struct ProbeRef {
  std::shared_ptr<Probe> probe;
  ProbeRef() = default;
  explicit ProbeRef(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
  ProbeRef(ProbeRef&& o) noexcept : probe(std::move(o.probe)) {}
  ProbeRef& operator=(ProbeRef&&) = delete;
  ~ProbeRef() {
    if (probe) {
      probe->thread.store(std::this_thread::get_id());
      probe->destroyed.fetch_add(1);
    }
  }
};

// A C-ordered leaf. Without an out buffer a read returns a view of its
// bytes, or (pooled = true) a Pooled copy from the context's pool. A hook
// runs inside every read, after the checks.
class VecLeaf final : public ArrayStorage {
 public:
  VecLeaf(std::vector<uint64_t> shape, Dtype dtype, std::vector<uint8_t> bytes, bool pooled = false,
          std::shared_ptr<Probe> probe = nullptr)
      : shape_(DimDyn::from(shape)),
        dtype_(std::move(dtype)),
        spec_(expect_ok(ArrayParams().into_spec(shape, dtype_.dtype(), SPEC_KIND_IN_MEMORY), "test spec")),
        bytes_(std::move(bytes)),
        pooled_(pooled),
        probe_(std::move(probe)) {}

  template <Element T>
  static VecLeaf of(std::vector<uint64_t> shape, const std::vector<T>& values, bool pooled = false,
                    std::shared_ptr<Probe> probe = nullptr) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return VecLeaf(std::move(shape), Ty<T>::dtype(), std::move(bytes), pooled, std::move(probe));
  }

  std::function<void()> on_read;
  const CompactBorrowed* compact = nullptr;

  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override {
    VEK_TRY(check_get_range(shape_, region));
    VEK_TRY(check_out_buf(out, shape_));
    if (on_read) on_read();
    const uint16_t itemsize = dtype_.dtype().itemsize();
    const std::vector<int64_t> strides = c_strides(shape_, itemsize);
    int64_t origin = 0;
    std::vector<uint64_t> extents;
    for (size_t d = 0; d < region.size(); ++d) {
      origin += static_cast<int64_t>(region[d].start) * strides[d];
      extents.push_back(region[d].len());
    }
    const std::span<const uint8_t> src = std::span<const uint8_t>(bytes_).subspan(static_cast<size_t>(origin));
    if (out == nullptr && !pooled_) return StridedBuf::read_only(src, strides);
    std::vector<uint8_t> order(shape_.size());
    for (size_t d = 0; d < order.size(); ++d) order[d] = static_cast<uint8_t>(d);
    StridedBuf dst = materialize_out_buf(out, ctx.pool(), extents, itemsize, dtype_.dtype().alignment().value(), order);
    dst.copy_from(src, strides, extents, dtype_.dtype());
    return dst;
  }
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return dtype_; }
  ArraySpec spec() const override { return spec_.as_spec(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Plain"); }
  const CompactBorrowed* as_compact() const override { return compact; }

 private:
  DimDyn shape_;
  TypeDyn dtype_;
  ArraySpecOwned spec_;
  std::vector<uint8_t> bytes_;
  bool pooled_;
  ProbeRef probe_;
};

// A handle over a VecLeaf of `shape` holding the int32 values start,
// start + 1, ... in C order.
inline ArrayStorageAny iota_leaf(std::vector<uint64_t> shape, int32_t start = 0, bool pooled = false,
                                 std::shared_ptr<Probe> probe = nullptr) {
  std::vector<int32_t> values = iota<int32_t>(element_count(shape), start);
  return ArrayStorageAny::make(VecLeaf::of<int32_t>(std::move(shape), values, pooled, std::move(probe)));
}

// A one-input node that reads its input unchanged, like a shape view that
// changes nothing.
class PassNode final : public ArrayStorage {
 public:
  explicit PassNode(ArrayStorageAny input, std::shared_ptr<Probe> probe = nullptr)
      : input_(std::move(input)), probe_(std::move(probe)) {}

  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override {
    return input_.read_data(region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return input_.shape(); }
  const TypeDyn& dtype() const override { return input_.dtype(); }
  ArraySpec spec() const override {
    return ArraySpec(input_.meta().spec.shared, input_.meta().spec.dynamic, SPEC_KIND_OP);
  }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Flip", input_); }

  const ArrayStorageAny& input() const { return input_; }

 private:
  ArrayStorageAny input_;
  ProbeRef probe_;
};

}  // namespace vek::test
