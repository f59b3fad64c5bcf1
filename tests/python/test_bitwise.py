"""Bitwise and logical operations: and, or, xor, not, shifts, rotations, bit
counts, `reverse_bits`, `swap_bytes`, the logical operations, the float
classifications, and the Array operators & | ^ << >> ~.

NumPy is the oracle where vek agrees with it (and, or, xor, not, the
classifications, shifts by an amount below the width, np.bitwise_count).
Where vek differs on purpose, small Python models are: a shift or rotation
amount counts modulo the width, and the bit counts, reversals and rotations
are written out on Python ints.
"""

import re

import numpy as np
import pytest

import vek

from support import INTS, NUMPY_NAME, check_reads, forms


def width(dtype):
    return np.dtype(dtype).itemsize * 8


def unsigned(dtype):
    return np.dtype(f"u{np.dtype(dtype).itemsize}")


def sample(dtype, n=1000, seed=0):
    """Edge patterns (0, 1, -1, extremes, every single bit) and random ones,
    as an array of `dtype`; long enough for whole vector blocks and a tail."""
    u = unsigned(dtype)
    w = width(dtype)
    edges = [0, 1, (1 << w) - 1, 1 << (w - 1), (1 << (w - 1)) - 1] + [1 << i for i in range(w)]
    rng = np.random.default_rng(seed + w)
    rand = rng.integers(0, 1 << w, size=n - len(edges), dtype=u, endpoint=False)
    return np.concatenate([np.array(edges, dtype=u), rand]).view(dtype)


def patterns(x):
    """The elements' bit patterns as Python ints."""
    return [int(p) for p in np.asarray(x).view(unsigned(x.dtype)).ravel()]


def from_patterns(ps, dtype):
    return np.array(ps, dtype=unsigned(dtype)).view(dtype)


def unsupported(name, *dtypes):
    return re.escape(f"Op {name} does not support operands with dtypes [{', '.join(dtypes)}]")


# ---- Promotion -------------------------------------------------------------------

# The element type the bitwise functions pick for each pair (rows a, columns
# b); "-" where no row admits the pair. Python scalars: True and 1.
MATRIX = """
        bool u8   i8   u16  i16  u32  i32  u64  i64  pbool pint
bool    bool u8   i8   u16  i16  u32  i32  u64  i64  bool  i8
u8      u8   u8   i16  u16  i16  u32  i32  u64  i64  u8    i16
i8      i8   i16  i8   i32  i16  i64  i32  -    i64  i8    i8
u16     u16  u16  i32  u16  i32  u32  i32  u64  i64  u16   i32
i16     i16  i16  i16  i32  i16  i64  i32  -    i64  i16   i16
u32     u32  u32  i64  u32  i64  u32  i64  u64  i64  u32   i64
i32     i32  i32  i32  i32  i32  i64  i32  -    i64  i32   i32
u64     u64  u64  -    u64  -    u64  -    u64  -    u64   -
i64     i64  i64  i64  i64  i64  i64  i64  -    i64  i64   i64
pbool   bool u8   i8   u16  i16  u32  i32  u64  i64  bool  i64
pint    i8   i16  i8   i32  i16  i64  i32  -    i64  i64   i64
"""


def parse_matrix():
    rows = [line.split() for line in MATRIX.strip().splitlines()]
    cols = rows[0]
    return [(r[0], c, v) for r in rows[1:] for c, v in zip(cols, r[1:])]


def operand(name):
    if name == "pbool":
        return True
    if name == "pint":
        return 1
    return vek.asarray(np.array([1], dtype=NUMPY_NAME[name]))


def operand_name(name):
    return {"pbool": "bool", "pint": "int"}.get(name, name)


