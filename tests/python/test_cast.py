"""Casts: the 196 ordered pairs of element types, the cast entry's results and
refusals, casts reached through asarray/compact/arithmetic, and struct field
views (dtype_sub_field).

NumPy's `astype` is the oracle where it follows the same rules. Where the
module's rules differ on purpose, small Python models stand in:
- float to integer truncates toward zero and saturates, NaN gives 0;
- every conversion to float16 goes through float32 (float64 rounds twice, an
  integer is rounded once to float32 first);
- a NaN changing width keeps its sign and leading payload bits and comes out
  quiet (NumPy keeps a signalling float16 NaN signalling).
"""

import re
import struct

import numpy as np
import pytest

import vek

from support import COMPLEX, DISPLAY, FLOATS, KINDS, same_bytes

REFUSED = [(s, t) for s in COMPLEX for t in KINDS if t not in COMPLEX and t != "bool"]
ACCEPTED = [(s, t) for s in KINDS for t in KINDS if (s, t) not in REFUSED]
assert len(REFUSED) == 22 and len(ACCEPTED) == 174

# Values around every integer limit, exact in float64, with the float32
# neighbours of the 32- and 64-bit limits.
FLOAT_VALUES = [0.0, -0.0, 0.1, 1e-8, 0.5, -0.5, 1.5, -1.5, 2.5, -2.7, 127.9, 128.0, -128.9, -129.0, 255.9,
                256.0, -1.0, 300.0, 32767.9, 32768.0, -32769.0, 65504.0, 65519.0, 65520.0, 65535.9, 65536.0,
                2.0**24 + 1, 2.0**31 - 0.5, 2147483520.0, 2.0**31, -2.0**31, -2.0**31 - 0.999, -2147483904.0,
                2.0**32 - 1, 2.0**32, 2.0**63 - 1024, 2.0**63, -2.0**63, -2.0**63 - 2048, 2.0**64 - 2048, 2.0**64,
                1e30, -1e30, 1e300, float("inf"), float("-inf"), float("nan"), -float("nan"), 1 + 2.0**-11 + 2.0**-40]
INT_VALUES = [0, 1, -1, 2, 127, 128, -128, -129, 255, 256, 300, -200, 32767, 32768, -32769, 65535, 65536,
              2**24 + 1, 2**31 - 1, 2**31, -2**31, 2**32 - 1, 2**53 + 1, 2**63 - 1, -2**63, 2**64 - 1,
              0x7FFF_FF7F_FFFF_FFFF, 0x1234_5678_9ABC_DEF0]


def wrap(v, dtype):
    info = np.iinfo(dtype)
    bits = info.bits
    v &= (1 << bits) - 1
    if info.min < 0 and v >= 1 << (bits - 1):
        v -= 1 << bits
    return v


def source(kind):
    """A 1-d array of `kind` holding the interesting values of its family."""
    if kind == "bool":
        return np.array([False, True, True, False])
    if kind in FLOATS:
        with np.errstate(over="ignore"):
            return np.array(FLOAT_VALUES).astype(kind)
    if kind in COMPLEX:
        parts = np.array(FLOAT_VALUES)
        with np.errstate(over="ignore", invalid="ignore"):
            return (parts + 1j * parts[::-1]).astype(kind)
    return np.array([wrap(v, kind) for v in INT_VALUES], dtype=kind)


def saturate(x, dtype):
    info = np.iinfo(dtype)
    if np.isnan(x):
        return 0
    if np.isinf(x):
        return info.max if x > 0 else info.min
    return min(max(int(x), info.min), info.max)  # int() truncates toward zero


def quiet_f16_to_f32_bits(h):
    """float16 bits as float32 bits, exactly; a NaN comes out quiet."""
    sign = (h & 0x8000) << 16
    if (h & 0x7C00) == 0x7C00 and h & 0x3FF:
        return sign | 0x7FC00000 | ((h & 0x3FF) << 13)
    return int(np.array([h], np.uint16).view(np.float16).astype(np.float32).view(np.uint32)[0])


def model(x, to):
    """The expected cast of the NumPy array `x` to `to`."""
    frm = x.dtype.name
    with np.errstate(all="ignore"):
        if frm == "float16" and to not in ("float16", "bool"):
            # float16 widens exactly to float32 first, NaNs quieted
            x = np.array([quiet_f16_to_f32_bits(int(h)) for h in x.view(np.uint16)], np.uint32).view(np.float32)
            frm = "float32"
        if to == "float16" and frm not in ("float16", "bool"):
            return x.astype(np.float32).astype(np.float16)
        if np.issubdtype(np.dtype(to), np.integer) and frm in FLOATS:
            return np.array([saturate(v, to) for v in x.astype(np.float64)], dtype=to)
        return x.astype(to)


