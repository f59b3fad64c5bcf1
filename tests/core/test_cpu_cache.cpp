#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vek/util/cpu_cache.hpp"

namespace test_cpu_cache {

using namespace vek;
using cpu_cache::Readings;

CacheSizes sizes(uint64_t l1d, uint64_t l2, uint64_t l3) { return CacheSizes{l1d, l2, l3}; }

TEST(CpuCache, DefaultsAndMonotoneFixUp) {
  struct Case {
    std::vector<Readings> sources;
    CacheSizes expected;
  };
  const Case cases[] = {
      {{}, sizes(32768, 262144, 1048576)},
      {{Readings{}, Readings{}}, sizes(32768, 262144, 1048576)},
      // l1d above the default l2 raises l2; l3 stays at its default.
      {{Readings{524288, 0, 0}}, sizes(524288, 524288, 1048576)},
      // ... and above the default l3 raises both.
      {{Readings{2097152, 0, 0}}, sizes(2097152, 2097152, 2097152)},
      // No level-3 answer: l3 rises to l2, using the raised l2.
      {{Readings{131072, 16777216, 0}}, sizes(131072, 16777216, 16777216)},
      // The first source that answers a level wins, per level; 0 counts as no answer.
      {{Readings{49152, 0, 0}, Readings{65536, 2097152, 0}}, sizes(49152, 2097152, 2097152)},
      {{Readings{0, 1048576, 33554432}, Readings{32768 * 2, 524288, 8388608}},
       sizes(65536, 1048576, 33554432)},
      // A smaller l2 than l1d is lifted even when both were reported.
      {{Readings{65536, 16384, 8192}}, sizes(65536, 65536, 65536)},
  };
  for (const Case& c : cases) {
    const CacheSizes got = cpu_cache::from_readings(c.sources);
    EXPECT_EQ(got, c.expected) << got.l1d << " " << got.l2 << " " << got.l3;
  }
}

TEST(CpuCache, ParsesSysfsSizes) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  };
  const Case cases[] = {
      {"48K\n", 49152},     {"2048K", 2097152},      {"32M\n", 33554432}, {"512", 512},
      {" 1K \n", 1024},     {"", std::nullopt},      {"K", std::nullopt}, {"12KB", std::nullopt},
      {"-1K", std::nullopt}, {"1.5M", std::nullopt}, {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},       {"18014398509481984K", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu_cache::parse_sysfs_size(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(CpuCache, PicksDataAndUnifiedCachesFromSysfs) {
  // A typical x86 layout: L1d, L1i, L2, L3 (with trailing newlines as read).
  const cpu_cache::SysfsIndex typical[] = {
      {"1\n", "Data\n", "48K\n"},
      {"1\n", "Instruction\n", "32K\n"},
      {"2\n", "Unified\n", "2048K\n"},
      {"3\n", "Unified\n", "30720K\n"},
  };
  Readings r = cpu_cache::readings_from_sysfs(typical);
  EXPECT_EQ(r.l1d, 49152u);
  EXPECT_EQ(r.l2, 2097152u);
  EXPECT_EQ(r.l3, 31457280u);

  // Instruction-only and unified level-1 caches do not count as data caches
  // of level 1; broken entries are skipped; the first entry of a level wins.
  const cpu_cache::SysfsIndex odd[] = {
      {"1\n", "Instruction\n", "64K\n"},
      {"1\n", "Data\n", "garbage\n"},
      {"x\n", "Data\n", "16K\n"},
      {"2\n", "Data\n", "1M\n"},
      {"2\n", "Unified\n", "4M\n"},
      {"4\n", "Unified\n", "64M\n"},
  };
  r = cpu_cache::readings_from_sysfs(odd);
  EXPECT_EQ(r.l1d, 0u);
  EXPECT_EQ(r.l2, 1048576u);
  EXPECT_EQ(r.l3, 0u);
  const Readings sources[] = {r};
  EXPECT_EQ(cpu_cache::from_readings(sources), sizes(32768, 1048576, 1048576));
}

TEST(CpuCache, ProcessValueIsDetectedOnceAndOrdered) {
  std::vector<const CacheSizes*> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &cache_sizes(); });
  for (std::thread& t : threads) t.join();
  for (const CacheSizes* p : seen) EXPECT_EQ(p, seen[0]);
  const CacheSizes& s = *seen[0];
  EXPECT_GT(s.l1d, 0u);
  EXPECT_LE(s.l1d, s.l2);
  EXPECT_LE(s.l2, s.l3);
  EXPECT_EQ(s, cpu_cache::detect());
}

}  // namespace test_cpu_cache
