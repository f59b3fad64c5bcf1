#include "vek/storage/elementwise_pipeline/fused.hpp"

#include <algorithm>
#include <optional>

#include "vek/storage/any.hpp"
#include "vek/storage/elementwise_pipeline/operand.hpp"
#include "vek/storage/elementwise_pipeline/output_layout.hpp"
#include "vek/storage/elementwise_pipeline/staging.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/util/nd_iter_unordered.hpp"

namespace vek {

namespace {

// Where a step's input comes from: a leaf, or the chunk buffer of an
// earlier step.
struct Source {
  bool from_step;
  uint8_t index;
};

struct Step {
  ElementwiseDesc desc;
  std::array<Source, FUSED_MAX_INPUTS> sources;
};

// The flattened expression: leaves in the order they were read, steps in
// evaluation order (every step after the steps it reads; the root last).
struct Plan {
  std::array<std::optional<Operand>, FUSED_MAX_LEAVES> leaves;
  // The node each leaf was read from: a node used again reads as that leaf.
  std::array<const ArrayStorage*, FUSED_MAX_LEAVES> leaf_nodes;
  size_t nleaves = 0;
  // Left uninitialised past `nsteps` (a plan is made for every read).
  std::array<Step, FUSED_MAX_STEPS> steps;
  size_t nsteps = 0;

  Operand& leaf(size_t k) { return *leaves[k]; }
};

class Planner {
 public:
  Planner(std::span<const Range> region, ReadContext& ctx, Plan& plan, bool fuse)
      : region_(region), ctx_(ctx), plan_(plan), fuse_(fuse) {}

  // Plans `desc` and its fusable inputs. `pending` counts the inputs of the
  // nodes above that are still to be planned: each will take a leaf at
  // most, so the leaf budget holds whatever they turn out to be. Recursion
  // is bounded by FUSED_MAX_STEPS.
  Result<uint8_t> plan(const ElementwiseDesc& desc, size_t pending) {
    Step step{desc, {}};
    ++open_;
    for (size_t i = 0; i < desc.ninputs; ++i) {
      const ArrayStorageAny& input = *desc.inputs[i];
      const size_t after = desc.ninputs - i - 1;
      const std::optional<ElementwiseDesc> child = input.as_elementwise();
      if (fuse_ && child && !child->may_fail && plan_.nsteps + open_ < FUSED_MAX_STEPS &&
          plan_.nleaves + pending + after + child->ninputs <= FUSED_MAX_LEAVES) {
        VEK_ASSIGN(const uint8_t index, plan(*child, pending + after));
        step.sources[i] = {true, index};
      } else {
        VEK_ASSIGN(const uint8_t k, leaf(input));
        step.sources[i] = {false, k};
      }
    }
    --open_;
    VEK_ASSERT(plan_.nsteps < FUSED_MAX_STEPS);
    plan_.steps[plan_.nsteps] = step;
    return static_cast<uint8_t>(plan_.nsteps++);
  }

 private:
  // The leaf reading `input` over the plan's region: the one already read
  // from the same node, else a new one, read as the node would read it
  // itself (without a destination).
  Result<uint8_t> leaf(const ArrayStorageAny& input) {
    const ArrayStorage* node = &input.storage();
    for (size_t k = 0; k < plan_.nleaves; ++k)
      if (plan_.leaf_nodes[k] == node) return static_cast<uint8_t>(k);
    VEK_ASSIGN(StridedBuf buf, input.read_data(region_, ctx_, nullptr));
    plan_.leaf_nodes[plan_.nleaves] = node;
    plan_.leaves[plan_.nleaves].emplace(Operand::new_input(std::move(buf), input.meta().dtype.dtype()));
    return static_cast<uint8_t>(plan_.nleaves++);
  }

