"""Reductions: `sum`, `mean`, `var`, `std`, `min`, `max`, `argmin`, `argmax`,
`any`, `all` and `product` (and the Array methods).

Float sums, means and variances are checked bit for bit against the positional
model in reduce_model.py, which needs the read's tile length: one tile when the
read size exceeds the input, else the tile that blocks pinned to it and a read
size of its bytes give (`tiled`). Everything that is exact (integers, bool,
min/max/argmin/argmax, any/all) is checked against NumPy, and the deliberate
differences from NumPy against the values they are meant to have.
"""

import math
import re
import textwrap

import numpy as np
import pytest

import reduce_model as M
import vek

from support import hooks, needs_hooks, pinned

ALL = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64, np.float16,
       np.float32, np.float64, np.complex64, np.complex128]
FLOATS = [np.float16, np.float32, np.float64, np.complex64, np.complex128]
COMPLEX = [np.complex64, np.complex128]
ORDERED = [d for d in ALL if d not in COMPLEX]
INTEGERS = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]
ONE_TILE = {"read_size": 1 << 40}
# The tilings the models below follow; the hooked test checks each is read so.
RUN_TILES = [1000, 37, 1]
MATRIX_TILES = [(4, 3000), (2, 1000)]
COMPACT_TILES = {"block_shape": [5120], "read_size": 2000 * 8}


def tiled(x, tile):
    """x as a leaf whose reads go in tiles of the shape `tile`: blocks pinned
    to it and a read size of its bytes."""
    return pinned(x, tile, int(np.prod(tile)) * x.dtype.itemsize)


rng = np.random.default_rng(20240611)


def data(dtype, shape, seed=0):
    r = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        return r.random(shape) < 0.4
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return r.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
    if dtype.kind == "c":
        return (r.standard_normal(shape) * 3 + 1 + 1j * (r.standard_normal(shape) - 2)).astype(dtype)
    if dtype == np.float16:
        return (r.standard_normal(shape) * 0.5).astype(dtype)  # sums of 10^5 stay finite
    return (r.standard_normal(shape) * 3 + 1).astype(dtype)


def strided(x):
    """The same values, 2 elements apart in memory."""
    return np.repeat(x, 2)[::2]


def same_bits(got, expected):
    got = np.asarray(got)
    expected = np.asarray(expected, dtype=got.dtype)
    assert got.shape == expected.shape
    assert got.tobytes() == expected.tobytes(), (got, expected)


def read(a):
    return a.numpy()[()] if a.ndim == 0 else a.numpy()


# ---- Bit-exact float folds (positional model) --------------------------------


def lengths(n):
    """The split points: one leaf, one block over a leaf, two levels of
    splitting, a deep tree; and a run with a tail after its blocks."""
    return [2048, 2048 + n, 4112, 100000, 2048 + n + 5]


@pytest.mark.parametrize("contiguous", [True, False], ids=["contiguous", "strided"])
@pytest.mark.parametrize("dtype", FLOATS, ids=lambda d: np.dtype(d).name)
def test_float_sum_and_mean_follow_the_positional_order(dtype, contiguous):
    for length in lengths(M.sum_block(dtype, contiguous)):
        x = data(dtype, length, seed=length)
        a = vek.asarray(x if contiguous else strided(x), params=ONE_TILE)
        same_bits(vek.sum(a).numpy(), M.model_sum(x, length, contiguous))
        same_bits(vek.mean(a).numpy(), M.model_mean(x, length, contiguous))


@pytest.mark.parametrize("contiguous", [True, False], ids=["contiguous", "strided"])
@pytest.mark.parametrize("dtype", ALL, ids=lambda d: np.dtype(d).name)
def test_variance_follows_the_positional_order(dtype, contiguous):
    for length in lengths(M.var_block(contiguous)):
        x = data(dtype, length, seed=length)
        a = vek.asarray(x if contiguous else strided(x), params=ONE_TILE)
        same_bits(vek.var(a).numpy(), M.model_var(x, length, contiguous))
        same_bits(a.std(ddof=1.0).numpy(), M.model_var(x, length, contiguous, ddof=1.0, std=True))


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.complex128, np.int64, np.bool_],
                         ids=lambda d: np.dtype(d).name)
def test_runs_of_several_tiles_merge_in_order(dtype):
    # Tiles of 1000 and 37 elements, and 1: later runs merge into the cell
    # (a run of one element updates it).
    x = data(dtype, 5003, seed=3)
    for tile in RUN_TILES:
        a = tiled(x, [tile])
        same_bits(vek.var(a, ddof=0.5).numpy(), M.model_var(x, tile, ddof=0.5))
        if np.dtype(dtype).kind in "fc":
            same_bits(vek.sum(a).numpy(), M.model_sum(x, tile))


