// Data-cache sizes of the machine: the only machine facts the system uses,
// as defaults for block sizes and read-size ranges. Detected once per
// process on first use; code that tunes from them takes a CacheSizes value,
// so tests can hand in the sizes they assume.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vek {

struct CacheSizes {
  uint64_t l1d = 32768;    // level-1 data cache, bytes
  uint64_t l2 = 262144;    // level-2 cache, bytes
  uint64_t l3 = 1048576;   // level-3 cache, bytes
  friend bool operator==(const CacheSizes&, const CacheSizes&) = default;
};

// The process-wide sizes; the first call detects them (callers racing it
// wait), later calls are a plain read.
const CacheSizes& cache_sizes();

namespace cpu_cache {

// What one source of the operating system reported per level; 0 means that
// level was not reported.
struct Readings {
  uint64_t l1d = 0;
  uint64_t l2 = 0;
  uint64_t l3 = 0;
};

// The defaults, each level overwritten by the first source (in order) that
// reports it non-zero, then made non-decreasing: l2 = max(l1d, l2), then
// l3 = max(l2, l3).
CacheSizes from_readings(std::span<const Readings> sources);

// One `index*` directory of /sys/devices/system/cpu/cpu0/cache/: the raw
// text of its `level`, `type` and `size` files.
struct SysfsIndex {
  std::string level;
  std::string type;
  std::string size;
};

// "48K\n" -> 49152, "32M" -> 33554432, "512" -> 512; nullopt for anything
// else or a size that does not fit in 64 bits.
std::optional<uint64_t> parse_sysfs_size(std::string_view text);

// Level 1 from a Data cache, levels 2 and 3 from a Data or Unified cache;
// the first matching entry of a level wins. Unparsable entries are skipped.
Readings readings_from_sysfs(std::span<const SysfsIndex> entries);

// Platform detection: the readings of the operating system, in the order
// they are to be trusted.
CacheSizes detect();

}  // namespace cpu_cache
}  // namespace vek
