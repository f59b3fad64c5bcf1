// Long work stops at the next poll once the installed check asks it to:
// every long loop polls, the stop comes back as an Error of kind
// Interrupted, and every pooled buffer is back in its pool afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "storage_test_nodes.hpp"
#include "test_support.hpp"
#include "vek/archive/array.hpp"
#include "vek/array/compaction.hpp"
#include "vek/ops/arith.hpp"
#include "vek/ops/reduction/reduction.hpp"
#include "vek/storage/to_ndarray.hpp"
#include "vek/util/interrupt.hpp"

namespace test_interrupt {

using namespace vek;
using namespace vek::test;

// Counts the checks and asks to stop at check number `stop_at` (0: never).
struct CountingCheck {
  int calls = 0;
  int stop_at = 0;
  static bool check(void* self) {
    auto* c = static_cast<CountingCheck*>(self);
    return ++c->calls == c->stop_at;
  }
};

// 1 Mi int32 values in a (512, 2048) leaf whose reads come from the pool.
ArrayStorageAny pooled_leaf() { return iota_leaf({512, 2048}, 0, /*pooled=*/true); }

ArrayStorageAny compact_random(size_t bytes) {
  const std::vector<uint8_t> data = random_bytes(bytes, 7);
  ArrayStorageAny leaf = ArrayStorageAny::make(VecLeaf::of<uint8_t>({bytes}, data));
  ArrayParams params;
  ReadContext ctx;
  return ArrayStorageAny::make(expect_ok(compact_with(leaf, params, ctx), "compact_with"));
}

// A file holding the archive of `array`.
std::string archive_file(const ArrayStorageAny& array) {
  MemStream stream;
  BufWriter writer(stream);
  ReadContext ctx;
  expect_ok(write_to_with(array, writer, {}, ctx), "write_to_with");
  const std::string path = ::testing::TempDir() + "vek_interrupt_read.vek";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stream.bytes.data()),
                                              static_cast<std::streamsize>(stream.bytes.size()));
  return path;
}

struct Workload {
  std::string name;
  // Runs the work with `ctx`; its status.
  std::function<Status(ReadContext&)> run;
};

std::vector<Workload> workloads() {
  const std::vector<Range> whole{{0, 512}, {0, 2048}};
  return {
      {"tiled read",
       [whole](ReadContext& ctx) -> Status {
         const ArrayStorageAny sum = ArrayStorageAny::make(make<Add<int32_t>>(
             typed<int32_t>(pooled_leaf()), typed<int32_t>(scalar<int32_t>({512, 2048}, 1))));
         std::vector<int32_t> out(512 * 2048);
         StridedBuf dest = StridedBuf::writable(
             std::span(reinterpret_cast<uint8_t*>(out.data()), out.size() * 4), std::vector<int64_t>{2048 * 4, 4});
         return to_ndarray_impl(sum, whole, dest, ctx);
       }},
      {"reduction",
       [](ReadContext& ctx) -> Status {
         const auto sum = make<Sum<int32_t>>(typed<int32_t>(pooled_leaf()), std::vector<uint64_t>{0});
         VEK_TRY(sum.read_data(std::vector<Range>{{0, 2048}}, ctx, nullptr));
         return {};
       }},
      {"compaction",
       [](ReadContext& ctx) -> Status {
         ArrayParams params;
         expect_ok(params.block_shape(std::vector<uint32_t>{64, 256}), "block shape");
         VEK_TRY(compact_with(pooled_leaf(), params, ctx));
         return {};
       }},
      {"archive copy",
       [source = compact_random(6 << 20)](ReadContext& ctx) -> Status {
         MemStream stream;
         BufWriter writer(stream);
         return write_to_with(source, writer, {}, ctx);
       }},
      {"archive read",
       [path = archive_file(compact_random(6 << 20))](ReadContext&) -> Status {
         VEK_TRY(read_from_file_section(path, 0, std::filesystem::file_size(path), {}, true));
         return {};
       }},
  };
}

TEST(Interrupt, EveryLongLoopStopsAtTheCheckThatAsksAndReturnsItsBuffers) {
  for (const Workload& w : workloads()) {
    SCOPED_TRACE(w.name);
    ReadContext ctx;
    CountingCheck never;
    {
      const InterruptCheck installed(&CountingCheck::check, &never, 0);
      ASSERT_TRUE(w.run(ctx));
    }
    ASSERT_GE(never.calls, 3);
    CountingCheck stop{.stop_at = never.calls / 2};
    {
      const InterruptCheck installed(&CountingCheck::check, &stop, 0);
      expect_error(w.run(ctx), ErrorKind::Interrupted, "operation interrupted");
    }
    EXPECT_EQ(stop.calls, stop.stop_at);  // nothing ran on after the stop
    EXPECT_EQ(ctx.pool().on_loan(), 0u);
    // Nothing installed any more: the same work runs to its end.
    EXPECT_TRUE(w.run(ctx));
  }
}

TEST(Interrupt, ChecksNestAndOnlyTheInnermostIsAsked) {
  CountingCheck outer, inner{.stop_at = 1};
  const InterruptCheck outer_check(&CountingCheck::check, &outer, 0);
  {
    const InterruptCheck inner_check(&CountingCheck::check, &inner, 0);
    EXPECT_TRUE(poll_interrupt());  // starts the clock
    expect_error(poll_interrupt(), ErrorKind::Interrupted, "operation interrupted");
  }
  EXPECT_TRUE(poll_interrupt());
  EXPECT_TRUE(poll_interrupt());
  EXPECT_EQ(outer.calls, 1);
  EXPECT_EQ(inner.calls, 1);
}

}  // namespace test_interrupt