@pytest.mark.parametrize("tile", MATRIX_TILES, ids=str)
def test_rows_and_columns_of_a_matrix(tile):
    # Over the last dim each row is a run of its own (tiles may cut it); over
    # the first dim each column is folded one element at a time.
    x = data(np.float32, (64, 3000), seed=4)
    a = tiled(x, tile)
    rows = vek.sum(a, dim=1).numpy()
    for i in [0, 17, 63]:
        same_bits(rows[i], M.model_sum(x[i], tile[1]))
    cols = vek.var(a, dim=0).numpy()
    for j in [0, 1234, 2999]:
        same_bits(cols[j], M.model_var(x[:, j], 1))
    sums = vek.sum(a, dim=0).numpy()
    same_bits(sums[5], M.model_sum(x[:, 5], 1))


def test_compact_input_folds_its_tiles():
    # Tiles of 2000 elements over blocks of 5120: tiles end inside blocks.
    x = data(np.float64, 20000, seed=5)
    c = vek.compact(x, params=COMPACT_TILES)
    same_bits(vek.sum(c).numpy(), M.model_sum(x, 2000))
    same_bits(vek.var(c).numpy(), M.model_var(x, 2000))


@needs_hooks
def test_the_modelled_tiles_are_the_tiles_read():
    for dtype in [np.float16, np.complex128, np.bool_]:
        x = data(dtype, 5003)
        for tile in RUN_TILES:
            assert hooks.tile_shape(tiled(x, [tile])) == (tile,)
    x = data(np.float32, (64, 3000))
    for tile in MATRIX_TILES:
        assert hooks.tile_shape(tiled(x, tile)) == tile
    x = data(np.float64, 20000)
    assert hooks.tile_shape(vek.compact(x, params=COMPACT_TILES)) == (2000,)
    x = data(np.float64, 3000)
    assert hooks.tile_shape(vek.broadcast(vek.asarray(x[None], params=ONE_TILE), (4, 3000))) == (4, 3000)


def test_same_data_same_bits_and_sum_equals_mean_state():
    x = data(np.float32, (7, 9001), seed=6)
    a = vek.asarray(x)
    first = vek.sum(a, dim=1).numpy()
    same_bits(vek.sum(a, dim=1).numpy(), first)
    same_bits(vek.mean(a, dim=1).numpy(), first / np.float32(9001))
    v = vek.var(a, dim=1).numpy()
    same_bits(vek.std(a, dim=1).numpy(), np.sqrt(v))


# ---- Exact results against NumPy -----------------------------------------------

SHAPES_AND_DIMS = [((1000,), None), ((37, 300), 1), ((37, 300), 0), ((37, 300), (0, 1)), ((5, 6, 70), (0, 2)),
                   ((5, 6, 70), -2), ((4, 0, 3), 0)]


@pytest.mark.parametrize("shape,dim", SHAPES_AND_DIMS)
@pytest.mark.parametrize("dtype", INTEGERS + [np.bool_], ids=lambda d: np.dtype(d).name)
def test_integer_and_bool_sums_products_means_wrap_like_numpy(dtype, shape, dim):
    x = data(dtype, shape, seed=7)
    a = vek.compact(x)
    axis = dim
    signed = np.dtype(dtype).kind == "i"
    acc = np.int64 if signed else np.uint64
    s = vek.sum(a, dim=dim)
    assert s.dtype == acc
    np.testing.assert_array_equal(read(s), np.sum(x, axis=axis, dtype=acc))
    if dtype != np.bool_:
        p = vek.product(a, dim=dim)
        assert p.dtype == acc
        np.testing.assert_array_equal(read(p), np.prod(x, axis=axis, dtype=acc))
    if 0 not in shape:
        m = vek.mean(a, dim=dim)
        assert m.dtype == np.float64
        count = x.size // max(np.sum(x, axis=axis, dtype=acc).size, 1)
        same_bits(read(m), np.sum(x, axis=axis, dtype=acc).astype(np.float64) / np.float64(count))


@pytest.mark.parametrize("shape,dim", [s for s in SHAPES_AND_DIMS if 0 not in s[0]])
@pytest.mark.parametrize("dtype", ORDERED, ids=lambda d: np.dtype(d).name)
def test_min_max_like_numpy(dtype, shape, dim):
    x = data(dtype, shape, seed=8)
    a = vek.asarray(x)
    for fn, ref in [(vek.min, np.min), (vek.max, np.max)]:
        r = fn(a, dim=dim)
        assert r.dtype == x.dtype
        np.testing.assert_array_equal(read(r), ref(x, axis=dim))


