// Where: element-wise selection, x where the condition is set and y
// elsewhere. It copies raw elements and never interprets them, so x and y
// may have any one dtype (structs and sub-arrays included); the condition
// is bool. Building it touches no data.
//
// A read writes x straight into the destination and then blends y over it
// by the condition, run by run, with a loop picked from the element's size
// and alignment (vector selects for 1, 2, 4, 8 and 16 bytes, a byte copy per
// element otherwise).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "vek/error.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/storage/params.hpp"

namespace vek {

class Where final : public ArrayStorage {
 public:
  // Errors, in this order: UnsupportedDtype "x and y arrays must have the
  // same dtype, got {} and {}" (x's, then y's); InvalidArgument "condition,
  // x, and y arrays must have the same shape, got {}, {}, and {}". On error
  // the three handles are released.
  static Result<Where> make(IntoType<bool> condition, ArrayStorageAny x, ArrayStorageAny y);

  // The region's rank, then check_out_buf; then the condition and y are
  // read, x is read into the destination (`out`, else a pool buffer in the
  // node's read layout) and y blended over it. A condition or y buffer that
  // views memory of `out` is copied to a pool buffer before x is written.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return condition_.shape(); }
  const TypeDyn& dtype() const override { return x_.meta().dtype; }
  // x's shared part and this node's own dynamic part, kind 0.
  ArraySpec spec() const override { return ArraySpec(x_.meta().spec.shared, spec_, SPEC_KIND_OP); }
  // "Where" with the children condition, x, y.
  ArrayStorageInfo info() const override;
  // The condition, x and y, each over `region`.
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;

  const IntoType<bool>& condition() const { return condition_; }
  const ArrayStorageAny& x() const { return x_; }
  const ArrayStorageAny& y() const { return y_; }
  const ArraySpecDynamic& dynamic_spec() const { return spec_; }

 private:
  Where(IntoType<bool> condition, ArrayStorageAny x, ArrayStorageAny y, ArraySpecDynamic spec)
      : condition_(std::move(condition)), x_(std::move(x)), y_(std::move(y)), spec_(std::move(spec)) {}

  IntoType<bool> condition_;
  ArrayStorageAny x_;
  ArrayStorageAny y_;
  ArraySpecDynamic spec_;
};

namespace where_detail {

// A select loop: over n elements, output element i (at i × strides[0]
// bytes) becomes y's element i (at i × strides[1]) where bit 0 of condition
// byte i (at i × strides[2]) is clear, and keeps its value elsewhere. The
// spans start at element 0 of the run; the caller has checked that the run
// lies inside them.
using SelectLoop = void (*)(std::span<uint8_t> out, std::span<const uint8_t> y, std::span<const uint8_t> condition,
                            uint64_t n, const std::array<uint64_t, 3>& strides, uint16_t item_size);

// The loop for elements of `item_size` bytes aligned to `alignment`: the
// contiguous (all three strides packed) or the strided variant of a
// fixed-width loop for sizes 1, 2, 4, 8 and 16 at the alignments whose
// lanes they move, else the byte-copying loop.
SelectLoop pick_select_loop(uint16_t item_size, uint16_t alignment, bool contiguous);

// Whether a run of n elements of `item_size` bytes, the first at byte
// `offset` and the next ones `stride` bytes apart (a wrapping, possibly
// negative step), lies inside `len` bytes.
bool run_inside(uint64_t len, uint64_t offset, uint64_t n, uint64_t stride, uint64_t item_size);

}  // namespace where_detail

}  // namespace vek
