"""Unary math: `absolute`, `negative`, `sign`, `square`, `sqrt`, `exp`, `log`
(with a base), `sin`, `cos`, `tan`, `asin`, `acos`, `atan`, `floor`, `ceil`,
`round`, `real` and `imag`, with their Array methods, properties and the
`-a` and `abs(a)` operators.

Oracles: NumPy where vek agrees with it (negative, integer sign, square,
sqrt, floor, ceil, float absolute); the C library through ctypes, bit for
bit, where each element is one library call (exp, log, the trigonometric
functions, the complex modulus `hypot`) and for `round`, which is the
library's `round` (ties away from zero, where NumPy rounds half to even);
small models where vek differs on purpose (float sign is +-1.0 with the sign
of zero, the complex square is four separately rounded products). f16 is the
binary32 result on the widened value, rounded once.
"""

import ctypes
import ctypes.util
import inspect
import re

import numpy as np
import pytest

import vek

from support import KINDS, NUMPY_NAME, check_reads, forms, same_bits

ALL_DTYPES = KINDS

FLOAT_FNS = ["cos", "exp", "log", "sin", "tan", "acos", "asin", "atan", "sqrt"]
ROUNDING_FNS = ["ceil", "floor", "round"]
ALL_FNS = FLOAT_FNS + ROUNDING_FNS + ["sign", "square", "absolute", "negative"]


def bits_of(x):
    x = np.asarray(x)
    return x.view(f"u{x.dtype.itemsize}")


# ---- The C library ---------------------------------------------------------------

LIBM = ctypes.CDLL(ctypes.util.find_library("m"))


def _libm(name, ctype):
    f = getattr(LIBM, name)
    f.restype = ctype
    f.argtypes = [ctype]
    return f


def libm_map(name, x):
    """The C library's `name` (binary64) or `name + 'f'` (binary32) on every
    element of the f32 or f64 array x; f16 through binary32, narrowed once."""
    x = np.asarray(x)
    if x.dtype == np.float16:
        return libm_map(name, x.astype(np.float32)).astype(np.float16)
    single = x.dtype == np.float32
    f = _libm(name + "f" if single else name, ctypes.c_float if single else ctypes.c_double)
    return np.array([f(v) for v in x.ravel().tolist()], dtype=x.dtype).reshape(x.shape)


def libm_hypot(z):
    single = z.dtype == np.complex64
    ctype = ctypes.c_float if single else ctypes.c_double
    f = getattr(LIBM, "hypotf" if single else "hypot")
    f.restype, f.argtypes = ctype, [ctype, ctype]
    dt = np.float32 if single else np.float64
    return np.array([f(a, b) for a, b in zip(z.real.ravel().tolist(), z.imag.ravel().tolist())], dtype=dt)


# ---- References -----------------------------------------------------------------

# The element type of the row each input dtype selects, by function group.
ROW = {
    "float": {"bool": "float16", "int8": "float16", "uint8": "float16", "int16": "float32", "uint16": "float32",
              "int32": "float64", "uint32": "float64", "int64": "float64", "uint64": "float64"},
    "negative": {"bool": "int8", "uint8": "int16", "uint16": "int32", "uint32": "int64", "uint64": "float64"},
}
LIBM_FNS = {"cos": "cos", "exp": "exp", "log": "log", "sin": "sin", "tan": "tan", "acos": "acos", "asin": "asin",
            "atan": "atan", "round": "round"}
NUMPY_FNS = {"sqrt": np.sqrt, "ceil": np.ceil, "floor": np.floor, "negative": np.negative}


def float_sign(x):
    return np.where(np.isnan(x), x.dtype.type(np.nan), np.copysign(x.dtype.type(1), x)).astype(x.dtype)


def complex_square(z):
    a, b = z.real, z.imag
    out = np.empty_like(z)
    out.real, out.imag = a * a - b * b, a * b + b * a
    return out