@pytest.mark.parametrize("layout", ["plain", "strided", "transposed", "compact"])
@pytest.mark.parametrize("dtype", ORDERED, ids=lambda d: np.dtype(d).name)
def test_argmin_argmax_first_index_of_ties_like_numpy(dtype, layout):
    # Few distinct values, so every extreme is tied many times.
    x = data(np.int8, (9, 777), seed=9) % 5
    x = x.astype(dtype)
    source = {"plain": x, "strided": strided(x.ravel()).reshape(x.shape), "transposed": np.ascontiguousarray(x.T).T,
              "compact": x}[layout]
    a = vek.compact(source) if layout == "compact" else vek.asarray(source)
    for dim in [0, 1, -1]:
        for fn, ref in [(vek.argmin, np.argmin), (vek.argmax, np.argmax)]:
            r = fn(a, dim=dim)
            assert r.dtype == np.uint64
            np.testing.assert_array_equal(r.numpy(), ref(x, axis=dim))


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64], ids=lambda d: np.dtype(d).name)
def test_nan_positions(dtype):
    x = data(dtype, (6, 1000), seed=10)
    x[1, 500] = np.nan
    x[2, 3] = np.nan
    x[2, 900] = -np.nan
    x[3, 999] = np.nan
    x[4, :] = np.nan
    x[5, 40] = x[5].max()  # a tie with the row's own maximum
    a = vek.asarray(x)
    for dim in [0, 1]:
        np.testing.assert_array_equal(vek.argmax(a, dim=dim).numpy(), np.argmax(x, axis=dim))
        np.testing.assert_array_equal(vek.argmin(a, dim=dim).numpy(), np.argmin(x, axis=dim))
        for fn, ref in [(vek.min, np.min), (vek.max, np.max)]:
            got, want = fn(a, dim=dim).numpy(), ref(x, axis=dim)
            np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
            np.testing.assert_array_equal(got[~np.isnan(got)], want[~np.isnan(want)])
            # Every NaN of a reduction of several elements is the canonical one.
            same_bits(got[np.isnan(got)], np.full(np.isnan(got).sum(), np.nan, dtype))


def canonical_nan_bits(dtype):
    return {np.float16: 0x7E00, np.float32: 0x7FC00000, np.float64: 0x7FF8000000000000}[dtype]


NAN_PAYLOAD = {np.float16: 0xFE01, np.float32: 0xFFC00123, np.float64: 0xFFF8000000000123}
UINT = {np.float16: np.uint16, np.float32: np.uint32, np.float64: np.uint64}


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64], ids=lambda d: np.dtype(d).name)
def test_min_max_nan_and_signed_zero_rules(dtype):
    u = UINT[dtype]
    odd_nan = np.array([NAN_PAYLOAD[dtype]], u).view(dtype)[0]
    for fn in [vek.max, vek.min]:
        # A NaN among several elements gives the canonical NaN; a single
        # element is copied bit for bit.
        assert vek.max(np.array([odd_nan, 1.0], dtype)).numpy().view(u) == canonical_nan_bits(dtype)
        assert fn(np.array([odd_nan], dtype)).numpy().view(u) == NAN_PAYLOAD[dtype]
        # Short runs fold with sel: f32 and f64 keep the later of two equal
        # values, f16 the earlier.
        for first, second in [(0.0, -0.0), (-0.0, 0.0)]:
            kept = first if dtype == np.float16 else second
            same_bits(fn(np.array([first, second], dtype)).numpy(), np.array(kept, dtype))
    # A NaN among zeros, in a leaf and in its tail.
    zeros = np.zeros(200, dtype)
    zeros[150] = np.nan
    for fn in [vek.max, vek.min]:
        assert fn(zeros).numpy().view(u) == canonical_nan_bits(dtype)
        assert fn(zeros[:-1]).numpy().view(u) == canonical_nan_bits(dtype)
    assert vek.max(np.array([-np.inf, -1.0], dtype)).item() == -1.0
    assert vek.min(np.array([-np.inf, -1.0], dtype)).item() == -np.inf


@pytest.mark.parametrize("n,zero_at,expected_sign", [(32, (0, 16), 0.0), (16, (15,), 0.0), (16, (3,), -0.0)])
def test_max_leaf_zero_sign_follows_positions(n, zero_at, expected_sign):
    # f64, one contiguous leaf (N = 16): a +0 and a -0 in one position give
    # +0; lanes then combine keeping the later of equal values.
    if n == 32:
        x = np.full(n, -1.0)
        x[0], x[16] = 0.0, -0.0
    else:
        x = np.full(n, -0.0)
        x[zero_at[0]] = 0.0
    same_bits(vek.max(x).numpy(), np.float64(expected_sign))
    # min: the mirror image.
    same_bits(vek.min(-x).numpy(), -np.float64(expected_sign))


def test_f16_max_leaf_keeps_the_earlier_zero():
    x = np.full(64, -1.0, np.float16)
    x[1], x[8] = 0.0, -0.0
    same_bits(vek.max(x).numpy(), np.float16(-0.0))


@pytest.mark.parametrize("dtype", ALL, ids=lambda d: np.dtype(d).name)
def test_any_all_cast_to_bool_like_numpy(dtype):
    x = data(dtype, (30, 200), seed=11)
    x[3] = 0
    x[4, 7] = 0
    if np.dtype(dtype).kind in "fc":
        x[5, 9] = -0.0
        x[6, 1] = np.nan
    x[7] = 1
    for dim in [None, 0, 1, (1, 0)]:
        axis = dim if not isinstance(dim, tuple) else tuple(dim)
        for fn, ref in [(vek.any, np.any), (vek.all, np.all)]:
            r = fn(x, dim=dim)
            assert r.dtype == np.bool_
            np.testing.assert_array_equal(read(r), ref(x, axis=axis))
    assert vek.any(0.0).item() is False and vek.all(-0.0).item() is False


