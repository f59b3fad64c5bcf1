// Operands of the element-wise engine: an input buffer plus the cursor the
// driver moves over it, one innermost run at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "dtype.hpp"
#include "element_type.hpp"
#include "storage/buf.hpp"

namespace vek {

// An input of an element-wise pipeline. Owns its buffer (a Pooled buffer
// goes back to its pool with the operand); borrows the dtype from the node
// it was read from. The row pointer and row stride (bytes) stay 0 until the
// driver points them at a run.
class Operand {
 public:
  static Operand new_input(StridedBuf&& buf, const Dtype& dtype) { return Operand(std::move(buf), dtype); }

  const StridedBuf& buf() const { return buf_; }
  const Dtype& dtype() const { return *dtype_; }

  const uint8_t* row_ptr() const { return row_ptr_; }
  int64_t row_stride() const { return row_stride_; }
  void set_row(const uint8_t* ptr, int64_t stride) {
    row_ptr_ = ptr;
    row_stride_ = stride;
  }

 private:
  Operand(StridedBuf&& buf, const Dtype& dtype) : buf_(std::move(buf)), dtype_(&dtype) {}

  StridedBuf buf_;
  const Dtype* dtype_;
  const uint8_t* row_ptr_ = nullptr;
  int64_t row_stride_ = 0;
};

// The leaf stage of a pipeline for element type T: inner loops read element
// i of the current run as a T at row_ptr + i × row_stride. Loads go through
// memcpy, so a row need not be aligned for T.
template <Element T>
class OperandTyped {
 public:
  explicit OperandTyped(Operand&& operand) : operand_(std::move(operand)) {}

  Operand& operand() { return operand_; }
  const Operand& operand() const { return operand_; }

  T load(uint64_t i) const {
    T v;
    std::memcpy(&v, operand_.row_ptr() + static_cast<int64_t>(i) * operand_.row_stride(), sizeof(T));
    return v;
  }

 private:
  Operand operand_;
};

}  // namespace vek