def reference(name, x):
    """What vek.<name> gives for the NumPy array x (its row already applied)."""
    with np.errstate(all="ignore"):
        if name in LIBM_FNS:
            return libm_map(LIBM_FNS[name], x)
        if name in NUMPY_FNS:
            return NUMPY_FNS[name](x)
        if name == "sign":
            return float_sign(x) if x.dtype.kind == "f" else np.sign(x)
        if name == "square":
            return complex_square(x) if x.dtype.kind == "c" else np.square(x)
        if name == "absolute":
            return libm_hypot(x) if x.dtype.kind == "c" else np.abs(x)
    raise AssertionError(name)


def row_dtype(name, dtype):
    """The row an array of `dtype` selects, or None."""
    floats, complex_ = ("float16", "float32", "float64"), ("complex64", "complex128")
    if dtype in floats:
        return dtype
    if name in FLOAT_FNS:
        return ROW["float"].get(dtype)
    if name in ROUNDING_FNS:
        return None
    if name == "negative":
        return ROW["negative"].get(dtype, dtype)
    if dtype == "bool":
        return None
    if name == "sign":
        return None if dtype in complex_ else dtype
    if name == "absolute":
        return None if dtype.startswith("uint") else dtype
    return dtype  # square


def sample(dtype, n=600, seed=0):
    """Edge values of the dtype and random ones, mixed."""
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return rng.integers(0, 2, n).astype(bool)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        edges = np.array([0, 1, 2, 3, 100, info.max, info.max - 1, info.min, info.min + 1], dtype=dt)
        if dt.kind == "i":
            edges = np.concatenate([edges, np.array([-1, -2, -100], dtype=dt)])
        return np.concatenate([edges, rng.integers(info.min, info.max, n, dtype=dt, endpoint=True)])
    if dt.kind == "c":
        part = sample(np.float32 if dt == np.complex64 else np.float64, n, seed)
        out = np.empty(part.shape, dt)
        out.real, out.imag = part, np.roll(part, 7)
        return out
    info = np.finfo(dt)
    edges = np.array([0.0, -0.0, 0.5, -0.5, 1.5, 2.5, -2.5, 1.0, -1.0, 0.49999997, np.inf, -np.inf, np.nan,
                      info.max, -info.max, info.smallest_subnormal, -info.smallest_subnormal, info.tiny, 1e-3,
                      np.pi, -np.pi / 2, 88.7, 709.8, -745.0])
    scales = rng.choice([1e-3, 1.0, 10.0, 1e3, 1e6], n)
    with np.errstate(over="ignore"):
        edges = edges.astype(dt)
        values = (rng.standard_normal(n) * scales).astype(dt)
        return np.concatenate([edges, values, np.round(values * 2) / 2])


FUNCTIONS = {name: getattr(vek, name) for name in ALL_FNS}


# ---- Row selection ------------------------------------------------------------------


def check_selects(name, value, row):
    fn = FUNCTIONS[name]
    if row is None:
        with pytest.raises(RuntimeError, match=rf"^Op {name} does not support operands with dtypes \[[^,]+\]$"):
            fn(value)
        return
    out = row
    if name == "absolute" and row.startswith("complex"):
        out = "float32" if row == "complex64" else "float64"
    r = fn(value)
    assert r.dtype == np.dtype(out), (name, value, r.dtype, out)


@pytest.mark.parametrize("dtype", ALL_DTYPES)
@pytest.mark.parametrize("name", ALL_FNS)
def test_array_rows(name, dtype):
    check_selects(name, np.zeros(3, dtype=dtype), row_dtype(name, dtype))


# (input, row per function group: float, rounding, sign, square, absolute,
# negative); "-" is no row.
SCALAR_ROWS = [
    (True, "f16 - - - - i8"),
    (3, "f64 - i64 i64 i64 i64"),
    (2**63, "f64 - u64 u64 - f64"),
    (2.0, "f64 f64 f64 f64 f64 f64"),
    (3 + 4j, "- - - c128 c128 c128"),
    (np.float32(2.0), "f32 f32 f32 f32 f32 f32"),
    (np.int8(3), "f16 - i8 i8 i8 i8"),
    (np.uint16(3), "f32 - u16 u16 - i32"),
    (np.array(3, np.uint64), "f64 - u64 u64 - f64"),
]
GROUPS = [FLOAT_FNS, ROUNDING_FNS, ["sign"], ["square"], ["absolute"], ["negative"]]