def test_bool_reductions():
    x = np.array([[True, False, True], [False, False, False], [True, True, True]])
    np.testing.assert_array_equal(vek.max(x, dim=1).numpy(), [True, False, True])
    np.testing.assert_array_equal(vek.min(x, dim=1).numpy(), [False, False, True])
    assert vek.max(x).dtype == np.bool_
    np.testing.assert_array_equal(vek.argmax(x, dim=1).numpy(), [0, 0, 0])
    np.testing.assert_array_equal(vek.argmin(x, dim=1).numpy(), [1, 0, 0])
    assert vek.mean(x).item() == 5 / 9
    assert vek.var(np.array([True, False])).item() == 0.25


# ---- Deliberate differences and kernel edge values -------------------------------


def test_empty_reductions():
    for dtype, zero in [(np.float32, np.float32(-0.0)), (np.float16, np.float16(-0.0)), (np.float64, -0.0)]:
        same_bits(vek.sum(np.ones((3, 0), dtype), dim=1).numpy(), np.full(3, zero, dtype))
    same_bits(vek.sum(np.ones((0,), np.complex128)).numpy(), np.complex128(complex(-0.0, 0.0)))
    assert vek.sum(np.ones((4, 0, 3), np.int32), dim=1).shape == (4, 3)
    same_bits(vek.sum(np.ones((4, 0, 3), np.int32), dim=1).numpy(), np.zeros((4, 3), np.int64))
    same_bits(vek.sum(np.ones((0,), bool)).numpy(), np.uint64(0))
    same_bits(vek.product(np.ones((2, 0), np.complex64), dim=1).numpy(), np.ones(2, np.complex64))
    same_bits(vek.product(np.ones((0,), np.uint8)).numpy(), np.uint64(1))
    assert vek.any(np.ones((0, 2)), dim=0).numpy().tolist() == [False, False]
    assert vek.all(np.ones((0, 2)), dim=0).numpy().tolist() == [True, True]
    assert vek.mean(np.ones((0, 5)), dim=1).shape == (0,)


@pytest.mark.parametrize("fn", [vek.mean, vek.var, vek.std, vek.min, vek.max, vek.argmin, vek.argmax])
def test_reductions_without_empty_value_refuse_empty_dims(fn):
    with pytest.raises(RuntimeError, match="^reduction on empty dimension not supported$"):
        fn(np.ones((4, 0, 3)), dim=1)


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.int32, np.complex64],
                         ids=lambda d: np.dtype(d).name)
def test_ddof_at_or_above_the_count_gives_the_canonical_nan(dtype):
    out = M.out_dtype(np.dtype(dtype))
    x = np.ones((3, 4), dtype)
    for ddof in [4.0, 5.5, float("inf"), 4]:
        for fn in [vek.var, vek.std]:
            got = fn(x, dim=1, ddof=ddof).numpy()
            assert got.dtype == out
            assert set(got.view(UINT[out]).tolist()) == {canonical_nan_bits(out)}
    assert vek.var(np.array([7.0]), ddof=0.99).item() == 0.0
    assert math.isnan(vek.var(np.array([7.0]), ddof=float("nan")).item())
    same_bits(vek.var(np.array([1.0, 3.0]), ddof=-2.0).numpy(), np.float64(0.5))
    same_bits(vek.var(np.array([1.0, 3.0]), ddof=0.5).numpy(), np.float64(2.0 / 1.5))


def f16_steps(got, want):
    """How many binary16 values lie between got and want, element-wise."""
    def key(a):
        bits = np.asarray(a, np.float16).view(np.int16).astype(np.int64)
        return np.where(bits < 0, -(bits & 0x7FFF), bits)
    assert not np.isnan(np.asarray(got, np.float32)).any()
    return np.abs(key(got) - key(want))


def f16_values(kind, n):
    if kind == "random":
        return np.random.default_rng(n).random(n).astype(np.float16)
    return np.full(n, {"0.5": 0.5, "1/64": 1 / 64}[kind], np.float16)


@pytest.mark.parametrize("n", [3000, 65520, 262144])
@pytest.mark.parametrize("kind", ["0.5", "1/64", "random"])
def test_f16_mean_is_the_f64_mean_rounded(kind, n):
    # Summed in f32 and rounded once: a binary16 sum would lose whole units
    # past 2048, and R itself is +inf in binary16 from 65520 on.
    x = f16_values(kind, n)
    cols = np.stack([x, x[::-1], np.ones(n, np.float16)], axis=1)
    want = np.float16(cols.astype(np.float64).mean(axis=0))
    assert f16_steps(vek.mean(x).numpy(), want[0]) <= 1
    assert f16_steps(vek.mean(vek.compact(x)).numpy(), want[0]) <= 1
    assert (f16_steps(vek.mean(cols, dim=0).numpy(), want) <= 1).all()  # cells along a row
    assert (f16_steps(vek.mean(np.ascontiguousarray(cols.T), dim=1).numpy(), want) <= 1).all()


