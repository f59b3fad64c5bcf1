"""Comparison and selection: `equal`, `not_equal`, `less`, `less_equal`,
`greater`, `greater_equal` and the comparison operators, `maximum`,
`minimum`, `isclose`, `clamp` and `where`.

NumPy is the oracle after both operands are cast to the row the dispatch
table selects; small models stand in where vek differs on purpose: a Python
int is converted into the row's type with wrap-around (NumPy refuses or
compares exactly), maximum and minimum return the canonical NaN and the first
of two equal operands, isclose compares symmetrically in the row's own
precision, and clamp converts its bounds like a cast.
"""

import math
import re
import tempfile

import numpy as np
import pytest

import vek

from support import NUMPY_NAME

INTS = ["u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64"]
FLOATS = ["f16", "f32", "f64"]
ORDERED = ["bool"] + INTS + FLOATS
ALL = ORDERED + ["c64", "c128"]

COMPARISONS = {
    "equal": (vek.equal, np.equal),
    "not_equal": (vek.not_equal, np.not_equal),
    "less": (vek.less, np.less),
    "less_equal": (vek.less_equal, np.less_equal),
    "greater": (vek.greater, np.greater),
    "greater_equal": (vek.greater_equal, np.greater_equal),
}
ORDERINGS = ["less", "less_equal", "greater", "greater_equal"]
EQUALITIES = ["equal", "not_equal"]
CANONICAL_NAN = {"float16": 0x7E00, "float32": 0x7FC00000, "float64": 0x7FF8000000000000}


def dt(short):
    return np.dtype(NUMPY_NAME[short])


def values(short):
    """Values of a dtype that tell neighbouring rows apart: the extremes,
    values that wrap or round when narrowed, NaN and both zeros."""
    d = dt(short)
    if d.kind == "b":
        return np.array([False, True])
    if d.kind in "iu":
        info = np.iinfo(d)
        v = [info.min, info.min + 1, -129, -128, -1, 0, 1, 127, 128, 255, 256, 2049, 65504, 65505, 16777217,
             2**53 + 1, info.max - 1, info.max]
        return np.array(sorted({x for x in v if info.min <= x <= info.max}), d)
    if d.kind == "f":
        fi = np.finfo(d)
        with np.errstate(over="ignore"):  # large values become inf in f16
            return np.array([-np.inf, -fi.max, -1.5, -0.0, 0.0, fi.smallest_subnormal, 0.5, 1.0, 255.0, 2049.0, 65504.0,
                             16777216.0, fi.max, np.inf, np.nan], d)
    part = values("f" + str(d.itemsize * 4))
    z = np.empty((len(part), len(part[::3])), d)
    z.real, z.imag = part[:, None], part[None, ::3]
    return z.ravel()


def operand(x):
    """An Array of a dtype named by its short name; anything else as is."""
    return vek.asarray(values(x)) if isinstance(x, str) else x


def as_row(x, row):
    """The NumPy values of operand x in row type `row`, converted as dispatch
    converts them: arrays by a (safe) cast, Python ints with wrap-around,
    Python floats to f16 through f32."""
    r = dt(row)
    if isinstance(x, str):
        return values(x).astype(r)
    if isinstance(x, bool):
        return np.array(x).astype(r)
    if isinstance(x, int):
        wide = np.array(x, np.uint64 if x > 2**63 - 1 else np.int64)
        return wide.astype(r) if r.kind != "f" else np.array(float(x)).astype(np.float32 if r == np.float16 else r).astype(r)
    if isinstance(x, float):
        return np.array(x).astype(np.float32).astype(r) if r == np.float16 else np.array(x).astype(r)
    return np.asarray(x).astype(r)


def outer(x):
    """An operand against every value of the other: arrays as a column."""
    if isinstance(x, vek.Array):
        return vek.asarray(x.numpy()[:, None])
    return x


def outer_np(x, is_array):
    return x[:, None] if is_array else x


# ---- Row selection ---------------------------------------------------------------

# (a, b, row): operands by short dtype name, or Python/NumPy scalars.
ROWS = [
    ("bool", "bool", "bool"),
    ("bool", "u8", "u8"),
    ("bool", "i32", "i32"),
    ("i8", "u8", "i16"),
    ("u16", "i8", "i32"),
    ("u64", "i64", "f64"),
    ("i32", "f32", "f64"),
    ("u32", "f16", "f64"),
    ("i16", "f16", "f32"),
    ("f16", "f32", "f32"),
    ("u8", 300, "i16"),
    ("i8", 300, "i8"),  # 300 wraps to 44
    ("i8", -129, "i8"),  # and -129 to 127
    ("u64", 5, "f64"),
    ("bool", 3, "i8"),
    ("u8", 255.05, "f16"),  # 255.05 is 255 in f16
    ("i8", 2.5, "f16"),
    ("i16", 2.5, "f32"),
    ("i32", 2.5, "f64"),
    ("f32", 0.1, "f32"),
    ("f16", 65519.0, "f16"),
    ("f32", np.float64(0.1), "f64"),
    (True, False, "bool"),
    (1, 1, "i64"),
    (1, 1.0, "f64"),
]