@pytest.mark.parametrize("value, rows", SCALAR_ROWS)
def test_scalar_rows(value, rows):
    for names, row in zip(GROUPS, rows.split()):
        for name in names:
            check_selects(name, value, None if row == "-" else NUMPY_NAME[row])
    r = vek.cos(value) if rows[0] != "-" else vek.square(value)
    assert r.shape == ()


def test_dispatch_errors_name_the_function_and_dtype():
    cases = [(vek.ceil, np.arange(3), "ceil", "i64"), (vek.sqrt, np.zeros(2, np.complex64), "sqrt", "Complex<f32>"),
             (vek.sign, np.zeros(2, np.complex128), "sign", "Complex<f64>"), (vek.sign, True, "sign", "bool"),
             (vek.absolute, np.zeros(2, np.uint8), "absolute", "u8"), (vek.square, np.zeros(2, bool), "square", "bool"),
             (vek.round, 3, "round", "int"), (vek.absolute, 2**63, "absolute", "uint"),
             (vek.log, 1j, "log", "Complex"), (vek.real, 2.0, "real", "float"), (vek.imag, np.zeros(2), "imag", "f64")]
    for fn, value, name, dtype in cases:
        with pytest.raises(RuntimeError, match=rf"^Op {name} does not support operands with dtypes \[{re.escape(dtype)}\]$"):
            fn(value)
    with pytest.raises(OverflowError, match="^Integer value is too large to fit in 64 bits$"):
        vek.sign(2**64)


def test_numpy_array_and_asarray_give_the_same():
    x = sample("int16", 50)
    for name in ALL_FNS:
        if row_dtype(name, "int16") is None:
            continue
        a, b = FUNCTIONS[name](x), FUNCTIONS[name](vek.asarray(x))
        assert str(a) == str(b)
        same_bits(a.numpy(), b.numpy())


# ---- Values ----------------------------------------------------------------------------


@pytest.mark.parametrize("name, dtype", [(n, d) for n in ALL_FNS for d in ALL_DTYPES if row_dtype(n, d)])
def test_values_match_the_oracle(name, dtype):
    row = row_dtype(name, dtype)
    x = sample(dtype)
    with np.errstate(all="ignore"):
        want = reference(name, x.astype(row))
    same_bits(FUNCTIONS[name](x).numpy(), want)


FLOAT16_FNS = FLOAT_FNS + ROUNDING_FNS + ["sign", "square", "absolute", "negative"]


@pytest.mark.parametrize("name", FLOAT16_FNS)
def test_every_f16_pattern(name):
    x = np.arange(1 << 16, dtype=np.uint32).astype(np.uint16).view(np.float16)
    w = x.astype(np.float32)
    if name == "negative":
        want = (bits_of(x) ^ 0x8000).view(np.float16)  # a bit flip, NaNs included
    else:
        with np.errstate(all="ignore"):
            want = reference(name, w).astype(np.float16)
    got = FUNCTIONS[name](x).numpy()
    same_bits(got, want)
    if name == "negative":
        assert np.array_equal(bits_of(got), bits_of(want))


def test_loop_variants_agree():
    """Every form of the input (plain, compact, NumPy, strided, lazy) and a
    transposed one, read every way, give the elements the contiguous read
    gives."""
    base = sample("float32", 400)[:800].reshape(20, 40)
    for name in ["round", "absolute", "sign", "exp", "floor", "negative", "square"]:
        want = FUNCTIONS[name](base).numpy()
        for a in forms(base).values():
            check_reads(FUNCTIONS[name](a), want)
        same_bits(FUNCTIONS[name](base.T).numpy(), want.T)


