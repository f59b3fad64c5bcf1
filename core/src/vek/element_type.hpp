// Element types: the 14 scalar kinds, their C++ types, and the f16 and
// Complex storage types. Included nearly everywhere, so it stays light: no
// intrinsics headers, nothing heavy inline beyond the f16 conversions.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vek {

// IEEE 754 binary16 as plain storage. Arithmetic widens to f32, operates and
// narrows once; conversions never go through _Float16 so that the rounding and
// NaN rules are ours on every compiler and arch level.
//
// NaN rule of every width change: sign and leading payload bits kept, payload
// cut (not rounded) or zero-filled, quiet bit set. So a signalling NaN widens
// to a quiet one: f16 -> f32 -> f16 gives back the bits with the quiet bit set.
struct f16 {
  uint16_t bits;

  static constexpr f16 from_bits(uint16_t b) { return f16{b}; }
  // Round to nearest, ties to even; subnormal results kept.
  static constexpr f16 from_f32(float x);
  // Rounds to f32 first, then to f16: two roundings, on purpose.
  static constexpr f16 from_f64(double x);
  // Round to nearest, ties to even, in one step from f64.
  static constexpr f16 nearest_from_f64(double x);
  constexpr float to_f32() const;   // exact (NaNs quieted)
  constexpr double to_f64() const;  // exact (NaNs quieted)
};
static_assert(sizeof(f16) == 2 && alignof(f16) == 2);

// Laid out like NumPy's complex64/complex128: real part, then imaginary part.
// Deliberately no arithmetic: std::complex repairs infinities and rescales,
// which our kernels must not do; they spell out their own formulas.
template <typename T>
struct Complex {
  T re;
  T im;
};
static_assert(sizeof(Complex<float>) == 8 && alignof(Complex<float>) == 4);
static_assert(sizeof(Complex<double>) == 16 && alignof(Complex<double>) == 8);

// X(enumerator, C++ type, short name): the one table every per-kind fact and
// name is generated from (itemsize and alignment are the C++ type's). Order is
// the enumerator value order, which archives and dispatch tables rely on.
#define VEK_SCALAR_KINDS(X)                             \
  X(I8, int8_t, "i8")                                   \
  X(I16, int16_t, "i16")                                \
  X(I32, int32_t, "i32")                                \
  X(I64, int64_t, "i64")                                \
  X(U8, uint8_t, "u8")                                  \
  X(U16, uint16_t, "u16")                               \
  X(U32, uint32_t, "u32")                               \
  X(U64, uint64_t, "u64")                               \
  X(F16, ::vek::f16, "f16")                             \
  X(F32, float, "f32")                                  \
  X(F64, double, "f64")                                 \
  X(ComplexF32, ::vek::Complex<float>, "Complex<f32>")  \
  X(ComplexF64, ::vek::Complex<double>, "Complex<f64>") \
  X(Bool, bool, "bool")

enum class ScalarKind : uint8_t {
#define VEK_X(K, T, NAME) K,
  VEK_SCALAR_KINDS(VEK_X)
#undef VEK_X
};

inline constexpr size_t SCALAR_KIND_COUNT = 14;

inline constexpr std::array<ScalarKind, SCALAR_KIND_COUNT> ALL_SCALAR_KINDS = {
#define VEK_X(K, T, NAME) ScalarKind::K,
    VEK_SCALAR_KINDS(VEK_X)
#undef VEK_X
};

struct ScalarKindInfo {
  std::string_view short_name;  // text form of the plain dtype ("i8", "Complex<f32>")
  std::string_view debug_name;  // the enumerator ("I8", "ComplexF32")
  uint8_t itemsize;             // natural size in bytes
  uint8_t alignment;            // natural alignment in bytes
};

inline constexpr std::array<ScalarKindInfo, SCALAR_KIND_COUNT> SCALAR_KIND_INFO = {{
#define VEK_X(K, T, NAME) {NAME, #K, sizeof(T), alignof(T)},
    VEK_SCALAR_KINDS(VEK_X)
#undef VEK_X
}};

// The natural alignment is the itemsize, except for complex: that of a part.
static_assert([] {
  for (const ScalarKindInfo& k : SCALAR_KIND_INFO) {
    const bool complex = k.short_name.starts_with("Complex");
    if (k.alignment != (complex ? k.itemsize / 2 : k.itemsize)) return false;
  }
  return true;
}());

