// Trees far deeper than a thread's stack: reads stop with an error before
// the stack runs out, on any thread, and releasing such a tree never
// recurses once per node.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vek/ops/arith.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/storage/scalar.hpp"
#include "vek/util/stack_guard.hpp"
#include "test_support.hpp"

namespace test_deep_trees {

using namespace vek;
using vek::test::make;
using vek::test::scalar;
using vek::test::typed;


// (x + 1) + 1 ... with `n` Add nodes above x.
ArrayStorageAny add_ones(ArrayStorageAny x, size_t n) {
  const ArrayStorageAny one = scalar<double>({4}, 1.0);
  for (size_t i = 0; i < n; ++i)
    x = ArrayStorageAny::make(make<Add<double>>(typed<double>(std::move(x)), typed<double>(one)));
  return x;
}

// A chain of `depth` Add nodes whose elements are depth + 1.
ArrayStorageAny add_chain(size_t depth) { return add_ones(scalar<double>({4}, 1.0), depth); }

// Runs f on a new thread with a stack of `stack_bytes`.
void run_on_thread(size_t stack_bytes, std::function<void()> f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// The first element of a read of the whole chain, or the read's error text.
std::string read_first(const ArrayStorageAny& root) {
  ReadContext ctx;
  const std::vector<Range> region{Range{0, 4}};
  Result<StridedBuf> r = root.read_data(region, ctx, nullptr);
  if (!r) return r.error().message();
  double v;
  std::memcpy(&v, r->data().bytes.data(), sizeof v);
  return std::to_string(static_cast<long>(v));
}

bool is_too_deep_error(const std::string& text) {
  return text == "Expression tree too deep to read on this thread's stack";
}

TEST(DeepTrees, ReadStopsBeforeTheStackEnds) {
  const ArrayStorageAny deep = add_chain(20000);
  for (size_t stack : {size_t{512} << 10, size_t{8} << 20}) {
    SCOPED_TRACE(stack);
    std::string first, again;
    run_on_thread(stack, [&] {
      first = read_first(deep);
      again = read_first(deep);
    });
    EXPECT_TRUE(is_too_deep_error(first)) << first;
    EXPECT_EQ(again, first);
    // The guard's count is back to zero after the failed read.
    run_on_thread(stack, [&] { EXPECT_EQ(StackDepthGuard().depth(), 1u); });
  }
  // Shallow trees still read on a small stack, and deeper ones on the
  // main thread's.
  std::string shallow;
  run_on_thread(size_t{512} << 10, [&] { shallow = read_first(add_chain(8)); });
  EXPECT_EQ(shallow, "9");
  EXPECT_EQ(read_first(add_chain(300)), "301");
}

TEST(DeepTrees, CompactQueryThroughALongChainOfWrappers) {
  // Handles wrapping typed handles, each passing as_compact() on.
  ArrayStorageAny x = scalar<double>({4}, 1.0);
  for (int i = 0; i < 100000; ++i) x = ArrayStorageAny::make(typed<double>(std::move(x)));
  run_on_thread(size_t{512} << 10, [&] { EXPECT_EQ(x.as_compact(), nullptr); });
}

TEST(DeepTrees, ReleaseOfALongChainIsIterative) {
  // A 256 KiB stack holds a few thousand nested node destructors at most.
  run_on_thread(size_t{256} << 10, [] {
    ArrayStorageAny middle = add_chain(100000);
    // The release of the upper half stops at the node another handle
    // still holds; the lower half goes with that handle.
    add_ones(middle, 100000);
    EXPECT_EQ(middle.use_count(), 1);
  });
  // A chain below a node that holds it twice (`x + x`).
  run_on_thread(size_t{256} << 10, [] {
    const ArrayStorageAny base = add_chain(100000);
    ArrayStorageAny twice = ArrayStorageAny::make(make<Add<double>>(typed<double>(base), typed<double>(base)));
    EXPECT_EQ(base.use_count(), 3);
  });
  // The only handles to one chain, dropped by several threads at once:
  // whichever drops the last one tears the chain down, no node goes twice.
  std::vector<ArrayStorageAny> copies(4, add_chain(100000));
  std::atomic<int> waiting{4};
  std::vector<std::thread> threads;
  for (ArrayStorageAny& copy : copies)
    threads.emplace_back([&waiting, h = std::move(copy)]() mutable {
      for (--waiting; waiting.load() > 0;) {
      }
      const ArrayStorageAny dropped = std::move(h);
    });
  for (std::thread& t : threads) t.join();
}

}  // namespace test_deep_trees
