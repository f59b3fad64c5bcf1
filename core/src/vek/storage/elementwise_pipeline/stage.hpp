// The typed half of element-wise evaluation: cursors and inner loops.
//
// A kernel is a small struct applied element by element:
//
//   struct AddKernel {
//     template <typename T> static T call(T a, T b);
//   };
//
// or a value carrying its parameters (a tolerance, a bound) with a const
// `call`; a plain callable (a lambda) works too. Its result type is the
// node's output element type. A cursor holds a node's kernel and its input
// rows for one chunk; each (node, kernel, element types) gets four compiled
// loops, one per pair of InnerLoopFlags (and, for two inputs, two with one
// input held in a register), with the kernel inlined: no call per element
// goes through a pointer or a type switch. The fused evaluator (fused.hpp)
// enters them once per chunk through the node's chunk function.
//
// This header holds templates only. Instantiating a node (its chunk
// function) compiles its loops, so node families instantiate their nodes
// explicitly, one translation unit per family, and declare them `extern
// template` in their headers.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "vek/dimension.hpp"
#include "vek/dtype.hpp"
#include "vek/element_type.hpp"
#include "vek/storage/buf.hpp"
#include "vek/storage/elementwise_pipeline/fused.hpp"
#include "vek/storage/elementwise_pipeline/operand.hpp"
#include "vek/storage/elementwise_pipeline/output_layout.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/util/bool_lanes.hpp"

namespace vek {

// kernel.call(x...) when the kernel has a `call`, else kernel(x...).
template <typename K, typename... X>
inline auto kernel_apply(const K& kernel, X... x) {
  if constexpr (requires { kernel.call(x...); })
    return kernel.call(x...);
  else
    return kernel(x...);
}

template <typename K, typename... X>
using KernelOutput = std::remove_cvref_t<decltype(kernel_apply(std::declval<const K&>(), std::declval<X>()...))>;

// Whether a kernel can fail (throw) for some inputs of these types: a
// kernel that can says so with `template <typename...> static constexpr
// bool may_fail`. Such kernels are never fused (fused.hpp).
template <typename K, typename... X>
consteval bool kernel_may_fail() {
  if constexpr (requires { K::template may_fail<X...>; })
    return K::template may_fail<X...>;
  else
    return false;
}

// ---- Cursors: what an inner loop holds of a stage for one chunk ----------

template <typename SrcCursor, typename K>
struct Op1Cursor {
  using Output = KernelOutput<K, typename SrcCursor::Output>;
  static constexpr size_t WIDEST = std::max(SrcCursor::WIDEST, sizeof(Output));

  SrcCursor src;
  K kernel;  // a copy: parameters are read once per chunk, not per element

  template <bool CONTIGUOUS>
  Output get(uint64_t i) const {
    return kernel_apply(kernel, src.template get<CONTIGUOUS>(i));
  }
};

// An input that repeats one element: the value is loaded once per chunk
// and stays in a register (broadcast across vector lanes).
template <Element T>
struct ConstCursor {
  using Output = T;
  static constexpr size_t WIDEST = sizeof(T);

  T value;

  template <bool CONTIGUOUS>
  T get(uint64_t) const {
    return value;
  }
};

template <typename CA, typename CB, typename K>
struct Op2CursorOf {
  using Output = KernelOutput<K, typename CA::Output, typename CB::Output>;
  static constexpr size_t WIDEST = std::max({CA::WIDEST, CB::WIDEST, sizeof(Output)});

  CA a;
  CB b;
  K kernel;