@pytest.mark.parametrize("name", list(COMPARISONS))
@pytest.mark.parametrize("a, b, row", ROWS, ids=[f"{a!r}-{b!r}" for a, b, _ in ROWS])
def test_comparison_rows_match_numpy_in_the_row_type(name, a, b, row):
    fn, ref = COMPARISONS[name]
    x, y = operand(a), operand(b)
    got = fn(outer(x), y)
    want = ref(outer_np(as_row(a, row), isinstance(x, vek.Array)), as_row(b, row))
    assert got.dtype == np.bool_
    assert got.shape == np.shape(want)
    assert np.array_equal(got.numpy(), want)


@pytest.mark.parametrize("fn", [vek.maximum, vek.minimum])
@pytest.mark.parametrize("a, b, row", ROWS, ids=[f"{a!r}-{b!r}" for a, b, _ in ROWS])
def test_maximum_minimum_rows(fn, a, b, row):
    got = fn(outer(operand(a)), operand(b))
    assert got.dtype == dt(row)


def test_complex_rows():
    z = vek.asarray(np.array([1 + 2j, np.nan, 0j], np.complex64))
    w = np.array([1 + 2j, np.nan, -0.0 + 0j])
    assert np.array_equal(vek.equal(z, w).numpy(), [True, False, True])  # c64 with f64: c128
    assert np.array_equal(vek.not_equal(z, 1 + 2j).numpy(), [False, True, True])
    assert vek.equal(1j, 1j).item() is True
    for name in ORDERINGS + ["maximum", "minimum"]:
        fn = getattr(vek, name)
        message = f"Op {name} does not support operands with dtypes [Complex<f32>, f32]"
        with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
            fn(z, np.float32(1))
    with pytest.raises(RuntimeError, match=r"^Op less does not support operands with dtypes \[Complex, int\]$"):
        vek.less(1j, 2)
    with pytest.raises(RuntimeError, match=r"^Op less does not support operands with dtypes \[Complex<f64>, Complex<f64>\]$"):
        vek.less(np.array([1j]), np.array([1j]))


def test_struct_dtypes_fit_no_row():
    s = np.zeros(2, [("a", "<i4"), ("b", "<f4")])
    for name in list(COMPARISONS) + ["maximum", "minimum"]:
        with pytest.raises(RuntimeError, match=f"^Op {name} does not support operands with dtypes "):
            getattr(vek, name)(s, s)


# ---- Element semantics per type against NumPy ----------------------------------------------


def pairs(short):
    """Every pair of the dtype's values."""
    v = values(short)
    return np.repeat(v, len(v)), np.tile(v, len(v))


@pytest.mark.parametrize("short", ALL)
def test_comparisons_match_numpy(short):
    x, y = pairs(short)
    a, b = vek.asarray(x), vek.asarray(y)
    names = list(COMPARISONS) if short not in ("c64", "c128") else EQUALITIES
    for name in names:
        fn, ref = COMPARISONS[name]
        got = fn(a, b).numpy()
        assert got.dtype == np.bool_ and np.array_equal(got.view(np.uint8) <= 1, np.ones_like(got))
        assert np.array_equal(got, ref(x, y)), name


