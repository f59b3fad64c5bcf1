// Helpers shared by the core tests: failure checks, sample data, strides,
// and builders of the storage nodes a test starts from. A helper that a
// second test file needs moves here rather than being copied.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vek/archive/io.hpp"
#include "vek/element_type.hpp"
#include "vek/error.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/owner_ref.hpp"
#include "vek/storage/params.hpp"
#include "vek/storage/plain.hpp"
#include "vek/storage/scalar.hpp"

namespace vek::test {

// The message of the Panic that f throws, or "<no panic>" when it returns.
template <typename F>
std::string panic_message(F&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.what();
  }
  return "<no panic>";
}

inline void expect_error(const Status& s, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(s.has_value()) << "expected: " << message;
  EXPECT_EQ(s.error().kind(), kind);
  EXPECT_EQ(s.error().message(), message);
}

// Hides a value from the optimiser, so that a kernel runs as compiled code
// rather than being folded at compile time (GCC folds even libm calls on
// constants).
template <typename T>
T opaque(T v) {
  asm volatile("" : "+m"(v));
  return v;
}

// ---- Data and strides ----------------------------------------------------------

// start, start + 1, ... (n values).
template <typename T>
std::vector<T> iota(size_t n, T start = T{}) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(start + static_cast<T>(i));
  return v;
}

// n bytes, the same for a seed on every run.
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

inline uint64_t element_count(std::span<const uint64_t> shape) {
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  return n;
}

// Byte strides of a C-ordered array of `shape` with items of `itemsize` bytes.
inline std::vector<int64_t> c_strides(std::span<const uint64_t> shape, uint64_t itemsize) {
  std::vector<int64_t> s(shape.size());
  int64_t step = static_cast<int64_t>(itemsize);
  for (size_t d = shape.size(); d-- > 0;) {
    s[d] = step;
    step *= static_cast<int64_t>(shape[d]);
  }
  return s;
}

inline std::vector<int64_t> strides_of(const StridedBuf& b) { return {b.strides().begin(), b.strides().end()}; }

// ---- Node builders ----------------------------------------------------------------

// The node a Node::make builds, failing the test (panic) on an error.
template <typename Node, typename... Args>
Node make(Args&&... args) {
  return expect_ok(Node::make(std::forward<Args>(args)...), "make");
}

// `value` presented as an array of `shape`.
template <Element T>
ArrayStorageAny scalar(std::vector<uint64_t> shape, T value, ArrayParams params = ArrayParams()) {
  return ArrayStorageAny::make(expect_ok(Scalar<T>::make(shape, std::move(params), value), "Scalar::make"));
}

// A handle as the typed input of an operation node.
template <Element T>
IntoType<T> typed(ArrayStorageAny h) {
  return expect_ok(IntoType<T>::make(std::move(h)), "IntoType::make");
}

// A plain leaf over `data` (kept alive by the caller) with byte strides.
template <Element T>
ArrayStorageAny plain(const std::vector<T>& data, std::vector<uint64_t> shape, std::vector<uint64_t> strides,
                      ArrayParams params = ArrayParams()) {
  return ArrayStorageAny::make(expect_ok(Plain::make(OwnerRef(), reinterpret_cast<const uint8_t*>(data.data()), shape,
                                                     strides, Ty<T>::type_dyn(), std::move(params)),
                                         "Plain::make"));
}

// A seekable in-memory stream that counts the calls reaching it.
class MemStream final : public ByteSource, public ByteSink {
 public:
  MemStream() = default;
  explicit MemStream(std::vector<uint8_t> b) : bytes(std::move(b)) {}

  std::vector<uint8_t> bytes;
  uint64_t pos = 0;
  int reads = 0;
  int seeks = 0;

  IoResult<size_t> read(std::span<uint8_t> dst) override {
    ++reads;
    if (pos >= bytes.size()) return size_t{0};
    const size_t n = std::min<uint64_t>(dst.size(), bytes.size() - pos);
    std::memcpy(dst.data(), bytes.data() + pos, n);
    pos += n;
    return n;
  }
  IoResult<uint64_t> seek_relative(int64_t d) override { return seek(SeekFrom::current(d)); }
  IoResult<size_t> write(std::span<const uint8_t> src) override {
    if (bytes.size() < pos + src.size()) bytes.resize(pos + src.size());
    std::memcpy(bytes.data() + pos, src.data(), src.size());
    pos += src.size();
    return src.size();
  }
  IoResult<uint64_t> seek(SeekFrom to) override {
    ++seeks;
    int64_t base = 0;
    int64_t d = 0;
    switch (to.whence) {
      case SeekFrom::Whence::Start:
        pos = to.start;
        return pos;
      case SeekFrom::Whence::Current:
        base = static_cast<int64_t>(pos);
        d = to.distance;
        break;
      case SeekFrom::Whence::End:
        base = static_cast<int64_t>(bytes.size());
        d = to.distance;
        break;
    }
    if (base + d < 0) return std::unexpected(IoError(IoErrorKind::InvalidInput, "negative position"));
    pos = static_cast<uint64_t>(base + d);
    return pos;
  }
  IoStatus flush() override { return {}; }
};

}  // namespace vek::test