@pytest.mark.parametrize("frm, to", ACCEPTED)
def test_every_accepted_pair(frm, to):
    x = source(frm)
    got = vek.cast(x, to)
    assert got.dtype == np.dtype(to) and got.shape == x.shape
    same_bytes(got.numpy(), model(x, to))
    # The same through a compact source and a method call.
    same_bytes(vek.compact(x).cast(to).numpy(), model(x, to))


@pytest.mark.parametrize("frm, to", REFUSED)
def test_every_refused_pair(frm, to):
    with pytest.raises(TypeError) as info:
        vek.cast(np.zeros(2, frm), to)
    assert str(info.value) == f"Unsupported cast from {DISPLAY[frm]} to {DISPLAY[to]}"


def test_float16_every_pattern_widens_exactly_and_comes_back():
    h = np.arange(1 << 16, dtype=np.uint32).astype(np.uint16)
    x = h.view(np.float16)
    want32 = np.array([quiet_f16_to_f32_bits(int(b)) for b in h], np.uint32)
    got32 = vek.cast(x, np.float32).numpy()
    assert np.array_equal(got32.view(np.uint32), want32)
    got64 = vek.cast(x, np.float64).numpy()
    same_bytes(got64, want32.view(np.float32).astype(np.float64))
    # Back: every non-NaN pattern round-trips; NaNs come back quiet.
    nan = (h & 0x7C00) == 0x7C00
    nan &= (h & 0x3FF) != 0
    want16 = np.where(nan, h | 0x200, h).astype(np.uint16)
    for wide in (got32, got64):
        assert np.array_equal(vek.cast(wide, np.float16).numpy().view(np.uint16), want16)


def test_float64_to_float16_rounds_twice():
    x = np.array([1 + 2.0**-11 + 2.0**-40, 65519.99999999])
    # Rounded once, NumPy gives 1 + 2**-10 and 65504; through float32, 1 and inf.
    assert vek.cast(x, np.float16).numpy().tolist() == [1.0, float("inf")]


def test_nan_payloads_keep_sign_and_leading_bits():
    f64 = np.array([0x7FF4_0000_0000_0001, 0xFFF8_1234_5000_0000], np.uint64).view(np.float64)
    got = vek.cast(f64, np.float32).numpy().view(np.uint32)
    assert got.tolist() == [0x7FE0_0000, 0xFFC0_91A2]
    f32 = np.array([0x7F80_2001, 0xFFC0_4000], np.uint32).view(np.float32)
    assert vek.cast(f32, np.float16).numpy().view(np.uint16).tolist() == [0x7E01, 0xFE02]
    # A NaN copied without a change of type keeps its exact bits.
    same = vek.cast(f32, np.float32)
    assert same.numpy().view(np.uint32).tolist() == [0x7F80_2001, 0xFFC0_4000]


def test_cast_to_the_same_dtype_shares_the_storage():
    x = np.arange(4, dtype=np.int32)
    a = vek.asarray(x)
    b = vek.cast(a, a.dtype)
    assert b is not a and str(b) == str(a)
    x[0] = 9
    assert b.numpy()[0] == 9
    f = vek.cast(a, "float32")
    assert str(vek.cast(f, "float32")).endswith("storage=Cast<Plain>)")
    assert str(vek.cast(f, "int32")).endswith("storage=Cast<Cast<Plain>>)")
    assert str(vek.cast(vek.compact(x), "int8")).endswith("storage=Cast<Compact>)")


def test_a_cast_of_a_cast_applies_both_conversions():
    a = vek.cast(vek.cast(np.array([300, -200], np.int64), np.int8), np.int64)
    assert a.numpy().tolist() == [44, 56]


def test_result_caches_the_converted_dtype_object():
    a = vek.cast([1, 2], np.float32)
    assert a.dtype == np.float32 and a.dtype is a.dtype
    assert vek.asarray(np.zeros(2), dtype=a.dtype).dtype is a.dtype


