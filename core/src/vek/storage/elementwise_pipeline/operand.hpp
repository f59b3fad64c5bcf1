// Operands of the element-wise engine: a buffer plus the cursor the driver
// moves over it, one chunk of an innermost run at a time.
//
// The driver sees a list of operands, output first, and knows only their
// bytes, strides and dtypes; typed code reads the inputs through
// OperandTyped<T>, whose element i of the current chunk lies at
// row_ptr + i × row_stride.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "vek/dtype.hpp"
#include "vek/element_type.hpp"
#include "vek/storage/buf.hpp"

namespace vek {

class Operand {
 public:
  // An input: owns its buffer (a Pooled buffer goes back to its pool with
  // the operand) and borrows the dtype from the node it was read from.
  static Operand new_input(StridedBuf&& buf, const Dtype& dtype) { return Operand(std::move(buf), dtype); }
  // The output: borrows `out`'s memory and strides, so `out` must outlive
  // the operand and stay where it is. Panics on a read-only view ("data_mut
  // on a read-only StridedBuf view").
  static Operand new_output(StridedBuf& out, const Dtype& dtype);

  Operand(Operand&&) noexcept = default;
  Operand& operator=(Operand&&) noexcept = default;
  Operand(const Operand&) = delete;
  Operand& operator=(const Operand&) = delete;

  bool is_output() const { return !owned_.has_value(); }
  // The input's buffer; an output operand has none (a panic).
  const StridedBuf& buf() const;
  const Dtype& dtype() const { return *dtype_; }

  size_t ndim() const { return owned_ ? owned_->ndim() : out_ndim_; }
  std::span<const int64_t> strides() const { return owned_ ? owned_->strides() : std::span(out_strides_, out_ndim_); }
  // Address of element zero. For a Pooled input its offset is checked
  // against the buffer's length (a panic beyond it).
  const uint8_t* data() const;
  // The output's writable address of element zero; an input panics.
  uint8_t* data_mut() const;

  const uint8_t* row_ptr() const { return row_ptr_; }
  int64_t row_stride() const { return row_stride_; }
  void set_row(const uint8_t* ptr, int64_t stride) {
    row_ptr_ = ptr;
    row_stride_ = stride;
  }

 private:
  Operand(StridedBuf&& buf, const Dtype& dtype) : owned_(std::move(buf)), dtype_(&dtype) {}
  Operand(const int64_t* strides, uint8_t ndim, uint8_t* data, const Dtype& dtype)
      : dtype_(&dtype), out_strides_(strides), out_data_(data), out_ndim_(ndim) {}

  std::optional<StridedBuf> owned_;  // inputs
  const Dtype* dtype_;
  // The borrowed output view; unused for inputs.
  const int64_t* out_strides_ = nullptr;
  uint8_t* out_data_ = nullptr;
  uint8_t out_ndim_ = 0;
  const uint8_t* row_ptr_ = nullptr;
  int64_t row_stride_ = 0;
};

// What typed loops hold of a leaf for the length of one chunk: the row
// copied out of the operand, so that stores to the destination (bytes,
// which may alias anything) do not force it to be reloaded per element.
// Loads go through memcpy: a row need not be aligned for T.
template <Element T>
struct LeafCursor {
  using Output = T;
  static constexpr size_t WIDEST = sizeof(T);

  const uint8_t* ptr;
  int64_t stride;

  // Element i; CONTIGUOUS takes the stride to be sizeof(T).
  template <bool CONTIGUOUS>
  T get(uint64_t i) const {
    // Unsigned arithmetic: the offset wraps like the walk's offsets do.
    const uint64_t step = CONTIGUOUS ? sizeof(T) : static_cast<uint64_t>(stride);
    if constexpr (std::is_same_v<T, bool>) {
      // A bool is read as its byte, of which only bit 0 counts: a byte other
      // than 0 or 1 (a bool view of other data) is no C++ bool, and GCC
      // vectorises byte loads but not loads of bool itself.
      uint8_t byte;
      std::memcpy(&byte, ptr + static_cast<ptrdiff_t>(i * step), 1);
      return (byte & 1) != 0;
    } else {
      T v;
      std::memcpy(&v, ptr + static_cast<ptrdiff_t>(i * step), sizeof(T));
      return v;
    }
  }
};

// The leaf stage of a pipeline for element type T: an input operand whose
// elements the inner loops read as T.
template <Element T>
class OperandTyped {
 public:
  using Output = T;
  static constexpr size_t LEAVES = 1;

  explicit OperandTyped(Operand&& operand) : operand_(std::move(operand)) {}

  Operand& operand() { return operand_; }
  const Operand& operand() const { return operand_; }
  // The leaf at the bottom of a stage chain: this one.
  Operand& leaf() { return operand_; }

  LeafCursor<T> cursor() const { return {operand_.row_ptr(), operand_.row_stride()}; }

  T load(uint64_t i) const { return cursor().template get<false>(i); }

 private:
  Operand operand_;
};

}  // namespace vek
