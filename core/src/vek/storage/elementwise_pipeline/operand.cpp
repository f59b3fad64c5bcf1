/*
 * Operand's accessors: an input answers from the StridedBuf it owns, and the output answers from
 * pointers borrowed from the caller's buffer. buf and data_mut panic on the wrong kind.
 */
#include "vek/storage/elementwise_pipeline/operand.hpp"

namespace vek {

Operand Operand::new_output(StridedBuf& out, const Dtype& dtype) {
  const std::span<uint8_t> bytes = out.data_mut();
  // Keeps a pointer into out's strides, not a copy of them.
  return Operand(out.strides().data(), static_cast<uint8_t>(out.ndim()), bytes.data(), dtype);
}

const StridedBuf& Operand::buf() const {
  if (!owned_) [[unlikely]]
    panic("the output operand has no buffer of its own");
  return *owned_;
}

const uint8_t* Operand::data() const {
  if (owned_) return owned_->data().bytes.data();
  return out_data_;
}

uint8_t* Operand::data_mut() const {
  if (owned_) [[unlikely]]
    panic("an input operand is never written");
  return out_data_;
}

}  // namespace vek
