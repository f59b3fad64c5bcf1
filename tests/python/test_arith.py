"""Binary arithmetic: `add`, `subtract`, `multiply`, `divide`, `floor_divide`
and `power`, the Array methods and operators that call them.

NumPy is the oracle for element values except where vek differs on purpose,
which small models below write out: `//` truncates toward zero, complex
multiplication and division are the plain formulas (no FMA, no scaling), a
float to an int32 power is repeated squaring, and a float to a float power
is the C library's `pow`/`powf` (NumPy may use its own vectorised power).

Rows that need an array operand of another dtype cast it lazily to the row's
element type before the operation.
"""

import ctypes
import ctypes.util
import inspect
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import vek

from support import COMPLEX, DISPLAY, FLOATS, INTS, NUMERIC, NUMPY_NAME, check_reads, forms, same_bits


def arr(short, values=(1, 2)):
    """A vek array of the dtype named by its short name (u8, f32, c64, bool)."""
    return vek.asarray(np.array(values, dtype=NUMPY_NAME[short]))


def dtype_name(short):
    return np.dtype(NUMPY_NAME[short]).name


# ---- Row selection -----------------------------------------------------------

FNS = {"add": vek.add, "subtract": vek.subtract, "multiply": vek.multiply, "divide": vek.divide,
       "floor_divide": vek.floor_divide, "power": vek.power}

# (function names, a, b, row): a row is the element type every operand is
# brought to, or for power the (base, exponent) key; None for no row. Array
# operands are written by their short dtype name; Python and NumPy scalars
# as themselves.
ARITH = ("add", "subtract", "multiply")
SELECTION = [
    (ARITH, "bool", "bool", "u8"),
    (ARITH, "u8", "i8", "i16"),
    (ARITH, "u8", "i32", "i32"),
    (ARITH, "i8", "u16", "i32"),
    (ARITH, "u64", "i8", "f64"),
    (ARITH, "u64", "i16", "f64"),
    (ARITH, "u64", "i32", "f64"),
    (ARITH, "u64", "i64", "f64"),
    (ARITH, "i32", "f32", "f64"),
    (ARITH, "u16", "f16", "f32"),
    (ARITH, "f16", "c64", "c64"),
    (ARITH, "f64", "c64", "c128"),
    (ARITH, "f32", "f32", "f32"),
    (ARITH, "u8", 1, "i16"),
    (ARITH, "u8", 70000, "i16"),
    (ARITH, 1, "u8", "i16"),
    (ARITH, "i8", 1, "i8"),
    (ARITH, "bool", 1, "i8"),
    (ARITH, "u32", 1, "i64"),
    (ARITH, "u64", 1, "f64"),
    (ARITH, "f16", 2.0, "f16"),
    (ARITH, "f32", 2.0, "f32"),
    (ARITH, 2.0, "f32", "f32"),
    (ARITH, "f32", 1j, "c64"),
    (ARITH, "f32", np.float64(2.0), "f64"),
    (ARITH, np.float64(2.0), "f32", "f64"),
    (ARITH, "u8", np.int8(1), "i16"),
    (ARITH, np.uint8(1), "u8", "u8"),
    (ARITH, "i16", np.array(3, np.int64), "i64"),
    (ARITH, 1, 2, "i64"),
    (ARITH, True, True, "u8"),
    (ARITH, 1.5, 2, "f64"),
    (ARITH, 1, 2j, "c128"),
    (ARITH, np.float16(1), np.int8(1), "f16"),
    (("divide",), "bool", "u8", "f16"),
    (("divide",), "i8", "i8", "f16"),
    (("divide",), "bool", "bool", "f16"),
    (("divide",), "u16", "i8", "f32"),
    (("divide",), "i16", "i16", "f32"),
    (("divide",), "i32", "i32", "f64"),
    (("divide",), "u64", "i64", "f64"),
    (("divide",), "u8", "f32", "f32"),
    (("divide",), "c64", "f32", "c64"),
    (("divide",), 1, 2, "f64"),
    (("floor_divide",), "u8", "i8", "i16"),
    (("floor_divide",), "u32", "i32", "i64"),
    (("floor_divide",), "bool", "bool", "u8"),
    (("floor_divide",), "i16", 3, "i16"),
    (("floor_divide",), "u64", "i64", None),
    (("floor_divide",), "u64", "i8", None),
    (("floor_divide",), "f32", "f32", None),
    (("floor_divide",), "i32", 2.0, None),
    (("floor_divide",), "c64", "c64", None),
    (("floor_divide",), 7, 2, "i64"),
    (("power",), "u8", "u8", ("u8", "u8")),
    (("power",), "bool", "bool", ("u8", "u8")),
    (("power",), "u8", "bool", ("u8", "u8")),
    (("power",), "i8", "u8", ("i8", "u8")),
    (("power",), "i8", "u16", ("i16", "u16")),
    (("power",), "i16", "u32", ("i32", "u32")),
    (("power",), "u64", "u32", ("u64", "u32")),
    (("power",), "i64", "bool", ("i64", "u32")),
    (("power",), "bool", "i8", ("f32", "i32")),
    (("power",), "u16", "i16", ("f32", "i32")),
    (("power",), "f16", "i32", ("f32", "i32")),
    (("power",), "f32", 3, ("f32", "i32")),
    (("power",), "i32", "i8", ("f64", "i32")),
    (("power",), "u32", 3, ("f64", "i32")),
    (("power",), "f64", "i16", ("f64", "i32")),
    (("power",), "u8", "u64", ("f64", "f64")),
    (("power",), "i8", "i64", ("f64", "f64")),
    (("power",), "f32", "u32", ("f64", "f64")),
    (("power",), "u8", 3, ("f32", "i32")),
    (("power",), "u8", -1, ("f32", "i32")),
    (("power",), "u8", 1.5, ("f32", "f32")),
    (("power",), "f32", "f32", ("f32", "f32")),
    (("power",), "i32", np.uint32(3), ("i32", "u32")),
    (("power",), "u8", np.uint8(3), ("u8", "u8")),
    (("power",), 3, 3, ("f64", "f64")),
    (("power",), 3, True, ("i64", "u32")),
    (("power",), "c64", 3, None),
    (("power",), "f32", 3j, None),
    (("power",), "f16", "c64", None),
]
SELECTION_CASES = [pytest.param(fn, a, b, row, id=f"{fn}-{a!r}-{b!r}") for fns, a, b, row in SELECTION for fn in fns]


