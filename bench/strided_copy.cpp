// Strided copy throughput against memcpy of the same number of bytes, and
// against a plain nested loop over the same layout, measured side by side.
// Prints one tab-separated line per case: name, bytes, then the best time in
// nanoseconds of NdCopier, memcpy and the plain loop.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "vek/util/nd_copy.hpp"

using namespace vek;

namespace {

struct Buffer {
  std::unique_ptr<std::byte[]> mem;
  explicit Buffer(size_t n) : mem(new std::byte[n + 64]) {
    for (size_t i = 0; i < n + 64; ++i) mem[i] = static_cast<std::byte>(i * 131 + 7);
  }
  // 64-byte aligned start plus `offset`.
  std::byte* at(size_t offset) {
    auto p = reinterpret_cast<uintptr_t>(mem.get());
    return reinterpret_cast<std::byte*>((p + 63) / 64 * 64 + offset);
  }
};

double best_ns(const std::function<void()>& f, int rounds) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  return best;
}

// The loop a user would write: two dims, one fixed-size element copy each.
template <size_t W>
void plain_loop(const std::byte* src, std::byte* dst, uint64_t n0, uint64_t n1, const int64_t ss[2],
                const int64_t ds[2]) {
  for (uint64_t i = 0; i < n0; ++i)
    for (uint64_t j = 0; j < n1; ++j)
      std::memcpy(dst + static_cast<int64_t>(i) * ds[0] + static_cast<int64_t>(j) * ds[1],
                  src + static_cast<int64_t>(i) * ss[0] + static_cast<int64_t>(j) * ss[1], W);
}

struct Case {
  const char* name;
  uint16_t itemsize, alignment;
  uint64_t n0, n1;
  int64_t ss[2], ds[2];
  size_t src_bytes, src_offset;  // source span and start offset past a 64-byte boundary
  int repeats;                    // copies per timed round (small cases)
};

void run(const Case& c) {
  const uint64_t bytes = c.n0 * c.n1 * c.itemsize;
  Buffer src(c.src_bytes + c.src_offset), dst(bytes), msrc(bytes), mdst(bytes);
  NdCopier copier;
  copier.src = {src.at(c.src_offset), c.src_bytes};
  copier.dst = {dst.at(0), bytes};
  copier.shape = DimDyn{c.n0, c.n1};
  copier.src_strides = Strides{c.ss[0], c.ss[1]};
  copier.dst_strides = Strides{c.ds[0], c.ds[1]};
  copier.itemsize = c.itemsize;
  copier.alignment = c.alignment;
  const NdCopyFn fn = NdCopier::copy_fn(c.itemsize, c.alignment);

  auto copy = [&] {
    for (int r = 0; r < c.repeats; ++r) fn(copier);
  };
  auto mem = [&] {
    for (int r = 0; r < c.repeats; ++r) std::memcpy(mdst.at(0), msrc.at(0), bytes);
  };
  auto loop = [&] {
    for (int r = 0; r < c.repeats; ++r) {
      switch (c.itemsize) {
        case 4: plain_loop<4>(src.at(c.src_offset), dst.at(0), c.n0, c.n1, c.ss, c.ds); break;
        case 8: plain_loop<8>(src.at(c.src_offset), dst.at(0), c.n0, c.n1, c.ss, c.ds); break;
        case 12: plain_loop<12>(src.at(c.src_offset), dst.at(0), c.n0, c.n1, c.ss, c.ds); break;
      }
    }
  };
  // Interleave the three so that frequency and cache state treat them alike.
  double t_copy = 1e300, t_mem = 1e300, t_loop = 1e300;
  for (int round = 0; round < 5; ++round) {
    t_copy = std::min(t_copy, best_ns(copy, 3));
    t_mem = std::min(t_mem, best_ns(mem, 3));
    t_loop = std::min(t_loop, best_ns(loop, 3));
  }
  std::printf("%s\t%llu\t%.0f\t%.0f\t%.0f\n", c.name, static_cast<unsigned long long>(bytes * c.repeats), t_copy,
              t_mem, t_loop);
}

}  // namespace

int main() {
  constexpr uint64_t N = 2048;
  const Case cases[] = {
      // f32 2048 x 2048, C order on both sides: one merged run, one block copy.
      {"contiguous 16 MiB f32", 4, 4, N, N, {4 * N, 4}, {4 * N, 4}, 4 * N * N, 0, 1},
      // The same in cache: 256 x 64 f32.
      {"contiguous 64 KiB f32", 4, 4, 256, 64, {256, 4}, {256, 4}, 64 * 1024, 0, 64},
      // Read column-major, write row-major.
      {"transpose 2048x2048 f32", 4, 4, N, N, {4, 4 * N}, {4 * N, 4}, 4 * N * N, 0, 1},
      // The same with rows that are not a power of two apart, and for
      // 8-byte and 12-byte (byte-wise copied) elements.
      {"transpose 2000x2000 f32", 4, 4, 2000, 2000, {4, 4 * 2000}, {4 * 2000, 4}, 4 * 2000 * 2000, 0, 1},
      {"transpose 1024x1024 f64", 8, 8, 1024, 1024, {8, 8 * 1024}, {8 * 1024, 8}, 8 * 1024 * 1024, 0, 1},
      {"transpose 1024x1024 12-byte", 12, 4, 1024, 1024, {12, 12 * 1024}, {12 * 1024, 12}, 12 * 1024 * 1024, 0, 1},
      // One f32 repeated over 2048 x 2048.
      {"broadcast f32 to 2048x2048", 4, 4, N, N, {0, 0}, {4 * N, 4}, 4, 0, 1},
      // Runs of three 12-byte structs out of rows of four.
      {"12-byte struct runs of 3", 12, 4, 1 << 18, 3, {48, 12}, {36, 12}, 48u << 18, 0, 1},
      // f32 rows at a 2-byte offset, row stride 2049 elements.
      {"unaligned f32 rows", 4, 4, N, N, {4 * (N + 1), 4}, {4 * N, 4}, 4 * (N + 1) * N, 2, 1},
      // Every other f64, source start 1 byte off, and the aligned equivalent.
      {"unaligned strided f64", 8, 8, 1024, 1024, {16 * 1024, 16}, {8 * 1024, 8}, 16 * 1024 * 1024, 1, 1},
      {"aligned strided f64", 8, 8, 1024, 1024, {16 * 1024, 16}, {8 * 1024, 8}, 16 * 1024 * 1024, 0, 1},
  };
  for (const Case& c : cases) run(c);
  return 0;
}