# ---- Edge tables --------------------------------------------------------------------


@pytest.mark.parametrize(
    "x, want",
    [(0.5, 1.0), (-0.5, -1.0), (1.5, 2.0), (2.5, 3.0), (-2.5, -3.0), (-0.4, -0.0), (0.49999997, 0.0),
     (8388609.0, 8388609.0), (-0.0, -0.0), (np.inf, np.inf)],
)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_round_half_away_from_zero(x, want, dtype):
    got = vek.round(np.array([x], dtype=dtype)).numpy()
    assert bits_of(got)[0] == bits_of(np.array([want], dtype=dtype))[0]


def test_rounding_edges():
    assert vek.round(np.array([1023.5], np.float16)).numpy()[0] == 1024.0
    for fn, x, want in [(vek.floor, -0.5, -1.0), (vek.floor, -0.0, -0.0), (vek.floor, 2.9, 2.0),
                        (vek.ceil, -0.5, -0.0), (vek.ceil, 0.2, 1.0)]:
        for dt in (np.float16, np.float32, np.float64):
            assert bits_of(fn(np.array([x], dt)).numpy()) == bits_of(np.array([want], dt)), (fn, x, dt)


def test_sign_of_zeros_infinities_and_nans():
    for dt, nan_in, nan_out in [(np.float16, 0xFE01, 0x7E00), (np.float32, 0xFFC00001, 0x7FC00000),
                                (np.float64, 0xFFF0000000000001, 0x7FF8000000000000)]:
        x = np.array([0.0, -0.0, np.inf, -np.inf, np.finfo(dt).smallest_subnormal, 0.0], dt)
        bits_of(x)[-1] = nan_in
        got = vek.sign(x).numpy()
        assert np.array_equal(got[:5], [1.0, -1.0, 1.0, -1.0, 1.0])
        assert np.signbit(got[1]) and bits_of(got)[-1] == nan_out
    assert np.array_equal(vek.sign(np.array([0, 200], np.uint8)).numpy(), [0, 1])
    assert vek.sign(np.array([2**63], np.uint64)).numpy()[0] == 1
    assert vek.sign(np.array([-128], np.int8)).numpy()[0] == -1


def test_integer_and_complex_edges():
    assert vek.absolute(np.array([-128], np.int8)).numpy()[0] == -128
    assert (-vek.asarray(np.array([-(2**63)], np.int64))).numpy()[0] == -(2**63)
    assert np.array_equal(vek.square(np.array([255, 256], np.int16)).numpy(), [-511, 0])
    assert np.array_equal(vek.square(np.array([255, 16], np.uint8)).numpy(), [1, 0])
    # Square of complex: both products overflow, inf - inf is NaN.
    sq = vek.square(np.array([1e200 + 1e200j, 1e200 + 0j, 3 + 4j], np.complex128)).numpy()
    assert np.isnan(sq[0].real) and sq[0].imag == np.inf
    assert sq[1] == complex(np.inf, 0) and sq[2] == -7 + 24j
    ab = vek.absolute(np.array([3e300 + 4e300j, complex(np.inf, np.nan), complex(np.nan, 0), complex(-0.0, -0.0)]))
    r = ab.numpy()
    assert r[0] == 5e300 and r[1] == np.inf and np.isnan(r[2]) and bits_of(r)[3] == 0
    neg = vek.negative(np.array([complex(0.0, -0.0)], np.complex64)).numpy()[0]
    assert np.signbit(neg.real) and not np.signbit(neg.imag)
    f = np.array([0.0, 0.0], np.float32)
    bits_of(f)[0] = 0x7FC00001
    assert bits_of(vek.negative(f).numpy())[0] == 0xFFC00001  # payload kept
    assert vek.absolute(3 + 4j).numpy() == 5.0 and vek.absolute(3 + 4j).dtype == np.float64