def operand(x):
    return arr(x) if isinstance(x, str) else x


def operand_name(x):
    """How the no-row message names an operand."""
    if isinstance(x, vek.Array):
        return DISPLAY[x.dtype.name]
    if isinstance(x, np.generic | np.ndarray):
        return DISPLAY[x.dtype.name]
    return {bool: "bool", int: "int", float: "float", complex: "Complex"}[type(x)]


def check_row(fn, x, y, row):
    """fn(x, y) takes `row`: the result has the row's (base) dtype, array
    operands of another dtype being cast to their slot's."""
    slots = list(row) if isinstance(row, tuple) else [row, row]
    result = fn(x, y)
    assert result.dtype == np.dtype(dtype_name(slots[0]))
    return result


@pytest.mark.parametrize("name, a, b, row", SELECTION_CASES)
def test_row_selection(name, a, b, row):
    fn = FNS[name]
    x, y = operand(a), operand(b)
    if row is None:
        message = f"Op {name} does not support operands with dtypes [{operand_name(x)}, {operand_name(y)}]"
        with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
            fn(x, y)
        return
    result = check_row(fn, x, y, row)
    if result is not None:
        both_scalars = not isinstance(x, vek.Array) and not isinstance(y, vek.Array)
        assert result.shape == (() if both_scalars else (2,))


def test_scalars_alone_compute_in_64_bits():
    for fn, a, b, dtype, value in [(vek.add, 1, 2, "int64", 3), (vek.add, True, True, "uint8", 2),
                                   (vek.divide, 1, 2, "float64", 0.5), (vek.power, 3, 2, "float64", 9.0),
                                   (vek.floor_divide, -7, 2, "int64", -3), (vek.multiply, 1j, 1j, "complex128", -1 + 0j)]:
        r = fn(a, b)
        assert r.shape == () and r.dtype == dtype and r.item() == value and type(r.item()) is type(value)