@pytest.mark.parametrize(
    "fn, bool_row",
    [(vek.bitwise_and, "bool"), (vek.bitwise_or, "bool"), (vek.bitwise_xor, "bool"),
     (vek.bitwise_left_shift, "u8"), (vek.bitwise_right_shift, "u8")],
)
def test_promotion_matrix(fn, bool_row):
    """One table for the five two-operand integer functions; the shifts have
    no bool row, so where the table says bool they take u8."""
    for a, b, want in parse_matrix():
        if want == "-":
            with pytest.raises(RuntimeError, match=unsupported(fn.__name__, operand_name(a), operand_name(b))):
                fn(operand(a), operand(b))
            continue
        want = bool_row if want == "bool" else want
        r = fn(operand(a), operand(b))
        assert r.dtype == np.dtype(NUMPY_NAME[want]), (a, b)
        assert r.shape == (() if a.startswith("p") and b.startswith("p") else (1,))


@pytest.mark.parametrize(
    "value, amount, want",
    [
        ("i8", "u32", "i8"), ("u8", "u8", "u8"), ("u16", "u16", "u16"), ("i64", "bool", "i64"),
        ("u64", "u32", "u64"), ("bool", "u32", "i8"), ("pint", "u32", "i8"), ("pint", "pbool", "i64"),
        ("u8", "pint", None), ("u8", "i32", None), ("u8", "u64", None), ("f32", "u32", None), ("pint", "pint", None),
    ],
)
def test_rotation_rows(value, amount, want):
    """The value picks its own type (signed first, so bool and a Python int
    take i8); the amount must reach u32."""
    for fn in (vek.bitwise_rotate_left, vek.bitwise_rotate_right):
        a, b = operand(value), operand(amount)
        if want is None:
            with pytest.raises(RuntimeError, match=unsupported(fn.__name__, operand_name(value), operand_name(amount))):
                fn(a, b)
        else:
            assert fn(a, b).dtype == np.dtype(NUMPY_NAME[want])


def test_scalars_convert_to_the_row_when_called():
    i8 = np.array([-1, 127], dtype=np.int8)
    assert vek.bitwise_and(i8, 300).numpy().tolist() == [44, 44]  # 300 wraps to 44
    assert vek.bitwise_and(np.array([255], np.uint8), 2**63).numpy().tolist() == [0]  # unsigned int: u8 row
    assert vek.bitwise_and(np.array([True, True]), 2).numpy().tolist() == [0, 0]  # i8 row, True is 1
    assert vek.bitwise_and(np.array([200], np.uint8), 255).dtype == np.int16
    assert vek.bitwise_left_shift(np.array([200], np.uint8), 1).numpy().tolist() == [400]  # computed in i16
    assert vek.bitwise_left_shift(np.array([64], np.int8), 1).numpy().tolist() == [-128]
    assert vek.bitwise_left_shift(np.array([1], np.int8), 300).numpy().tolist() == [16]  # 300 -> 44 -> 44 & 7 = 4
    assert vek.bitwise_rotate_left(1, np.array([7], np.uint32)).numpy().tolist() == [-128]
    assert vek.bitwise_rotate_left(np.array([3], np.uint8), 2**63 + 1).numpy().tolist() == [6]
    assert vek.bitwise_rotate_left(np.array([0x1234], np.uint16), np.uint32(4)).numpy().tolist() == [0x2341]
    for fn, args, dtype, value in [
        (vek.bitwise_and, (6, 3), "int64", 2),
        (vek.bitwise_and, (True, False), "bool", False),
        (vek.bitwise_or, (True, 2), "int64", 3),
        (vek.logical_xor, (2, 0.0), "bool", True),
        (vek.bitwise_left_shift, (1, 3), "int64", 8),
        (vek.bitwise_left_shift, (True, True), "uint8", 2),
        (vek.bitwise_not, (True,), "bool", False),
        (vek.bitwise_not, (5,), "int64", -6),
        (vek.bitwise_not, (2**63,), "uint64", 2**63 - 1),
    ]:
        r = fn(*args)
        assert (r.shape, r.dtype, r.item()) == ((), np.dtype(dtype), value), (fn.__name__, args)


# ---- Values ---------------------------------------------------------------------