def test_float_special_values():
    with np.errstate(all="ignore"):
        h = np.array([255.0, 256.0, -0.0, 0.0001], np.float16)
        assert bits_of(vek.square(h).numpy()).tolist() == [0x7BF0, 0x7C00, 0, 0]
        assert bits_of(vek.sqrt(np.array([2.0], np.float16)).numpy())[0] == 0x3DA8
        assert vek.exp(np.array([11.0, 12.0], np.float16)).numpy().tolist() == [59872.0, np.inf]
        assert bits_of(vek.sqrt(np.array([-0.0])).numpy())[0] == bits_of(np.array(-0.0))
        assert np.isnan(vek.sqrt(-1.0).numpy())
        assert vek.log(np.array([0.0, 1.0])).numpy().tolist() == [-np.inf, 0.0]
        assert np.isnan(vek.log(-1.0).numpy()) and np.isnan(vek.asin(1.5).numpy()) and np.isnan(vek.acos(1.5).numpy())
        assert bits_of(vek.absolute(np.array([-0.0])).numpy())[0] == 0


# ---- Log with a base ----------------------------------------------------------------


def tree(a):
    return re.search(r"storage=(.*)\)$", str(a)).group(1)


def test_log_base_builds_a_scaled_node():
    x = vek.asarray(np.array([8.0, 100.0]))
    assert tree(vek.log(x)) == tree(vek.log(x, None)) == tree(vek.log(x, base=None)) == "Ln<Plain>"
    assert tree(vek.log(x, 2)) == "Map<Op1<Ln<Plain>>>"
    assert vek.log(x, 2).numpy()[0] == 2.9999999999999996
    assert vek.log(x, 10.0).numpy()[1] == 1.9999999999999998
    assert vek.log(np.array([8.0], np.float32), 2).numpy()[0] == 3.0
    h = vek.log(np.array([8.0, 32.0, 1.0], np.float16), 2).numpy()
    assert h.tolist() == [3.0, 4.99609375, 0.0]
    # The f16 factor of base 10 is 0.434326171875: 10 gives ln(10) rounded to f16 times it.
    ln10 = np.float16(np.log(np.float32(10)))
    want = np.float16(np.float32(ln10) * np.float32(0.434326171875))
    assert vek.log(np.array([10.0], np.float16), 10).numpy()[0] == want


def test_log_every_element_is_ln_times_the_factor():
    for dt in (np.float16, np.float32, np.float64):
        x = np.abs(sample(dt, 300))
        for base in (2, 10.0, 0.5, np.float32(3.0)):
            f64 = 1.0 / np.log(np.float64(base))
            # f64 keeps it; f32 rounds it; f16 rounds it to f32, then to f16.
            factor = np.float64(f64) if dt == np.float64 else np.float32(f64).astype(dt)
            with np.errstate(all="ignore"):
                ln = libm_map("log", x)
                if dt == np.float16:
                    want = (ln.astype(np.float32) * np.float32(factor)).astype(np.float16)
                else:
                    want = ln * factor
            same_bits(vek.log(x, base).numpy(), want)


@pytest.mark.parametrize(
    "base, elements",
    [
        # (element, result) for 2.0, 0.5, 1.0, 0.0, +inf, -1.0
        (1.0, [np.inf, -np.inf, np.nan, -np.inf, np.inf, np.nan]),
        (0.0, [-0.0, 0.0, -0.0, np.nan, np.nan, np.nan]),
        (np.inf, [0.0, -0.0, 0.0, np.nan, np.nan, np.nan]),
        (-2.0, [np.nan] * 6),
        (np.nan, [np.nan] * 6),
        (np.e, [np.log(2.0), np.log(0.5), 0.0, -np.inf, np.inf, np.nan]),
    ],
)
def test_log_bases_are_not_validated(base, elements):
    x = np.array([2.0, 0.5, 1.0, 0.0, np.inf, -1.0])
    same_bits(vek.log(x, base).numpy(), np.array(elements))