def test_a_scalars_value_plays_no_part_and_wraps_into_the_row():
    # 70000 takes the same row as 1 and keeps its low 16 bits there.
    r = vek.add(np.zeros(2, np.int16), 70000)
    assert r.dtype == np.int16 and r.numpy().tolist() == [4464, 4464]
    assert vek.add(np.zeros(2, np.int8), 300).numpy().tolist() == [44, 44]


# ---- power: the table its exponent picks ----------------------------------------

POWER_TABLES = [
    ("f32", 2, "Square", "f32"),
    ("f32", 2.0, "Square", "f32"),
    ("f32", np.float32(2.0), "Square", "f32"),
    ("f32", np.uint8(2), "Square", "f32"),
    ("f32", np.array(2, np.int32), "Square", "f32"),  # a 0-d NumPy array is a scalar
    ("u8", np.uint8(2), "Square", "u8"),
    ("i8", np.uint8(2), "Square", "i8"),
    ("f64", 2, "Square", "f64"),
    ("f32", 0.5, "Sqrt", "f32"),
    ("f32", np.float16(0.5), "Sqrt", "f32"),
    ("f64", np.float64(0.5), "Sqrt", "f64"),
    ("f32", 3, "Pow", "f32"),
    ("f32", -1, "Pow", "f32"),
    ("f32", True, "Pow", "f32"),
    ("f32", float("nan"), "Pow", "f32"),
    ("f32", 2.5, "Pow", "f32"),
    ("f32", vek.asarray(np.array(2, np.int32)), "Pow", "f32"),  # an Array, even 0-d
    ("f32", np.array([2], np.int32), "Pow", "f32"),  # a one-element array
]


@pytest.mark.parametrize("base, exponent, node, dtype", POWER_TABLES)
def test_power_exponent_picks_the_table(base, exponent, node, dtype):
    r = vek.power(arr(base, [4, 9]), exponent)
    assert r.dtype == dtype_name(dtype)
    assert str(r).startswith(f"Array(shape=(2,), dtype={dtype}, storage={node}<Plain")


def test_power_square_and_sqrt_rows_keep_the_general_rows_dtype():
    # The square and square-root tables hold the general table's keys, so an
    # operand pair needing a cast there needs the same cast here.
    check_row(vek.power, arr("u8"), 2, ("f32", "i32"))
    check_row(vek.power, arr("bool"), 2, ("f32", "i32"))
    check_row(vek.power, arr("f16"), 2, ("f32", "i32"))
    check_row(vek.power, arr("i32"), 2.0, ("f64", "f64"))
    check_row(vek.power, arr("i8"), 0.5, ("f32", "f32"))
    check_row(vek.power, arr("f32"), np.float64(0.5), ("f64", "f64"))
    for exponent in [2, 2.0, 0.5, 2 + 0j]:
        with pytest.raises(RuntimeError, match=r"^Op power does not support operands with dtypes \[Complex<f32>, "):
            vek.power(arr("c64"), exponent)


def test_sqrt_of_negative_zero_and_negative_infinity():
    x = np.array([-0.0, -np.inf, -1.0, 2.25, np.inf], np.float64)
    with np.errstate(invalid="ignore"):
        same_bits(vek.power(x, 0.5).numpy(), np.sqrt(x))


# ---- Kernel tables per element type ----------------------------------------------


def specials(dtype):
    dt = np.dtype(dtype)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        vals = [0, 1, 2, 3, 7, info.max, info.max - 1, info.min, info.min + 1]
        vals += [-1, -2, -7] if dt.kind == "i" else []
        return np.array(vals, dt)
    fi = np.finfo(dt)
    return np.array([0.0, -0.0, 1.0, -1.0, 0.5, 3.0, -7.25, np.inf, -np.inf, np.nan, fi.max, -fi.max, fi.tiny,
                     fi.smallest_subnormal, -fi.smallest_subnormal, fi.eps], dt)