@pytest.mark.parametrize("dtype", INTS + ["bool"])
def test_and_or_xor_not_match_numpy(dtype):
    if dtype == "bool":
        x, y = sample("uint8") & 1 == 1, sample("uint8", seed=1) >= 128
    else:
        x, y = sample(dtype), sample(dtype, seed=1)
    a, b = vek.asarray(x), vek.compact(y)
    for fn, want in [(vek.bitwise_and, x & y), (vek.bitwise_or, x | y), (vek.bitwise_xor, x ^ y),
                     (lambda p, q: ~p, ~x)]:
        got = fn(a, b).numpy()
        assert got.dtype == want.dtype and np.array_equal(got, want)


def test_mixed_integer_operands_widen_first():
    u8 = np.array([0xF0, 0x0F], np.uint8)
    i8 = np.array([-1, -128], np.int8)
    r = vek.bitwise_xor(u8, i8)
    assert r.dtype == np.int16
    assert r.numpy().tolist() == [0xF0 ^ -1, 0x0F ^ -128]
    assert vek.bitwise_and(np.array([-1], np.int8), np.array([15], np.int8)).numpy().tolist() == [15]


@pytest.mark.parametrize("dtype", INTS)
def test_shift_amounts_count_modulo_the_width(dtype):
    """Every amount pattern from -2W to 2W and the extremes: only its low
    log2(W) bits count. NumPy agrees for amounts below the width."""
    w = width(dtype)
    info = np.iinfo(dtype)
    amounts = [b for b in range(-2 * w - 1, 2 * w + 2) if info.min <= b <= info.max] + [info.min, info.max]
    x = np.repeat(sample(dtype, n=200), len(amounts))
    b = np.tile(np.array(amounts, dtype=dtype), 200)
    masked = (b.view(unsigned(dtype)) & (w - 1)).astype(dtype)
    got_l = vek.bitwise_left_shift(x, b).numpy()
    got_r = vek.bitwise_right_shift(x, b).numpy()
    assert got_l.dtype == got_r.dtype == np.dtype(dtype)
    assert np.array_equal(got_l, np.left_shift(x, masked))
    assert np.array_equal(got_r, np.right_shift(x, masked))  # arithmetic for signed types


@pytest.mark.parametrize(
    "dtype, a, b, left, right",
    [
        ("int8", 1, -1, -128, 0), ("int8", -128, -1, 0, -1), ("int8", 64, -1, 0, 0),
        ("uint8", 1, 8, 1, 1), ("uint8", 1, 9, 2, 0), ("uint8", 255, 8, 255, 255),
        ("int32", 1, 32, 1, 1), ("int64", 1, 64, 1, 1), ("int32", 1, 31, -(2**31), 0),
        ("int32", -1, 31, -(2**31), -1), ("uint32", 2**31, 31, 0, 1),
        ("int16", -32768, 15, 0, -1), ("uint16", 32768, 15, 0, 1),
    ],
)
def test_shift_edges(dtype, a, b, left, right):
    x, y = np.array([a], dtype), np.array([b], dtype)
    assert vek.bitwise_left_shift(x, y).numpy().tolist() == [left]
    assert vek.bitwise_right_shift(x, y).numpy().tolist() == [right]


def rotl_model(p, n, w):
    n %= w
    return ((p << n) | (p >> (w - n))) & ((1 << w) - 1)


AMOUNTS_U32 = list(range(0, 70)) + [127, 128, 255, 256, 65535, 2**31, 2**32 - 1]


@pytest.mark.parametrize("dtype", INTS)
def test_rotations_against_a_model(dtype):
    w = width(dtype)
    x = np.repeat(sample(dtype, n=100), len(AMOUNTS_U32))
    n = np.tile(np.array(AMOUNTS_U32, np.uint32), 100)
    want_l = [rotl_model(p, int(k), w) for p, k in zip(patterns(x), n)]
    want_r = [rotl_model(p, w - int(k) % w, w) for p, k in zip(patterns(x), n)]
    assert patterns(vek.bitwise_rotate_left(x, n).numpy()) == want_l
    assert patterns(vek.bitwise_rotate_right(x, n).numpy()) == want_r


