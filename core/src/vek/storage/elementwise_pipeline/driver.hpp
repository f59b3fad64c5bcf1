// The element-wise driver: the one loop engine behind every element-wise
// read. It knows bytes, strides, item sizes and alignments, never element
// types; typed code is entered once per chunk through the stage's
// inner-loop pick.
//
// A call walks the region: dims broadcast in every operand are computed
// once, the rest are merged and ordered by NdIterUnordered, each innermost
// run is cut into chunks of at most ELEMENTWISE_CHUNK_LEN elements, inputs
// broadcast along the run are staged as compute_need_staging decides, and
// the pick runs once per chunk with the operands' row pointers set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "vek/dimension.hpp"
#include "vek/storage/elementwise_pipeline/operand.hpp"

namespace vek {

class ReadContext;

// Bounds every staging buffer (at most 128 KiB for 16-byte elements).
inline constexpr uint64_t ELEMENTWISE_CHUNK_LEN = 8192;

// The two contiguity flags of one inner-loop call.
struct InnerLoopFlags {
  bool inputs_contiguous;  // every input contiguous along the row, or staged
  bool output_contiguous;
  friend bool operator==(const InnerLoopFlags&, const InnerLoopFlags&) = default;
};

// A borrowed callable, called once per chunk with the output row (its
// address and the byte length of the span the call may write), the output
// byte stride, the element count and the flags. The destination does not
// alias any input row.
class InnerLoopPick {
 public:
  using Fn = void (*)(const void* ctx, uint8_t* dst, uint64_t dst_len, int64_t dst_stride, uint64_t count,
                      InnerLoopFlags flags);

  InnerLoopPick(const void* ctx, Fn fn) : ctx_(ctx), fn_(fn) {}

  // Any callable f(dst, dst_len, dst_stride, count, flags) that outlives
  // the pick.
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, InnerLoopPick>)
  static InnerLoopPick of(const F& f) {
    return InnerLoopPick(std::addressof(f), [](const void* ctx, uint8_t* dst, uint64_t dst_len, int64_t dst_stride,
                                               uint64_t count, InnerLoopFlags flags) {
      (*static_cast<const F*>(ctx))(dst, dst_len, dst_stride, count, flags);
    });
  }

  void operator()(uint8_t* dst, uint64_t dst_len, int64_t dst_stride, uint64_t count, InnerLoopFlags flags) const {
    fn_(ctx_, dst, dst_len, dst_stride, count, flags);
  }

 private:
  const void* ctx_;
  Fn fn_;
};

// Writes every element of `region` into operands[0] (the output) through
// its strides; operands[1..] are the inputs in the stage's order. Every
// operand covers the region from its data address with one non-negative
// byte stride per region dim. Staging buffers come from ctx's pool and go
// back before the call returns, on every path (a panic of a kernel
// included). An empty region returns at once. Instantiated for N = 2 and 3.
template <size_t N>
void to_buf_type_erased(const std::array<Operand*, N>& operands, std::span<const Range> region, ReadContext& ctx,
                        InnerLoopPick pick);

extern template void to_buf_type_erased<2>(const std::array<Operand*, 2>&, std::span<const Range>, ReadContext&,
                                           InnerLoopPick);
extern template void to_buf_type_erased<3>(const std::array<Operand*, 3>&, std::span<const Range>, ReadContext&,
                                           InnerLoopPick);

}  // namespace vek