def random_values(dtype, n, rng):
    dt = np.dtype(dtype)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        return rng.integers(info.min, info.max, n, dtype=dt, endpoint=True)
    return (rng.standard_normal(n) * rng.choice([1e-3, 1.0, 1e3], n)).astype(dt)


def pairs(dtype, n=200, seed=0):
    """Every pair of special values, then random pairs."""
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    if dt.kind == "c":
        part = dt.type(0).real.dtype
        xr, yr = pairs(part, n, seed)
        xi, yi = pairs(part, n, seed + 1)
        perm = rng.permutation(len(xi))
        x, y = np.empty(len(xr), dt), np.empty(len(xr), dt)
        x.real, x.imag, y.real, y.imag = xr, xi[perm], yr, yi[perm[::-1]]
        return x, y
    s = specials(dt)
    x = np.concatenate([np.repeat(s, len(s)), random_values(dt, n, rng)])
    y = np.concatenate([np.tile(s, len(s)), random_values(dt, n, rng)])
    return x, y


def complex_parts(x):
    return x.real.copy(), x.imag.copy()


def model_complex_multiply(x, y):
    (a, b), (c, d) = complex_parts(x), complex_parts(y)
    out = np.empty_like(x)
    out.real, out.imag = a * c - b * d, b * c + a * d
    return out


def model_complex_divide(x, y):
    (a, b), (c, d) = complex_parts(x), complex_parts(y)
    den = c * c + d * d
    out = np.empty_like(x)
    out.real, out.imag = (a * c + b * d) / den, (b * c - a * d) / den
    return out