// A byte outside 0..13 posing as a kind: an internal error.
[[noreturn]] void invalid_scalar_kind(ScalarKind kind);

constexpr const ScalarKindInfo& scalar_kind_info(ScalarKind kind) {
  if (static_cast<size_t>(kind) >= SCALAR_KIND_COUNT) [[unlikely]]
    invalid_scalar_kind(kind);
  return SCALAR_KIND_INFO[static_cast<size_t>(kind)];
}

// ---- Compile-time tags -----------------------------------------------------

// ElementTraits<T>::kind exists exactly for the 14 element types.
template <typename T>
struct ElementTraits;
#define VEK_X(K, T, NAME) \
  template <>              \
  struct ElementTraits<T> { static constexpr ScalarKind kind = ScalarKind::K; };
VEK_SCALAR_KINDS(VEK_X)
#undef VEK_X

template <typename T>
concept Element = requires { ElementTraits<T>::kind; };

class Dtype;
class TypeDyn;

// Compile-time element-type tag; an empty value, passed to dispatch functors.
template <Element T>
struct Ty {
  using type = T;
  static constexpr ScalarKind kind = ElementTraits<T>::kind;
  // The plain dtype of the kind, a process-wide constant (defined in dtype.hpp).
  static const Dtype& dtype();
  static const TypeDyn& type_dyn();
};

template <ScalarKind K>
struct KindElement;
#define VEK_X(K, T, NAME) \
  template <>              \
  struct KindElement<ScalarKind::K> { using type = T; };
VEK_SCALAR_KINDS(VEK_X)
#undef VEK_X

// The C++ element type of a kind known at compile time.
template <ScalarKind K>
using ElementOf = typename KindElement<K>::type;

// Calls f(Ty<T>{}) for the element type T of a run-time kind, e.g.
//   visit_scalar_kind(kind, [&]<typename T>(Ty<T>) { ... });
// Every instantiation of f must return the same type.
template <typename F>
constexpr decltype(auto) visit_scalar_kind(ScalarKind kind, F&& f) {
  switch (kind) {
#define VEK_X(K, T, NAME) \
  case ScalarKind::K:      \
    return std::forward<F>(f)(Ty<T>{});
    VEK_SCALAR_KINDS(VEK_X)
#undef VEK_X
  }
  invalid_scalar_kind(kind);
}

// ---- f16 conversions -------------------------------------------------------