@pytest.mark.parametrize("shape", [(512, 512), (70000, 3)], ids=str)
def test_f16_standardised_image(shape):
    # u8 / 255.0 is f16: the mean and std each column is standardised with
    # are those of f64, rounded once. On a mask (0 or 255) every step is
    # within one binary16 step of f64; on any image the f16 pixels and the
    # f16 subtraction and division add a few thousandths.
    rng = np.random.default_rng(1)
    for img in [np.where(rng.random(shape) < 0.3, 255, 0).astype(np.uint8),
                rng.integers(0, 256, shape, dtype=np.uint8)]:
        f = vek.asarray(img) / 255.0
        got = ((f - f.mean(dim=0)) / f.std(dim=0)).numpy()
        x = img / 255.0
        want = ((x - x.mean(axis=0)) / x.std(axis=0)).astype(np.float16)
        if np.isin(img, [0, 255]).all():
            assert (f16_steps(got, want) <= 1).all()
        np.testing.assert_allclose(got.astype(np.float64), want, rtol=0, atol=2**-7)


def test_f16_std_is_the_f64_std_rounded():
    # The variance 250000 is +inf in binary16, the std 499 is not.
    x = np.random.default_rng(0).normal(0, 500, 10000).astype(np.float16)
    x64 = x.astype(np.float64)
    assert f16_steps(vek.std(x).numpy(), np.float16(x64.std())) <= 1
    assert f16_steps(vek.std(x, ddof=1).numpy(), np.float16(x64.std(ddof=1))) <= 1
    both = np.stack([x, -x])
    assert (f16_steps(vek.std(both, dim=1).numpy(), np.float16(both.astype(np.float64).std(axis=1))) <= 1).all()
    assert vek.var(x).item() == np.inf
    same_bits(vek.std(np.array([-300, 300], np.float16)).numpy(), np.float16(300))


def test_f16_sums_products_and_variances_stay_in_binary16():
    ones = np.ones(3000, np.float16)
    same_bits(vek.sum(ones).numpy(), np.float16(2944))  # each +1 past 2944 rounds back
    same_bits(vek.sum(strided(ones)).numpy(), np.float16(2992))
    same_bits(vek.sum(np.full(70000, 1.0, np.float16)).numpy(), np.float16(np.inf))
    # 47 * 119 = 5593 rounds to 5592, and 5592 * 6 = 33552 to 33536 (33568
    # if the product were carried in f32).
    same_bits(vek.product(np.array([47, 119, 6], np.float16)).numpy(), np.float16(33536))
    # The variance is the f64 variance rounded to f32, then to binary16.
    assert vek.var(np.array([-300, 300], np.float16)).item() == np.inf
    same_bits(vek.var(np.array([0, 1, 3], np.float16)).numpy(), np.float16(np.float32(14 / 9)))
    assert vek.var(np.array([-2e19, 2e19], np.float32)).item() == np.inf


def test_contiguity_changes_the_association_of_float_sums():
    x = np.zeros(64, np.float32)
    x[0], x[16], x[32] = 1e8, 1.0, -1e8
    assert vek.sum(x).item() == 1.0
    assert vek.sum(strided(x)).item() == 0.0


def test_edge_values_of_the_kernels():
    assert vek.sum(np.array([127, 1], np.int8)).item() == 128
    assert vek.sum(np.array([2**64 - 1, 1], np.uint64)).item() == 0
    assert vek.sum(np.array([2**63 - 1, 1], np.int64)).item() == -(2**63)
    same_bits(vek.sum(np.array([-0.0, -0.0])).numpy(), np.float64(-0.0))
    same_bits(vek.sum(np.array([complex(1.0, -0.0)])).numpy(), np.complex128(complex(1.0, 0.0)))
    c = vek.mean(np.array([complex(np.inf, 1.0)])).item()
    assert c.real == np.inf and math.isnan(c.imag)
    assert vek.mean(np.array([1, 2], np.int8)).item() == 1.5
    assert vek.product(np.array([100, 100, 100], np.int8)).item() == 1000000
    assert vek.product(np.array([-128, -1], np.int8)).item() == 128
    assert vek.product(np.array([2**62, 4], np.int64)).item() == 0
    assert vek.product(np.full(8, 255, np.uint8)).item() == 255**8
    assert vek.product(np.array([300, 300], np.float16)).item() == np.inf
    big = np.ones(32, np.float32)
    big[:4] = [1e30, 1e30, 1e-30, 1e-30]
    assert vek.product(big).item() == 1.0  # positions 0 and 2, 1 and 3 meet first
    same_bits(vek.product(np.array([complex(5.0, -0.0)])).numpy(), np.complex128(complex(5.0, 0.0)))
    p = vek.product(np.array([complex(np.inf, 0.0)])).item()
    assert p.real == np.inf and math.isnan(p.imag)
    # One contiguous Welford leaf of 8 positions, merged in the tree.
    assert vek.var(np.array([5, 10, 10, 10, 5, 5, 10, 10], np.float64)).item() == 5.859375
    assert vek.var(np.array([2.0, 4, 4, 4, 5, 5, 7, 9], np.float32)).item() == 4.0
    assert vek.std(np.array([2.0, 4, 4, 4, 5, 5, 7, 9], np.float32)).item() == 2.0
    assert vek.var(np.array([2**53, 2**53 + 1], np.int64)).item() == 0.0
    v = vek.var(np.array([1 + 1j, -1 - 1j], np.complex128))
    assert v.dtype == np.float64 and v.item() == 2.0
    assert vek.std(np.array([1 + 1j, -1 - 1j], np.complex64)).item() == np.float32(np.sqrt(2.0))
    assert math.isnan(vek.var(np.array([np.inf])).item())
    assert vek.max(np.array([0x7F, 0x80], np.uint8)).item() == 0x80
    assert vek.max(np.array([0x7F, -0x80], np.int8)).item() == 0x7F
    assert vek.argmin(np.array([255, 0], np.uint8)).item() == 1
    assert vek.argmin(np.array([np.iinfo(np.int64).min, 0], np.int64)).item() == 0