def model_truncating_divide(x, y):
    q = [abs(int(a)) // abs(int(b)) * (1 if (a < 0) == (b < 0) else -1) for a, b in zip(x, y)]
    return np.array(q, x.dtype)


@pytest.mark.parametrize("dtype", NUMERIC)
def test_add_subtract_multiply_match_numpy(dtype):
    x, y = pairs(dtype)
    a, b = vek.asarray(x), vek.asarray(y)
    with np.errstate(all="ignore"):
        same_bits(vek.add(a, b).numpy(), x + y)
        same_bits(vek.subtract(a, b).numpy(), x - y)
        want = model_complex_multiply(x, y) if dtype in COMPLEX else x * y
        same_bits(vek.multiply(a, b).numpy(), want)


@pytest.mark.parametrize("dtype", FLOATS + COMPLEX)
def test_divide_matches_ieee_and_the_unscaled_formula(dtype):
    x, y = pairs(dtype)
    with np.errstate(all="ignore"):
        want = model_complex_divide(x, y) if dtype in COMPLEX else x / y
    same_bits(vek.divide(x, y).numpy(), want)


@pytest.mark.parametrize("dtype", INTS)
def test_floor_divide_truncates_toward_zero(dtype):
    x, y = pairs(dtype)
    ok = y != 0
    if np.dtype(dtype).kind == "i":
        ok &= ~((x == np.iinfo(dtype).min) & (y == -1))
    x, y = x[ok], y[ok]
    got = vek.floor_divide(x, y).numpy()
    same_bits(got, model_truncating_divide(x, y))
    if dtype.startswith("u"):
        same_bits(got, x // y)


def test_complex_products_are_rounded_one_by_one():
    # With a fused multiply-add one product would keep its rounding error.
    # z * z with equal parts: re = a*a - a*a is 0 only if both are rounded.
    for dtype, one_plus_e in [(np.complex128, 1 + 2.0**-30), (np.complex64, np.float32(1 + 2.0**-13))]:
        z = np.array([complex(one_plus_e, one_plus_e)], dtype)
        got = vek.multiply(z, z).numpy()
        assert got.real[0] == 0.0 and not np.signbit(got.real[0])
        assert got.imag[0] == (one_plus_e * one_plus_e) * 2
    # (1+e)(1-e) - 1*1 rounds its product to 1 and gives 0; fused it is -e^2.
    e = 2.0**-27
    got = vek.multiply(np.array([complex(1 + e, 1.0)]), np.array([complex(1 - e, 1.0)])).numpy()
    assert got.real[0] == 0.0


def test_complex_division_is_not_scaled():
    # c^2 + d^2 overflows to inf, so both parts are 0 (NumPy's scaled
    # division gives 5e-301 - 5e-301j).
    got = vek.divide(np.array([1 + 0j]), np.array([1e300 + 1e300j])).numpy()
    assert got[0] == 0 and np.signbit(got.imag[0])
    z = vek.divide(np.array([1 + 0j]), np.array([0j])).numpy()
    assert np.isnan(z.real[0]) and np.isnan(z.imag[0])


EDGES = [
    (vek.add, "u8", 200, "u8", 100, 44),
    (vek.subtract, "u8", 5, "u8", 10, 251),
    (vek.multiply, "i8", -128, "i8", -1, -128),
    (vek.multiply, "i16", 300, "i16", 300, 24464),
    (vek.floor_divide, "i32", 7, "i32", -2, -3),
    (vek.floor_divide, "i32", -7, "i32", 2, -3),
    (vek.power, "u8", 2, "u8", 8, 0),
    (vek.power, "u8", 3, "u8", 5, 243),
    (vek.power, "u8", 0, "u8", 0, 1),
    (vek.power, "i8", 2, "u8", 7, -128),
    (vek.power, "i8", 3, "u8", 5, -13),
    (vek.power, "i64", 3, "u32", 41, pow(3, 41, 2**64) - 2**64),
    (vek.power, "u64", 7, "u32", 2**32 - 1, pow(7, 2**32 - 1, 2**64)),
    (vek.power, "f32", 2.0, "i32", -2, 0.25),
    (vek.power, "f32", 0.0, "i32", -1, np.inf),
    (vek.divide, "f32", 1.0, "f32", 0.0, np.inf),
]


@pytest.mark.parametrize("fn, ta, a, tb, b, want", EDGES)
def test_edge_values(fn, ta, a, tb, b, want):
    got = fn(arr(ta, [a]), arr(tb, [b])).numpy()
    assert got.dtype == dtype_name(ta) and got[0] == want


def test_zero_by_zero_is_nan():
    assert np.isnan(vek.divide(arr("f32", [0.0]), arr("f32", [0.0])).numpy()[0])


def integer_power_model(x, e):
    bits = x.dtype.itemsize * 8
    out = [pow(int(b) % 2**bits, int(k), 2**bits) for b, k in zip(x, e)]
    if x.dtype.kind == "i":
        out = [v - 2**bits if v >= 2 ** (bits - 1) else v for v in out]
    return np.array(out, x.dtype)


POW_INT_KEYS = [("u8", "u8"), ("i8", "u8"), ("u16", "u16"), ("i16", "u16"), ("u32", "u32"), ("i32", "u32"),
                ("u64", "u32"), ("i64", "u32")]


@pytest.mark.parametrize("base, exp", POW_INT_KEYS)
def test_integer_power_wraps(base, exp):
    rng = np.random.default_rng(1)
    x = pairs(dtype_name(base))[0]
    top = np.iinfo(dtype_name(exp)).max
    # Small exponents for every base, then the exponent type's whole range.
    e = rng.integers(0, 70, len(x)).astype(dtype_name(exp))
    e[-100:] = rng.integers(0, top, 100, endpoint=True)
    e[-3:] = [0, 1, top]
    same_bits(vek.power(x, e).numpy(), integer_power_model(x, e))


LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
LIBM.powf.restype, LIBM.powf.argtypes = ctypes.c_float, [ctypes.c_float, ctypes.c_float]
LIBM.pow.restype, LIBM.pow.argtypes = ctypes.c_double, [ctypes.c_double, ctypes.c_double]


def model_float_power(x, y):
    fn = LIBM.powf if x.dtype == np.float32 else LIBM.pow
    return np.array([fn(float(a), float(b)) for a, b in zip(x, y)], x.dtype)


def model_power_by_squaring(x, n):
    t = x.dtype.type
    out = []
    with np.errstate(all="ignore"):
        for base, k in zip(x, n):
            m = abs(int(k))
            r = base if m & 1 else t(1)
            m >>= 1
            while m:
                base = t(base * base)
                if m & 1:
                    r = t(r * base)
                m >>= 1
            out.append(t(t(1) / r) if k < 0 else r)
    return np.array(out, x.dtype)


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_float_powers(dtype):
    x, y = pairs(dtype, n=100)
    same_bits(vek.power(x, y).numpy(), model_float_power(x, y))
    rng = np.random.default_rng(2)
    n = rng.integers(-40, 40, len(x), dtype=np.int32)
    n[:8] = [0, 1, -1, 2, -2, 31, -(2**31), 2**31 - 1]
    same_bits(vek.power(x, n).numpy(), model_power_by_squaring(x, n))


@pytest.mark.parametrize("dtype", INTS + ["float32", "float64"])
def test_square_and_sqrt_paths(dtype):
    x = pairs(dtype, n=100)[0]
    exponent = np.uint8(2) if dtype in INTS else 2.0
    r = vek.power(x, exponent)
    assert str(r).startswith("Array(") and "storage=Square<" in str(r)
    with np.errstate(all="ignore"):
        same_bits(r.numpy(), x * x)
        if dtype not in INTS:
            same_bits(vek.power(x, 0.5).numpy(), np.sqrt(x))


# ---- Integer division failures ------------------------------------------------------


@pytest.mark.parametrize("dtype", INTS)
def test_integer_division_failures_raise_on_read(dtype):
    x = np.arange(1, 20001, dtype=np.int64).astype(dtype)
    by_zero = np.ones_like(x)
    by_zero[15000] = 0
    cases = [(x, by_zero, 15000, "attempt to divide by zero")]
    if dtype.startswith("int"):
        x_min = x.copy()
        x_min[17] = np.iinfo(dtype).min
        by_minus_one = np.ones_like(x)
        by_minus_one[17] = -1
        cases.append((x_min, by_minus_one, 17, "attempt to divide with overflow"))
    for dividend, divisor, bad, message in cases:
        for make in (vek.asarray, vek.compact):
            q = vek.floor_divide(make(dividend), make(divisor))  # building inspects no value
            for _ in range(2):  # the array stays usable after the failure
                with pytest.raises(vek.PanicException, match=f"^{message}$"):
                    q.numpy()
            assert np.array_equal(q[:bad], dividend[:bad])  # a region without the pair reads
    # The thread state was given back: other threads read meanwhile and after.
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda k: vek.add(x, np.array(k, dtype)).numpy(), range(8)))
    assert all(np.array_equal(r, x + np.array(k, dtype)) for k, r in enumerate(results))