namespace f16_detail {

// Portable reference conversions on bit patterns; the fast paths must equal
// them bit for bit (the tests sweep every input).
constexpr uint32_t widen_ref(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  const uint32_t frac = h & 0x3ffu;
  if (exp == 0x1f) {
    if (frac == 0) return sign | 0x7f800000u;
    return sign | 0x7fc00000u | (frac << 13);  // quiet bit set, payload kept at the top
  }
  if (exp == 0) {
    if (frac == 0) return sign;
    // frac * 2^-24 with its leading one at bit p becomes a normal f32.
    const uint32_t p = static_cast<uint32_t>(std::bit_width(frac)) - 1;
    return sign | ((p + 103) << 23) | ((frac << (23 - p)) & 0x7fffffu);
  }
  return sign | ((exp + 112) << 23) | (frac << 13);
}

constexpr uint16_t narrow_ref(uint32_t x) {
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t abs = x & 0x7fffffffu;
  if (abs > 0x7f800000u)  // NaN: top 10 fraction bits kept, quiet bit set
    return static_cast<uint16_t>(sign | 0x7e00u | ((abs >> 13) & 0x3ffu));
  if (abs >= 0x477ff000u)  // >= 65520 (a tie between 65504 and 2^16) and inf
    return static_cast<uint16_t>(sign | 0x7c00u);
  if (abs >= 0x38800000u) {  // normal result (>= 2^-14)
    // Rebias the exponent, then round 13 fraction bits off, ties to even; a
    // carry out of the fraction steps into the exponent as it should.
    const uint32_t m = abs - (112u << 23);
    return static_cast<uint16_t>(sign | ((m + 0x0fffu + ((m >> 13) & 1u)) >> 13));
  }
  if (abs <= 0x33000000u)  // <= 2^-25 (a tie with 0) rounds to zero
    return sign;
  // Subnormal result: the value in units of 2^-24, rounded to nearest even.
  const uint32_t e = abs >> 23;  // 102..112
  const uint32_t mant = (abs & 0x7fffffu) | 0x800000u;
  const uint32_t shift = 126 - e;  // 14..24
  uint32_t q = mant >> shift;
  const uint32_t rem = mant & ((1u << shift) - 1);
  const uint32_t half = 1u << (shift - 1);
  if (rem > half || (rem == half && (q & 1u))) ++q;
  return static_cast<uint16_t>(sign | q);
}

// The same rounding in one step from binary64.
constexpr uint16_t narrow64_ref(uint64_t x) {
  const uint16_t sign = static_cast<uint16_t>((x >> 48) & 0x8000u);
  const uint64_t abs = x & 0x7fffffffffffffffu;
  if (abs > 0x7ff0000000000000u)  // NaN: top 10 fraction bits kept, quiet bit set
    return static_cast<uint16_t>(sign | 0x7e00u | ((abs >> 42) & 0x3ffu));
  if (abs >= 0x40effe0000000000u)  // >= 65520 and inf
    return static_cast<uint16_t>(sign | 0x7c00u);
  if (abs >= 0x3f10000000000000u) {  // normal result (>= 2^-14)
    const uint64_t m = abs - (uint64_t{1008} << 52);
    return static_cast<uint16_t>(sign | ((m + 0x1ffffffffffu + ((m >> 42) & 1u)) >> 42));
  }
  if (abs <= 0x3e60000000000000u)  // <= 2^-25
    return sign;
  const uint64_t e = abs >> 52;  // 998..1008
  const uint64_t mant = (abs & 0xfffffffffffffu) | (uint64_t{1} << 52);
  const uint64_t shift = 1051 - e;  // 43..53
  uint64_t q = mant >> shift;
  const uint64_t rem = mant & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  if (rem > half || (rem == half && (q & 1u))) ++q;
  return static_cast<uint16_t>(sign | q);
}

#if defined(__F16C__)
inline constexpr bool HAS_FAST_PATH = true;
// The F16C instructions through GCC's builtins (what _cvtsh_ss/_cvtss_sh
// expand to) so that this header needs no intrinsics header. Their NaN
// handling (quiet, payload cut) already is ours.
typedef short V8hi __attribute__((vector_size(16)));
typedef float V4sf __attribute__((vector_size(16)));
inline float widen_fast(uint16_t h) {
  const V8hi v = {static_cast<short>(h), 0, 0, 0, 0, 0, 0, 0};
  return __builtin_ia32_vcvtph2ps(v)[0];
}
inline uint16_t narrow_fast(float x) {
  const V4sf v = {x, 0, 0, 0};
  return static_cast<uint16_t>(__builtin_ia32_vcvtps2ph(v, 0 /* nearest even */)[0]);
}
#else
inline constexpr bool HAS_FAST_PATH = false;
inline float widen_fast(uint16_t h) { return std::bit_cast<float>(widen_ref(h)); }
inline uint16_t narrow_fast(float x) { return narrow_ref(std::bit_cast<uint32_t>(x)); }
#endif

}  // namespace f16_detail

constexpr float f16::to_f32() const {
  if consteval {
    return std::bit_cast<float>(f16_detail::widen_ref(bits));
  } else {
    return f16_detail::widen_fast(bits);
  }
}

constexpr double f16::to_f64() const { return static_cast<double>(to_f32()); }

constexpr f16 f16::from_f32(float x) {
  if consteval {
    return f16{f16_detail::narrow_ref(std::bit_cast<uint32_t>(x))};
  } else {
    return f16{f16_detail::narrow_fast(x)};
  }
}

constexpr f16 f16::from_f64(double x) {
  if (x != x) {
    // Spelled out rather than left to the double->float conversion, whose NaN
    // result a compiler may fold differently from the hardware: the top 10
    // fraction bits survive both steps, the quiet bit is set.
    const uint64_t b = std::bit_cast<uint64_t>(x);
    return f16{static_cast<uint16_t>(((b >> 48) & 0x8000u) | 0x7e00u | ((b >> 42) & 0x3ffu))};
  }
  return from_f32(static_cast<float>(x));
}

constexpr f16 f16::nearest_from_f64(double x) { return f16{f16_detail::narrow64_ref(std::bit_cast<uint64_t>(x))}; }

}  // namespace vek

// A kind prints as its enumerator (its debugging form).
template <>
struct fmt::formatter<vek::ScalarKind> : fmt::formatter<std::string_view> {
  auto format(vek::ScalarKind k, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vek::scalar_kind_info(k).debug_name, ctx);
  }
};