@pytest.mark.parametrize(
    "dtype, a, fn, n, want",
    [
        ("uint8", 0x81, "left", 8, 0x81), ("uint8", 0x81, "left", 9, 0x03), ("uint8", 1, "left", 2**32 - 1, 128),
        ("uint64", 1, "right", 2**32 - 1, 2), ("uint64", 1, "right", 1, 2**63), ("int8", -128, "left", 1, 1),
        ("int8", 1, "right", 1, -128), ("int32", 1, "left", 31, -(2**31)), ("int64", -1, "left", 12345, -1),
    ],
)
def test_rotation_edges(dtype, a, fn, n, want):
    f = vek.bitwise_rotate_left if fn == "left" else vek.bitwise_rotate_right
    assert f(np.array([a], dtype), np.array([n], np.uint32)).numpy().tolist() == [want]


def test_bool_values_rotate_as_i8_and_bool_amounts_as_zero_or_one():
    r = vek.bitwise_rotate_left(np.array([True, False]), np.array([1, 1], np.uint32))
    assert r.dtype == np.int8 and r.numpy().tolist() == [2, 0]
    r = vek.bitwise_rotate_left(np.array([1, 1], np.uint8), np.array([True, False]))
    assert r.numpy().tolist() == [2, 1]


def popcount(p):
    return bin(p).count("1")


def reverse_model(p, w):
    return int(format(p, f"0{w}b")[::-1], 2)