  template <bool CONTIGUOUS>
  Output get(uint64_t i) const {
    return kernel_apply(kernel, a.template get<CONTIGUOUS>(i), b.template get<CONTIGUOUS>(i));
  }
};

template <Element A, Element B, typename K>
using Op2Cursor = Op2CursorOf<LeafCursor<A>, LeafCursor<B>, K>;

// ---- Inner loops ----------------------------------------------------------

// Output element i = the stage at element i, for i < n: inputs read at their
// row pointers (packed when INPUTS_CONTIGUOUS, else at their row strides),
// the output stored at dst (packed when OUTPUT_CONTIGUOUS, else at
// dst_stride). All four instances apply the same element function, so the
// result never depends on the variant or on how a row was cut into calls.
template <bool INPUTS_CONTIGUOUS, bool OUTPUT_CONTIGUOUS, typename C>
void inner_loop_cursor(const C c, uint8_t* __restrict dst, int64_t dst_stride, uint64_t n) {
  using Out = typename C::Output;
  const uint64_t step = OUTPUT_CONTIGUOUS ? sizeof(Out) : static_cast<uint64_t>(dst_stride);
  const auto put = [&](uint64_t i) {
    const Out v = c.template get<INPUTS_CONTIGUOUS>(i);
    std::memcpy(dst + static_cast<ptrdiff_t>(i * step), &v, sizeof(Out));
  };
  uint64_t i = 0;
  if constexpr (INPUTS_CONTIGUOUS && OUTPUT_CONTIGUOUS && std::is_same_v<Out, bool> &&
                (C::WIDEST == 4 || C::WIDEST == 8)) {
    // Bools from 4- and 8-byte operands: blocks of 32 results kept as the
    // comparisons' own lanes (0 or -1) and narrowed by saturating packs
    // (bool_lanes.hpp); the lanes stay in registers. (2-byte operands gain
    // nothing, and f16's comparisons work on 32-bit keys.)
    using Lane = BoolLane<C::WIDEST>;
    for (; i + 32 <= n; i += 32) {
      Lane lanes[32];
      for (uint64_t j = 0; j < 32; ++j) lanes[j] = static_cast<Lane>(-static_cast<Lane>(c.template get<true>(i + j)));
      store_bool_lanes(lanes, dst + i);
    }
  } else if constexpr (INPUTS_CONTIGUOUS && OUTPUT_CONTIGUOUS) {
    // Whole blocks of 128 bytes of the widest element type, which the
    // compiler turns into straight vector code, then the rest.
    constexpr uint64_t BLOCK = std::max<uint64_t>(1, 128 / C::WIDEST);
    for (; i + BLOCK <= n; i += BLOCK)
      for (uint64_t j = 0; j < BLOCK; ++j) put(i + j);
  } else {
    for (; i + 4 <= n; i += 4) {
      put(i);
      put(i + 1);
      put(i + 2);
      put(i + 3);
    }
  }
  for (; i < n; ++i) put(i);
}

// One of a cursor's four loops, chosen by the flags.
template <typename C>
void run_inner_loop(const C& c, uint8_t* dst, int64_t dst_stride, uint64_t count, InnerLoopFlags flags) {
  if (flags.output_contiguous) {
    if (flags.inputs_contiguous)
      inner_loop_cursor<true, true>(c, dst, dst_stride, count);
    else
      inner_loop_cursor<false, true>(c, dst, dst_stride, count);
  } else {
    if (flags.inputs_contiguous)
      inner_loop_cursor<true, false>(c, dst, dst_stride, count);
    else
      inner_loop_cursor<false, false>(c, dst, dst_stride, count);
  }
}

// ---- Chunk functions of the fused evaluator (fused.hpp) --------------------

// A chunk through a cursor reading every input at its row.
template <typename C>
void run_chunk(const C& c, const ChunkCall& call) {
  run_inner_loop(c, call.dst, call.dst_stride, call.count, {call.inputs_contiguous, call.output_contiguous});
}

// A two-input kernel over a chunk; a repeated input (constant_mask) is held
// in a register beside the packed other input.
template <Element A, Element B, typename K>
void run_op2_chunk(const K& kernel, const ChunkCall& call) {
  const LeafCursor<A> a{call.inputs[0].ptr, call.inputs[0].stride};
  const LeafCursor<B> b{call.inputs[1].ptr, call.inputs[1].stride};
  if constexpr (std::is_same_v<A, bool> || std::is_same_v<B, bool>) {
    // A bool byte is read by the rule of the node's cursor (some look at
    // bit 0, some at the whole byte), never taken as a C++ bool value, so a
    // repeated bool is read at stride 0 like any other row.
    const InnerLoopFlags flags{call.constant_mask == 0 && call.inputs_contiguous, call.output_contiguous};
    return run_inner_loop(Op2Cursor<A, B, K>{a, b, kernel}, call.dst, call.dst_stride, call.count, flags);
  } else {
    switch (call.constant_mask) {
      case 0:
        return run_chunk(Op2Cursor<A, B, K>{a, b, kernel}, call);
      case 1:
        return inner_loop_cursor<true, true>(
            Op2CursorOf<ConstCursor<A>, LeafCursor<B>, K>{{a.template get<false>(0)}, b, kernel}, call.dst,
            call.dst_stride, call.count);
      default:
        return inner_loop_cursor<true, true>(
            Op2CursorOf<LeafCursor<A>, ConstCursor<B>, K>{a, {b.template get<false>(0)}, kernel}, call.dst,
            call.dst_stride, call.count);
    }
  }
}

}  // namespace vek