def test_division_failure_from_another_thread():
    q = vek.floor_divide(np.arange(10, dtype=np.int32), np.zeros(10, np.int32))
    with ThreadPoolExecutor(2) as pool:
        futures = [pool.submit(q.numpy) for _ in range(4)]
        for f in futures:
            with pytest.raises(vek.PanicException, match="^attempt to divide by zero$"):
                f.result()


# ---- Operand forms and reads ---------------------------------------------------------

BASE = np.arange(48, dtype=np.float64).reshape(6, 8) - 20.5
OTHER = np.linspace(-3, 5, 48).reshape(6, 8)
RIGHT = {
    "row": (OTHER[2:3], OTHER[2:3]),
    "column": (vek.asarray(OTHER[:, 4:5]), OTHER[:, 4:5]),
    "python-scalar": (2.5, 2.5),
    "numpy-scalar": (np.float64(-1.25), np.float64(-1.25)),
    "0d-array": (vek.asarray(np.array(3.0)), np.array(3.0)),
    "full": (vek.compact(OTHER), OTHER),
}
OPS = [(vek.add, np.add), (vek.subtract, np.subtract), (vek.multiply, np.multiply), (vek.divide, np.divide)]


@pytest.mark.parametrize("left", list(forms(BASE)))
@pytest.mark.parametrize("right", list(RIGHT))
def test_every_operand_form_reads_the_same(left, right):
    b, b_np = RIGHT[right]
    a = forms(BASE)[left]
    with np.errstate(all="ignore"):
        for fn, np_fn in OPS:
            check_reads(fn(a, b), np_fn(BASE, b_np))
            check_reads(fn(b, a), np_fn(b_np, BASE))
        if right == "full":
            check_reads(vek.power(a, 2), BASE * BASE)
            check_reads(vek.power(a, 0.5), np.sqrt(BASE))