def test_log_arguments():
    with pytest.raises(TypeError) as e:
        vek.log("not even an array", "2")
    assert e.value.__notes__ == ["while processing 'base'"]
    assert vek.log(np.array([4], np.int32), 2).dtype == np.float64
    assert vek.log(np.array([4], np.int32), 2).numpy()[0] == 2.0
    a = vek.asarray(np.array([9.0], np.float32))
    same_bits(a.log(3).numpy(), vek.log(a, 3).numpy())
    same_bits(a.log(base=3).numpy(), vek.log(a, 3).numpy())
    same_bits(a.log().numpy(), vek.log(a).numpy())
    assert a.log(None).dtype == np.float32


# ---- Real and imaginary parts ---------------------------------------------------------


def test_real_and_imag():
    z = np.array([1 + 2j, 3 - 4j, -5 + 6j], np.complex64)
    assert vek.real(z).numpy().tolist() == [1.0, 3.0, -5.0] and vek.real(z).dtype == np.float32
    assert vek.imag(z).numpy().tolist() == [2.0, -4.0, 6.0]
    w = np.zeros(2, np.complex128)
    parts = w.view(np.uint64)
    parts[:] = [0x7FF0000000000001, 0x8000000000000000, 0xFFF8000000000123, 0x3FF0000000000000]
    same_bits(vek.real(w).numpy(), w.real.copy())
    assert np.array_equal(bits_of(vek.real(w).numpy()), parts[0::2])
    assert np.array_equal(bits_of(vek.imag(w).numpy()), parts[1::2])
    a = vek.asarray(np.zeros((2, 0, 3), np.complex64))
    assert a.real.shape == (2, 0, 3) and a.imag.dtype == np.float32
    r = vek.real(1 + 2j)
    assert r.shape == () and r.dtype == np.float64 and r.numpy() == 1.0
    assert tree(vek.asarray(z).real) == "Real<Plain>" and tree(vek.imag(z)) == "Imaginary<Plain>"
    with pytest.raises(RuntimeError, match=r"^Op real does not support operands with dtypes \[f32\]$"):
        vek.asarray(np.zeros(2, np.float32)).real
    assert vek.Array.real.__doc__ == "Extracts the real part of each complex element. See [`vek.real()`][vek.real]."
    assert vek.Array.imag.__doc__ == (
        "Extracts the imaginary part of each complex element. See [`vek.imag()`][vek.imag].")


# ---- Methods, operators, signatures, docstrings -----------------------------------------

METHODS = {"negative": "negative", "abs": "absolute", "exp": "exp", "sqrt": "sqrt", "square": "square",
           "ceil": "ceil", "floor": "floor", "round": "round", "sin": "sin", "cos": "cos", "tan": "tan",
           "asin": "asin", "acos": "acos", "atan": "atan", "log": "log", "sign": "sign"}


def test_methods_and_operators_call_the_functions():
    a = vek.asarray(np.array([0.25, -1.5, 2.0], np.float64))
    for method, fn in METHODS.items():
        assert str(getattr(a, method)()) == str(getattr(vek, fn)(a))
        same_bits(getattr(a, method)().numpy(), getattr(vek, fn)(a).numpy())
        assert getattr(vek.Array, method).__doc__.endswith(f"See [`vek.{fn}()`][vek.{fn}].")
    assert not hasattr(a, "absolute")
    same_bits((-a).numpy(), vek.negative(a).numpy())
    same_bits(abs(a).numpy(), vek.absolute(a).numpy())
    same_bits(a.__neg__().numpy(), vek.negative(a).numpy())
    u = vek.asarray(np.array([200], np.uint8))
    assert (-u).dtype == np.int16 and (-u).numpy()[0] == -200
    assert (-vek.asarray(np.array([True, False]))).numpy().tolist() == [-1, 0]
    with pytest.raises(RuntimeError, match=r"^Op absolute does not support operands with dtypes \[u8\]$"):
        abs(u)
    assert vek.Array.__neg__.__doc__ == (
        "Arithmetic negation applied element-wise. See [`vek.negative()`][vek.negative].")
    assert vek.Array.__abs__.__doc__ == (
        "Computes the absolute value of each element. See [`vek.absolute()`][vek.absolute].")
    assert vek.Array.log.__doc__ == ("Computes the logarithm of each element; defaults to the natural logarithm. "
                                     "See [`vek.log()`][vek.log].")
    assert str(inspect.signature(vek.Array.__neg__)) == "(self, /)"


