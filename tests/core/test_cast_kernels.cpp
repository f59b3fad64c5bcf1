// Element conversions of casts: the matrix, literal edge cases, and a sweep
// of every accepted pair against an independent model of the rules (bit-level
// rounding and exact integer arithmetic; no conversion that rounds).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vek/dtype.hpp"
#include "vek/element_type.hpp"
#include "vek/error.hpp"
#include "vek/ops/cast_kernels.hpp"
#include "vek/ops/scalar_cast.hpp"
#include "test_support.hpp"

namespace test_cast_kernels {

using namespace vek;
using vek::test::opaque;

using u128 = unsigned __int128;
using i128 = __int128;
using C32 = Complex<float>;
using C64 = Complex<double>;

// These helpers build values from exact bit patterns, so tests can name -0, subnormals and NaN
// payloads directly.
float f32b(uint32_t b) { return std::bit_cast<float>(b); }
double f64b(uint64_t b) { return std::bit_cast<double>(b); }
constexpr f16 h(uint16_t b) { return f16::from_bits(b); }

// The bytes of a value, most significant first (complex: imaginary part first).
template <typename T>
std::string hex(const T& v) {
  // Comparing bytes instead of values tells 0.0 from -0.0 and NaN payloads apart; == would call
  // the zeros equal and no NaN equal to anything.
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = sizeof(T); i-- > 0;) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

std::string_view name(ScalarKind k) { return scalar_kind_info(k).short_name; }

// The assertions are out of line so that no type pair instantiates
// GoogleTest's assertion code (one copy per pair made this file slow to build).
void expect_same_hex(const std::string& got, const std::string& want, const std::string& from, int line) {
  EXPECT_EQ(got, want) << "from " << from << ", line " << line;
}

template <typename To, typename From>
void expect_cast(From in, To want, int line) {
  // Both sides are compared as hex text, and the caller's line number is carried along because the
  // failure is reported from inside this helper.
  expect_same_hex(hex(CastKernel<To>::call(opaque(in))), hex(want), hex(in), line);
}
// To(want) gives literals such as 127, INFINITY or a complex pair the target type before their
// bytes are compared.
#define EXPECT_CAST(To, in, want) expect_cast<To>(in, To(want), __LINE__)

// Types is an empty tag that carries a list of types for for_each_type.
template <typename... T>
struct Types {};
using IntTypes = Types<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t>;
using RealTypes = Types<bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, f16, float, double>;
using AllTypes = Types<bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, f16, float, double,
                       C32, C64>;

// A comma fold calls f once per type, in order, passing a Ty<T> tag from which a templated lambda
// deduces T.
template <typename... T, typename F>
void for_each_type(Types<T...>, F&& f) {
  (f(Ty<T>{}), ...);
}

// True only when K::call accepts an X. This lets static_assert check that a refused pair has no
// kernel without the test failing to compile.
template <typename K, typename X>
concept CastCallable = requires(X x) { K::call(x); };

// ---- The model ---------------------------------------------------------------

struct Format {
  int precision;  // significand bits, the hidden one included
  int exp_bits;
  constexpr int frac_bits() const { return precision - 1; }
  // B16 gives 15, B32 gives 127, B64 gives 1023.
  constexpr int emax() const { return (1 << (exp_bits - 1)) - 1; }
  // B16 gives -14, B32 gives -126, B64 gives -1022.
  constexpr int emin() const { return 1 - emax(); }
  constexpr uint64_t sign_bit() const { return uint64_t{1} << (exp_bits + frac_bits()); }
  // Exponent field all ones, fraction zero: B16 gives 0x7c00, B32 gives 0x7f800000.
  constexpr uint64_t inf_bits() const { return uint64_t((1u << exp_bits) - 1) << frac_bits(); }
};
constexpr Format B16{11, 5};
constexpr Format B32{24, 8};
constexpr Format B64{53, 11};

// Index of the highest set bit plus one, and 0 for 0. The value is split because std::bit_width is
// applied to 64-bit halves here.
int bit_width128(u128 m) {
  const auto hi = static_cast<uint64_t>(m >> 64);
  return hi ? 64 + std::bit_width(hi) : std::bit_width(static_cast<uint64_t>(m));
}

// The bits of the value of `f` nearest to (-1)^neg * m * 2^e, ties to even,
// with gradual underflow and overflow to infinity.
uint64_t round_to(Format f, bool neg, u128 m, int e) {
  const uint64_t sign = neg ? f.sign_bit() : 0;
  // A zero significand yields a zero that keeps the requested sign.
  if (m == 0) return sign;
  // lead is the exponent of the value's top bit.
  const int lead = e + bit_width128(m) - 1;
  // For normal values ulp = lead - frac_bits. Clamping lead to emin fixes the spacing at the
  // subnormal step (2^-24 for B16) and so gives gradual underflow.
  const int ulp = std::max(lead, f.emin()) - f.frac_bits();  // exponent of the last place
  u128 q;
  if (ulp <= e) {
    // Exact case: the value needs no rounding and is only shifted left onto the last-place grid.
    q = m << (e - ulp);
  } else if (ulp - e > 127) {
    q = 0;  // m < 2^64 lies far below half a last place
  } else {
    const int s = ulp - e;
    // Round half to even. For example, round_to(B16, false, 1, -25): lead = -25, ulp = max(-25,
    // -14) - 10 = -24, s = 1, q = 0, rem = 1 = half, and q is even, so the result is +0.
    q = m >> s;
    const u128 rem = m - (q << s);
    const u128 half = u128{1} << (s - 1);
    if (rem > half || (rem == half && (q & 1))) ++q;
  }
  int qe = ulp;
  // For example, 65520 in B16: lead 15, ulp 5, q = 2047, rem = 16 = half with q odd, so q becomes
  // 2048 = 2^11. That is shifted to 1024 with qe = 6, and the biased exponent is 6 + 10 + 15 = 31,
  // which overflows.
  if (q >> f.precision) {  // rounding carried into a new binade
    q >>= 1;
    ++qe;
  }
  // A q below the hidden bit is stored as-is with exponent field 0. This also covers values that
  // rounded away to zero.
  if ((q >> f.frac_bits()) == 0) return sign | static_cast<uint64_t>(q);  // subnormal or zero
  const int biased = qe + f.frac_bits() + f.emax();
  // The all-ones biased exponent 2 * emax + 1 is reserved, so anything at or above it overflows to
  // infinity.
  if (biased >= 2 * f.emax() + 1) return sign | f.inf_bits();
  // The hidden bit is masked off; the exponent field carries it.
  return sign | (static_cast<uint64_t>(biased) << f.frac_bits()) |
         (static_cast<uint64_t>(q) & ((uint64_t{1} << f.frac_bits()) - 1));
}

enum class Class { Finite, Inf, Nan };
struct Decoded {
  bool neg;
  Class cls;
  uint64_t m;  // significand (the fraction field for a NaN)
  // Exponent of m's lowest bit: the value is m * 2^e.
  int e;
};

// For example, B32 0x4f000000 has exponent field 158 and fraction 0, so m = 2^23 and e = 158 - 127
// - 23 = 8, giving 2^31. A zero exponent field has no hidden bit, so ±0 decodes as Finite with m =
// 0.
Decoded decode(Format f, uint64_t bits) {
  const uint64_t frac = bits & ((uint64_t{1} << f.frac_bits()) - 1);
  const int exp = static_cast<int>((bits >> f.frac_bits()) & ((1u << f.exp_bits) - 1));
  const bool neg = (bits & f.sign_bit()) != 0;
  if (exp == (1 << f.exp_bits) - 1) return {neg, frac ? Class::Nan : Class::Inf, frac, 0};
  if (exp == 0) return {neg, Class::Finite, frac, f.emin() - f.frac_bits()};
  return {neg, Class::Finite, frac | (uint64_t{1} << f.frac_bits()), exp - f.emax() - f.frac_bits()};
}

// A width change: rounded as above; a NaN keeps its sign and its payload
// aligned at the top (cut or zero-filled) and gets the quiet bit.
uint64_t convert_model(Format from, Format to, uint64_t bits) {
  const Decoded d = decode(from, bits);
  const uint64_t sign = d.neg ? to.sign_bit() : 0;
  if (d.cls == Class::Inf) return sign | to.inf_bits();
  if (d.cls == Class::Nan) {
    // Aligns the top payload bits. For example, f32 0x7fa00001 to B16: shift = 10 - 23 = -13,
    // fraction 0x200001 >> 13 = 0x100, then 0x7c00 | 0x200 | 0x100 = 0x7f00. The low payload bit
    // is cut, not rounded.
    const int shift = to.frac_bits() - from.frac_bits();
    const uint64_t frac = shift >= 0 ? d.m << shift : d.m >> -shift;
    // Setting the top fraction bit keeps the result a NaN even when every payload bit was shifted
    // out.
    return sign | to.inf_bits() | (uint64_t{1} << (to.frac_bits() - 1)) | frac;
  }
  // Widening keeps every significand bit, so the same call serves exact widening and rounded
  // narrowing.
  return round_to(to, d.neg, d.m, d.e);
}

template <typename T>
constexpr Format format_of() {
  if constexpr (std::is_same_v<T, f16>) return B16;
  else if constexpr (std::is_same_v<T, float>) return B32;
  else return B64;
}

template <typename T>
uint64_t float_bits(T v) {
  if constexpr (std::is_same_v<T, f16>) return v.bits;
  else if constexpr (std::is_same_v<T, float>) return std::bit_cast<uint32_t>(v);
  else return std::bit_cast<uint64_t>(v);
}

template <typename T>
T float_from_bits(uint64_t b) {
  if constexpr (std::is_same_v<T, f16>) return f16::from_bits(static_cast<uint16_t>(b));
  else if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(static_cast<uint32_t>(b));
  else return std::bit_cast<double>(b);
}

template <typename T>
inline constexpr bool IS_FLOAT = std::is_same_v<T, f16> || std::is_floating_point_v<T>;
template <typename T>
inline constexpr bool IS_INT = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <typename T>
inline constexpr bool IS_CPLX = std::is_same_v<T, C32> || std::is_same_v<T, C64>;

// Truncate toward zero, clamp to I's range, NaN 0; in exact arithmetic (the
// 64-bit significand of long double holds every bound and every truncated
// value that is not clamped).
template <typename I>
I float_to_int_model(Decoded d) {
  using L = std::numeric_limits<I>;
  // Any NaN, of either sign and any payload, gives 0.
  if (d.cls == Class::Nan) return 0;
  if (d.cls == Class::Inf) return d.neg ? L::min() : L::max();
  long double t = std::truncl(std::ldexp(static_cast<long double>(d.m), d.e));
  if (d.neg) t = -t;
  // The bounds are compared in long double before converting, so the final static_cast always has
  // an in-range value.
  if (t < static_cast<long double>(L::min())) return L::min();
  if (t > static_cast<long double>(L::max())) return L::max();
  return static_cast<I>(t);
}

// The low N bits of the exact value, read in To's encoding.
template <typename To, typename From>
To wrap_model(From v) {
  constexpr int N = 8 * sizeof(To);
  // Going through i128 sign-extends signed sources, so a negative source wraps by its own sign
  // before the mask keeps the low N bits.
  const u128 low = static_cast<u128>(static_cast<i128>(v)) & ((u128{1} << N) - 1);
  i128 value = static_cast<i128>(low);
  // For example, int32 -129 to int8: the low 8 bits are 0x7f, giving 127. Int32 300 gives 300 &
  // 0xff = 44.
  if (std::is_signed_v<To> && low >= (u128{1} << (N - 1))) value -= static_cast<i128>(u128{1} << N);
  return static_cast<To>(value);
}

template <typename I>
u128 magnitude(I v) {
  // Negating in i128 keeps INT64_MIN's magnitude 2^63 representable.
  return v < 0 ? static_cast<u128>(-static_cast<i128>(v)) : static_cast<u128>(v);
}

// A real source to the binary float P of format `f` (f16 through binary32).
template <typename P, typename From>
P to_float_model(From v) {
  constexpr Format f = format_of<P>();
  uint64_t bits;
  if constexpr (std::is_same_v<From, bool>) {
    // bool becomes 0 or 1 in B32 and is then converted exactly to the target.
    bits = round_to(B32, false, v ? 1 : 0, 0);
    bits = std::is_same_v<P, float> ? bits : convert_model(B32, f, bits);
  } else if constexpr (IS_INT<From>) {
    if constexpr (std::is_same_v<P, f16>)
      bits = convert_model(B32, B16, round_to(B32, v < 0, magnitude(v), 0));
    else
      bits = round_to(f, v < 0, magnitude(v), 0);
  } else {
    constexpr Format from = format_of<From>();
    // A same-format source keeps its bits, so a signalling NaN is not quieted.
    if constexpr (std::is_same_v<From, P>)
      bits = float_bits(v);
    else if constexpr (std::is_same_v<From, double> && std::is_same_v<P, f16>)
      bits = convert_model(B32, B16, convert_model(B64, B32, float_bits(v)));
    else
      bits = convert_model(from, f, float_bits(v));
  }
  return float_from_bits<P>(bits);
}

template <typename From>
bool nonzero_model(From v) {
  // A complex value is true when either part is.
  if constexpr (IS_CPLX<From>) {
    return nonzero_model(v.re) || nonzero_model(v.im);
  } else if constexpr (IS_FLOAT<From>) {
    const Decoded d = decode(format_of<From>(), float_bits(v));
    // NaN and infinity count as true, and any non-zero significand is true. Both zeros have m = 0.
    return d.cls != Class::Finite || d.m != 0;
  } else {
    return v != 0;
  }
}

// What a cast of `v` to To gives, by the rules, for any accepted pair.
template <typename To, typename From>
To model(From v) {
  // The identity cast returns the value unchanged, bits included.
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (std::is_same_v<To, bool>) {
    return nonzero_model(v);
  } else if constexpr (IS_INT<To>) {
    if constexpr (std::is_same_v<From, bool>)
      return v ? 1 : 0;
    else if constexpr (IS_INT<From>)
      return wrap_model<To>(v);
    else
      return float_to_int_model<To>(decode(format_of<From>(), float_bits(v)));
  } else if constexpr (IS_FLOAT<To>) {
    return to_float_model<To>(v);
  } else {
    using P = decltype(To{}.re);
    if constexpr (IS_CPLX<From>)
      return To{to_float_model<P>(v.re), to_float_model<P>(v.im)};
    else
      return To{to_float_model<P>(v), P{0}};
  }
}

// ---- Samples ---------------------------------------------------------------

template <typename T>
struct Samples {
  // A plain array gives bool samples contiguous bool storage for cast_run, which std::vector<bool>
  // does not provide.
  std::unique_ptr<T[]> data;
  size_t size = 0;
};

template <typename T>
Samples<T> make_samples(const std::vector<T>& v) {
  Samples<T> s{std::make_unique<T[]>(v.size()), v.size()};
  std::copy(v.begin(), v.end(), s.data.get());
  return s;
}

// Integer bit patterns around every limit and rounding boundary, their
// negations, and random values of every bit width.
std::vector<uint64_t> int_patterns() {
  std::vector<uint64_t> p;
  const uint64_t edges[] = {
      0, 1, 2, 3, 5, 127, 128, 255, 256, 300, 2047, 2048, 2049, 2051, 4097, 32767, 32768, 65504, 65519, 65520,
      65535, 65536, (1ull << 24) + 1, (1ull << 24) + 3, (1ull << 31) - 1, 1ull << 31, (1ull << 32) - 1,
      1ull << 32, (1ull << 32) + 5, (1ull << 53) + 1, (1ull << 53) + 3, (1ull << 53) + (1ull << 29) + 1,
      (1ull << 63) - 1, 1ull << 63, (1ull << 63) + (1ull << 39) + 1, (1ull << 63) + (1ull << 40), ~0ull
  };
  for (uint64_t e : edges) {
    p.push_back(e);
    // 0 - e wraps in uint64_t, giving the two's-complement negation of every edge.
    p.push_back(0 - e);
  }
  std::mt19937_64 rng(18);
  for (int i = 0; i < 3000; ++i) {
    const int width = 1 + static_cast<int>(rng() % 64);
    // width runs from 1 to 64, so the shift is 0 to 63 and keeps the top width bits of a fresh
    // draw. The result covers magnitudes of every bit length.
    p.push_back(rng() >> (64 - width));
  }
  return p;
}

// Float values around the integer limits, the rounding boundaries of the
// narrower formats and the subnormals; NaNs with payloads; random patterns.
std::vector<double> double_values() {
  std::vector<double> v;
  const double bases[] = {
      0.0, 0.5, 0.7, 1.0, 1.5, 2.9, 127.0, 128.0, 255.0, 256.0, 32767.0, 32768.0, 65504.0, 65520.0, 65535.0,
      65536.0, 0x1p31 - 1, 0x1p31, 0x1p32 - 1, 0x1p32, 0x1p53, 0x1p53 + 2, 0x1p63, 0x1p64, 0x1p70, 0x1p-14,
      0x1p-24, 0x1p-25, 0x1p-126, 0x1p-149, 0x1p-150, 0x1.fffffep127, 0x1.ffffffp127,
      std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
      std::numeric_limits<double>::denorm_min(), 0x0.fffffffffffffp-1022, INFINITY
  };
  for (double b : bases) {
    // Each base is taken with its neighbours toward zero and toward infinity and with ±0.5, each
    // in both signs.
    for (double x : {b, std::nextafter(b, 0.0), std::nextafter(b, INFINITY), b + 0.5, b - 0.5}) {
      v.push_back(x);
      v.push_back(-x);
    }
  }
  for (uint64_t nan : {0x7ff8000000000000ull, 0x7ff0000000000001ull, 0x7ff4000000000000ull, 0xfff8000000000001ull,
                       0x7fffffffffffffffull, 0xfff0000020000000ull})
    v.push_back(f64b(nan));
  std::mt19937_64 rng(1818);
  for (int i = 0; i < 6000; ++i) {
    uint64_t b = rng();
    // Mostly exponents where something happens: the f32 and f16 ranges and
    // the integer limits.
    if (i % 4 != 0) b = (b & 0x800fffffffffffffull) | (static_cast<uint64_t>(1023 - 160 + rng() % 240) << 52);
    v.push_back(f64b(b));
  }
  // Near the ties of f16 and f32, where rounding twice may differ from once.
  for (int i = 0; i < 3000; ++i) {
    const bool half = i % 2 == 0;
    // The bounds are each format's largest finite encoding, so lo_bits + 1 is still finite.
    const uint64_t lo_bits = half ? rng() % 0x7bff : rng() % 0x7f7fffff;
    const Format f = half ? B16 : B32;
    const double a = f64b(convert_model(f, B64, lo_bits));
    const double b = f64b(convert_model(f, B64, lo_bits + 1));
    // a and b widen exactly, and their midpoint is an exact double. The neighbours test both sides
    // of each tie at several distances.
    const double mid = a + (b - a) / 2;
    for (double x : {mid, std::nextafter(mid, 0.0), std::nextafter(mid, INFINITY), mid + (b - a) * 0x1p-30,
                     mid - (b - a) * 0x1p-30, mid + (b - a) * 0x1p-20})
      v.push_back((rng() & 1) ? -x : x);
  }
  return v;
}

std::vector<float> float_values() {
  std::vector<float> v;
  for (double d : double_values())
    if (std::fabs(d) <= 0x1.fffffep127 || std::isinf(d) || std::isnan(d))
      v.push_back(static_cast<float>(d));  // NaN payloads are added below
  // Extra f32 values at the integer limits and at f16's overflow and underflow edges.
  for (float b : {0x1p31f, 0x1p32f, 0x1p63f, 0x1p64f, 65520.0f, 0x1p-149f, 0x1p-25f, 1.5f * 0x1p-25f}) {
    for (float x : {b, std::nextafter(b, 0.0f), std::nextafter(b, INFINITY)}) {
      v.push_back(x);
      v.push_back(-x);
    }
  }
  for (uint32_t nan : {0x7fc00000u, 0x7f800001u, 0xff800001u, 0x7fa00001u, 0xffffffffu, 0x7fbfffffu})
    v.push_back(f32b(nan));
  std::mt19937 rng(181818);
  // Raw 32-bit patterns reach every exponent, including NaN payloads.
  for (int i = 0; i < 6000; ++i) v.push_back(f32b(static_cast<uint32_t>(rng())));
  return v;
}

template <typename T>
Samples<T> samples() {
  if constexpr (std::is_same_v<T, bool>) {
    return make_samples<bool>({false, true});
  } else if constexpr (IS_INT<T>) {
    std::vector<T> v;
    for (uint64_t p : int_patterns()) v.push_back(static_cast<T>(p));
    return make_samples(v);
  } else if constexpr (std::is_same_v<T, f16>) {
    std::vector<f16> v;
    for (uint32_t b = 0; b < 65536; ++b) v.push_back(h(static_cast<uint16_t>(b)));
    return make_samples(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return make_samples(float_values());
  } else if constexpr (std::is_same_v<T, double>) {
    return make_samples(double_values());
  } else {
    using P = decltype(T{}.re);
    const Samples<P> parts = samples<P>();
    std::vector<T> v;
    std::mt19937 rng(18);
    for (size_t i = 0; i < parts.size; ++i) {
      v.push_back(T{parts.data[i], parts.data[rng() % parts.size]});
      v.push_back(T{P{0}, parts.data[i]});
      v.push_back(T{parts.data[i], P{0}});
    }
    return make_samples(v);
  }
}

// A contiguous run as the element loops convert it: fixed-size blocks, which
// the compiler vectorises, then the rest one by one. Out of line, so the
// inputs cannot be folded.
template <typename To, typename From>
[[gnu::noinline]] void cast_run(const From* __restrict in, To* __restrict out, size_t n) {
  // The run converts every sample in one call. Each element is checked again singly below, so the
  // blocked loop and the single call must agree with each other and with the model.
  constexpr size_t BLOCK = 32;
  size_t i = 0;
  for (; i + BLOCK <= n; i += BLOCK)
    for (size_t j = 0; j < BLOCK; ++j) out[i + j] = CastKernel<To>::call(in[i + j]);
  for (; i < n; ++i) out[i] = CastKernel<To>::call(in[i]);
}

void report_mismatch(ScalarKind from, ScalarKind to, const std::string& x, const std::string& want,
                     const std::string& single, const std::string& run) {
  ADD_FAILURE() << name(from) << " -> " << name(to) << " of " << x << ": want " << want << ", element " << single
                << ", run " << run;
}

template <typename From, typename To>
void check_pair_against_model() {
  const Samples<From> in = samples<From>();
  auto out = std::make_unique<To[]>(in.size);
  cast_run(in.data.get(), out.get(), in.size);
  int failures = 0;
  // Reporting stops after 8 mismatches per pair, keeping output bounded when a whole pair is
  // wrong.
  for (size_t i = 0; i < in.size && failures < 8; ++i) {
    const From x = in.data[i];
    const std::string want = hex(model<To>(x));
    const std::string single = hex(CastKernel<To>::call(opaque(x)));
    const std::string run = hex(out[i]);
    if (single != want || run != want) {
      ++failures;
      report_mismatch(ElementTraits<From>::kind, ElementTraits<To>::kind, hex(x), want, single, run);
    }
  }
}

// ---- The matrix ----------------------------------------------------------------

TEST(CastMatrix, SupportedPairsAreTheTable) {
  // Rows: source; columns: target; both in kind order i8 .. u64, f16, f32,
  // f64, Complex<f32>, Complex<f64>, bool.
  const char* table[SCALAR_KIND_COUNT] = {
      "yyyyyyyyyyyyyy", "yyyyyyyyyyyyyy", "yyyyyyyyyyyyyy", "yyyyyyyyyyyyyy", "yyyyyyyyyyyyyy",
      "yyyyyyyyyyyyyy", "yyyyyyyyyyyyyy", "yyyyyyyyyyyyyy", "yyyyyyyyyyyyyy", "yyyyyyyyyyyyyy",
      "yyyyyyyyyyyyyy", "nnnnnnnnnnnyyy", "nnnnnnnnnnnyyy", "yyyyyyyyyyyyyy",
  };
  // 14 kinds give 196 pairs. The two complex rows accept only the three complex and bool targets,
  // so 12 * 14 + 2 * 3 = 174 pairs are accepted and 22 refused.
  int yes = 0, no = 0;
  for (ScalarKind from : ALL_SCALAR_KINDS) {
    for (ScalarKind to : ALL_SCALAR_KINDS) {
      // The table is indexed by each kind's enumerator value, so its rows and columns must follow
      // the enum order.
      const bool want = table[static_cast<int>(from)][static_cast<int>(to)] == 'y';
      EXPECT_EQ(cast_supported(from, to), want) << name(from) << " -> " << name(to);
      (cast_supported(from, to) ? yes : no)++;
    }
  }
  EXPECT_EQ(yes, 174);
  EXPECT_EQ(no, 22);
  // The kernel exists exactly for the accepted pairs.
  static_assert(CastCallable<CastKernel<bool>, C64> && CastCallable<CastKernel<C32>, C64> &&
                CastCallable<CastKernel<C64>, bool>);
  static_assert(!CastCallable<CastKernel<float>, C32> && !CastCallable<CastKernel<int8_t>, C64> &&
                !CastCallable<CastKernel<f16>, C32>);
}

TEST(CastMatrix, RefusalMessage) {
  EXPECT_EQ(unsupported_cast_message(Dtype::plain(ScalarKind::ComplexF64), Dtype::plain(ScalarKind::F32)),
            "Unsupported cast from Complex<f64> to f32");
  // A dtype without a scalar kind shows in its long form.
  const Dtype odd = Dtype::scalar(ScalarKind::F32, 8, Alignment::of_kind(ScalarKind::F32));
  // This dtype has no plain scalar kind, so the message shows it through debug().
  EXPECT_EQ(unsupported_cast_message(odd, Dtype::plain(ScalarKind::I8)),
            "Unsupported cast from " + odd.debug() + " to i8");
}

// ---- Every accepted pair against the model ---------------------------------------

TEST(CastKernels, EveryRealSourcePairMatchesTheRules) {
  // 12 real sources by 14 targets gives 168 pairs; with the 6 complex-source pairs below, that is
  // exactly the 174 accepted.
  for_each_type(RealTypes{}, []<typename From>(Ty<From>) {
    for_each_type(AllTypes{}, []<typename To>(Ty<To>) { check_pair_against_model<From, To>(); });
  });
}

TEST(CastKernels, EveryComplexSourcePairMatchesTheRules) {
  for_each_type(Types<C32, C64>{}, []<typename From>(Ty<From>) {
    for_each_type(Types<C32, C64, bool>{}, []<typename To>(Ty<To>) { check_pair_against_model<From, To>(); });
  });
}

// The model itself, on values the rules spell out.
TEST(CastKernels, ModelAgreesWithWorkedValues) {
  // Trace: lead 53, ulp 30, s = 30, q = 2^23, rem = 2^29 + 1, which is above half 2^29, so q =
  // 2^23 + 1. Biased exponent 30 + 23 + 127 = 180 gives (180 << 23) | 1.
  EXPECT_EQ(round_to(B32, false, (u128{1} << 53) + (u128{1} << 29) + 1, 0), 0x5a000001u);  // 2^53 + 2^30
  EXPECT_EQ(round_to(B16, false, 65520, 0), 0x7c00u);
  EXPECT_EQ(round_to(B16, false, 1, -25), 0x0000u);
  // f16's last place at 1 is 2^-10. The added 2^-11 is exactly half of it, and 2^-40 pushes the
  // value above the tie, so it rounds up.
  EXPECT_EQ(convert_model(B64, B16, std::bit_cast<uint64_t>(1.0 + 0x1p-11 + 0x1p-40)), 0x3c01u);  // one rounding
  // In f32 the 2^-40 is lost, which leaves an exact tie that rounds to even.
  EXPECT_EQ(convert_model(B32, B16, convert_model(B64, B32, std::bit_cast<uint64_t>(1.0 + 0x1p-11 + 0x1p-40))),
            0x3c00u);  // two
  EXPECT_EQ(wrap_model<int8_t>(int32_t{300}), 44);
  EXPECT_EQ(float_to_int_model<int32_t>(decode(B32, 0x4f000000u)), INT32_MAX);  // 2^31
}

// ---- To integers -----------------------------------------------------------------

TEST(CastToInt, FloatsTruncateAndSaturate) {
  // Truncation happens first, then clamping: 127.9 gives 127 and 300 saturates.
  EXPECT_CAST(int8_t, 300.0, 127);
  EXPECT_CAST(int8_t, -300.0, -128);
  EXPECT_CAST(int8_t, 127.9, 127);
  EXPECT_CAST(int8_t, -128.9, -128);
  EXPECT_CAST(int8_t, 2.9, 2);
  EXPECT_CAST(int8_t, -2.9, -2);
  EXPECT_CAST(int32_t, -0.5, 0);
  EXPECT_CAST(int32_t, -0.0, 0);
  // Negative values saturate to 0 for unsigned targets; they do not wrap.
  EXPECT_CAST(uint8_t, -1.5, 0);
  EXPECT_CAST(uint8_t, -1.0, 0);
  EXPECT_CAST(uint64_t, -0.7, 0);
  EXPECT_CAST(uint8_t, 255.9, 255);
  EXPECT_CAST(uint8_t, 256.0, 255);
  EXPECT_CAST(uint16_t, 65536.0, 65535);
  EXPECT_CAST(uint32_t, 0x1p32f, UINT32_MAX);
  EXPECT_CAST(uint32_t, 4294967040.0f, 4294967040u);  // the largest f32 below 2^32
  EXPECT_CAST(int32_t, 0x1p31f, INT32_MAX);
  EXPECT_CAST(int32_t, 2147483520.0f, 2147483520);  // the largest f32 below 2^31
  EXPECT_CAST(int32_t, -0x1p31f, INT32_MIN);
  EXPECT_CAST(int32_t, 0x1p31 - 1, INT32_MAX);
  // 2^31 - 0.5 truncates to 2^31 - 1.
  EXPECT_CAST(int32_t, 0x1p31 - 0.5, INT32_MAX);
  EXPECT_CAST(int32_t, -0x1p31 - 0.5, INT32_MIN);
  EXPECT_CAST(int64_t, 0x1p63, INT64_MAX);
  EXPECT_CAST(int64_t, 0x1p63 - 1024, 0x7ffffffffffffc00);  // the largest f64 below 2^63
  EXPECT_CAST(int64_t, -0x1p63, INT64_MIN);
  EXPECT_CAST(int64_t, 0x1p63f, INT64_MAX);
  // f32's spacing just below 2^63 is 2^(62 - 23) = 2^39.
  EXPECT_CAST(int64_t, 0x1p63f - 0x1p39f, 0x7fffff8000000000);
  EXPECT_CAST(int64_t, -0x1p63f, INT64_MIN);
  EXPECT_CAST(int64_t, 0x1p53 + 2, 9007199254740994);
  EXPECT_CAST(uint64_t, 0x1p64, UINT64_MAX);
  // double's spacing just below 2^64 is 2^11 = 2048.
  EXPECT_CAST(uint64_t, 0x1p64 - 2048, 0xfffffffffffff800);
  EXPECT_CAST(uint64_t, 0x1p64f, UINT64_MAX);
  EXPECT_CAST(uint64_t, 0x1p64f - 0x1p40f, 0xffffff0000000000);
  EXPECT_CAST(uint64_t, 0x1p63, 1ull << 63);
  EXPECT_CAST(int64_t, 0x1p-1074, 0);  // subnormals truncate to 0
  EXPECT_CAST(int64_t, -0x1p-1074, 0);
  // f16 goes through f32: its largest finite value and its special values.
  EXPECT_CAST(int8_t, h(0x7bff), 127);
  EXPECT_CAST(uint8_t, h(0x7bff), 255);
  EXPECT_CAST(int16_t, h(0x7bff), 32767);
  EXPECT_CAST(uint16_t, h(0x7bff), 65504);
  EXPECT_CAST(int32_t, h(0x7bff), 65504);
  EXPECT_CAST(int32_t, h(0x8000), 0);
  EXPECT_CAST(int32_t, h(0x0001), 0);
  EXPECT_CAST(int64_t, h(0xfc00), INT64_MIN);
  EXPECT_CAST(uint32_t, h(0xfc00), 0);
}

// NaN of either sign in every format gives 0, infinities saturate to the target's limits, and bool
// gives 0 or 1.
TEST(CastToInt, NanAndInfinitiesForEveryTarget) {
  for_each_type(IntTypes{}, []<typename I>(Ty<I>) {
    using L = std::numeric_limits<I>;
    for (uint64_t nan : {0x7ff8000000000000ull, 0xfff8000000000000ull, 0x7ff0000000000001ull, 0xffffffffffffffffull})
      EXPECT_CAST(I, f64b(nan), 0);
    for (uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff800001u}) EXPECT_CAST(I, f32b(nan), 0);
    for (uint16_t nan : {0x7e00, 0xfe00, 0x7c01, 0xfc01}) EXPECT_CAST(I, h(nan), 0);
    EXPECT_CAST(I, INFINITY, L::max());
    EXPECT_CAST(I, -INFINITY, L::min());
    EXPECT_CAST(I, double(INFINITY), L::max());
    EXPECT_CAST(I, -double(INFINITY), L::min());
    EXPECT_CAST(I, h(0x7c00), L::max());
    EXPECT_CAST(I, h(0xfc00), L::min());
    EXPECT_CAST(I, true, 1);
    EXPECT_CAST(I, false, 0);
  });
}

TEST(CastToInt, IntegersWrapByTheSourceSign) {
  EXPECT_CAST(int8_t, int32_t{300}, 44);
  // -129 keeps its low byte 0x7f, which gives 127.
  EXPECT_CAST(int8_t, int32_t{-129}, 127);
  EXPECT_CAST(uint8_t, int32_t{-1}, 255);
  EXPECT_CAST(int16_t, uint16_t{65535}, -1);
  EXPECT_CAST(int16_t, uint16_t{32768}, -32768);
  EXPECT_CAST(int32_t, int64_t{4294967301}, 5);
  EXPECT_CAST(int32_t, uint32_t{4294967295}, -1);
  EXPECT_CAST(uint64_t, int8_t{-1}, UINT64_MAX);
  EXPECT_CAST(uint32_t, int16_t{-2}, 4294967294u);
  EXPECT_CAST(int16_t, uint8_t{255}, 255);
  EXPECT_CAST(int64_t, uint32_t{4294967295}, 4294967295);
  EXPECT_CAST(int64_t, uint64_t{1} << 63, INT64_MIN);
  EXPECT_CAST(uint64_t, int64_t{-1}, UINT64_MAX);
  // The bits of -128 read as unsigned are 128.
  EXPECT_CAST(uint8_t, int8_t{-128}, 128);
  EXPECT_CAST(int64_t, int8_t{-128}, -128);
}

// ---- To floating point -----------------------------------------------------------

TEST(CastToFloat, NarrowingBoundaries) {
  // To f32 (one rounding from f64).
  EXPECT_CAST(float, 0x1.ffffffp127, INFINITY);  // (2 - 2^-24) * 2^127, a tie
  EXPECT_CAST(float, std::nextafter(0x1.ffffffp127, 0.0), 0x1.fffffep127f);
  EXPECT_CAST(float, -0x1.ffffffp127, -INFINITY);
  // 2^-150 is half of f32's smallest subnormal, 2^-149: a tie that rounds to even, giving +0.
  EXPECT_CAST(float, 0x1p-150, f32b(0x00000000));
  EXPECT_CAST(float, std::nextafter(0x1p-150, 1.0), f32b(0x00000001));
  EXPECT_CAST(float, -0x1p-150, f32b(0x80000000));
  EXPECT_CAST(float, -0.0, f32b(0x80000000));
  // To f16 from f32 (one rounding).
  EXPECT_CAST(f16, 65520.0f, h(0x7c00));
  // f32's spacing near 65520 is 2^-8, so this value sits just below the f16 tie and rounds down to
  // 65504.
  EXPECT_CAST(f16, 65520.0f - 0x1p-8f, h(0x7bff));
  EXPECT_CAST(f16, -65520.0f, h(0xfc00));
  // 2^-25 is half of f16's smallest subnormal, 2^-24, so the tie goes to +0.
  EXPECT_CAST(f16, 0x1p-25f, h(0x0000));
  EXPECT_CAST(f16, 1.5f * 0x1p-25f, h(0x0001));
  EXPECT_CAST(f16, 0x1p-149f, h(0x0000));
  EXPECT_CAST(f16, -0.0f, h(0x8000));
  // To f16 from f64: through f32, two roundings.
  EXPECT_CAST(f16, 1.0 + 0x1p-11 + 0x1p-40, h(0x3c00));  // once would give 0x3c01
  // In f32 this is a tie between 65520 - 2^-8 and 65520, and the even one is 65520. From 65520,
  // f16 meets a tie that rounds to infinity.
  EXPECT_CAST(f16, 65520.0 - 0x1p-9, h(0x7c00));           // once would give 65504
  EXPECT_CAST(f16, std::nextafter(65520.0 - 0x1p-9, 0.0), h(0x7bff));
  // In f32 the factor 1 + 2^-30 rounds away, which leaves an exact tie at 2^-25 that goes to 0.
  EXPECT_CAST(f16, 0x1p-25 * (1 + 0x1p-30), h(0x0000));  // once would give 2^-24
  EXPECT_CAST(f16, 0x1p-25 * (1 + 0x1p-20), h(0x0001));
  EXPECT_CAST(f16, -0.0, h(0x8000));
  // Widening is exact, subnormals kept.
  EXPECT_CAST(double, 0x1p-149f, 0x1p-149);
  EXPECT_CAST(double, h(0x0001), 0x1p-24);
  EXPECT_CAST(float, h(0x7bff), 65504.0f);
  EXPECT_CAST(double, h(0xfc00), -double(INFINITY));
  EXPECT_CAST(double, h(0x8000), -0.0);
}

TEST(CastToFloat, IntegersRoundOnceToTheTargetWidth) {
  EXPECT_CAST(f16, int32_t{65519}, h(0x7bff));
  EXPECT_CAST(f16, int32_t{65520}, h(0x7c00));
  EXPECT_CAST(f16, int32_t{-65520}, h(0xfc00));
  // f16's spacing at 2048 is 2, so 2049 and 2051 are ties. They round to the even significands
  // 2048 and 2052.
  EXPECT_CAST(f16, int32_t{2049}, h(0x6800));  // 2048
  EXPECT_CAST(f16, int32_t{2051}, h(0x6802));  // 2052
  EXPECT_CAST(f16, int16_t{32767}, h(0x7800));  // 32768
  EXPECT_CAST(f16, int16_t{-32768}, h(0xf800));
  EXPECT_CAST(f16, uint16_t{65535}, h(0x7c00));
  EXPECT_CAST(f16, UINT64_MAX, h(0x7c00));
  EXPECT_CAST(f16, INT64_MIN, h(0xfc00));
  // 2^24 + 1 is a tie in f32 and rounds to 2^24. double holds it exactly.
  EXPECT_CAST(float, int32_t{(1 << 24) + 1}, 0x1p24f);
  EXPECT_CAST(double, int32_t{(1 << 24) + 1}, 16777217.0);
  EXPECT_CAST(float, uint32_t{4294967295}, 0x1p32f);
  EXPECT_CAST(double, uint32_t{4294967295}, 4294967295.0);
  // Straight from 64 bits to f32: through f64 would give 2^53 and 2^63.
  EXPECT_CAST(float, int64_t{(1ll << 53) + (1ll << 29) + 1}, 0x1p53f + 0x1p30f);
  EXPECT_CAST(float, uint64_t{(1ull << 63) + (1ull << 39) + 1}, 0x1p63f + 0x1p40f);
  EXPECT_CAST(double, int64_t{(1ll << 53) + 1}, 0x1p53);
  EXPECT_CAST(double, int64_t{(1ll << 53) + 3}, 0x1p53 + 4);
  EXPECT_CAST(float, UINT64_MAX, 0x1p64f);
  EXPECT_CAST(double, UINT64_MAX, 0x1p64);
  EXPECT_CAST(float, INT64_MIN, -0x1p63f);
  EXPECT_CAST(double, INT64_MIN, -0x1p63);
  EXPECT_CAST(double, int8_t{0}, f64b(0));  // +0.0
  for_each_type(Types<f16, float, double>{}, []<typename F>(Ty<F>) {
    // 0x3f800000 is 1.0f, taken to each target through the model.
    EXPECT_CAST(F, true, float_from_bits<F>(convert_model(B32, format_of<F>(), 0x3f800000)));
    EXPECT_CAST(F, false, float_from_bits<F>(0));
  });
}

TEST(CastToFloat, NanKeepsSignAndLeadingPayloadAndComesOutQuiet) {
  // f16 signalling NaN, payload 1: its nine payload bits lead, zeros follow.
  EXPECT_CAST(float, h(0x7c01), f32b(0x7fc02000));
  EXPECT_CAST(double, h(0x7c01), f64b(0x7ff8040000000000));
  EXPECT_CAST(double, h(0xfd55), f64b(0xfffd540000000000));
  // f32 signalling NaN with the highest and the lowest payload bit: cut, not
  // rounded, in f16; both kept in f64.
  EXPECT_CAST(f16, f32b(0x7fa00001), h(0x7f00));
  EXPECT_CAST(double, f32b(0x7fa00001), f64b(0x7ffc000020000000));
  EXPECT_CAST(double, f32b(0xff800001), f64b(0xfff8000020000000));
  // Negative f64 NaN keeps its sign; a payload below the kept bits vanishes.
  EXPECT_CAST(float, f64b(0xfff8000000000000), f32b(0xffc00000));
  EXPECT_CAST(f16, f64b(0xfff8000000000000), h(0xfe00));
  EXPECT_CAST(f16, f64b(0x7ff0000000000001), h(0x7e00));
  EXPECT_CAST(float, f64b(0x7ff0000000000001), f32b(0x7fc00000));
  // Fraction 0x7ffffe0000000 >> 29 = 0x3fffff. With the quiet bit that gives 0x7fffff, so all f32
  // fraction bits are set.
  EXPECT_CAST(float, f64b(0x7ff7ffffe0000000), f32b(0x7fffffff));
  EXPECT_CAST(f16, f64b(0x7ff7ffffe0000000), h(0x7fff));
}

// ---- To complex ------------------------------------------------------------------

TEST(CastToComplex, RealPartByTheFloatRuleImaginaryPositiveZero) {
  EXPECT_CAST(C64, int64_t{(1ll << 53) + 1}, (C64{0x1p53, 0.0}));
  EXPECT_CAST(C32, int64_t{(1ll << 53) + (1ll << 29) + 1}, (C32{0x1p53f + 0x1p30f, 0.0f}));
  EXPECT_CAST(C32, UINT64_MAX, (C32{0x1p64f, 0.0f}));
  EXPECT_CAST(C64, UINT64_MAX, (C64{0x1p64, 0.0}));
  EXPECT_CAST(C32, INT64_MIN, (C32{-0x1p63f, 0.0f}));
  EXPECT_CAST(C64, INT64_MIN, (C64{-0x1p63, 0.0}));
  EXPECT_CAST(C32, int32_t{(1 << 24) + 1}, (C32{0x1p24f, 0.0f}));
  EXPECT_CAST(C64, int32_t{(1 << 24) + 1}, (C64{16777217.0, 0.0}));
  EXPECT_CAST(C32, uint32_t{4294967295}, (C32{0x1p32f, 0.0f}));
  EXPECT_CAST(C32, -0.0, (C32{-0.0f, 0.0f}));
  EXPECT_CAST(C64, -0.0, (C64{-0.0, 0.0}));
  // The source is already f64, so the bits are kept exactly.
  EXPECT_CAST(C64, f64b(0xfff8000000000001), (C64{f64b(0xfff8000000000001), 0.0}));
  EXPECT_CAST(C32, f64b(0xfff8000000000000), (C32{f32b(0xffc00000), 0.0f}));
  EXPECT_CAST(C32, 0x1.ffffffp127, (C32{INFINITY, 0.0f}));
  EXPECT_CAST(C32, std::nextafter(0x1.ffffffp127, 0.0), (C32{0x1.fffffep127f, 0.0f}));
  EXPECT_CAST(C32, 0x1p-150, (C32{0.0f, 0.0f}));
  EXPECT_CAST(C32, std::nextafter(0x1p-150, 1.0), (C32{0x1p-149f, 0.0f}));
  EXPECT_CAST(C32, h(0x0001), (C32{0x1p-24f, 0.0f}));
  EXPECT_CAST(C64, h(0x7bff), (C64{65504.0, 0.0}));
  EXPECT_CAST(C64, h(0xfc00), (C64{-double(INFINITY), 0.0}));
  // A same-width real part is copied, so the signalling NaN stays signalling.
  EXPECT_CAST(C32, f32b(0x7f800001), (C32{f32b(0x7f800001), 0.0f}));  // copied: still signalling
  // Widening shifts the payload up 29 bits and sets the quiet bit.
  EXPECT_CAST(C64, f32b(0x7f800001), (C64{f64b(0x7ff8000020000000), 0.0}));
  EXPECT_CAST(C64, 0x1p-149f, (C64{0x1p-149, 0.0}));
  EXPECT_CAST(C32, true, (C32{1.0f, 0.0f}));
  EXPECT_CAST(C32, false, (C32{0.0f, 0.0f}));
  EXPECT_CAST(C64, true, (C64{1.0, 0.0}));
  EXPECT_CAST(C32, int8_t{-128}, (C32{-128.0f, 0.0f}));
  EXPECT_CAST(C32, uint8_t{255}, (C32{255.0f, 0.0f}));
  EXPECT_CAST(C32, int16_t{-32768}, (C32{-32768.0f, 0.0f}));
  EXPECT_CAST(C64, uint16_t{65535}, (C64{65535.0, 0.0}));
  EXPECT_CAST(C64, -7.5f, (C64{-7.5, 0.0}));
}

TEST(CastToComplex, ComplexPartsConvertIndependently) {
  // Each part rounds alone: -2^-160 underflows to -0 while the real part stays infinite.
  EXPECT_CAST(C32, (C64{INFINITY, -0x1p-160}), (C32{INFINITY, -0.0f}));
  EXPECT_CAST(C64, (C32{0x1p-149f, -0.0f}), (C64{0x1p-149, -0.0}));
  EXPECT_CAST(C32, (C64{f64b(0x7ff0000000000001), 0x1.ffffffp127}), (C32{f32b(0x7fc00000), INFINITY}));
  EXPECT_CAST(C64, (C32{-1.5f, f32b(0xff800001)}), (C64{-1.5, f64b(0xfff8000020000000)}));
}

// ---- To bool ---------------------------------------------------------------------

TEST(CastToBool, NonzeroIsTrueAndStoredAsOne) {
  // Every NaN and every non-zero value is true, and both zeros are false. A complex value is true
  // when either part is.
  EXPECT_CAST(bool, f64b(0x7ff8000000000000), true);
  EXPECT_CAST(bool, f64b(0xfff0000000000001), true);
  EXPECT_CAST(bool, -0.0, false);
  EXPECT_CAST(bool, 0.0, false);
  EXPECT_CAST(bool, 0x1p-1074, true);
  EXPECT_CAST(bool, -double(INFINITY), true);
  EXPECT_CAST(bool, h(0x8000), false);
  EXPECT_CAST(bool, h(0x7e00), true);
  EXPECT_CAST(bool, h(0x0001), true);
  EXPECT_CAST(bool, -0.0f, false);
  EXPECT_CAST(bool, 0x1p-149f, true);
  EXPECT_CAST(bool, (C64{-0.0, 0.0}), false);
  EXPECT_CAST(bool, (C64{0.0, f64b(0x7ff8000000000000)}), true);
  EXPECT_CAST(bool, (C64{0.0, 0x1p-1074}), true);
  EXPECT_CAST(bool, (C64{f64b(0x7ff8000000000000), 0.0}), true);
  EXPECT_CAST(bool, (C32{-0.0f, -0.0f}), false);
  EXPECT_CAST(bool, INT64_MIN, true);
  EXPECT_CAST(bool, uint64_t{1} << 63, true);
  EXPECT_CAST(bool, int16_t{-1}, true);
  EXPECT_CAST(bool, uint8_t{0}, false);
  EXPECT_CAST(bool, uint32_t{1u << 31}, true);
  // The byte written is exactly 1.
  EXPECT_EQ(std::bit_cast<uint8_t>(CastKernel<bool>::call(opaque(int32_t{5}))), 1);
  EXPECT_EQ(std::bit_cast<uint8_t>(CastKernel<bool>::call(opaque(-7.5))), 1);
}

// The kernels are constexpr; constant evaluation rejects undefined
// behaviour, so these also prove the saturating paths never convert out of
// range.
static_assert(CastKernel<int8_t>::call(300.0) == 127);
static_assert(CastKernel<int64_t>::call(0x1p63) == INT64_MAX);
static_assert(CastKernel<uint64_t>::call(0x1p64f) == UINT64_MAX);
static_assert(CastKernel<int32_t>::call(-double(INFINITY)) == INT32_MIN);
static_assert(CastKernel<int16_t>::call(__builtin_nan("")) == 0);
static_assert(CastKernel<uint32_t>::call(h(0x7c00)) == UINT32_MAX);
static_assert(CastKernel<f16>::call(1.0 + 0x1p-11 + 0x1p-40).bits == 0x3c00);

// ---- Scalar values -----------------------------------------------------------------

TEST(ScalarCast, ValuesTakeTheArrayRulesAndTheFamilyForm) {
  using K = ScalarKind;
  struct Case {
    ScalarValue in;
    K kind;
    ScalarValue want;
  };
  const Case cases[] = {
      {int64_t{300}, K::I8, int64_t{44}},
      {int64_t{-1}, K::U8, uint64_t{255}},
      {int64_t{-1}, K::U64, uint64_t{UINT64_MAX}},
      {uint64_t{1} << 63, K::I64, int64_t{INT64_MIN}},
      {uint64_t{255}, K::I8, int64_t{-1}},  // stored sign-extended
      {int64_t{-1}, K::U16, uint64_t{65535}},  // stored zero-extended
      {int64_t{-5}, K::I64, int64_t{-5}},
      {3.9, K::I8, int64_t{3}},
      {-3.9, K::I8, int64_t{-3}},
      {1e10, K::I8, int64_t{127}},
      {-1e10, K::I8, int64_t{-128}},
      {std::nan(""), K::I8, int64_t{0}},
      {-5.0, K::U16, uint64_t{0}},
      {1e6, K::U16, uint64_t{65535}},
      {double(INFINITY), K::I64, int64_t{INT64_MAX}},
      {double(INFINITY), K::U64, uint64_t{UINT64_MAX}},
      {0.1, K::F16, 0.0999755859375},  // 0x2e66, nearest to the f32 nearest to 0.1
      {0.1, K::F32, static_cast<double>(0.1f)},
      {1.0 + 0x1p-11 + 0x1p-40, K::F16, 1.0},
      {0.5, K::F64, 0.5},
      {int64_t{(1ll << 53) + (1ll << 29) + 1}, K::F32, 0x1p53 + 0x1p30},
      {uint64_t{UINT64_MAX}, K::F16, double(INFINITY)},
      {int64_t{2049}, K::F16, 2048.0},
      {true, K::F64, 1.0},
      {false, K::I32, int64_t{0}},
      {true, K::U8, uint64_t{1}},
      {true, K::ComplexF32, C64{1.0, 0.0}},
      {int64_t{-3}, K::ComplexF64, C64{-3.0, 0.0}},
      {0.1, K::ComplexF32, C64{static_cast<double>(0.1f), 0.0}},
      {C64{1.0, 0.1}, K::ComplexF32, C64{1.0, static_cast<double>(0.1f)}},
      {C64{1.0, 2.0}, K::ComplexF64, C64{1.0, 2.0}},
      {std::nan(""), K::Bool, true},
      {-0.0, K::Bool, false},
      {C64{0.0, 1.0}, K::Bool, true},
      {C64{0.0, -0.0}, K::Bool, false},
      {int64_t{-2}, K::Bool, true},
      {uint64_t{0}, K::Bool, false},
      {true, K::Bool, true},
  };
  for (const Case& c : cases) {
    const ScalarValue got = cast_scalar_value(c.in, c.kind);
    // The variant alternative must match first, and then the bytes are compared inside it.
    ASSERT_EQ(got.index(), c.want.index()) << "to " << name(c.kind);
    std::visit(
        [&]<typename T>(const T& want) { EXPECT_EQ(hex(std::get<T>(got)), hex(want)) << "to " << name(c.kind); },
        c.want);
  }
  // A float NaN cast to f32 stays a NaN of the same sign (quiet).
  const ScalarValue nan32 = cast_scalar_value(f64b(0xfff4000000000000), ScalarKind::F32);
  // The payload bit survives the round trip through f32 and the quiet bit is set, so 0xfff4...
  // becomes 0xfffc....
  EXPECT_EQ(std::bit_cast<uint64_t>(std::get<double>(nan32)), 0xfffc000000000000ull);
}

// A complex value cast to a real kind throws Panic.
TEST(ScalarCast, ComplexToARealKindIsABrokenInvariant) {
  EXPECT_THROW(cast_scalar_value(C64{1.0, 0.0}, ScalarKind::F64), Panic);
  EXPECT_THROW(cast_scalar_value(C64{1.0, 0.0}, ScalarKind::I8), Panic);
}

#undef EXPECT_CAST

}  // namespace test_cast_kernels
