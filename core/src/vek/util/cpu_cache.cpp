/*
 * Finds the machine's data-cache sizes and merges what the operating system reports into one
 * CacheSizes. detect() gathers readings: sysctl on Apple; on Linux sysconf first, then sysfs for
 * any level still missing; nothing elsewhere. from_readings takes each level from the first source
 * that reports it, keeps the CacheSizes default otherwise, then forces l1d <= l2 <= l3.
 * cache_sizes() runs detection on first use and keeps the result for the process.
 */
#include "vek/util/cpu_cache.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#elif defined(__linux__)
#include <unistd.h>
#endif

namespace vek {

const CacheSizes& cache_sizes() {
  // Magic static: once-only, concurrent first callers wait, later reads are
  // an acquire load of the guard.
  static const CacheSizes sizes = cpu_cache::detect();
  return sizes;
}

namespace cpu_cache {

CacheSizes from_readings(std::span<const Readings> sources) {
  CacheSizes s;
  // When no source reports the field, out is left alone and keeps its default.
  auto first_reported = [&](uint64_t Readings::*field, uint64_t& out) {
    for (const Readings& r : sources) {
      if (r.*field != 0) {
        out = r.*field;
        return;
      }
    }
  };
  first_reported(&Readings::l1d, s.l1d);
  first_reported(&Readings::l2, s.l2);
  first_reported(&Readings::l3, s.l3);
  // Order matters: l2 is raised before l3 compares with it. Readings l1d=49152, l2=32768, l3=0
  // give l2=49152 and l3=max(49152, 1048576)=1048576.
  s.l2 = std::max(s.l1d, s.l2);
  s.l3 = std::max(s.l2, s.l3);
  return s;
}

namespace {

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // A digit string too large for 64 bits gives nullopt rather than a wrapped value.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<uint64_t> parse_sysfs_size(std::string_view text) {
  std::string_view s = trim(text);
  uint64_t unit = 1;
  // Only one trailing K or M is accepted, after trimming: "48K\n" becomes "48", which gives
  // 48*1024 = 49152. Any other suffix fails in parse_u64.
  if (!s.empty() && (s.back() == 'K' || s.back() == 'M')) {
    unit = s.back() == 'K' ? 1024 : 1024 * 1024;
    s.remove_suffix(1);
  }
  const std::optional<uint64_t> n = parse_u64(s);
  uint64_t bytes;
  if (!n || __builtin_mul_overflow(*n, unit, &bytes)) return std::nullopt;
  return bytes;
}

Readings readings_from_sysfs(std::span<const SysfsIndex> entries) {
  Readings r;
  for (const SysfsIndex& e : entries) {
    const std::optional<uint64_t> level = parse_u64(trim(e.level));
    const std::optional<uint64_t> size = parse_sysfs_size(e.size);
    if (!level || !size) continue;
    const std::string_view type = trim(e.type);
    // An instruction cache is neither, so it never fills a slot.
    const bool data = type == "Data";
    const bool unified = type == "Unified";
    uint64_t* slot = nullptr;
    if (*level == 1 && data) slot = &r.l1d;
    else if (*level == 2 && (data || unified)) slot = &r.l2;
    else if (*level == 3 && (data || unified)) slot = &r.l3;
    // The slot check keeps the first matching entry of each level; later ones are ignored.
    if (slot != nullptr && *slot == 0) *slot = *size;
  }
  return r;
}

#if defined(__APPLE__)

namespace {

// 0 when the name is unknown, the call fails or the size is 0. A value
// returned in fewer than 8 bytes lands in the low-order bytes.
uint64_t sysctl_u64(const char* name) {
  uint64_t value = 0;
  size_t size = sizeof(value);
  if (sysctlbyname(name, &value, &size, nullptr, 0) != 0) return 0;
  return value;
}

// The per-performance-level name first (on asymmetric chips it describes
// the performance cores); the generic name only when that gives nothing.
uint64_t sysctl_level(const char* perflevel_name, const char* generic_name) {
  const uint64_t v = sysctl_u64(perflevel_name);
  return v != 0 ? v : sysctl_u64(generic_name);
}

}  // namespace

CacheSizes detect() {
  const Readings r{
      sysctl_level("hw.perflevel0.l1dcachesize", "hw.l1dcachesize"),
      sysctl_level("hw.perflevel0.l2cachesize", "hw.l2cachesize"),
      sysctl_level("hw.perflevel0.l3cachesize", "hw.l3cachesize"),
  };
  return from_readings({&r, 1});
}

#elif defined(__linux__)

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  char buf[64];
  // At most 64 bytes are read; an empty file yields an empty string, not nullopt.
  const size_t n = std::fread(buf, 1, sizeof(buf), f);
  std::fclose(f);
  return std::string(buf, n);
}

uint64_t sysconf_u64(int name) {
  const long v = ::sysconf(name);
  // sysconf gives -1 or 0 for a level it cannot tell; both become 0, "not reported".
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

Readings readings_from_sysconf() {
  Readings r;
#if defined(_SC_LEVEL1_DCACHE_SIZE) && defined(_SC_LEVEL2_CACHE_SIZE) && defined(_SC_LEVEL3_CACHE_SIZE)
  r.l1d = sysconf_u64(_SC_LEVEL1_DCACHE_SIZE);
  r.l2 = sysconf_u64(_SC_LEVEL2_CACHE_SIZE);
  r.l3 = sysconf_u64(_SC_LEVEL3_CACHE_SIZE);
#endif
  return r;
}

Readings readings_from_sysfs_dir() {
  std::vector<SysfsIndex> entries;
  for (int i = 0;; ++i) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
    std::optional<std::string> level = read_small_file(dir + "level");
    // Scanning stops at the first index directory without a readable level file. A missing type or
    // size becomes an empty string that fails to parse, and that entry is skipped.
    if (!level) break;
    entries.push_back({std::move(*level), read_small_file(dir + "type").value_or(""),
                       read_small_file(dir + "size").value_or("")});
  }
  return readings_from_sysfs(entries);
}

}  // namespace

CacheSizes detect() {
  const Readings first = readings_from_sysconf();
  // sysfs only for what the C library could not tell.
  if (first.l1d != 0 && first.l2 != 0 && first.l3 != 0) return from_readings({&first, 1});
  // sysconf comes first, so its values win wherever it reported a level.
  const Readings sources[] = {first, readings_from_sysfs_dir()};
  return from_readings(sources);
}

#else

// With no sources the result is the defaults: 32768, 262144 and 1048576 bytes.
CacheSizes detect() { return from_readings({}); }

#endif

}  // namespace cpu_cache
}  // namespace vek
