// The one result type of every fallible call, and its propagation macros.
//
// libstdc++ does not mark std::expected [[nodiscard]], so a call whose
// Status nobody checks would compile silently and a failure would pass for
// success. Expected is std::expected with the attribute: dropping a
// returned Status, Result, IoResult or DecodeResult warns (an error under
// -Werror, as CI builds). Discard one on purpose with a cast to void.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace vek {

namespace expected_detail {

// Whether std::expected's constructor from these arguments is implicit:
// the default one and the one-argument ones that std::is_convertible
// accepts; those of several arguments (in_place, unexpect) are explicit.
template <typename To, typename... From>
inline constexpr bool implicit_from = sizeof...(From) == 0;
template <typename To, typename From>
inline constexpr bool implicit_from<To, From> = std::is_convertible_v<From, To>;

// Whether the arguments are one Expected of the very type being made:
// that copies or moves, never converts to a value.
template <typename Self, typename... Args>
inline constexpr bool is_self = false;
template <typename Self, typename Arg>
inline constexpr bool is_self<Self, Arg> = std::is_same_v<std::remove_cvref_t<Arg>, Self>;

}  // namespace expected_detail

template <typename T, typename E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  // Made from whatever std::expected is made from, as implicitly or
  // explicitly as it is, a std::expected of the same types included.
  template <typename... Args>
    requires(!expected_detail::is_self<Expected, Args...>) && std::is_constructible_v<Base, Args...>
  constexpr explicit(!expected_detail::implicit_from<Base, Args...>) Expected(Args&&... args)
      : Base(std::forward<Args>(args)...) {}
};

#define VEK_CONCAT_INNER(a, b) a##b
#define VEK_CONCAT(a, b) VEK_CONCAT_INNER(a, b)

// VEK_TRY(expr): propagates the error of an Expected expression; the
// enclosing function returns an Expected with the same error type.
#define VEK_TRY(expr)                                              \
  do {                                                             \
    auto&& vek_try_r_ = (expr);                                    \
    if (!vek_try_r_) [[unlikely]]                                  \
      return std::unexpected(std::move(vek_try_r_).error());       \
  } while (0)

// VEK_ASSIGN(decl, expr): `decl = *expr`, or propagates its error.
#define VEK_ASSIGN_IMPL(tmp, decl, expr)                           \
  auto tmp = (expr);                                               \
  if (!tmp) [[unlikely]]                                           \
    return std::unexpected(std::move(tmp).error());                \
  decl = std::move(*tmp)
#define VEK_ASSIGN(decl, expr) VEK_ASSIGN_IMPL(VEK_CONCAT(vek_assign_r_, __LINE__), decl, expr)

}  // namespace vek