def test_chains_read_in_one_pass_equal_numpy():
    a, b = vek.compact(BASE), vek.asarray(OTHER)
    chain = (a * 2.0 + b) / (b - 7.0) ** 2
    same_bits(chain.numpy(), (BASE * 2.0 + OTHER) / ((OTHER - 7.0) * (OTHER - 7.0)))
    assert str(chain).startswith("Array(shape=(6, 8,), dtype=f64, storage=Div<Add<Mul<Compact, Scalar>, Plain>, ")


def test_broadcast_shapes_and_errors():
    col = vek.asarray(np.arange(3, dtype=np.int32).reshape(3, 1))
    row = vek.asarray(np.arange(4, dtype=np.int32).reshape(1, 4))
    assert vek.add(col, row).shape == (3, 4)
    assert np.array_equal(vek.add(col, row).numpy(), np.arange(3).reshape(3, 1) + np.arange(4))
    with pytest.raises(RuntimeError, match="^operands could not be broadcast together$"):
        vek.add(np.zeros(3), np.zeros(4))
    for fn in FNS.values():
        with pytest.raises(OverflowError, match="^Integer value is too large to fit in 64 bits$"):
            fn(np.zeros(2), 2**64)


# ---- Functions, methods and operators -------------------------------------------------


def test_arguments_bind_like_python():
    a, b = arr("f32", [1, 2]), arr("f32", [3, 5])
    assert np.array_equal(vek.subtract(b=a, a=b).numpy(), [2, 3])
    with pytest.raises(TypeError, match=r"subtract\(\) missing 1 required positional argument: 'b'"):
        vek.subtract(a)
    with pytest.raises(TypeError):
        vek.power(a, 2, 3)


def test_methods_call_the_functions():
    a, b = arr("f64", [1.5, -2.0]), arr("f64", [0.5, 4.0])
    for method, fn in [(a.add, vek.add), (a.subtract, vek.subtract), (a.multiply, vek.multiply),
                       (a.divide, vek.divide), (a.pow, vek.power)]:
        for other in (b, 2, 0.5, np.float64(3.0)):
            assert str(method(other)) == str(fn(a, other))
            same_bits(method(other).numpy(), fn(a, other).numpy())
    assert str(inspect.signature(vek.Array.pow)) == "(self, /, exponent)"
    assert vek.Array.pow.__doc__.endswith("See [`vek.power()`][vek.power].")
    with pytest.raises(TypeError, match=r"^Array.add\(\) missing 1 required positional argument: 'other'$"):
        a.add()


