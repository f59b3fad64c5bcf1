// Errors are values: every fallible core function returns Result<T>.
// Broken internal invariants throw Panic instead; the binding turns it into
// the module's PanicException.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vek/expected.hpp"

namespace vek {

enum class ErrorKind : uint8_t {
  InvalidIndex = 0,
  InvalidBufferSize = 1,
  TooManyDimensions = 2,
  InvalidShapeOperation = 3,
  UnsupportedDtype = 4,
  InvalidArgument = 5,
  Io = 6,
  InvalidArchive = 7,
  CodecError = 8,
  // Long work stopped because its caller asked it to (InterruptCheck): the
  // binding raises the exception that made it ask (KeyboardInterrupt).
  Interrupted = 9,
};

std::string_view error_kind_name(ErrorKind kind);

// One pointer wide: the message and kind live in a heap record.
class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string message);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error& other) : Error(other.kind(), other.message()) {}
  Error& operator=(const Error& other) {
    if (this != &other) *this = Error(other);
    return *this;
  }

  // "IO error: {}" with the I/O error's own text.
  static Error io(std::string_view io_error_text);

  ErrorKind kind() const { return rec_->kind; }
  const std::string& message() const { return rec_->message; }
  // Error { kind: InvalidIndex, message: "..." }
  std::string debug() const;

 private:
  struct Record {
    std::string message;
    ErrorKind kind;
  };
  std::unique_ptr<Record> rec_;
};

template <typename T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

inline std::unexpected<Error> make_error(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

template <typename... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return make_error(kind, fmt::format(f, std::forward<Args>(args)...));
}

// An internal invariant was broken. Never reached by ordinary input: a
// matching error check runs first wherever user input could get here.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void panic(std::string message);

template <typename... Args>
[[noreturn]] void panicf(fmt::format_string<Args...> f, Args&&... args) {
  panic(fmt::format(f, std::forward<Args>(args)...));
}

#define VEK_ASSERT(cond)                                 \
  do {                                                   \
    if (!(cond)) [[unlikely]]                            \
      ::vek::panic("assertion failed: " #cond);          \
  } while (0)

// Unwrap a result that cannot fail by construction; a failure is a panic
// that carries the error's debug form.
template <typename T>
T expect_ok(Result<T>&& r, std::string_view what) {
  if (!r) [[unlikely]]
    panicf("{}: {}", what, r.error().debug());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
inline void expect_ok(Status&& r, std::string_view what) {
  if (!r) [[unlikely]]
    panicf("{}: {}", what, r.error().debug());
}

// Escapes quotes, backslashes and control characters, between double quotes.
std::string debug_quote(std::string_view s);

}  // namespace vek

template <>
struct fmt::formatter<vek::Error> : fmt::formatter<std::string_view> {
  auto format(const vek::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<vek::ErrorKind> : fmt::formatter<std::string_view> {
  auto format(vek::ErrorKind k, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vek::error_kind_name(k), ctx);
  }
};