FIRST_SENTENCES = {
    "cos": "Computes the cosine of each element (input in radians).",
    "exp": "Computes the natural exponential (`e^x`) of each element.",
    "log": "Computes the logarithm of each element.",
    "sin": "Computes the sine of each element (input in radians).",
    "tan": "Computes the tangent of each element (input in radians).",
    "acos": "Computes the arccosine of each element; output is in radians in `[0, pi]`.",
    "asin": "Computes the arcsine of each element; output is in radians in `[-pi/2, pi/2]`.",
    "atan": "Computes the arctangent of each element; output is in radians in `(-pi/2, pi/2)`.",
    "ceil": "Rounds each element up to the nearest integer (towards +inf).",
    "sign": "Returns the sign of each element.",
    "sqrt": "Computes the square root of each element.",
    "floor": "Rounds each element down to the nearest integer (towards -inf).",
    "round": "Rounds each element to the nearest integer.",
    "square": "Squares each element (`x * x`).",
    "absolute": "Computes the absolute value of each element.",
    "negative": "Arithmetic negation applied element-wise (`-array`).",
    "real": "Extracts the real part of each complex element.",
    "imag": "Extracts the imaginary part of each complex element.",
}


@pytest.mark.parametrize("name", sorted(FIRST_SENTENCES))
def test_signature_docstring_and_examples(name, tmp_path, monkeypatch):
    fn = getattr(vek, name)
    assert str(inspect.signature(fn)) == ("(array, base=None)" if name == "log" else "(array)")
    doc = fn.__doc__
    assert doc.split("\n\n")[0] == FIRST_SENTENCES[name]
    blocks = re.findall(r"```python\n(.*?)```", doc, re.S)
    assert blocks
    monkeypatch.chdir(tmp_path)
    for block in blocks:
        exec(compile(inspect.cleandoc(block), f"<{name} example>", "exec"), {})


# Sentences the docstrings give word for word, each a sentence of its own.
SPECIAL_VALUE_SENTENCES = [
    ("sqrt", "Negative inputs produce `NaN`."),
    ("acos", "Inputs outside `[-1, 1]` produce `NaN`."),
    ("asin", "Inputs outside `[-1, 1]` produce `NaN`."),
    ("log", "Negative inputs produce `NaN`; zero produces `-inf`."),
]


@pytest.mark.parametrize("name, sentence", SPECIAL_VALUE_SENTENCES)
def test_special_value_sentences(name, sentence):
    text = " ".join(getattr(vek, name).__doc__.split())
    assert f" {sentence} " in f" {text} "


def test_arguments_bind_like_python():
    x = np.array([1.0])
    same_bits(vek.cos(array=x).numpy(), vek.cos(x).numpy())
    same_bits(vek.log(base=2, array=x).numpy(), vek.log(x, 2).numpy())
    with pytest.raises(TypeError, match=r"cos\(\) missing 1 required positional argument: 'array'"):
        vek.cos()
    with pytest.raises(TypeError, match=r"cos\(\) got multiple values for argument 'array'"):
        vek.cos(x, array=x)
    with pytest.raises(TypeError, match=r"sign\(\) got an unexpected keyword argument 'x'"):
        vek.sign(x=x)
    with pytest.raises(TypeError):
        vek.log(x, 2, 3)


def test_results_outlive_their_operands_and_chain():
    a = vek.compact(np.linspace(-3, 3, 101))
    chain = vek.sqrt(vek.square(vek.sin(a)))
    del a
    x = np.linspace(-3, 3, 101)
    same_bits(chain.numpy(), np.abs(libm_map("sin", x)))
    assert tree(chain) == "Sqrt<Square<Sin<Compact>>>"