@pytest.mark.parametrize(
    "value, dtype, want",
    [
        (2.5, np.int8, np.array(2, np.int8)),
        (True, np.float16, np.array(1, np.float16)),
        ([[1.5, -1.5]], "int32", np.array([[1, -1]], np.int32)),
        (np.float32(-0.0), "bool", np.array(False)),
        (np.uint64(2**64 - 1), "complex64", np.array(2.0**64, np.complex64)),
    ],
)
def test_scalars_and_sequences(value, dtype, want):
    same_bytes(vek.cast(value, dtype).numpy(), want)


STRUCT = np.dtype([("x", np.int32), ("y", np.float64)])


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((np.zeros(2, STRUCT), "int32"), TypeError, r"Unsupported cast from .+ to i32"),
        ((np.zeros(2, np.float32), np.dtype((np.float32, (2,)))), TypeError, r"Unsupported cast from f32 to .+"),
        ((np.zeros(2, np.float32), ">i4"), ValueError, re.escape("Unsupported dtype: dtype('>i4')")),
        ((np.zeros(2, np.float32), ">f4"), ValueError, re.escape("Unsupported dtype: dtype('>f4')")),
        ((np.zeros(2, np.float32), "U3"), ValueError, r"Unsupported dtype: .*"),
        ((np.zeros(2), None), TypeError, "dtype must be a dtype-like object, not None"),
        ((np.zeros((1,) * 9), None), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
        ((np.zeros(2), "no such type"), TypeError, r".*not understood"),
    ],
)
def test_cast_errors(args, exc, message):
    with pytest.raises(exc, match=f"^{message}$"):
        vek.cast(*args)


def test_struct_cast_to_its_own_dtype_shares_it():
    x = np.zeros(2, STRUCT)
    a = vek.asarray(x)
    assert str(vek.cast(a, STRUCT)) == str(a)


def test_keyword_arguments():
    x = np.arange(3)
    assert vek.cast(array=x, dtype="uint8").dtype == np.uint8
    assert vek.asarray(x).cast(dtype="f4").dtype == np.float32


def test_asarray_and_compact_dtype():
    x = np.array([[1.5, -2.5], [300.0, np.nan]])
    a = vek.asarray(x, dtype=np.int16)
    assert str(a).endswith("storage=Cast<Plain>)")
    same_bytes(a.numpy(), np.array([[1, -2], [300, 0]], np.int16))
    c = vek.compact(x, dtype="uint8")
    assert str(c).endswith("storage=Compact)")
    same_bytes(c.numpy(), np.array([[1, 0], [255, 0]], np.uint8))
    with pytest.raises(ValueError, match=re.escape("Unsupported dtype: dtype('>i4')")):
        vek.asarray(x, dtype=">i4")


def test_reads_of_strided_transposed_and_broadcast_inputs():
    x = np.arange(-60, 60, dtype=np.float64).reshape(10, 12) * 3.7
    for src in (x.T, x[::3, 1::2], np.broadcast_to(x[:1], (5, 12))):
        same_bytes(vek.cast(src, np.int8).numpy(), model(np.ascontiguousarray(src).ravel(), "int8").reshape(src.shape))
    b = vek.broadcast(vek.asarray(x[:, :1]), (10, 12))
    same_bytes(vek.cast(b, np.float16).numpy(), np.broadcast_to(x[:, :1], (10, 12)).astype(np.float32).astype(np.float16))
    out = np.empty((12, 10), np.int16)
    got = vek.cast(x.T, np.int16).numpy(out=out)
    same_bytes(out, model(x.T.ravel(), "int16").reshape(12, 10))
    assert got is out or np.shares_memory(got, out)


@pytest.mark.parametrize(
    "a, b",
    [("float32", "float64"), ("int8", "uint8"), ("int32", "float32"), ("float16", "int64"), ("complex64", "float64"),
     ("bool", "int16"), ("uint64", "int64")],
)
def test_mixed_dtype_arithmetic(a, b):
    x = (np.arange(1, 7) * 1.25).astype(a)
    y = (np.arange(6, 0, -1)).astype(b)
    got = (vek.asarray(x) + vek.asarray(y)).numpy()
    want = x + y
    assert got.dtype == want.dtype
    assert np.array_equal(got, want)


# ---- dtype_sub_field -----------------------------------------------------------

