// Operands of the element-wise engine: the buffers the fused evaluator walks
// (the leaves it read, and the destination), and LeafCursor, how typed code
// reads one input row of a chunk.
//
// The walk knows only the operands' bytes, strides and dtypes; typed code
// reads an input row through LeafCursor<T>, element i of the chunk lying at
// ptr + i × stride.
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
};

// What typed loops hold of an input for the length of one chunk: the row's
// address and stride as values, so that stores to the destination (bytes,
// which may alias anything) do not force them to be reloaded per element.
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

}  // namespace vek
