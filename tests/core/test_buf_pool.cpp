/*
 * Tests BufferPool, which lends aligned byte buffers as PoolBuf handles and takes each one back
 * into a list for its alignment when the handle is destroyed or assigned over. Alignments up to
 * 128 share one 128-aligned list, larger ones get lists of their own, and get() looks only at the
 * buffer most recently returned to its list. The tests use test::CountAllocations to count the
 * allocations made during a stretch of code, and test::fail_next_allocation to make the next
 * allocation throw std::bad_alloc. Together these check reuse, the steady state and the failure
 * paths, along with the AlignedVec and RawAlignedBytes storage beneath the pool.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "alloc_counter.hpp"
#include "vek/error.hpp"
#include "vek/util/aligned_vec/aligned_vec.hpp"
#include "vek/util/buf_pool.hpp"

namespace test_buf_pool {

using namespace vek;

// True when the address is a multiple of align; align must be non-zero because it is the divisor.
bool aligned_to(const void* p, uint64_t align) { return reinterpret_cast<uintptr_t>(p) % align == 0; }

// Lists the pool's list for this alignment in its own order. The tests below show that order is
// release order, with the most recently returned buffer last.
std::vector<uint64_t> held_capacities(const BufferPool& pool, uint64_t align) {
  std::vector<uint64_t> caps;
  for (const RawAlignedBytes& b : pool.held(align)) caps.push_back(b.capacity());
  return caps;
}

// Only a Panic is caught, so any other exception escapes and fails the test. Returning normally is
// recorded as a failure, and the message must match exactly.
void expect_panic(auto&& fn, const char* message) {
  try {
    fn();
    ADD_FAILURE() << "no panic, expected: " << message;
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), message);
  }
}

// All six small alignments report 128. held(1) shows a single buffer, so they read and write one
// shared list, and no large list is created.
TEST(BufferPool, SmallAlignmentsShareOne128AlignedList) {
  BufferPool pool;
  // Each b is destroyed at the end of its iteration, so it is back in the list before the next
  // get().
  for (uint64_t align : {1, 2, 8, 16, 64, 128}) {
    PoolBuf b = pool.get(100, align);
    EXPECT_EQ(b.align(), 128u);
    EXPECT_TRUE(aligned_to(b.data(), 128)) << align;
    EXPECT_GE(b.capacity(), 100u);
  }
  // Each request reused the single buffer released by the one before.
  EXPECT_EQ(held_capacities(pool, 1), std::vector<uint64_t>{100});
  EXPECT_TRUE(pool.large_alignments().empty());
}

// The lists come out in ascending order even though they were requested as 512, 256, 1024, 32768.
// 32768 is the largest alignment get() accepts.
TEST(BufferPool, LargeAlignmentsGetSortedListsOfTheirOwn) {
  BufferPool pool;
  for (uint64_t align : {512, 256, 1024, 32768}) {
    PoolBuf b = pool.get(10, align);
    EXPECT_EQ(b.align(), align);
    EXPECT_TRUE(aligned_to(b.data(), align)) << align;
  }
  // Exactly one list per distinct large alignment, sorted.
  EXPECT_EQ(pool.large_alignments(), (std::vector<uint64_t>{256, 512, 1024, 32768}));
  EXPECT_EQ(held_capacities(pool, 256), std::vector<uint64_t>{10});
  EXPECT_EQ(held_capacities(pool, 512), std::vector<uint64_t>{10});
  // No small request was made, so the shared list holds nothing.
  EXPECT_EQ(held_capacities(pool, 128), std::vector<uint64_t>{});
}

TEST(BufferPool, ReusesOnlyTheLastReleasedBuffer) {
  BufferPool pool;
  {
    PoolBuf big = pool.get(1000, 8);
    PoolBuf small = pool.get(10, 8);
    // released in declaration-reverse order: small first, then big
  }
  // The list is in return order: small (10) was returned first, big (1000) last, so 1000 is at the
  // back where get() looks.
  EXPECT_EQ(held_capacities(pool, 8), (std::vector<uint64_t>{10, 1000}));
  {
    // The last released (1000) fits and comes back unchanged.
    PoolBuf b = pool.get(500, 8);
    EXPECT_EQ(b.capacity(), 1000u);
  }
  {
    // Only the back is examined, so a request for 10 takes the 1000 even though the exact-size 10
    // sits below it.
    PoolBuf first = pool.get(10, 8);   // takes the 1000 again
    PoolBuf second = pool.get(10, 8);  // takes the 10
    EXPECT_EQ(first.capacity(), 1000u);
    EXPECT_EQ(second.capacity(), 10u);
    // Assigning an empty PoolBuf returns the held buffer at once. This puts 1000 into the list
    // before 10 goes back at scope end.
    first = PoolBuf();                  // the 1000 goes back first,
  }                                     // then the 10
  EXPECT_EQ(held_capacities(pool, 8), (std::vector<uint64_t>{1000, 10}));
  {
    // Too small: the 10 is freed and exactly 500 allocated; the 1000 stays.
    PoolBuf b = pool.get(500, 8);
    // The back is now 10, too small for 500. It is dropped and a buffer of exactly 500 is made,
    // with no rounding of the capacity.
    EXPECT_EQ(b.capacity(), 500u);
    EXPECT_EQ(held_capacities(pool, 8), std::vector<uint64_t>{1000});
  }
  // The new 500 is appended behind the untouched 1000 when it is returned.
  EXPECT_EQ(held_capacities(pool, 8), (std::vector<uint64_t>{1000, 500}));
}

// A zero-length request still yields a real PoolBuf that goes back to the list like any other.
TEST(BufferPool, ZeroLengthBuffersAllocateNothingAndStillCirculate) {
  BufferPool pool;
  {
    test::CountAllocations allocs;
    PoolBuf b = pool.get(0, 16);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_NE(b.data(), nullptr);  // safe to hand to memcpy with length 0
    std::memcpy(b.data(), "", 0);
    // Returning buffers costs no allocation (see the test with 64 loans), so the single allocation
    // seen here happens during get().
    EXPECT_EQ(allocs.count(), 1u);  // only the list's slot, no memory block
  }
  // The zero-capacity buffer was returned like any other.
  EXPECT_EQ(held_capacities(pool, 16), std::vector<uint64_t>{0});
  // The held 0 is too small for 100, so it is dropped and replaced by a new 100, leaving the list
  // empty while b is out.
  PoolBuf b = pool.get(100, 16);
  EXPECT_EQ(b.capacity(), 100u);
  EXPECT_TRUE(pool.held(16).empty());
}

// After one warm-up pass, every later pass must be served entirely from what the pool already
// holds.
TEST(BufferPool, SteadyStateAllocatesNothing) {
  BufferPool pool;
  // One pass of a read loop: several buffers out at once, mixed alignments.
  auto pass = [&pool] {
    // dest, block and shuffle share the 128 list; wide gets the 4096 list.
    PoolBuf dest = pool.get(4096, 8);
    PoolBuf block = pool.get(32768, 128);
    PoolBuf shuffle = pool.get(2048, 16);
    PoolBuf wide = pool.get(64, 4096);
    std::memset(dest.data(), 1, 4096);
    std::memset(block.data(), 2, 32768);
    // Moving transfers the loan, so only moved returns the 2048 buffer and the emptied shuffle
    // returns nothing.
    PoolBuf moved = std::move(shuffle);
    EXPECT_EQ(shuffle.pool(), nullptr);
    EXPECT_EQ(moved.pool(), &pool);
  };
  // Trace of the 128 list: destruction in reverse order returns moved (2048), then block (32768),
  // then dest (4096), leaving [2048, 32768, 4096]. On the next pass, dest takes 4096, block takes
  // 32768 and shuffle takes 2048, each from the back and each large enough, so nothing is
  // allocated.
  pass();  // warm-up
  test::CountAllocations allocs;
  for (int i = 0; i < 10; ++i) pass();
  EXPECT_EQ(allocs.count(), 0u);
  // After the passes every buffer is back in the pool.
  EXPECT_EQ(pool.on_loan(), 0u);
}

TEST(BufferPool, ManyLoansFromOneListReturnWithoutAllocating) {
  BufferPool pool;
  std::vector<PoolBuf> out;
  out.reserve(64);
  // Alignment 1 maps to the shared 128 list, so all 64 loans come from one list.
  for (int i = 0; i < 64; ++i) out.push_back(pool.get(8, 1));
  EXPECT_EQ(pool.on_loan(), 64u);
  test::CountAllocations allocs;
  out.clear();  // every return fits a reserved slot
  EXPECT_EQ(allocs.count(), 0u);
  EXPECT_EQ(pool.held(1).size(), 64u);
  EXPECT_EQ(pool.on_loan(), 0u);
}

// Each length below, rounded up to its effective alignment (8 counts as 128), comes to 2^63 or
// more. For example, 2^63 - 127 rounded up to a multiple of 128 is exactly 2^63.
TEST(BufferPool, BadRequestsPanic) {
  BufferPool pool;
  const uint64_t limit = uint64_t{1} << 63;
  expect_panic([&] { (void)pool.get(limit - 127, 8); }, "capacity overflow");
  expect_panic([&] { (void)pool.get(limit - 1023, 1024); }, "capacity overflow");
  expect_panic([&] { (void)pool.get(~uint64_t{0}, 128); }, "capacity overflow");
  for (uint64_t align : {0, 3, 65536})
    expect_panic([&] { (void)pool.get(8, align); },
                 fmt::format("invalid alignment {}: must be a non-zero power of two, and less than or equal to 32768",
                             align)
                     .c_str());
  // Requests that panicked leave no buffer on loan.
  EXPECT_EQ(pool.on_loan(), 0u);
}

// An allocation that fails inside get() throws out of it but keeps the pool's bookkeeping
// consistent.
TEST(BufferPool, AllocationFailureThrowsAndLeavesPoolUsable) {
  BufferPool pool;
  { PoolBuf warm = pool.get(10, 8); }
  test::fail_next_allocation();
  EXPECT_THROW((void)pool.get(100, 8), std::bad_alloc);  // the 10 is dropped, not leaked
  EXPECT_EQ(pool.on_loan(), 0u);
  // The pool keeps working after the failure.
  PoolBuf b = pool.get(100, 8);
  EXPECT_EQ(b.capacity(), 100u);
  test::fail_next_allocation();
  EXPECT_THROW((void)pool.get(100, 256), std::bad_alloc);  // the new list's entry cannot be made
  // The retry succeeds, and large_alignments shows that the failed attempt left no extra entry
  // behind.
  PoolBuf c = pool.get(100, 256);
  EXPECT_EQ(pool.large_alignments(), std::vector<uint64_t>{256});
  // b and c are both still held here.
  EXPECT_EQ(pool.on_loan(), 2u);
}

// The threadsafe style runs the death statement in a freshly started child process. The child must
// die with the message when the pool goes away while b still holds a loan.
TEST(BufferPoolDeathTest, DestroyedWithBufferOnLoan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* pool = new BufferPool;
        PoolBuf b = pool->get(8, 8);
        delete pool;
      },
      "BufferPool destroyed while 1 buffer\\(s\\) are on loan");
}

// AlignedVec starts with no storage. Its pointer must stay 256-aligned through every reallocation.
TEST(AlignedVec, GrowsAmortizedAndKeepsItsAlignment) {
  AlignedVec v(256);
  EXPECT_EQ(v.capacity(), 0u);
  EXPECT_EQ(v.size(), 0u);
  struct Step { uint64_t len, capacity; };
  // 3 on empty -> 8; 20 on 8 -> 20; 21 on 20 -> 40; smaller keeps capacity.
  for (Step s : {Step{3, 8}, Step{20, 20}, Step{21, 40}, Step{5, 40}, Step{41, 80}}) {
    v.resize_uninit(s.len);
    EXPECT_EQ(v.size(), s.len);
    EXPECT_EQ(v.capacity(), s.capacity) << s.len;
    EXPECT_TRUE(aligned_to(v.data(), 256));
  }
  test::CountAllocations allocs;
  // Each of these lengths fits within 80, so no call reallocates.
  for (uint64_t n : {80, 1, 64, 0}) v.resize_uninit(n);
  EXPECT_EQ(allocs.count(), 0u);
}

TEST(RawAlignedBytes, GrowKeepsBytesInUse) {
  RawAlignedBytes raw(64);
  // grow_amortized(in use, extra) makes room for in use + extra bytes.
  raw.grow_amortized(0, 16);
  EXPECT_EQ(raw.capacity(), 16u);
  std::memcpy(raw.data(), "0123456789abcdef", 16);
  // 16 + 1 = 17 needed; doubling 16 gives 32, which is larger.
  raw.grow_amortized(16, 1);
  EXPECT_EQ(raw.capacity(), 32u);
  EXPECT_EQ(std::memcmp(raw.data(), "0123456789abcdef", 16), 0);
  EXPECT_TRUE(aligned_to(raw.data(), 64));

  // A failed reallocation leaves the block as it was.
  test::fail_next_allocation();
  // 32 + 100 bytes are needed; the allocation is made to fail.
  EXPECT_THROW(raw.grow_amortized(32, 100), std::bad_alloc);
  EXPECT_EQ(raw.capacity(), 32u);
  EXPECT_EQ(std::memcmp(raw.data(), "0123456789abcdef", 16), 0);

  RawAlignedBytes moved = std::move(raw);
  // The moved-from object is left with no storage.
  EXPECT_EQ(raw.capacity(), 0u);
  EXPECT_EQ(moved.capacity(), 32u);
}

// Sizes whose sum wraps past 2^64 or reaches 2^63 panic before any memory is touched.
TEST(RawAlignedBytes, UnrepresentableSizesPanic) {
  RawAlignedBytes raw(8);
  raw.grow_amortized(0, 8);
  // ~0 + 2 wraps around in uint64_t.
  expect_panic([&] { raw.grow_amortized(~uint64_t{0}, 2); }, "capacity overflow");
  expect_panic([&] { raw.grow_amortized(8, (uint64_t{1} << 63)); }, "capacity overflow");
  // The panics left the existing 8-byte block in place.
  EXPECT_EQ(raw.capacity(), 8u);
  expect_panic([&] { RawAlignedBytes(24).grow_amortized(0, 8); }, "alignment (24) is not a power of two.");
  // 2^63 - 7 rounded up to a multiple of 8 is 2^63.
  expect_panic([&] { (void)RawAlignedBytes::allocate((uint64_t{1} << 63) - 7, 8); }, "capacity overflow");
}

}  // namespace test_buf_pool