def test_fields_of_a_two_field_struct():
    dt = np.dtype([("x", np.int32), ("y", np.int32)])
    s = np.array([[(1, 2), (3, 4)], [(5, 6), (7, 8)]], dt)
    a = vek.asarray(s)
    for name in ("x", "y"):
        f = vek.dtype_sub_field(a, name)
        assert f.dtype == np.int32 and f.shape == (2, 2)
        same_bytes(f.numpy(), s[name].copy())
    assert str(vek.dtype_sub_field(a, "y")).endswith("storage=SubDtype<Plain>)")


def test_packed_unaligned_field_reads_correctly():
    dt = np.dtype([("tag", np.uint8), ("v", np.int32), ("d", np.float64), ("c", np.complex128)])  # packed
    s = np.zeros(7, dt)
    s["tag"] = np.arange(7)
    s["v"] = [1, -2, 70000, -(2**31), 2**31 - 1, 5, 6]
    s["d"] = np.linspace(-1, 1, 7)
    s["c"] = s["d"] * (1 + 2j)
    for name in ("v", "d", "c"):
        same_bytes(vek.dtype_sub_field(s, name).numpy(), s[name].copy())
        # The copying path: an out buffer, also a strided one.
        out = np.empty(7, s[name].dtype)
        vek.dtype_sub_field(s, name).numpy(out=out)
        same_bytes(out, s[name].copy())
        wide = np.zeros(14, s[name].dtype)
        vek.dtype_sub_field(s, name).numpy(out=wide[::2])
        same_bytes(wide[::2].copy(), s[name].copy())
    # A transposed parent and a field used in arithmetic.
    t = np.zeros((3, 4), dt)
    t["v"] = np.arange(12).reshape(3, 4)
    same_bytes(vek.dtype_sub_field(t.T, "v").numpy(), t["v"].T.copy())
    assert (vek.dtype_sub_field(s, "v") + 1).numpy().tolist() == (s["v"] + 1).tolist()


def test_nested_and_sub_array_fields():
    inner = np.dtype([("a", np.int16), ("b", np.float32)])
    dt = np.dtype([("n", inner), ("arr", np.float32, (3,)), ("z", np.uint8)])
    s = np.zeros(4, dt)
    s["n"]["a"] = [1, 2, 3, 4]
    s["n"]["b"] = [0.5, 1.5, 2.5, 3.5]
    s["arr"] = np.arange(12).reshape(4, 3)
    n = vek.dtype_sub_field(s, "n")
    assert n.dtype == inner and n.shape == (4,)
    same_bytes(vek.dtype_sub_field(n, "b").numpy(), s["n"]["b"].copy())
    arr = vek.dtype_sub_field(s, "arr")
    assert arr.dtype == np.dtype((np.float32, (3,))) and arr.shape == (4,)
    with pytest.raises(RuntimeError, match=r"^Can only take sub-field of a struct dtype with non-custom shape, but got dtype .+$"):
        vek.dtype_sub_field(arr, "x")


# Sub-array fields read back as NumPy gives `rec[name]`: the sub-array's
# extents become trailing dims of the result. Parents of several ranks and
# layouts (an F-ordered one reads in another dim order), sub-arrays of 2-d
# shape, of structs, and a struct holding sub-arrays.
POINT = np.dtype([("x", np.uint8), ("y", np.int32)])  # packed
HOLDER = np.dtype([("v", np.float64, (2,)), ("w", np.int16)])
SUB_ARRAY_CASES = {
    "f4x3": (np.dtype([("v", np.float32, (3,))]), (4,), "C", "v"),
    "i2x2x2 2-d": (np.dtype([("k", np.uint8), ("v", np.int16, (2, 2)), ("z", np.float64)]), (3, 5), "C", "v"),
    "f8x3 2-d F": (np.dtype([("v", np.float64, (3,)), ("k", np.uint16)]), (3, 5), "F", "v"),
    "c8x2 3-d F": (np.dtype([("v", np.complex64, (2,))]), (3, 2, 4), "F", "v"),
    "struct x2": (np.dtype([("t", POINT, (2,)), ("k", np.int8)]), (5,), "C", "t"),
    "struct with sub-arrays": (np.dtype([("k", np.int8), ("s", HOLDER)]), (3, 2), "C", "s"),
}


def sub_array_parent(case):
    dt, shape, order, name = SUB_ARRAY_CASES[case]
    raw = np.arange(int(np.prod(shape)) * dt.itemsize, dtype=np.uint8) * 7 + 1
    rec = np.asarray(raw.view(dt).reshape(shape), order=order)
    return rec, name