  std::span<const Range> region_;
  ReadContext& ctx_;
  Plan& plan_;
  bool fuse_;
  size_t open_ = 0;  // steps being planned (ancestors of the current one)
};

// How a step is called in every chunk of one walk (inner strides are the
// same for every run).
struct StepMode {
  bool inputs_contiguous;
  uint8_t constant_mask;
};

template <size_t N>
void walk(Plan& plan, Operand& out, std::span<const Range> region, ReadContext& ctx) {
  static_assert(N >= 2 && N <= FUSED_MAX_LEAVES + 1);
  const size_t ndim = region.size();
  VEK_ASSERT(plan.nleaves + 1 == N && ndim <= NDIM_MAX);

  std::array<Operand*, N> operands;
  operands[0] = &out;
  for (size_t k = 1; k < N; ++k) operands[k] = &plan.leaf(k - 1);

  std::array<std::span<const int64_t>, N> strides;
  for (size_t k = 0; k < N; ++k) {
    strides[k] = operands[k]->strides();
    VEK_ASSERT(strides[k].size() == ndim);
  }
  // A dim broadcast in every operand, the output included, is computed once.
  std::array<uint64_t, NDIM_MAX> extents;
  for (size_t d = 0; d < ndim; ++d) {
    const uint64_t e = region[d].len();
    if (e == 0) return;
    bool all_zero = true;
    for (size_t k = 0; k < N; ++k) all_zero = all_zero && strides[k][d] == 0;
    extents[d] = all_zero ? 1 : e;
  }
  std::array<ItemLayout, N> layouts;
  std::array<bool, N> sort_by;
  for (size_t k = 0; k < N; ++k) {
    const Dtype& dt = operands[k]->dtype();
    layouts[k] = {dt.itemsize(), dt.alignment().value()};
    sort_by[k] = true;
  }
  const NdIterUnordered<N> it =
      NdIterUnordered<N>::new_with(std::span<const uint64_t>(extents.data(), ndim), strides, layouts, sort_by);

  const uint64_t inner_extent = it.shape.back();
  const size_t nsteps = plan.nsteps;
  uint64_t widest = 0;  // of the buffered results (every step's but the root's)
  for (size_t s = 0; s + 1 < nsteps; ++s) widest = std::max<uint64_t>(widest, plan.steps[s].desc.output_dtype->itemsize());
  const uint64_t chunk = std::min(inner_extent, nsteps > 1 ? fused_chunk_len(widest) : ELEMENTWISE_CHUNK_LEN);

  // Per leaf: packed, repeating one element, or strided along the run.
  std::array<int64_t, N> inner;
  for (size_t k = 0; k < N; ++k) inner[k] = static_cast<int64_t>(it.strides[k].back());
  const bool out_contiguous = it.contiguous[0];

  // Dropped at scope exit, also when a kernel panics: buffers go back.
  std::array<std::optional<Staging>, N> staging;
  std::array<std::optional<PoolBuf>, FUSED_MAX_STEPS> step_bufs;
  std::array<StepMode, FUSED_MAX_STEPS> modes;
  for (size_t s = 0; s < nsteps; ++s) {
    const Step& step = plan.steps[s];
    const bool root = s + 1 == nsteps;
    const bool step_out_contiguous = root ? out_contiguous : true;
    if (!root) {
      const Dtype& dt = *step.desc.output_dtype;
      step_bufs[s].emplace(ctx.pool().get(chunk * dt.itemsize(), dt.alignment().value()));
    }
    // Input kinds: 0 packed, 1 constant, 2 strided.
    std::array<uint8_t, FUSED_MAX_INPUTS> kind{};
    uint8_t constants = 0, strided = 0;
    // ninputs is 1 or 2 (Op1 and Op2 describe themselves); stating the bound
    // also tells GCC that `kind` is never written past its end.
    VEK_ASSERT(step.desc.ninputs <= FUSED_MAX_INPUTS);
    for (size_t i = 0; i < step.desc.ninputs; ++i) {
      const Source src = step.sources[i];
      if (src.from_step) continue;
      const size_t k = src.index + 1u;
      kind[i] = it.contiguous[k] ? 0 : inner[k] == 0 ? 1 : 2;
      constants += kind[i] == 1;
      strided += kind[i] == 2;
    }
    StepMode mode{strided == 0 && constants == 0, 0};
    if (constants == 1 && strided == 0 && step.desc.ninputs == 2 && step_out_contiguous) {
      // One repeated value beside a packed input: kept in a register.
      mode.constant_mask = kind[0] == 1 ? 1 : 2;
      mode.inputs_contiguous = true;
    } else if (constants > 0 && strided == 0 && step_out_contiguous && inner_extent >= STAGING_MIN_EXTENT) {
      // Expanded into a packed row once per walk (the value never changes).
      for (size_t i = 0; i < step.desc.ninputs; ++i)
        if (!step.sources[i].from_step && kind[i] == 1) {
          const size_t k = step.sources[i].index + 1u;
          staging[k].emplace(Staging::make(ctx.pool(), operands[k]->dtype(), chunk));
        }
      mode.inputs_contiguous = true;
    }
    modes[s] = mode;
  }

  std::array<const uint8_t*, N> base;
  for (size_t k = 0; k < N; ++k) base[k] = operands[k]->data();
  uint8_t* const out_base = operands[0]->data_mut();

  const auto row_walker = [&](const NdOffsets<N>& offsets, uint64_t len, const NdOffsets<N>& run_strides) {
    NdOffsets<N> off = offsets;
    for (uint64_t remaining = len; remaining > 0;) {
      const uint64_t count = std::min(remaining, chunk);
      for (size_t s = 0; s < nsteps; ++s) {
        const Step& step = plan.steps[s];
        ChunkCall call;
        for (size_t i = 0; i < step.desc.ninputs; ++i) {
          const Source src = step.sources[i];
          if (src.from_step) {
            call.inputs[i] = {step_bufs[src.index]->data(),
                              static_cast<int64_t>(plan.steps[src.index].desc.output_dtype->itemsize())};
            continue;
          }
          const size_t k = src.index + 1u;
          const uint8_t* row = base[k] + static_cast<ptrdiff_t>(off[k]);
          const int64_t stride = static_cast<int64_t>(run_strides[k]);
          if (staging[k])
            call.inputs[i] = {staging[k]->row(row, count, stride), static_cast<int64_t>(layouts[k].size)};
          else
            call.inputs[i] = {row, stride};
        }
        if (s + 1 == nsteps) {
          call.dst = out_base + static_cast<ptrdiff_t>(off[0]);
          call.dst_stride = static_cast<int64_t>(run_strides[0]);
          call.output_contiguous = out_contiguous;
        } else {
          call.dst = step_bufs[s]->data();
          call.dst_stride = step.desc.output_dtype->itemsize();
          call.output_contiguous = true;
        }
        call.count = count;
        call.inputs_contiguous = modes[s].inputs_contiguous;
        call.constant_mask = modes[s].constant_mask;
        step.desc.fn(step.desc.node, call);
      }
      remaining -= count;
      for (size_t k = 0; k < N; ++k) off[k] += count * run_strides[k];
    }
  };
  it.walk_inline(row_walker);
}

}  // namespace

Result<StridedBuf> read_fused(const ElementwiseDesc& root, std::span<const Range> region, ReadContext& ctx,
                              StridedBuf* out, bool fuse_inputs) {
  Plan plan;
  {
    Planner planner(region, ctx, plan, fuse_inputs);
    VEK_TRY(planner.plan(root, 0));
  }
  std::array<const Operand*, FUSED_MAX_LEAVES> inputs;
  for (size_t k = 0; k < plan.nleaves; ++k) inputs[k] = &plan.leaf(k);
  const Dtype& dtype = *root.output_dtype;
  StridedBuf dst = materialize_pipeline_out_buf(
      region, std::span<const Operand* const>(inputs.data(), plan.nleaves), dtype, ctx.pool(), out);
  Operand out_operand = Operand::new_output(dst, dtype);
  switch (plan.nleaves) {
    case 1: walk<2>(plan, out_operand, region, ctx); break;
    case 2: walk<3>(plan, out_operand, region, ctx); break;
    case 3: walk<4>(plan, out_operand, region, ctx); break;
    case 4: walk<5>(plan, out_operand, region, ctx); break;
    case 5: walk<6>(plan, out_operand, region, ctx); break;
    case 6: walk<7>(plan, out_operand, region, ctx); break;
    case 7: walk<8>(plan, out_operand, region, ctx); break;
    default: panicf("a fused evaluation has {} leaves", plan.nleaves);
  }
  return dst;
}

}  // namespace vek