# ---- Result dtypes and dispatch ---------------------------------------------------

RESULT = {
    "sum": {np.bool_: np.uint64, **{d: np.int64 for d in INTEGERS if np.dtype(d).kind == "i"},
            **{d: np.uint64 for d in INTEGERS if np.dtype(d).kind == "u"}, **{d: d for d in FLOATS}},
    "mean": {**{d: np.float64 for d in INTEGERS + [np.bool_]}, **{d: d for d in FLOATS}},
    "var": {**{d: np.float64 for d in INTEGERS + [np.bool_, np.float64, np.complex128]}, np.float16: np.float16,
            np.float32: np.float32, np.complex64: np.float32},
    "min": {d: d for d in ORDERED},
    "argmax": {d: np.uint64 for d in ORDERED},
}


@pytest.mark.parametrize("dtype", ALL, ids=lambda d: np.dtype(d).name)
def test_result_dtypes(dtype):
    x = np.ones(3, dtype)
    for op, table in RESULT.items():
        if dtype in table:
            assert getattr(vek, op)(x).dtype == table[dtype]
    if dtype != np.bool_:
        assert vek.product(x).dtype == RESULT["sum"][dtype]
    assert vek.std(x).dtype == RESULT["var"][dtype]


@pytest.mark.parametrize("fn,dtype,text", [
    (vek.product, np.bool_, "product], bool"),
    (lambda x: x.prod(), np.bool_, "product], bool"),
    (vek.argmin, np.complex64, "argmin], Complex<f32>"),
    (vek.argmax, np.complex128, "argmax], Complex<f64>"),
    (vek.min, np.complex64, "min], Complex<f32>"),
    (vek.max, np.complex128, "max], Complex<f64>"),
])
def test_unsupported_dtypes(fn, dtype, text):
    name, dt = text.split("], ")
    with pytest.raises(RuntimeError, match=re.escape(f"Op {name} does not support operands with dtypes [{dt}]")):
        fn(vek.asarray(np.ones(3, dtype)))


def test_struct_dtypes_are_refused_by_every_reduction():
    x = np.zeros(3, dtype=[("a", np.int32), ("b", np.float64)])
    for name in ["sum", "mean", "var", "std", "min", "max", "argmin", "argmax", "any", "all", "product"]:
        with pytest.raises(RuntimeError, match=rf"^Op {name} does not support operands with dtypes \["):
            getattr(vek, name)(x)


# ---- dims and keepdim ---------------------------------------------------------------


@pytest.mark.parametrize("dim,shape", [
    (None, (1, 1, 1, 1)), (3, (2, 3, 4, 1)), ((3, 1), (2, 1, 4, 1)), ((1, 3), (2, 1, 4, 1)), (-1, (2, 3, 4, 1)),
    ((0, -1), (1, 3, 4, 1)), ((), (2, 3, 4, 5)),
])
def test_keepdim_shapes(dim, shape):
    x = data(np.int32, (2, 3, 4, 5))
    for fn, ref in [(vek.sum, np.sum), (vek.max, np.max), (vek.all, np.all)]:
        r = fn(x, dim=dim, keepdim=True)
        assert r.shape == shape
        axis = None if dim is None else dim
        np.testing.assert_array_equal(r.numpy(), ref(x, axis=axis, keepdims=True))
        assert fn(x, dim=dim).shape == ref(x, axis=axis).shape


