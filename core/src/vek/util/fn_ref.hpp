// A borrowed callable: the address of a callable object and one function
// that calls it. What generic engines take in place of std::function when
// the callee lives only for the call: no allocation, one indirect call.
#pragma once

#include <memory>
#include <type_traits>

namespace vek {

template <typename Sig>
class FnRef;

template <typename R, typename... A>
class FnRef<R(A...)> {
 public:
  // Any callable f(A...) that outlives the FnRef.
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, const F&, A...>)
  FnRef(const F& f)  // NOLINT(google-explicit-constructor): a borrowed view, like std::function_ref
      : ctx_(std::addressof(f)), call_([](const void* ctx, A... a) -> R { return (*static_cast<const F*>(ctx))(a...); }) {}

  R operator()(A... a) const { return call_(ctx_, a...); }

 private:
  const void* ctx_;
  R (*call_)(const void*, A...);
};

}  // namespace vek