def swap_model(p, w):
    return int.from_bytes(p.to_bytes(w // 8, "little"), "big")


@pytest.mark.parametrize("dtype", INTS)
def test_counts_and_reversals_against_int_models(dtype):
    w = width(dtype)
    x = sample(dtype)
    ps = patterns(x)
    counts = {
        vek.count_ones: [popcount(p) for p in ps],
        vek.count_zeros: [w - popcount(p) for p in ps],
        vek.leading_zeros: [w - p.bit_length() for p in ps],
        vek.trailing_zeros: [(p & -p).bit_length() - 1 if p else w for p in ps],
    }
    for fn, want in counts.items():
        got = fn(x).numpy()
        assert got.dtype == np.uint32 and got.tolist() == want, fn.__name__
    # NumPy counts a signed value's magnitude; vek counts its pattern.
    assert np.array_equal(vek.count_ones(x).numpy(), np.bitwise_count(x.view(unsigned(dtype))))
    r = vek.reverse_bits(x).numpy()
    s = vek.swap_bytes(x).numpy()
    assert r.dtype == s.dtype == np.dtype(dtype)
    assert patterns(r) == [reverse_model(p, w) for p in ps]
    assert patterns(s) == [swap_model(p, w) for p in ps]
    assert np.array_equal(s, x.byteswap())


@pytest.mark.parametrize("dtype", INTS)
def test_properties(dtype):
    """rotl(x, n) == rotr(x, W - n); reversing or swapping twice is the
    identity; ones + zeros == W."""
    w = width(dtype)
    x = vek.asarray(sample(dtype))
    n = np.random.default_rng(w).integers(0, 4 * w, size=x.shape, dtype=np.uint32)
    left = vek.bitwise_rotate_left(x, n).numpy()
    assert np.array_equal(left, vek.bitwise_rotate_right(x, (w - n % w).astype(np.uint32)).numpy())
    assert np.array_equal(vek.bitwise_rotate_right(left, n).numpy(), x.numpy())
    assert np.array_equal(vek.reverse_bits(vek.reverse_bits(x)).numpy(), x.numpy())
    assert np.array_equal(vek.swap_bytes(vek.swap_bytes(x)).numpy(), x.numpy())
    assert np.all((vek.count_ones(x) + vek.count_zeros(x)).numpy() == w)


@pytest.mark.parametrize(
    "fn, value, want",
    [
        (vek.count_ones, 5, 2), (vek.count_ones, -1, 64), (vek.leading_zeros, 1, 63), (vek.trailing_zeros, 0, 64),
        (vek.count_ones, 2**63, 1), (vek.count_zeros, np.uint8(3), 6), (vek.leading_zeros, np.int16(1), 15),
        (vek.reverse_bits, 5, -(2**63) + 2**61), (vek.swap_bytes, 1, 2**56), (vek.reverse_bits, 2**63, 1),
        (vek.swap_bytes, 2**63, 128), (vek.reverse_bits, np.uint8(6), 96), (vek.swap_bytes, np.uint16(0x1234), 0x3412),
    ],
)
def test_lone_scalars_keep_or_take_64_bits(fn, value, want):
    r = fn(value)
    assert r.shape == () and r.item() == want


@pytest.mark.parametrize(
    "values, nan, finite, infinite",
    [
        ([0x7E00, 0xFE00, 0x7C00, 0xFC00, 0x7BFF, 0x0001, 0x8000], [1, 1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 1, 1, 1],
         [0, 0, 1, 1, 0, 0, 0]),
    ],
)
def test_classification_of_documented_f16_patterns(values, nan, finite, infinite):
    x = np.array(values, np.uint16).view(np.float16)
    assert vek.is_nan(x).numpy().tolist() == [bool(v) for v in nan]
    assert vek.is_finite(x).numpy().tolist() == [bool(v) for v in finite]
    assert vek.is_infinite(x).numpy().tolist() == [bool(v) for v in infinite]


def float_specials(dtype):
    bits = {
        "float32": [0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000,
                    0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F800001, 0xFFBFFFFF, 0x7FFFFFFF, 0x3F800000],
        "float64": [0, 1 << 63, 1, 0x7FEFFFFFFFFFFFFF, 0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000,
                    0xFFF8000000000000, 0x7FF0000000000001, 0xFFF7FFFFFFFFFFFF, 0x0010000000000000],
    }[dtype]
    return np.array(bits, unsigned(dtype)).view(dtype)


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
def test_classification_matches_numpy(dtype):
    """Every f16 pattern; the f32 and f64 specials (zeros, subnormals,
    extremes, infinities, quiet and signalling NaNs of both signs)."""
    x = np.arange(65536, dtype=np.uint16).view(np.float16) if dtype == "float16" else float_specials(dtype)
    for arr in (vek.asarray(x), vek.compact(x)):
        for fn, want in [(vek.is_nan, np.isnan(x)), (vek.is_finite, np.isfinite(x)), (vek.is_infinite, np.isinf(x))]:
            got = fn(arr).numpy()
            assert got.dtype == np.bool_ and np.array_equal(got, want), fn.__name__
    a = vek.asarray(x)
    assert np.array_equal(a.is_nan().numpy(), np.isnan(x))
    assert np.array_equal(a.is_finite().numpy(), np.isfinite(x))
    assert np.array_equal(a.is_infinite().numpy(), np.isinf(x))


def test_python_floats_classify_as_f64():
    assert not vek.is_infinite(1e300).item() and vek.is_finite(1e300).item()
    r = vek.is_nan(float("nan"))
    assert r.shape == () and r.dtype == np.bool_ and r.item() is True


# ---- Logical operations -----------------------------------------------------------

def test_logical_operations_cast_each_operand_to_bool():
    f = np.array([np.nan, -0.0, 0.0, 2.5], np.float32)
    assert vek.logical_or(f, f).numpy().tolist() == [True, False, False, True]
    c = np.array([0j, 1j, 1 + 0j, complex(np.nan, 0)], np.complex128)
    assert vek.logical_and(c, np.array([1, 1, 1, 1], np.int32)).numpy().tolist() == [False, True, True, True]
    assert vek.logical_and(np.array([3, 0], np.uint64), 7).numpy().tolist() == [True, False]
    assert vek.logical_not(f).numpy().tolist() == [False, True, True, False]
    assert vek.logical_not(np.array([0.0, np.nan], np.float16)).numpy().tolist() == [True, False]
    assert vek.logical_not(np.array([0, 2, 255], np.uint8)).numpy().tolist() == [True, False, False]
    assert vek.logical_not(np.array([0, 1j, 1], np.complex64)).numpy().tolist() == [True, False, False]
    for value, want in [(0.0, True), (0, True), (float("nan"), False), (0j, True), (complex(0, np.nan), False)]:
        assert vek.logical_not(value).item() is want
    i = np.array([0, 1, 0, 5], np.int32)
    assert vek.logical_xor(i, np.array([0, 1, 1, 0], np.int32)).numpy().tolist() == [False, False, True, True]


def test_logical_operations_on_bools_build_the_bitwise_nodes():
    x, y = np.array([True, True, False, False]), np.array([True, False, True, False])
    for logical, bitwise, want in [
        (vek.logical_and, vek.bitwise_and, [True, False, False, False]),
        (vek.logical_or, vek.bitwise_or, [True, True, True, False]),
        (vek.logical_xor, vek.bitwise_xor, [False, True, True, False]),
    ]:
        assert repr(logical(x, y)) == repr(bitwise(x, y))
        assert logical(x, y).numpy().tolist() == want
    assert repr(vek.logical_not(x)) == repr(vek.bitwise_not(x)) == "Array(shape=(4,), dtype=bool, storage=Not<Plain>)"
    assert repr(vek.logical_and(np.array([1], np.int32), np.array([1], np.int32))).endswith(
        "storage=And<Cast<Plain>, Cast<Plain>>)")


def test_not_of_a_bool_byte_takes_bit_zero():
    """A bool view of other bytes: NOT is 1 AND NOT byte, always 0 or 1."""
    raw = np.arange(256, dtype=np.uint8)
    got = vek.bitwise_not(raw.view(np.bool_)).numpy()
    assert got.view(np.uint8).tolist() == [1 - (b & 1) for b in range(256)]


# ---- Errors -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "fn, args, names",
    [
        (vek.bitwise_or, (np.zeros(2, np.float32), np.zeros(2, np.int32)), ("f32", "i32")),
        (vek.bitwise_and, (np.zeros(2, np.int32), 1.5), ("i32", "float")),
        (vek.bitwise_and, (np.zeros(2, np.float64), np.zeros(2, np.float64)), ("f64", "f64")),
        (vek.bitwise_left_shift, (np.zeros(2, np.uint64), np.zeros(2, np.int64)), ("u64", "i64")),
        (vek.bitwise_right_shift, (np.zeros(2, np.float32), np.zeros(2, np.int32)), ("f32", "i32")),
        (vek.bitwise_rotate_left, (np.zeros(2, np.uint8), 3), ("u8", "int")),
        (vek.bitwise_rotate_right, (np.zeros(2, np.int32), np.zeros(2, np.int32)), ("i32", "i32")),
        (vek.bitwise_rotate_left, (np.zeros(2, np.float32), np.zeros(2, np.uint32)), ("f32", "u32")),
        (vek.bitwise_rotate_left, (np.zeros(2, np.uint8), np.int64(3)), ("u8", "i64")),
        (vek.bitwise_not, (np.zeros(2, np.float16),), ("f16",)),
        (vek.bitwise_not, (np.zeros(2, np.complex64),), ("Complex<f32>",)),
        (vek.count_ones, (np.zeros(2, np.bool_),), ("bool",)),
        (vek.count_ones, (True,), ("bool",)),
        (vek.trailing_zeros, (np.zeros(2, np.float32),), ("f32",)),
        (vek.reverse_bits, (1.5,), ("float",)),
        (vek.swap_bytes, (np.zeros(2, np.float32),), ("f32",)),
        (vek.is_nan, (np.zeros(2, np.int32),), ("i32",)),
        (vek.is_finite, (1,), ("int",)),
        (vek.is_infinite, (np.array([True]),), ("bool",)),
        (vek.is_nan, (np.zeros(2, np.complex128),), ("Complex<f64>",)),
    ],
)
def test_unsupported_operands(fn, args, names):
    with pytest.raises(RuntimeError, match=unsupported(fn.__name__, *names)):
        fn(*args)


def test_struct_operands_are_refused_by_the_logical_operations():
    s = np.zeros(2, dtype=[("x", np.int32), ("y", np.float32)])
    for fn, args in [(vek.logical_not, (s,)), (vek.logical_and, (s, s))]:
        with pytest.raises(RuntimeError, match=f"Op {fn.__name__} does not support operands"):
            fn(*args)


def test_conversion_and_broadcast_errors():
    with pytest.raises(OverflowError, match="Integer value is too large to fit in 64 bits"):
        vek.count_ones(2**64)
    with pytest.raises(OverflowError, match="Integer value is too large to fit in 64 bits"):
        vek.bitwise_not(2**64)
    for fn in (vek.bitwise_and, vek.bitwise_left_shift, vek.bitwise_rotate_left, vek.logical_or):
        with pytest.raises(RuntimeError, match="operands could not be broadcast together"):
            fn(np.zeros(3, np.uint8), np.zeros(4, np.uint8))
        assert fn(np.zeros((3, 1), np.uint8), np.zeros((1, 4), np.uint8)).shape == (3, 4)
    with pytest.raises(TypeError):
        vek.bitwise_and(1)
    with pytest.raises(TypeError):
        vek.count_ones(array=1, extra=2)


def test_empty_inputs_give_empty_results():
    e = np.zeros((0, 3), np.int16)
    for fn in (vek.bitwise_not, vek.count_ones, vek.reverse_bits, vek.swap_bytes, vek.logical_not):
        r = fn(e)
        assert r.shape == (0, 3) and r.numpy().shape == (0, 3)
    assert vek.bitwise_and(e, np.zeros((1, 3), np.int16)).numpy().shape == (0, 3)
    assert vek.is_nan(np.zeros(0, np.float16)).numpy().dtype == np.bool_


# ---- Reads of every operand form ------------------------------------------------------

CASES = [
    (vek.bitwise_and, ("uint16", "uint16"), lambda x, y: x & y),
    (vek.bitwise_left_shift, ("uint8", "uint8"), lambda x, y: np.left_shift(x, y & 7)),
    (vek.bitwise_right_shift, ("int16", "int16"), lambda x, y: np.right_shift(x, y & 15)),
    (vek.bitwise_rotate_left, ("uint16", "uint32"),
     lambda x, y: from_patterns([rotl_model(p, int(k), 16) for p, k in zip(patterns(x), y.ravel())],
                                "uint16").reshape(x.shape)),
    (vek.count_ones, ("uint8",), lambda x: np.bitwise_count(x).astype(np.uint32)),
    (vek.reverse_bits, ("uint64",),
     lambda x: from_patterns([reverse_model(p, 64) for p in patterns(x)], "uint64").reshape(x.shape)),
    (vek.is_nan, ("float16",), np.isnan),
    (vek.bitwise_not, ("bool",), np.logical_not),
]


def data(dtype, shape, seed):
    if dtype == "bool":
        return sample("uint8", n=int(np.prod(shape)), seed=seed).reshape(shape) % 3 == 0
    if dtype.startswith("float"):
        return sample(unsigned(dtype), n=int(np.prod(shape)), seed=seed).view(dtype).reshape(shape)
    return sample(dtype, n=int(np.prod(shape)), seed=seed).reshape(shape)


@pytest.mark.parametrize("fn, dtypes, model", CASES, ids=[c[0].__name__ for c in CASES])
def test_every_operand_form_and_destination_reads_the_same(fn, dtypes, model):
    """Every form of the inputs (plain, compact, NumPy, strided, lazy) read
    every way, and a broadcast row: each inner-loop variant gives the model's
    values."""
    full = [data(dt, (40, 301), seed=i) for i, dt in enumerate(dtypes)]
    want = model(*full)
    sources = [forms(x) for x in full]
    for name in sources[0]:
        check_reads(fn(*(s[name] for s in sources)), want)
    if len(full) == 2:
        row = full[1][:1]
        assert np.array_equal(fn(full[0], vek.asarray(row)).numpy(), model(full[0], np.broadcast_to(row, full[0].shape)))


# ---- Operators ----------------------------------------------------------------------

def test_operators_call_the_functions_in_written_order():
    x = vek.asarray(np.array([1, 2, 250], np.uint8))
    y = np.array([3, 1, 2], np.uint8)
    for op, fn in [(lambda p, q: p & q, vek.bitwise_and), (lambda p, q: p | q, vek.bitwise_or),
                   (lambda p, q: p ^ q, vek.bitwise_xor), (lambda p, q: p << q, vek.bitwise_left_shift),
                   (lambda p, q: p >> q, vek.bitwise_right_shift)]:
        for left, right in [(x, y), (y, x), (x, 2), (5, x), (x, x)]:  # an ndarray on the left defers
            got, want = op(left, right), fn(left, right)
            assert got.dtype == want.dtype and np.array_equal(got.numpy(), want.numpy())
    assert (5 & x).dtype == np.int16
    assert (2 << x).numpy().tolist() == [4, 8, 2 << 250 % 16]
    assert np.array_equal((~x).numpy(), vek.bitwise_not(x).numpy())


def test_operator_errors_are_raised_not_deferred():
    i = vek.asarray(np.array([1, 2], np.int32))
    f = vek.asarray(np.array([1.0], np.float32))
    for op in (lambda: i & 1.5, lambda: i << 1.5, lambda: 1.5 | i, lambda: ~f):
        with pytest.raises(RuntimeError, match="does not support operands with dtypes"):
            op()


def test_operator_and_method_docstrings():
    A = vek.Array
    for fwd, ref, text, fn in [
        ("__and__", "__rand__", "Element-wise bitwise AND of two arrays.", "bitwise_and"),
        ("__or__", "__ror__", "Element-wise bitwise OR of two arrays.", "bitwise_or"),
        ("__xor__", "__rxor__", "Element-wise bitwise XOR of two arrays.", "bitwise_xor"),
        ("__lshift__", "__rlshift__", "Element-wise left shift (`a << b`).", "bitwise_left_shift"),
        ("__rshift__", "__rrshift__", "Element-wise right shift (`a >> b`).", "bitwise_right_shift"),
    ]:
        assert getattr(A, fwd).__doc__ == getattr(A, ref).__doc__ == f"{text} See [`vek.{fn}()`][vek.{fn}]."
    assert A.__invert__.__doc__ == (
        "Element-wise bitwise NOT (one's complement). See [`vek.bitwise_not()`][vek.bitwise_not].")
    assert A.is_nan.__doc__.startswith("Tests whether each element is `NaN` (not a number). See [`vek.is_nan()`]")


FUNCTIONS = [
    "bitwise_and", "bitwise_left_shift", "bitwise_not", "bitwise_or", "bitwise_right_shift", "bitwise_rotate_left",
    "bitwise_rotate_right", "bitwise_xor", "count_ones", "count_zeros", "leading_zeros", "logical_and",
    "logical_not", "logical_or", "logical_xor", "reverse_bits", "swap_bytes", "trailing_zeros", "is_finite",
    "is_infinite", "is_nan",
]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstring_examples_run(name, tmp_path, monkeypatch):
    doc = getattr(vek, name).__doc__
    blocks = re.findall(r"```python\n(.*?)```", doc, re.S)
    assert blocks, name
    monkeypatch.chdir(tmp_path)
    for block in blocks:
        exec(compile("\n".join(line[4:] for line in block.splitlines()), f"<{name} docstring>", "exec"), {})