@pytest.mark.parametrize("case", SUB_ARRAY_CASES)
def test_sub_array_fields_read_as_numpy_does(case):
    rec, name = sub_array_parent(case)
    want = rec[name]
    f = vek.dtype_sub_field(rec, name)
    assert f.shape == rec.shape
    same_bytes(f.numpy(), want)
    same_bytes(f[1:3], want[1:3])
    same_bytes(f[-1], want[-1])
    # An index names the array's dims, never the sub-array's.
    last = (slice(None),) * (rec.ndim - 1) + (slice(1, None),)
    same_bytes(f[last], want[last])
    same_bytes(f.plain().numpy(), want)
    for source in (vek.compact(f), vek.compact(f, params={"block_shape": (2,) * rec.ndim})):
        same_bytes(source.numpy(), want)
        same_bytes(source[1:], want[1:])
    # Into `out`: C and F order, strided between elements and inside them.
    for out in (np.empty_like(want, order="C"), np.empty_like(want, order="F"),
                np.zeros((2,) + want.shape, want.dtype)[1],
                np.zeros(want.shape[:-1] + (2 * want.shape[-1],), want.dtype)[..., ::2]):
        assert f.numpy(out=out) is out
        same_bytes(out, want)
    out = np.zeros((2,) + want[1:3].shape, want.dtype)[1]
    f.numpy(np.s_[1:3], out=out)
    same_bytes(out, want[1:3])
    # A field of the field: a sub-array inside a struct inside the parent.
    if case == "struct with sub-arrays":
        same_bytes(vek.dtype_sub_field(f, "v")[:, 1:], want["v"][:, 1:])


def test_sub_array_field_out_checks():
    rec, name = sub_array_parent("i2x2x2 2-d")
    f = vek.dtype_sub_field(rec, name)
    with pytest.raises(ValueError, match=r"^out has shape \[3, 5\], expected \[3, 5, 2, 2\]$"):
        f.numpy(out=np.empty((3, 5), np.int16))
    with pytest.raises(ValueError, match=r"^out has dtype int32, expected int16$"):
        f.numpy(out=np.empty((3, 5, 2, 2), np.int32))
    with pytest.raises(ValueError, match=r"^out array has a negative stride -2 on dim 3, unsupported$"):
        f.numpy(out=np.empty((3, 5, 2, 2), np.int16)[..., ::-1])


@pytest.mark.parametrize("sub_shape", [(1,), (3,), (1, 1)])
def test_sub_array_field_of_a_zero_dim_parent(sub_shape):
    rec = np.zeros((), [("k", np.int8), ("v", np.float32, sub_shape)])
    rec["k"], rec["v"] = 7, 1.5
    f = vek.dtype_sub_field(rec, "v")
    assert f.shape == ()
    same_bytes(f.numpy(), rec["v"])
    if rec["v"].size == 1:
        assert f.item() == rec["v"].item() == 1.5
    else:
        with pytest.raises(ValueError, match="^can only convert an array of size 1 to a Python scalar$"):
            f.item()


@pytest.mark.parametrize(
    "array, name, exc, message",
    [
        (np.zeros(2, np.float32), "x", RuntimeError, "dtype f32 does not have a field named 'x'"),
        (1.5, "x", RuntimeError, "dtype f64 does not have a field named 'x'"),
        (np.zeros(2, STRUCT), "X", RuntimeError, r"dtype .+ does not have a field named 'X'"),
        (np.zeros(2, STRUCT), 1, TypeError, "expected str, got int\nwhile processing 'sub_field'"),
        # the name is converted before the array
        (np.zeros((1,) * 9), b"x", TypeError, "expected str, got bytes\nwhile processing 'sub_field'"),
        (np.zeros((1,) * 9), "x", ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    ],
)
def test_dtype_sub_field_errors(array, name, exc, message):
    with pytest.raises(exc, match=f"^{message}$"):
        vek.dtype_sub_field(array, name)


def test_dtype_sub_field_shares_the_tree_of_an_array():
    s = np.zeros(3, STRUCT)
    a = vek.asarray(s)
    f = vek.dtype_sub_field(array=a, sub_field="y")
    s["y"] = [1.0, 2.0, 3.0]
    assert f.numpy().tolist() == [1.0, 2.0, 3.0]
    assert vek.dtype_sub_field(np.zeros((0, 2), STRUCT), "x").numpy().shape == (0, 2)