@pytest.mark.parametrize("short", ["u32", "i32", "f32", "c64", "u64", "i64", "f64"])
def test_bool_results_in_blocks(short):
    # Bools from 4- and 8-byte operands are narrowed 32 at a time: lengths
    # around that block, with every value at every block position, against
    # an array and against a scalar on either side (held in a register).
    v = values(short)
    x = np.resize(v, 1000)
    names = list(COMPARISONS) if short != "c64" else EQUALITIES
    for n in (31, 32, 33, 95, 1000):
        a = vek.asarray(x[:n])
        y = x[n - 1::-1].copy()
        pairs_ = [(a, vek.asarray(y), x[:n], y)]
        for s in v[[0, len(v) // 2, -1]]:
            pairs_ += [(a, s, x[:n], s), (s, a, s, x[:n])]
        for name in names:
            fn, ref = COMPARISONS[name]
            for p, q, pn, qn in pairs_:
                got = fn(p, q).numpy()
                assert got.view(np.uint8).max(initial=0) <= 1
                assert np.array_equal(got, ref(pn, qn)), (name, n)


def test_greater_is_less_of_the_exchanged_operands():
    x, y = pairs("f32")
    assert np.array_equal(vek.greater(x, y).numpy(), vek.less(y, x).numpy())
    assert np.array_equal(vek.greater_equal(x, y).numpy(), vek.less_equal(y, x).numpy())
    # The tree shows the caller's order.
    a, b = vek.asarray(np.zeros(2, np.float32)), vek.compact(np.zeros(2, np.float32))
    assert str(vek.greater(a, b)).endswith("storage=Greater<Plain, Compact>)")
    assert str(vek.greater_equal(b, a)).endswith("storage=GreaterEqual<Compact, Plain>)")


def f16(bits):
    return np.array(bits, np.uint16).view(np.float16)


def test_f16_patterns():
    x = f16([0x7C01, 0x7E00, 0xFE00, 0x7C00, 0x0000, 0x0001, 0x8001, 0x8000, 0xBC00, 0xFBFF])
    y = f16([0x7C01, 0x7E00, 0xFE00, 0x7C00, 0x8000, 0x0002, 0x0000, 0x0000, 0xC000, 0x7BFF])
    assert vek.equal(x, y).numpy().tolist() == [False, False, False, True, True, False, False, True, False, False]
    assert vek.less(x, y).numpy().tolist() == [False, False, False, False, False, True, True, False, False, True]
    assert vek.less_equal(x, y).numpy().tolist() == [False, False, False, True, True, True, True, True, False, True]
    assert vek.greater(x, y).numpy().tolist() == [False] * 8 + [True, False]


def bits(a):
    return a.view(f"u{a.dtype.itemsize}")


def minmax_model(x, y, maximum):
    """The first operand unless the second lies strictly beyond it; the
    canonical NaN where either is NaN."""
    with np.errstate(invalid="ignore"):
        beyond = (y > x) if maximum else (y < x)
    out = np.where(beyond, y, x)
    if out.dtype.kind == "f":
        nan = np.isnan(x) | np.isnan(y)
        out = out.copy()
        bits(out)[nan] = CANONICAL_NAN[out.dtype.name]
    return out


@pytest.mark.parametrize("short", ORDERED)
def test_maximum_minimum_bits(short):
    x, y = pairs(short)
    if dt(short).kind == "f":
        # NaNs of either sign, with payloads.
        x = x.copy()
        bits(x)[::7] |= np.array(CANONICAL_NAN[x.dtype.name] | 1, bits(x).dtype)
        bits(x)[3::11] = ~np.array(0, bits(x).dtype)
    for fn, maximum in [(vek.maximum, True), (vek.minimum, False)]:
        got = fn(x, y).numpy()
        assert got.dtype == x.dtype
        assert np.array_equal(bits(got), bits(minmax_model(x, y, maximum)))
        if dt(short).kind in "iub":
            assert np.array_equal(got, (np.maximum if maximum else np.minimum)(x, y))


def test_maximum_minimum_examples():
    assert vek.maximum(np.array([200], np.uint8), np.array([100], np.uint8)).numpy().tolist() == [200]
    assert vek.minimum(np.array([-1], np.int8), np.array([1], np.int8)).numpy().tolist() == [-1]
    assert vek.maximum(np.array([2**63], np.uint64), np.array([1], np.uint64)).numpy().tolist() == [2**63]
    t, f = np.array([True, False, False]), np.array([False, False, True])
    assert vek.maximum(t, f).numpy().tolist() == [True, False, True]
    assert vek.minimum(t, f).numpy().tolist() == [False, False, False]
    r = vek.maximum(True, False)
    assert r.shape == () and r.dtype == np.bool_ and r.item() is True
    assert vek.maximum(1, 2).item() == 2 and vek.maximum(1, 2).dtype == np.int64
    assert vek.maximum(1, 2.5).item() == 2.5


# Operands that compare equal give the first one, in every loop (contiguous
# or strided inputs, broadcast, a strided destination) and in every tile of a
# tiled read: maximum(-0, +0) is -0 whatever the position.
@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
def test_signed_zero_ties_give_the_first_operand_everywhere(dtype):
    n = 3001
    first = np.where(np.arange(n) % 3 == 0, -0.0, 0.0).astype(dtype)
    second = -first
    block = {"block_shape": [64]}
    for fn in (vek.maximum, vek.minimum):
        for a, b in [(first, second), (vek.compact(first, params=block), vek.compact(second, params=block)),
                     (np.repeat(first, 2)[::2], np.repeat(second, 2)[::2])]:
            got = fn(a, b).numpy()
            assert np.array_equal(np.signbit(got), np.signbit(first))
            out = np.empty(2 * n, dtype)[::2]
            fn(a, b).numpy(out=out)
            assert np.array_equal(np.signbit(out), np.signbit(first))
        # A broadcast first operand and a broadcast second one.
        assert np.all(np.signbit(fn(dtype(-0.0), np.zeros(n, dtype)).numpy()))
        assert not np.any(np.signbit(fn(np.zeros(n, dtype), dtype(-0.0)).numpy()))
        # A 2-d tiled read of a compact pair.
        a2 = vek.compact(first[:3000].reshape(60, 50), params={"block_shape": [8, 16]})
        b2 = vek.compact(second[:3000].reshape(60, 50), params={"block_shape": [8, 16]})
        assert np.array_equal(np.signbit(fn(a2, b2).numpy()), np.signbit(first[:3000].reshape(60, 50)))


# ---- Operators -----------------------------------------------------------------------


def test_operators_build_lazy_comparisons():
    x = np.array([3, 1, 2], np.int32)
    y = np.array([1, 1, 3], np.int32)
    a, b = vek.asarray(x), vek.asarray(y)
    for op, ref in [(a < b, x < y), (a <= b, x <= y), (a == b, x == y), (a != b, x != y), (a > b, x > y),
                    (a >= b, x >= y), (2 < a, 2 < x), (2 == a, 2 == x), (y > a, y > x), (a == 2, x == 2)]:
        assert isinstance(op, vek.Array) and op.dtype == np.bool_
        assert np.array_equal(op.numpy(), ref)
    assert str(2 < a).startswith("Array(shape=(3,), dtype=bool, storage=Greater<")
    assert str(a != b).startswith("Array(shape=(3,), dtype=bool, storage=NotEqual<")
    with pytest.raises(TypeError):
        hash(a)
    for other in [None, "x", object()]:
        for op in [lambda: a == other, lambda: a != other, lambda: a < other]:
            with pytest.raises((TypeError, RuntimeError, ValueError)):
                op()


def test_operator_docstrings():
    for name, text, fn in [("__lt__", "less-than test (`a < b`)", "less"),
                           ("__le__", "less-than-or-equal test (`a <= b`)", "less_equal"),
                           ("__eq__", "equality test (`a == b`)", "equal"),
                           ("__ne__", "inequality test (`a != b`)", "not_equal"),
                           ("__gt__", "greater-than test (`a > b`)", "greater"),
                           ("__ge__", "greater-than-or-equal test (`a >= b`)", "greater_equal")]:
        doc = getattr(vek.Array, name).__doc__
        assert doc == f"Element-wise {text}. See [`vek.{fn}()`][vek.{fn}]."
        assert getattr(vek, fn).__doc__.splitlines()[0] == f"Element-wise {text}."


@pytest.mark.parametrize("name", list(COMPARISONS))
def test_docstrings_give_the_rows_of_python_ints(name):
    """The docstrings say how a Python int is typed beside an array, with
    examples that must be rows the tables select."""
    doc = " ".join(getattr(vek, name).__doc__.split())
    sentence = doc[doc.index("A Python int"):].split(". ")[0]
    assert "open width" in sentence
    claims = re.findall(r"an? `(\w+)` array(?: against an int)? (?:compares )?in `(\w+)`", sentence)
    int_rows = {a: row for a, b, row in ROWS if isinstance(a, str) and type(b) is int}
    assert len(claims) >= 3 and all(int_rows[a] == row for a, row in claims), claims


def test_broadcasting_and_its_error():
    col, row = np.arange(3, dtype=np.int32).reshape(3, 1), np.arange(4, dtype=np.int32).reshape(1, 4)
    assert np.array_equal(vek.less(col, row).numpy(), col < row)
    with pytest.raises(RuntimeError, match="^operands could not be broadcast together$"):
        vek.equal(np.zeros(3), np.zeros(4))
    with pytest.raises(OverflowError, match="^Integer value is too large to fit in 64 bits$"):
        vek.equal(np.zeros(3), 2**64)


# ---- isclose -----------------------------------------------------------------------------


def close_model(x, y, rtol, atol):
    """isclose in the arrays' own precision: one rounded difference and one
    rounded product, a NaN tolerance ignored."""
    with np.errstate(all="ignore"):
        d = np.abs(x - y)
        t = rtol * np.maximum(np.abs(x), np.abs(y))
        finite = ~np.isinf(x) & ~np.isinf(y)
        return (x == y) | (finite & ((atol >= d) | (t >= d)))


TOLERANCES = [(0.0, 0.0), (1e-3, 0.0), (0.0, 0.5), (0.095, 1e-8), (0.2, np.nan), (np.nan, 0.5), (np.nan, np.nan),
              (-1.0, -1.0), (0.1, -5.0), (0.0, np.inf)]


@pytest.mark.parametrize("rtol, atol", TOLERANCES)
def test_isclose_f64_is_math_isclose(rtol, atol):
    x, y = pairs("f64")
    x = np.concatenate([x, [100.0, 91.0, 1.0, 1.7976931348623157e308, 0.0]])
    y = np.concatenate([y, [91.0, 100.0, 1 + 2.0**-52, -1.7976931348623157e308, -0.0]])
    got = vek.isclose(x, y, rtol, atol).numpy()
    # math.isclose refuses negative tolerances and treats NaN ones as its
    # own formula does; the same formula is written out for those.
    if rtol >= 0 and atol >= 0:
        want = [math.isclose(a, b, rel_tol=rtol, abs_tol=atol) for a, b in zip(x, y)]
    else:
        want = close_model(x, y, rtol, atol)
    assert np.array_equal(got, want)


def test_isclose_complex128_is_math_isclose_per_component():
    x, y = pairs("c128")
    for rtol, atol in [(0.0, 0.0), (0.1, 0.5), (0.01, complex(0.5, 2.0))]:
        are, aim = (atol.real, atol.imag) if isinstance(atol, complex) else (atol, atol)
        want = [math.isclose(a.real, b.real, rel_tol=rtol, abs_tol=are)
                and math.isclose(a.imag, b.imag, rel_tol=rtol, abs_tol=aim) for a, b in zip(x, y)]
        assert np.array_equal(vek.isclose(x, y, rtol, atol).numpy(), want)


@pytest.mark.parametrize("short", ["f16", "f32", "c64"])
@pytest.mark.parametrize("rtol, atol", TOLERANCES)
def test_isclose_rounds_in_the_row_precision(short, rtol, atol):
    x, y = pairs(short)
    r = np.float32 if short != "f16" else np.float16
    rt, at = r(np.float32(rtol)), r(np.float32(atol))
    got = vek.isclose(x, y, rtol, atol).numpy()
    if short == "c64":
        want = close_model(x.real, y.real, rt, at) & close_model(x.imag, y.imag, rt, at)
    else:
        want = close_model(x, y, rt, at)
    assert np.array_equal(got, want)


def test_isclose_edges():
    h = np.float16
    assert vek.isclose(h(1), h(5), 0.7998046875, 0).item() is True  # the product rounds to 4 in f16
    assert vek.isclose(h(65504), h(-65504), 1, 0).item() is False  # the difference overflows
    assert vek.isclose(h(65504), h(-65504), 2, 0).item() is True
    assert vek.isclose(np.inf, 1e308, 0, np.inf).item() is False
    z = np.array([100 + 0.001j])
    assert vek.isclose(z, np.array([100 + 0.002j]), 0.01, 0).numpy().tolist() == [False]
    assert vek.isclose(np.array([np.inf + 1j]), np.array([np.inf + 1.5j]), 0, 1).numpy().tolist() == [True]
    assert vek.isclose(1.0, 1.4, float("nan"), 0.5).item() is True
    r = vek.isclose(1.0, 1.0, 0, 0)
    assert r.shape == () and r.dtype == np.bool_
    assert vek.isclose(1, 2, True, 1).item() is True  # bool and int tolerances


# (operand, row): the row is observable through the rounding of 1 + 2^-11,
# 1 + 2^-24 and 1 + 2^-53 against 1 with zero tolerances.
@pytest.mark.parametrize("a, row", [("bool", "f16"), ("u8", "f16"), ("i8", "f16"), ("u16", "f32"), ("i16", "f32"),
                                    ("u32", "f64"), ("i64", "f64"), ("f16", "f16"), ("f32", "f32")])
def test_isclose_rows(a, row):
    x = vek.asarray(values(a))
    eps = {"f16": 2.0**-11, "f32": 2.0**-24, "f64": 2.0**-53}
    # 1 + eps of the row's precision rounds to 1 there (ties to even).
    assert vek.isclose(x, x, 0, 0).numpy().all() or dt(a).kind == "f"
    assert vek.isclose(vek.asarray(np.array([1], dt(a))), 1 + eps[row], 0, 0).numpy().tolist() == [True]
    wider = {"f16": "f32", "f32": "f64"}.get(row)
    if wider:
        assert vek.isclose(vek.asarray(np.array([1], dt(a))), np.array(1 + 3 * eps[row], dt(wider)), 0, 0).numpy() \
            .tolist() == [False]


def test_isclose_errors_in_order():
    f = np.zeros(2, np.float32)
    for bad in [[1.0], np.array(1.0), vek.asarray(np.array(1.0)), "x"]:
        with pytest.raises(TypeError, match="^expected a scalar value$"):
            vek.isclose(None, f, bad, 0)  # before `a` is looked at
        with pytest.raises(TypeError, match="^expected a scalar value$"):
            vek.isclose(f, f, 0, bad)
    complex_message = "^a complex can't be cast to a real type for rtol or atol$"
    with pytest.raises(TypeError, match=complex_message):
        vek.isclose(f, f, 1j, 0)
    with pytest.raises(TypeError, match=complex_message):
        vek.isclose(f, f, 0, 1j)
    with pytest.raises(TypeError, match=complex_message):
        vek.isclose(np.zeros(2, np.complex64), 0, 1 + 0j, 0)
    s = np.zeros(2, [("a", "<i4")])
    with pytest.raises(RuntimeError, match=r"^Op isclose does not support operands with dtypes "):
        vek.isclose(s, s, 1j, 0)


# ---- clamp --------------------------------------------------------------------------------

# (dtype, bound, converted bound): how a bound becomes the array's type.
BOUNDS = [
    ("u8", -1, 255),  # a Python int wraps
    ("u8", -1.0, 0),  # a float saturates
    ("u8", 300.7, 255),
    ("i8", 300, 44),
    ("i8", -3.9, -3),  # truncation toward zero
    ("i32", float("nan"), 0),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("i64", 2**63, -(2**63)),  # a u64-sized Python int wraps into i64
    ("u16", True, 1),
    ("bool", 2, True),
    ("bool", -0.0, False),
    ("bool", float("nan"), True),
    ("f32", 2**24 + 1, 16777216.0),  # rounded to nearest
    ("f16", 1.00048828125 + 2**-40, 1.0),  # to f32 (a tie in f16), then to f16: even
    ("f16", 70000, np.inf),
    ("f64", np.float32(0.1), float(np.float32(0.1))),
    ("f64", np.uint8(7), 7.0),
]


@pytest.mark.parametrize("short, bound, converted", BOUNDS, ids=[f"{s}-{b!r}" for s, b, _ in BOUNDS])
def test_clamp_bound_conversion(short, bound, converted):
    x = values(short)
    conv = np.array(converted).astype(dt(short))
    with np.errstate(invalid="ignore"):
        lo = vek.clamp(x, min=bound).numpy()
        hi = vek.clamp(x, max=bound).numpy()
        want_lo = np.where(x < conv, conv, x)
        want_hi = np.where(x > conv, conv, x)
    assert lo.dtype == x.dtype and np.array_equal(bits(lo), bits(want_lo))
    assert np.array_equal(bits(hi), bits(want_hi))


def clamp_model(x, lo, hi):
    with np.errstate(invalid="ignore"):
        return np.where(x < lo, lo, np.where(x > hi, hi, x)).astype(x.dtype)


@pytest.mark.parametrize("short", ORDERED)
def test_clamp_matches_the_model(short):
    x = values(short)
    if dt(short).kind == "f":
        x = np.concatenate([x, f16([0x7E01]).astype(x.dtype) if short == "f16" else x[-1:]])
    lo, hi = (x[len(x) // 3], x[2 * len(x) // 3]) if short != "bool" else (False, True)
    got = vek.clamp(vek.asarray(x), lo.item() if hasattr(lo, "item") else lo,
                    hi.item() if hasattr(hi, "item") else hi).numpy()
    assert np.array_equal(bits(got), bits(clamp_model(x, x.dtype.type(lo), x.dtype.type(hi))))
    # Equal bounds: a constant, NaNs and the sign of a zero element kept.
    if dt(short).kind == "f":
        z = np.array([-0.0, 0.0, 1.0, -1.0, np.nan], x.dtype)
        got = vek.clamp(z, 0.0, 0.0).numpy()
        assert np.array_equal(bits(got[:4]), bits(np.array([-0.0, 0.0, 0.0, 0.0], x.dtype)))
        assert np.isnan(got[4])


def test_clamp_edges():
    a = vek.asarray(np.array([-3, 0, 5, 10], np.int32))
    assert vek.clamp(a, 0, 7).numpy().tolist() == [0, 0, 5, 7]
    assert vek.clamp(a, min=2).numpy().tolist() == [2, 2, 5, 10]
    assert a.clamp(max=4).numpy().tolist() == [-3, 0, 4, 4]
    assert np.array_equal(vek.clamp(np.array([-0.5, 0.3, 1.2], np.float32), 0.0, 1.0).numpy(),
                          np.array([0.0, 0.3, 1.0], np.float32))
    assert np.array_equal(vek.clamp(np.array([1, 2], np.uint8), -1).numpy(), [255, 255])
    assert np.array_equal(vek.clamp(np.array([1, 2], np.uint8), -1.0).numpy(), [1, 2])
    b = np.array([True, False])
    assert vek.clamp(b, min=True).numpy().tolist() == [True, True]
    assert vek.clamp(b, max=False).numpy().tolist() == [False, False]
    r = vek.clamp(5, 7)
    assert r.shape == () and r.dtype == np.int64 and r.item() == 7
    r = vek.clamp(2.5, max=1)
    assert r.dtype == np.float64 and r.item() == 1.0
    f = np.array([np.nan, 1.5, -2.0])
    assert np.array_equal(vek.clamp(f, min=np.nan).numpy(), f, equal_nan=True)
    assert np.array_equal(vek.clamp(f, max=np.nan).numpy(), f, equal_nan=True)
    assert str(vek.clamp(a, 0, 1)) == "Array(shape=(4,), dtype=i32, storage=Map<Op1<Plain>>)"


def test_clamp_without_bounds_is_asarray():
    a = vek.asarray(np.arange(3))
    assert vek.clamp(a) is a and a.clamp(None, None) is a
    c = vek.clamp(np.array([1j]))  # no dtype test without bounds
    assert isinstance(c, vek.Array) and c.dtype == np.complex128


def test_clamp_errors_in_order():
    f = np.zeros(2)
    with pytest.raises(ValueError, match="^min must be less than or equal to max$"):
        vek.clamp(f, 2, 1)
    with pytest.raises(ValueError, match="^min must be less than or equal to max$"):
        vek.clamp(f, np.nan, 1.0)
    with pytest.raises(ValueError, match="^min must be less than or equal to max$"):
        vek.clamp(np.zeros(2, np.uint8), -1, 10)  # 255 > 10 after conversion
    assert vek.clamp(f, 1, 1).numpy().tolist() == [1.0, 1.0]
    limits = "^clamp does not support complex limits; pass a real-valued min and max$"
    with pytest.raises(TypeError, match=limits):
        vek.clamp(f, 1 + 0j)
    with pytest.raises(TypeError, match=limits):
        vek.clamp(f, max=np.complex64(1))
    for bad in [[1.0], np.array(1.0), vek.asarray(np.array(1.0)), "x"]:
        with pytest.raises(TypeError, match="^expected a scalar value$"):
            vek.clamp(f, bad)
    # The array's dtype is refused before any bound is converted.
    with pytest.raises(RuntimeError, match=r"^Op clamp does not support operands with dtypes \[Complex<f64>\]$"):
        vek.clamp(np.array([1j]), 1j)


# ---- where -------------------------------------------------------------------------------

RECORDS = [
    np.dtype(np.uint8), np.dtype(np.bool_), np.dtype(np.float16), np.dtype([("a", "<i2")]),
    np.dtype([("a", "u1"), ("b", "u1"), ("c", "u1")]), np.dtype(np.float32), np.dtype([("a", "<i2"), ("b", "<i2")], align=True),
    np.dtype(np.float64), np.dtype(np.complex64), np.dtype([("a", "<f4"), ("b", "<i4"), ("c", "<f4")], align=True),
    np.dtype(np.complex128), np.dtype([("a", "<f8"), ("b", "<i8")]), np.dtype([("a", "<f8"), ("b", "<i8")], align=True),
    np.dtype([("a", "<f8"), ("b", "<f8"), ("c", "<f8"), ("d", "<f8")], align=True),
]


def records(dtype, n, start):
    raw = (np.arange(n * dtype.itemsize, dtype=np.uint64) * 7 + start).astype(np.uint8)
    out = raw.view(dtype)
    if dtype == np.bool_:
        out = raw % 2 == 1
    return out


@pytest.mark.parametrize("dtype", RECORDS, ids=[f"{d.itemsize}B-{d.alignment}" for d in RECORDS])
def test_where_selects_raw_records(dtype):
    n = 131
    x, y = records(dtype, n, 1), records(dtype, 2 * n, 100)
    c = np.arange(n) % 3 != 1
    for xs, ys, cs in [(x, y[:n], c), (x, y[::2], np.repeat(c, 2)[::2]), (x[::-1].copy(), y[n:], c)]:
        got = vek.where(cs, xs, ys).numpy()
        assert got.dtype == dtype
        assert got.tobytes() == np.where(cs, xs, ys).tobytes()
    # A condition false everywhere gives y bit for bit.
    assert vek.where(np.zeros(n, bool), x, y[:n]).numpy().tobytes() == y[:n].tobytes()


@pytest.mark.parametrize("dtype", RECORDS, ids=[f"{d.itemsize}B-{d.alignment}" for d in RECORDS])
def test_where_repeated_y_selects_raw_records(dtype):
    # A y repeating one record along the run (a scalar, or broadcast along
    # the last dim) under a random condition, beside packed and strided
    # output and condition: NaN payloads and signed zeros come through as
    # bytes.
    n = 257
    x = records(dtype, 2 * n, 1).reshape(2, n)
    y = records(dtype, 2, 200).reshape(2, 1)
    c = np.random.default_rng(3).random((2, n)) < 0.5
    want = np.where(c, x, y)
    assert vek.where(c, x, y).numpy().tobytes() == want.tobytes()
    assert vek.where(c[:, :1], x, y).numpy().tobytes() == np.where(c[:, :1], x, y).tobytes()
    assert vek.where(c, x, y[0, 0]).numpy().tobytes() == np.where(c, x, y[0, 0]).tobytes()
    gapped = np.repeat(c, 2, axis=1)[:, ::2]
    assert vek.where(gapped, x, y).numpy().tobytes() == want.tobytes()
    out = np.empty((2, 2 * n), dtype)[:, ::2]
    vek.where(c, x, y).numpy(out=out)
    assert np.ascontiguousarray(out).tobytes() == want.tobytes()


@pytest.mark.parametrize("dtype", [np.dtype(np.int8), np.dtype(np.float32), np.dtype([("a", "u1"), ("b", "u1"), ("c", "u1")]),
                                   np.dtype(np.complex128)], ids=["1B", "4B", "3B", "16B"])
def test_where_broadcast_strided_and_non_row_major_out(dtype):
    shape = (5, 6, 7)
    rng = np.random.default_rng(1)
    c = rng.random(shape) < 0.5
    x = records(dtype, 5 * 6 * 7 * 2, 3).reshape(5, 6, 14)[:, :, ::2]  # strided
    y = records(dtype, 7, 50)  # broadcast along the first two dims
    want = np.where(c, x, y)
    assert vek.where(c, x, y).numpy().tobytes() == want.tobytes()
    assert vek.where(c[:, :1, :], x, y).numpy().tobytes() == np.where(c[:, :1, :], x, y).tobytes()
    # Column-major and permuted destinations.
    for out in [np.empty(shape, dtype, order="F"), np.empty((7, 6, 5), dtype).transpose(2, 1, 0),
                np.empty((5, 12, 7), dtype)[:, ::2, :]]:
        vek.where(c, x, y).numpy(out=out)
        assert np.ascontiguousarray(out).tobytes() == want.tobytes()
    # Compact inputs, read in tiles.
    params = {"block_shape": [2, 3, 4]}
    cc, xc = vek.compact(c, params=params), vek.compact(np.ascontiguousarray(x), params=params)
    assert vek.where(cc, xc, y).numpy().tobytes() == want.tobytes()
    assert vek.where(cc, xc, y)[1:4, 2, 3:].tobytes() == want[1:4, 2, 3:].tobytes()


def test_where_out_over_its_own_inputs():
    x = np.arange(8, dtype=np.int32)
    y = np.arange(8, dtype=np.int32) * 10
    c = np.array([True, False] * 4)
    want = np.where(c, x, y)
    # The destination is y's own memory, then the condition's.
    r = vek.where(c, x, y)
    r.numpy(out=y)
    assert np.array_equal(y, want)
    b = np.array([True, False, True, False])
    vek.where(b, np.zeros(4, bool), np.ones(4, bool)).numpy(out=b)
    assert b.tolist() == [False, True, False, True]


def test_where_scalars_and_dtypes():
    c = np.array([[True, False], [False, True]])
    r = vek.where(c, 1, 2)
    assert r.dtype == np.int64 and r.numpy().tolist() == [[1, 2], [2, 1]]
    assert vek.where(True, 1.5, 2.5).shape == () and vek.where(False, 1.5, 2.5).item() == 2.5
    with pytest.raises(RuntimeError, match=r"^x and y arrays must have the same dtype, got i64 and f64$"):
        vek.where(c, 1, 2.0)
    f = np.zeros(2, np.float32)
    with pytest.raises(RuntimeError, match=r"^x and y arrays must have the same dtype, got f32 and f64$"):
        vek.where(c[0], f, 0.5)
    assert vek.where(c[0], f, np.float32(0.5)).numpy().tolist() == [0.0, 0.5]
    a = vek.asarray(np.zeros((2, 2), np.float32))
    assert vek.where(c, a, np.float32(1)).dtype is a.dtype  # x's own dtype object
    s1 = np.zeros(2, [("a", "<i4"), ("b", "<f4")])
    s2 = np.zeros(2, [("a", "<i4"), ("c", "<f4")])
    with pytest.raises(RuntimeError, match=r"^x and y arrays must have the same dtype, got "):
        vek.where(c[0], s1, s2)


@pytest.mark.parametrize("cond, name", [([1, 0], "i64"), (np.array([1.0, 0.0]), "f64"),
                                        (np.array([1, 0], np.uint8), "u8")])
def test_where_condition_must_be_bool(cond, name):
    with pytest.raises(RuntimeError, match=f"^expected dtype bool but got {name}$"):
        vek.where(cond, 1, 2)
    assert vek.where(vek.cast(cond, "bool"), 1, 2).numpy().tolist() == [1, 2]


def test_where_errors():
    with pytest.raises(RuntimeError, match="^operands could not be broadcast together$"):
        vek.where(np.array([True, False]), np.zeros(3), np.zeros(3))
    with pytest.raises(OverflowError, match="^Integer value is too large to fit in 64 bits$"):
        vek.where(True, 2**64, 1)
    assert vek.where(np.zeros(0, bool), np.zeros(0), np.zeros(0)).numpy().shape == (0,)


# ---- Docstrings -------------------------------------------------------------------------------

FUNCTIONS = ["equal", "not_equal", "less", "less_equal", "greater", "greater_equal", "maximum", "minimum", "isclose",
             "clamp", "where"]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstring_examples_run(name, monkeypatch):
    doc = getattr(vek, name).__doc__
    blocks = re.findall(r"```python\n(.*?)```", doc, re.S)
    assert blocks, name
    with tempfile.TemporaryDirectory() as tmp:
        monkeypatch.chdir(tmp)
        for block in blocks:
            lines = block.splitlines()
            indent = min(len(s) - len(s.lstrip()) for s in lines if s.strip())
            exec("\n".join(s[indent:] for s in lines), {})


def test_clamp_method_docstring():
    assert vek.Array.clamp.__doc__.splitlines()[-1] == \
        "Clamps each element to the range `[min, max]`. See [`vek.clamp()`][vek.clamp]."