OPERATORS = [
    (lambda x, y: x + y, vek.add),
    (lambda x, y: x - y, vek.subtract),
    (lambda x, y: x * y, vek.multiply),
    (lambda x, y: x / y, vek.divide),
    (lambda x, y: x // y, vek.floor_divide),
    (lambda x, y: x**y, vek.power),
    (lambda x, y: pow(x, y), vek.power),
]


@pytest.mark.parametrize("op, fn", OPERATORS)
def test_operators_keep_the_written_order(op, fn):
    a, b = arr("i32", [7, -9]), arr("i32", [2, 3])
    # (A NumPy scalar on the left hands itself over as a Python number.)
    for x, y in [(a, b), (a, 3), (3, a), (a, np.int32(2)), (a, np.uint32(2))]:
        try:
            want = fn(x, y)
        except TypeError as e:  # an i32 ** signed exponent needs f64: an array cast
            with pytest.raises(TypeError, match=f"^{re.escape(str(e))}$"):
                op(x, y)
            continue
        got = op(x, y)
        assert isinstance(got, vek.Array) and str(got) == str(want)
        same_bits(got.numpy(), want.numpy())


def test_reflected_methods_and_docstrings():
    a = arr("f64", [2.0, 8.0])
    same_bits(a.__rsub__(1.0).numpy(), np.array([-1.0, -7.0]))
    same_bits(a.__rtruediv__(4.0).numpy(), np.array([2.0, 0.5]))
    same_bits(a.__rpow__(2.0).numpy(), np.array([4.0, 256.0]))
    assert str(inspect.signature(vek.Array.__radd__)) == "(self, other, /)"
    assert str(inspect.signature(vek.Array.__pow__)) == "(self, exponent, modulo=None, /)"
    assert str(inspect.signature(vek.Array.__rpow__)) == "(self, base, modulo=None, /)"
    assert vek.Array.__floordiv__.__doc__ == vek.Array.__rfloordiv__.__doc__ == (
        "Element-wise floor division of two arrays. See [`vek.floor_divide()`][vek.floor_divide].")
    assert vek.Array.__rpow__.__doc__ == "Element-wise exponentiation (`b ** a`). See [`vek.power()`][vek.power]."


def test_ndarray_on_the_left_defers_to_the_array():
    x = np.arange(1.0, 4.0)
    a = vek.asarray(x)
    for op in [lambda u, v: u + v, lambda u, v: u - v, lambda u, v: u * v, lambda u, v: u / v, lambda u, v: u**v]:
        got = op(np.ones(3), a)
        assert isinstance(got, vek.Array)
        same_bits(got.numpy(), op(np.ones(3), x))
    # NumPy ufuncs refuse an Array instead of building object arrays.
    with pytest.raises(TypeError, match="does not support ufuncs"):
        np.add(np.ones(3), a)
    with pytest.raises(TypeError, match="does not support ufuncs"):
        np.sin(a)


def test_divide_docstring_names_complex_division():
    assert "For **complex** types this is full complex division." in vek.divide.__doc__


def test_pow_modulo_is_refused():
    a = arr("f32", [2.0, 3.0])
    for call in [lambda: pow(a, 2, 5), lambda: pow(2, a, 5), lambda: pow(a, 2, 0), lambda: pow(a, "x", 5),
                 lambda: a.__pow__(2, 5), lambda: a.__rpow__(2, 5)]:
        with pytest.raises(NotImplementedError, match="^modulo argument to pow\\(\\) is not supported$"):
            call()
    same_bits(a.__pow__(2, None).numpy(), np.array([4.0, 9.0], np.float32))
    with pytest.raises(TypeError, match="unsupported operand type"):
        pow(2, 3, a)


def test_operator_errors_are_raised_not_deferred():
    a = arr("f32", [1.0, 2.0])
    with pytest.raises(ValueError, match="Unsupported dtype"):
        a + "text"
    with pytest.raises(ValueError, match="Unsupported dtype"):
        "text" * a
    with pytest.raises(RuntimeError, match=r"^Op floor_divide does not support operands with dtypes \[f32, f32\]$"):
        a // a
    for op in [lambda: a % 2, lambda: a @ a, lambda: divmod(a, 2)]:
        with pytest.raises(TypeError):
            op()


def test_in_place_forms_rebind():
    a = arr("i16", [1, 2])
    b = a
    a += 1
    a *= 3
    assert a is not b
    assert b.numpy().tolist() == [1, 2] and a.numpy().tolist() == [6, 9]


def test_results_outlive_their_operands():
    x = np.arange(5, dtype=np.float32)
    r = vek.compact(x) * vek.asarray(x.copy()) + 1.0
    del x
    assert r.numpy().tolist() == [1.0, 2.0, 5.0, 10.0, 17.0]


def test_dispatch_tables_under_concurrent_first_use():
    # Each thread builds its own chain; the tables they share are built once.
    x = np.arange(64, dtype=np.float64)

    def work(k):
        r = ((vek.asarray(x) + k) * 2.0 - x) / 2.0
        return np.array_equal(r.numpy(), ((x + k) * 2.0 - x) / 2.0)

    with ThreadPoolExecutor(8) as pool:
        assert all(pool.map(work, range(64)))