def test_dims_forms():
    x = data(np.int16, (2, 3, 4))
    np.testing.assert_array_equal(vek.sum(x, dim=(2, 0)).numpy(), vek.sum(x, dim=(0, 2)).numpy())
    np.testing.assert_array_equal(vek.sum(x, dim=np.int64(1)).numpy(), np.sum(x, axis=1))
    np.testing.assert_array_equal(vek.sum(x, dim=(np.int8(0), -1)).numpy(), np.sum(x, axis=(0, 2)))
    # An empty tuple reduces nothing: one element per cell, the result dtype.
    r = vek.sum(x, dim=())
    assert r.shape == x.shape and r.dtype == np.int64
    np.testing.assert_array_equal(r.numpy(), x)
    assert vek.max(x, dim=(), keepdim=True).shape == x.shape
    # 0-d inputs: nothing to reduce.
    assert vek.sum(np.int32(7)).dtype == np.int64 and vek.sum(np.int32(7)).item() == 7
    assert vek.sum(np.array(7, np.int32), keepdim=True).shape == ()
    assert vek.sum(5).dtype == np.int64 and vek.sum(5).item() == 5
    assert vek.any(0.0).dtype == np.bool_
    assert vek.mean(True).item() == 1.0
    # argmin and argmax: one dim, optional only for 1-d input.
    assert vek.argmax(np.array([1, 5, 2])).shape == ()
    assert vek.argmax(np.array([1, 5, 2]), keepdim=True).shape == (1,)
    assert vek.argmax(x, dim=1, keepdim=True).shape == (2, 1, 4)
    np.testing.assert_array_equal(vek.argmin(x, dim=-1).numpy(), np.argmin(x, axis=-1))


@pytest.mark.parametrize("call,exc,message", [
    (lambda: vek.sum(np.ones((2, 2)), dim=[0, 1]), TypeError, "expected an int, or a tuple of ints, got list"),
    (lambda: vek.sum(np.ones((2, 2)), dim=1.0), TypeError, "expected an int, or a tuple of ints, got float"),
    (lambda: vek.sum(np.ones((2, 2)), dim=(0, "a")), TypeError, "'str' object cannot be interpreted as an integer"),
    (lambda: vek.sum(np.ones((2, 2)), dim=2**31), OverflowError, "out of range integral type conversion attempted"),
    (lambda: vek.argmax(np.ones(2), dim=(0,)), TypeError, "'tuple' object cannot be interpreted as an integer"),
    (lambda: vek.sum(np.ones(2), keepdim=1), TypeError, "'int' object is not an instance of 'bool'"),
    (lambda: vek.max(np.ones(2), keepdim=None), TypeError, "'None' is not an instance of 'bool'"),
    (lambda: vek.var(np.ones(2), ddof="x"), TypeError, "must be real number, not str"),
    (lambda: vek.sum(np.ones((1,) * 9)), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda: vek.sum(np.ones((2, 2)), dim=(0,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda: vek.sum(np.ones((2, 2)), dim=-3), ValueError, "dim -3 is out of bounds for array of dimension 2"),
    (lambda: vek.min(np.ones((2, 2)), dim=(0, 2)), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: vek.argmin(np.ones((2, 2))), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: vek.argmin(np.float64(1.0)), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: vek.argmax(np.float64(1.0), dim=0), ValueError, "dim 0 is out of bounds for array of dimension 0"),
    (lambda: vek.sum(np.ones((2, 2)), dim=(0, -2)), RuntimeError, "duplicate dim 0"),
    (lambda: vek.mean(np.ones((0, 3)), dim=(0, 0)), RuntimeError, "duplicate dim 0"),
    (lambda: vek.sum(np.ones(4)[::-1]), ValueError, "Negative strides are not supported"),
    (lambda: vek.sum(), TypeError, "sum() missing 1 required positional argument: 'array'"),
    (lambda: vek.Array.sum(vek.asarray(np.ones(2)), 0, 1), TypeError, None),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_conversion_errors_name_the_parameter():
    with pytest.raises(TypeError) as info:
        vek.sum(np.ones(2), dim=[0])
    assert info.value.__notes__ == ["while processing 'dim'"]
    with pytest.raises(TypeError) as info:
        np.ones(2)
        vek.asarray(np.ones(2)).var(keepdim=0)
    assert info.value.__notes__ == ["while processing 'keepdim'"]


# ---- Inputs and reads -----------------------------------------------------------------


def test_every_kind_of_input():
    x = data(np.int32, (40, 50), seed=12)
    y = data(np.int32, (40, 50), seed=13)
    inputs = {
        "numpy": (x, x),
        "plain": (vek.asarray(x), x),
        "compact": (vek.compact(x, params={"block_shape": [7, 9]}), x),
        "strided": (x[:, ::2], x[:, ::2]),
        "transposed view": (np.ascontiguousarray(x.T).T, x),
        "broadcast": (vek.broadcast(x[3:4], (40, 50)), np.broadcast_to(x[3:4], (40, 50))),
        "lazy": (vek.asarray(x) * 2 + vek.compact(y), x * 2 + y),
    }
    for name, (a, ref) in inputs.items():
        for dim in [None, 0, 1]:
            np.testing.assert_array_equal(read(vek.sum(a, dim=dim)), np.sum(ref, axis=dim, dtype=np.int64), name)
            np.testing.assert_array_equal(read(vek.max(a, dim=dim)), np.max(ref, axis=dim), name)
            np.testing.assert_array_equal(read(vek.any(a, dim=dim)), np.any(ref, axis=dim), name)
        np.testing.assert_array_equal(vek.argmax(a, dim=0).numpy(), np.argmax(ref, axis=0), name)


def test_float_inputs_of_every_kind_fold_their_cells_in_order():
    # A broadcast column is a run of equal elements; along dim 0 each cell
    # takes one element per row.
    x = data(np.float64, 3000, seed=14)
    b = vek.broadcast(vek.asarray(x[None], params=ONE_TILE), (4, 3000))
    same_bits(vek.sum(b, dim=1).numpy(), np.full(4, M.model_sum(x, 3000)))
    cols = vek.sum(b, dim=0).numpy()
    same_bits(cols[7], M.model_sum(np.full(4, x[7]), 1))


def test_reading_a_sub_region_of_a_reduction():
    x = data(np.int64, (30, 40, 50), seed=15)
    r = vek.sum(vek.compact(x), dim=1)
    full = r.numpy()
    np.testing.assert_array_equal(full, np.sum(x, axis=1))
    np.testing.assert_array_equal(r[3:9, 10:20], full[3:9, 10:20])
    np.testing.assert_array_equal(r[5], full[5])
    out = np.zeros((30, 50), np.int64)
    r.numpy(out=out)
    np.testing.assert_array_equal(out, full)
    f = data(np.float32, (30, 500), seed=16)
    m = vek.mean(vek.asarray(f, params=ONE_TILE), dim=1)
    same_bits(m[4:9], m.numpy()[4:9])
    a = vek.argmin(vek.compact(f), dim=0)
    np.testing.assert_array_equal(a[100:120], np.argmin(f, axis=0)[100:120])


def test_out_buffers_of_any_layout_get_the_same_values():
    # A strided destination of f64 cells keeps them in place; a
    # non-contiguous one of the wrong alignment uses pooled cells.
    x = data(np.float64, (6, 700), seed=17)
    r = vek.mean(x, dim=1)
    want = r.numpy()
    wide = np.full((6, 3), np.nan)
    r.numpy(out=wide[:, 1])
    same_bits(wide[:, 1], want)
    v = vek.var(x, dim=1)
    dest = np.full(6, -1.0)
    v.numpy(out=dest)
    same_bits(dest, v.numpy())


def test_numpy_inputs_are_viewed_not_copied():
    x = np.arange(10, dtype=np.int64)
    r = vek.sum(x)
    x[0] = 100
    assert r.item() == 145


def test_methods_match_functions():
    x = data(np.float32, (3, 50), seed=18)
    a = vek.asarray(x)
    for name in ["sum", "mean", "var", "std", "min", "max", "any", "all"]:
        same_bits(getattr(a, name)(dim=1, keepdim=True).numpy(), getattr(vek, name)(x, dim=1, keepdim=True).numpy())
    same_bits(a.prod(dim=0).numpy(), vek.product(x, dim=0).numpy())
    same_bits(a.var(dim=1, ddof=1).numpy(), vek.var(x, dim=1, ddof=1.0).numpy())
    same_bits(a.argmax(dim=1).numpy(), vek.argmax(x, dim=1).numpy())


# ---- Docstrings -----------------------------------------------------------------------


def python_blocks(doc):
    return [textwrap.dedent(m) for m in re.findall(r"```python\n(.*?)```", doc, re.S)]


@pytest.mark.parametrize("name", ["sum", "mean", "var", "std", "min", "max", "argmin", "argmax", "any", "all",
                                  "product"])
def test_docstring_examples_run(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    fn = getattr(vek, name)
    blocks = python_blocks(fn.__doc__)
    assert blocks
    for block in blocks:
        exec(block, {})
    # The method's docstring repeats the summary line.
    assert fn.__doc__.split("\n")[0] in vek.Array.__dict__["prod" if name == "product" else name].__doc__


def test_docstring_facts():
    for name in ["sum", "mean", "var", "std", "min", "max", "any", "all", "product"]:
        doc = getattr(vek, name).__doc__
        assert "Supported dtypes:" in doc and "Args:" in doc and "Returns:" in doc and "Examples:" in doc
        assert "Negative values count from the" in doc and "returns a scalar" in doc
    assert "See [`vek.product()`][vek.product]." in vek.Array.prod.__doc__
    assert vek.Array.sum.__doc__.endswith("See [`vek.sum()`][vek.sum].")


def test_item_example_and_quick_start(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    a = vek.compact([1, 2, 3, 4])
    assert a.sum().item() == 10
    # The reduction lines of the module's quick start.
    a = vek.compact(np.arange(1_000_000, dtype=np.float32).reshape(1000, 1000))
    b = (a - a.mean(dim=0)) / a.std(dim=1)
    result = b.numpy()
    x = np.arange(1_000_000, dtype=np.float32).reshape(1000, 1000)
    assert result.shape == (1000, 1000) and result.dtype == np.float32
    np.testing.assert_allclose(result, (x - x.mean(axis=0)) / x.std(axis=1), rtol=1e-5, atol=1e-5)
    lines = [line for block in python_blocks(vek.__doc__) for line in block.splitlines()]
    assert "b = (a - a.mean(dim=0)) / a.std(dim=1)        # a lazy view: nothing computed yet" in lines
