"""Reading arrays into NumPy: `Array.numpy(index, out=...)` and `a[key]`,
against NumPy as the oracle.

Plain arrays are read in one call; `tiled` puts a slice of the whole array
over a leaf with pinned small blocks and a small read size, so the same data
is read tile by tile and with the thread state released, as lazy trees are.
The private `vek._testing.op_view` puts a pass-through node of its own on
top, whose `read_log` records when each of its reads ran, measured inside
the read."""


import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import vek

from support import KINDS, hooks as t, needs_hooks, pinned, run_threads, same_bits

SHAPES = [(), (0,), (5,), (3, 4), (2, 0, 3), (2, 3, 4), (1, 2, 3, 4), (2, 1, 3, 1, 2), (2, 2, 1, 2, 3, 2),
          (1, 2, 1, 2, 1, 2, 3), (2, 1, 2, 1, 2, 1, 2, 2)]


def values(shape, dtype="f8"):
    n = int(np.prod(shape))
    x = np.arange(n, dtype=np.int64)
    dt = np.dtype(dtype)
    if dt.kind == "b":
        x = x % 3 == 1
    elif dt.kind == "c":
        x = x + 1j * (n - x)
    elif dt.kind == "i":
        x = x * (-1) ** x
    return np.asarray(x).astype(dt).reshape(shape)


def tiled(x, read_size=64, block=None):
    """`x` behind an operation node whose reads are cut into small tiles: a
    slice of all of a leaf whose blocks are pinned to `block` (1 along every
    dim by default), with `read_size` bytes as its read size."""
    return vek.slice(pinned(x, [1] * x.ndim if block is None else block, read_size), ...)


# ---- whole arrays --------------------------------------------------------


@pytest.mark.parametrize("dtype", KINDS)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_whole_array_matches_numpy(dtype, shape):
    x = values(shape, dtype)
    for a in (vek.asarray(x), tiled(x)):
        for got in (a.numpy(), a.numpy(None), a[()], a[...]):
            same_bits(got, x)
            assert not np.shares_memory(got, x)


def test_struct_dtype_reads():
    dt = np.dtype([("a", "<i4"), ("b", "<f8", (2,))], align=True)
    x = np.zeros(6, dt)
    x["a"] = np.arange(6)
    x["b"] = np.arange(12).reshape(6, 2)
    for a in (vek.asarray(x), tiled(x)):
        got = a[1:5]
        assert got.dtype == dt
        assert got.tobytes() == x[1:5].tobytes()


@pytest.mark.parametrize("layout", ["C", "F", "permuted"])
def test_new_result_follows_the_array_layout(layout):
    x = values((3, 4, 5))
    x = {"C": x, "F": np.asfortranarray(x), "permuted": x.transpose(2, 0, 1).copy().transpose(1, 2, 0)}[layout]
    a = vek.asarray(x)
    got = a.numpy()
    same_bits(got, x)
    assert np.argsort(got.strides).tolist() == np.argsort(x.strides).tolist()
    # An integer removes a dim; the others keep their relative order.
    sub = a[1]
    same_bits(sub, x[1])
    assert np.argsort(sub.strides).tolist() == np.argsort(x[1].strides).tolist()


# ---- index forms ---------------------------------------------------------


def in_bounds(shape, index):
    """Whether every slice of `index` lies inside its dim with its start not
    after its stop: vek refuses what NumPy clamps."""
    items = index if isinstance(index, tuple) else (index,)
    if any(i is Ellipsis for i in items):
        k = next(k for k, i in enumerate(items) if i is Ellipsis)
        items = items[:k] + (slice(None),) * (len(shape) - len(items) + 1) + items[k + 1:]
    for item, n in zip(items, shape):
        if isinstance(item, slice):
            start, stop = 0 if item.start is None else item.start, n if item.stop is None else item.stop
            start, stop = start + n if start < 0 else start, stop + n if stop < 0 else stop
            if not 0 <= start <= stop <= n:
                return False
    return True


def index_forms(shape):
    """Valid indices: NumPy accepts them and vek's bounds hold."""
    nd = len(shape)
    forms = [(), Ellipsis]
    if nd == 0:
        return forms
    forms += [0, -1, (Ellipsis, -1), slice(None), slice(1, None), slice(-2, -1), slice(0, 1),
              tuple(0 for _ in range(nd)), tuple(slice(0, e) for e in shape), (0, Ellipsis),
              (slice(1, 2), Ellipsis, 0) if nd >= 2 else (Ellipsis, 0),
              # A start at the extent selects nothing, as in NumPy.
              slice(shape[0], None), (Ellipsis, slice(shape[-1], shape[-1])), tuple(slice(e, e) for e in shape)]
    if nd >= 2:
        forms += [(slice(None), -1), (Ellipsis, slice(1, min(3, shape[-1]))), (1, Ellipsis, 0),
                  (-1, slice(None), Ellipsis)]
    ok = []
    for f in forms:
        try:
            values(shape)[f]
        except IndexError:
            continue
        if in_bounds(shape, f):
            ok.append(f)
    return ok


CASES = [(s, i) for s in SHAPES for i in index_forms(s)]


@pytest.mark.parametrize("shape,index", CASES, ids=str)
def test_index_forms_match_numpy(shape, index):
    x = values(shape, "f4")
    want = x[index]
    for a in (vek.asarray(x), tiled(x)):
        same_bits(a[index], want)
        same_bits(a.numpy(index), want)


@pytest.mark.parametrize("key,want", [
    (True, 1), (False, 0), (np.int64(-2), 3), (np.uint8(2), 2), (slice(None, None, 1), slice(None)),
    (slice(None, None, None), slice(None)), (slice(2, 2), slice(2, 2)), (slice(0, 10**30), slice(0, None)),
    (slice(-5, None), slice(None))])
def test_integer_and_slice_conversions(key, want):
    x = values((5,))
    same_bits(vek.asarray(x)[key], x[want])


def test_index_shapes_and_zero_sized_dims():
    a = vek.asarray(values((3, 4)))
    assert a[1].shape == (4,)
    assert a[:, -1].shape == (3,)
    assert a[..., 1:3].shape == (3, 2)
    assert a[1, ...].shape == (4,)
    assert a[0, 1].shape == ()
    assert a[1, ..., 2].shape == ()
    empty = vek.asarray(np.zeros((0, 3), np.float32))
    assert empty[...].shape == (0, 3)
    assert empty[..., 1:2].shape == (0, 1)
    assert vek.asarray(values((2, 0, 3)))[1].shape == (0, 3)
    zero_d = vek.asarray(np.array(7.5))
    assert zero_d.numpy().shape == () and zero_d[...] == 7.5


# ---- index failures ------------------------------------------------------

TOO_MANY = "too many indices for array: array is {}-dimensional, but {} were indexed"
BAD_ITEM = "only integers, slices (`:`), and ellipsis (`...`) are valid indices"


class Key:
    def __getitem__(self, key):
        return key


K = Key()


@pytest.mark.parametrize("shape,key,exc,msg", [
    ((3, 4), None, TypeError, BAD_ITEM),
    ((3, 4), 1.0, TypeError, BAD_ITEM),
    ((3, 4), 2**63, TypeError, BAD_ITEM),
    ((3, 4), "1", TypeError, BAD_ITEM),
    ((3, 4), [0, 1], TypeError, BAD_ITEM),
    ((3, 4), np.array([0]), TypeError, BAD_ITEM),
    ((3, 4), K[10, 1.0], TypeError, BAD_ITEM),
    ((3, 4), K[0, None], TypeError, BAD_ITEM),
    ((), 0, IndexError, TOO_MANY.format(0, 1)),
    ((3, 4), K[1, 2, 3], IndexError, TOO_MANY.format(2, 3)),
    ((3, 4), (0,) * 9, IndexError, TOO_MANY.format(2, 9)),
    ((1,) * 8, (0,) * 8 + (Ellipsis,), IndexError, TOO_MANY.format(8, 9)),
    ((3, 4), K[..., ...], IndexError, "an index can only have a single ellipsis ('...')"),
    ((3, 4), K[..., 1, ...], IndexError, "an index can only have a single ellipsis ('...')"),
    ((5,), -6, IndexError, "index -6 is out of bounds for dim 0 with size 5"),
    ((5,), 5, IndexError, "index 5 is out of bounds for dim 0 with size 5"),
    ((2, 3, 4), K[..., 7], IndexError, "index 7 is out of bounds for dim 2 with size 4"),
    ((2, 3, 4), K[1, -4], IndexError, "index -4 is out of bounds for dim 1 with size 3"),
    ((5,), K[:10], IndexError, "slice stop 10 is out of bounds for dim 0 with size 5"),
    ((5,), K[:-6], IndexError, "slice stop -6 is out of bounds for dim 0 with size 5"),
    ((5,), K[3:1], IndexError, "slice start 3 must be <= stop 1 for dim 0"),
    ((5,), K[-1:-2], IndexError, "slice start -1 must be <= stop -2 for dim 0"),
    ((5,), K[6:], IndexError, "slice start 6 is out of bounds for dim 0 with size 5"),
    ((5,), K[6:6], IndexError, "slice start 6 is out of bounds for dim 0 with size 5"),
    ((5,), K[-6:], IndexError, "slice start -6 is out of bounds for dim 0 with size 5"),
    ((0,), K[1:], IndexError, "slice start 1 is out of bounds for dim 0 with size 0"),
    ((0,), 0, IndexError, "index 0 is out of bounds for dim 0 with size 0"),
    ((2, 0), K[:, :1], IndexError, "slice stop 1 is out of bounds for dim 1 with size 0"),
    ((5,), K[10**30:], IndexError, "slice start 9223372036854775807 is out of bounds for dim 0 with size 5"),
    ((5,), K[-10**30:], IndexError, "slice start -9223372036854775808 is out of bounds for dim 0 with size 5"),
    ((5,), K[::2], ValueError, "slice step must be 1"),
    ((5,), K[::-1], ValueError, "slice step must be 1"),
    ((5,), K[6::2], ValueError, "slice step must be 1"),
    ((5,), K[::0], ValueError, "slice step cannot be zero"),
    ((5,), K["a":], TypeError, "slice indices must be integers or None or have an __index__ method"),
], ids=repr)
def test_index_failures(shape, key, exc, msg):
    a = vek.asarray(np.zeros(shape, np.float32))
    with pytest.raises(exc) as info:
        a[key]
    assert str(info.value) == msg
    if key is not None:
        with pytest.raises(exc) as info:
            a.numpy(key)
        assert str(info.value) == msg


# A slice start may equal its dim's extent on every read route, as in
# NumPy: such a slice selects nothing (dask reads a dim of extent 0 as 0:0).
READ_ROUTES = {
    "plain": (vek.asarray, lambda x: x),
    "compact": (lambda x: vek.compact(x, params={"block_shape": [min(2, n) or 1 for n in x.shape]}), lambda x: x),
    "lazy": (lambda x: vek.compact(x) * 2.0 + 1.0, lambda x: x * 2.0 + 1.0),
    "reduction": (lambda x: vek.sum(vek.compact(np.stack([x, x])), dim=0), lambda x: x + x),
    "view": (lambda x: vek.flip(vek.compact(x), dim=-1), lambda x: np.flip(x, -1)),
}


@pytest.mark.parametrize("route", list(READ_ROUTES))
@pytest.mark.parametrize("shape,index", [
    ((5, 4), K[5:]), ((5, 4), K[5:5]), ((5, 4), K[-5:0]), ((5, 4), K[:, 4:]), ((5, 4), K[2, 4:]),
    ((5, 4), K[5:, 1:3]), ((5, 4), K[..., 4:4]),
    ((0, 3), K[:]), ((0, 3), K[0:0, 1:]), ((0, 3), K[:, 3:]), ((2, 0, 3), K[1, :, 1]),
], ids=str)
def test_a_slice_may_start_at_the_extent_on_every_read_route(route, shape, index):
    make, model = READ_ROUTES[route]
    x = values(shape, "f8")
    a = make(x)
    want = model(x)[index]
    assert want.size == 0
    same_bits(a[index], want)
    same_bits(a.numpy(index), want)
    out = np.empty(want.shape)
    assert a.numpy(index, out=out) is out
    same_bits(a.plain(index).numpy(), want)
    same_bits(vek.slice(a, index).numpy(), want)


def test_index_failure_order():
    a = vek.asarray(np.zeros((3, 4), np.float32))
    # Conversion of every item comes before the ellipsis count and bounds.
    with pytest.raises(TypeError):
        a[..., ..., 1.0]
    with pytest.raises(IndexError, match="single ellipsis"):
        a[..., 10, ...]
    # The tuple length is checked before any item is looked at.
    with pytest.raises(IndexError, match=r"but 9 were indexed"):
        a[(1.0,) * 9]


# ---- the slice() rules and huge extents ----------------------------------

BIG = 2**64 - 1


@needs_hooks
@pytest.mark.parametrize("index,shape,ranges,flags", [
    (slice(5, None), (5,), [(5, 5)], [False]),
    (slice(5, 5), (5,), [(5, 5)], [False]),
    (slice(None), (0,), [(0, 0)], [False]),
    ((1, Ellipsis, 2), (3, 4), [(1, 2), (2, 3)], [True, True]),
    (-1, (BIG,), [(BIG - 1, BIG)], [True]),
    (2**63 - 1, (BIG,), [(2**63 - 1, 2**63)], [True]),
    (-(2**63), (BIG,), [(BIG - 2**63, BIG - 2**63 + 1)], [True]),
    (slice(-(2**63), None), (BIG,), [(BIG - 2**63, BIG)], [False]),
    (slice(None, -1), (2**63 + 2,), [(0, 2**63 + 1)], [False]),
    # The largest position stands for an omitted stop: "to the end".
    (slice(2**62, 2**63 - 1), (2**63 + 9,), [(2**62, 2**63 + 9)], [False]),
    (slice(2**62, 2**63 - 2), (2**63 + 9,), [(2**62, 2**63 - 2)], [False]),
    (slice(None, 10**30), (BIG,), [(0, BIG)], [False]),
    ((Ellipsis, 0), (BIG, 2**63), [(0, BIG), (0, 1)], [False, True]),
])
def test_parse_basic_index_regions(index, shape, ranges, flags):
    assert t.parse_index(index, shape) == (ranges, flags)


@needs_hooks
@pytest.mark.parametrize("index,shape,msg", [
    (2**63 - 1, (2**63 - 1,), "index 9223372036854775807 is out of bounds for dim 0 with size 9223372036854775807"),
    (-(2**63), (2**63 - 1,), "index -9223372036854775808 is out of bounds for dim 0 with size 9223372036854775807"),
    (slice(6, None), (5,), "slice start 6 is out of bounds for dim 0 with size 5"),
    (slice(None, 6), (5,), "slice stop 6 is out of bounds for dim 0 with size 5"),
    (slice(-(2**63), None), (2**63 - 1,),
     "slice start -9223372036854775808 is out of bounds for dim 0 with size 9223372036854775807"),
    (slice(3, 2), (BIG,), "slice start 3 must be <= stop 2 for dim 0"),
    (slice(1, -(2**63)), (2**63,), "slice start 1 must be <= stop -9223372036854775808 for dim 0"),
])
def test_parse_basic_index_bounds_beyond_2_63(index, shape, msg):
    with pytest.raises(IndexError) as info:
        t.parse_index(index, shape)
    assert str(info.value) == msg


# ---- out= ----------------------------------------------------------------


OUTS = {
    "c_order": lambda: np.full((3, 4), -7, np.float32),
    "fortran": lambda: np.full((3, 4), -7, np.float32, order="F"),
    "every_second_column": lambda: np.full((3, 8), -7, np.float32)[:, ::2],
    "transposed": lambda: np.full((4, 3), -7, np.float32).T,
    "inner_gap": lambda: np.full((6, 5), -7, np.float32)[::2, 1:],
}


@pytest.mark.parametrize("name", list(OUTS))
@pytest.mark.parametrize("tile", [False, True], ids=["plain", "tiled"])
def test_out_layouts(name, tile):
    x = values((3, 4), "f4")
    out = OUTS[name]()
    base = out if out.base is None else out.base
    a = tiled(x) if tile else vek.asarray(x)
    assert a.numpy(out=out) is out
    same_bits(out, x)
    # Nothing outside the view was written.
    assert (base == -7).sum() == base.size - out.size


def test_out_with_index_and_dim_of_extent_one():
    x = values((4, 1, 5), "i8")
    out = np.zeros((1, 3), np.int64)
    assert vek.asarray(x).numpy((2, slice(None), slice(1, 4)), out=out) is out
    same_bits(out, x[2, :, 1:4])
    # A negative stride on a dim of extent 1 is accepted.
    rev = np.zeros((1, 5), np.int64)[::-1]
    assert tiled(x)[1].shape == (1, 5)
    same_bits(vek.asarray(x).numpy(1, out=rev), x[1])
    # A 0-d destination for a single element.
    one = np.zeros((), np.int64)
    assert tiled(x).numpy((3, 0, 4), out=one) is one and one == x[3, 0, 4]


def test_zero_sized_out_is_returned_untouched():
    x = values((0, 3), "f8")
    out = as_strided(np.zeros(1, np.uint8)[1:].view(np.float64), (0, 3), (-8, 3))
    assert vek.asarray(x).numpy(out=out) is out
    assert tiled(values((3, 3))).numpy((slice(1, 1),), out=np.empty((0, 3))).shape == (0, 3)


@needs_hooks
def test_an_empty_region_reads_nothing():
    a = t.op_view(vek.asarray(values((3, 3))), [1, 1], 64)
    assert a.numpy((slice(1, 1),), out=np.empty((0, 3))).shape == (0, 3)
    assert t.read_log(a) == []


@pytest.mark.parametrize("make,exc,msg", [
    (lambda: np.empty((3, 4), np.float64), ValueError, "out has dtype float64, expected float32"),
    (lambda: np.empty((3, 4), ">f4"), ValueError, "out has dtype >f4, expected float32"),
    (lambda: np.empty((3, 5), np.float32), ValueError, "out has shape [3, 5], expected [3, 4]"),
    (lambda: np.empty((12,), np.float32), ValueError, "out has shape [12], expected [3, 4]"),
    (lambda: np.empty((3, 4, 1), np.float32), ValueError, "out has shape [3, 4, 1], expected [3, 4]"),
    (lambda: np.broadcast_to(np.float32(0), (3, 4)), ValueError, "out is not writeable"),
    (lambda: np.zeros((3, 4), np.float32)[::-1], ValueError,
     "out array has a negative stride -16 on dim 0, unsupported"),
    (lambda: np.zeros((3, 4), np.float32)[:, ::-1], ValueError,
     "out array has a negative stride -4 on dim 1, unsupported"),
    (lambda: as_strided(np.zeros(4, np.float32), (3, 4), (0, 4)), ValueError,
     "out has a zero stride on dim 0, broadcast views cannot be written into"),
    (lambda: np.zeros(50, np.uint8)[1:49].view(np.float32).reshape(3, 4), ValueError,
     "out array is not aligned to 4 bytes"),
    (lambda: as_strided(np.zeros(40, np.float32), (3, 4), (24, 6)), ValueError,
     "out has stride 6 on dim 1, which is not a multiple of the dtype alignment 4"),
    # Made-up strides that reach past the memory they were made from.
    (lambda: as_strided(np.zeros(11, np.float32), (3, 4), (16, 4)), ValueError,
     "out array reaches beyond the memory of its buffer"),
    (lambda: as_strided(np.zeros(20, np.float32)[10:], (3, 4), (16, 4)), ValueError,
     "out array reaches beyond the memory of its buffer"),
    (lambda: as_strided(np.frombuffer(bytearray(44), np.float32), (3, 4), (16, 4)), ValueError,
     "out array reaches beyond the memory of its buffer"),
    (lambda: as_strided(np.zeros(12, np.float32), (3, 4), (2**61, 4)), ValueError,
     "out array reaches beyond the memory of its buffer"),
    (lambda: [[0.0] * 4] * 3, TypeError, "'list' object is not an instance of 'ndarray'"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_out_refused(make, exc, msg):
    a = vek.asarray(values((3, 4), "f4"))
    out = make()
    with pytest.raises(exc) as info:
        a.numpy(out=out)
    assert str(info.value) == msg
    if exc is TypeError:
        assert info.value.__notes__ == ["while processing 'out'"]


def test_float64_out_misaligned_by_one_byte():
    a = vek.asarray(np.zeros(4))
    out = np.zeros(40, np.uint8)[1:33].view(np.float64)
    with pytest.raises(ValueError, match=r"^out array is not aligned to 8 bytes$"):
        a.numpy(out=out)


def test_out_stride_tricks_within_the_buffer_are_accepted():
    base = np.zeros(12, np.float32)
    out = as_strided(base, (3, 4), (16, 4), writeable=True)
    vek.asarray(values((3, 4), "f4")).numpy(out=out)
    same_bits(base.reshape(3, 4), values((3, 4), "f4"))
    # Bounded by the memory the views come from, not by the view in between.
    root = np.zeros(20, np.float32)
    vek.asarray(values((3, 4), "f4")).numpy(out=as_strided(root[8:16], (3, 4), (16, 4), writeable=True))
    same_bits(root[8:], values((3, 4), "f4").ravel())
    mm = np.frombuffer(bytearray(48), np.float32).reshape(3, 4)
    vek.asarray(values((3, 4), "f4")).numpy(out=mm)
    same_bits(mm, values((3, 4), "f4"))


# ---- out overlapping what the array reads --------------------------------


@pytest.mark.parametrize("tile", [False, True], ids=["plain", "tiled"])
@pytest.mark.parametrize("src,dst", [
    (slice(None, -1), slice(1, None)),
    (slice(1, None), slice(None, -1)),
    (slice(None), slice(None)),
])
def test_out_overlapping_the_source_1d(tile, src, dst):
    x = np.arange(1000, dtype=np.float64)
    want = x[src].copy()
    a = tiled(x[src]) if tile else vek.asarray(x[src])
    assert a.numpy(out=x[dst]) is not None
    same_bits(x[dst], want)


@pytest.mark.parametrize("tile", [False, True], ids=["plain", "tiled"])
def test_out_overlapping_the_source_transposed(tile):
    x = np.arange(64, dtype=np.int32).reshape(8, 8)
    want = x.copy()
    a = tiled(x) if tile else vek.asarray(x)
    out = x.T
    assert a.numpy(out=out) is out
    same_bits(x.T, want)
    # Through an index: row 2 of the source written over column 2.
    y = np.arange(25, dtype=np.int32).reshape(5, 5)
    row = y[2].copy()
    vek.asarray(y).numpy(2, out=y[:, 2])
    same_bits(y[:, 2], row)


# ---- threads -------------------------------------------------------------


def overlapping(a, b):
    return any(s1 < e2 and s2 < e1 for s1, e1 in a for s2, e2 in b)


def read_in_threads(arrays, reads=1, **kw):
    """Each array read by its own thread, starting together; returns the
    results per thread."""
    results = [None] * len(arrays)

    def run(i):
        results[i] = [arrays[i].numpy(**kw) for _ in range(reads)]

    run_threads(run, [(i,) for i in range(len(arrays))])
    return results


@needs_hooks
@pytest.mark.parametrize("same", [True, False], ids=["same_array", "different_arrays"])
def test_reads_in_two_threads_overlap_in_time(same):
    x = values((256, 256), "f8")
    y = values((256, 256), "f8")[::-1].copy()
    a = t.op_view(vek.asarray(x), [256, 256], 1 << 30, delay=0.1)
    b = a if same else t.op_view(vek.asarray(y), [256, 256], 1 << 30, delay=0.1)
    ra, rb = read_in_threads([a, b])
    same_bits(ra[0], x)
    same_bits(rb[0], x if same else y)
    if same:
        log = t.read_log(a)
        assert len(log) == 2
        assert overlapping(log[:1], log[1:])
    else:
        assert overlapping(t.read_log(a), t.read_log(b))


@needs_hooks
def test_large_in_memory_reads_release_small_ones_do_not():
    # Reported as an in-memory leaf, so only the result size decides.
    big = [t.op_view(vek.asarray(values((1024,), "f8")), [1024], 1 << 20, in_memory=True, delay=0.1) for _ in range(2)]
    read_in_threads(big)
    assert overlapping(t.read_log(big[0]), t.read_log(big[1]))
    small = [t.op_view(vek.asarray(values((512,), "f8")), [512], 1 << 20, in_memory=True, delay=0.05)
             for _ in range(2)]
    read_in_threads(small)
    assert not overlapping(t.read_log(small[0]), t.read_log(small[1]))


def test_concurrent_large_plain_reads_are_correct():
    x = values((1 << 20,), "f8")
    y = -x
    a, b = vek.asarray(x), vek.asarray(y)
    results = read_in_threads([a, a, b, b], reads=3)
    for i, rs in enumerate(results):
        for r in rs:
            same_bits(r, x if i < 2 else y)
    # Into outs of their own, with indices, through the tiled path too.
    c = tiled(x, read_size=1 << 16)
    outs = [np.empty(1 << 19) for _ in range(3)]

    def run(i):
        c.numpy(slice(i * 1000, i * 1000 + (1 << 19)), out=outs[i])

    run_threads(run, [(i,) for i in range(3)])
    for i in range(3):
        same_bits(outs[i], x[i * 1000:i * 1000 + (1 << 19)])


# ---- tiled reads ---------------------------------------------------------


@needs_hooks
def test_tiled_reads_cut_the_region_on_a_grid_of_small_tiles():
    # Every `tiled` array larger than its read size is read in several tiles
    # within it.
    for shape in SHAPES:
        for dtype in KINDS:
            x = values(shape, dtype)
            n = int(np.prod(t.tile_shape(tiled(x))))
            assert x.nbytes <= 64 or (n * x.itemsize <= 64 and n < x.size), (shape, dtype)
    # Pinned blocks of 4 x 3 and a read size of 12 elements give tiles of
    # 4 x 3, on a grid anchored at index 0.
    x = values((37, 23), "i4")
    assert t.tile_shape(tiled(x, 4 * 12, [4, 3])) == (4, 3)
    a = t.op_view(vek.asarray(x), [4, 3], 4 * 12)
    assert t.tile_shape(a) == (4, 3)
    same_bits(a[5:30, 2:21], x[5:30, 2:21])
    assert len(t.read_log(a)) == 7 * 7  # rows 5..30 over cells of 4 (7 cells), columns 2..21 over 3 (7 cells)


def test_tiled_read_places_every_tile():
    x = values((37, 23), "i4")
    a = tiled(x, 4 * 12, [4, 3])  # tiles of 4 x 3
    same_bits(a[5:30, 2:21], x[5:30, 2:21])
    big = np.full((37, 60), -1, np.int32)
    a.numpy((slice(5, 30), slice(2, 21)), out=big[10:35, ::3][:, :19])
    same_bits(big[10:35, ::3][:, :19], x[5:30, 2:21])
    assert (big[10:35, 1::3] == -1).all() and (big[:10] == -1).all()


STRUCT = np.dtype([("a", "u1"), ("b", "<i2")])  # 3 bytes: the byte-wise copy


def transposing_sources(x):
    """x with a small read size, so that every read of a node over it is
    tiled: plain, compact (blocks running along the last dim) and lazy."""
    params = {"read_size": 512}
    block = [3] * (x.ndim - 1) + [x.shape[-1]]
    compact = vek.compact(x, params={"block_shape": block, **params})
    out = {"plain": vek.asarray(x, params=params), "compact": compact}
    if x.dtype != STRUCT:
        out["lazy"] = compact + 0  # values of x, possibly in a wider dtype
    return out


TRANSPOSES = [
    ("T", lambda a: a.T, lambda x: x.T),
    ("permute (1, 2, 0)", lambda a: vek.permute_dims(a, (1, 2, 0)), lambda x: x.transpose(1, 2, 0)),
    ("permute of reshape", lambda a: vek.permute_dims(vek.reshape(a, (40, 6, 4, 36)), (3, 1, 0, 2)),
     lambda x: x.reshape(40, 6, 4, 36).transpose(3, 1, 0, 2)),
    ("5-d", lambda a: vek.permute_dims(vek.reshape(a, (40, 6, 4, 6, 6)), (4, 2, 3, 0, 1)),
     lambda x: x.reshape(40, 6, 4, 6, 6).transpose(4, 2, 3, 0, 1)),
]


@pytest.mark.parametrize("dtype", ["u1", "i2", "f4", "c16", STRUCT], ids=str)
@pytest.mark.parametrize("name, op, np_op", TRANSPOSES, ids=[c[0] for c in TRANSPOSES])
def test_tiled_read_across_the_source_order(dtype, name, op, np_op):
    # Into a destination whose lines run across the source's, tiles are
    # blocks in both layouts, read in the source's order and transposed
    # into place: every element must land where the destination says.
    x = values((40, 24, 36), "i8").astype(dtype) if dtype != STRUCT else np.zeros((40, 24, 36), STRUCT)
    if dtype == STRUCT:
        x["a"] = np.arange(x.size).reshape(x.shape) % 251
        x["b"] = -np.arange(x.size).reshape(x.shape)
    for kind, src in transposing_sources(x).items():
        r = op(src)
        want = np_op(x).astype(r.dtype)
        for order in "CF":
            out = np.zeros(want.shape, want.dtype, order=order)
            r.numpy(out=out)
            assert out.tobytes() == np.ascontiguousarray(want).tobytes(), (kind, order)
        big = np.zeros(want.shape[:-1] + (2 * want.shape[-1],), want.dtype)
        r.numpy(out=big[..., 1::2])
        assert big[..., 1::2].tobytes() == np.ascontiguousarray(want).tobytes(), kind
        assert not np.ascontiguousarray(big[..., ::2]).view(np.uint8).any(), kind
        sub = tuple(slice(n // 5, n - n // 7) for n in want.shape)  # off the tile grid
        out = np.zeros(want[sub].shape, want.dtype)
        r.numpy(sub, out=out)
        assert out.tobytes() == np.ascontiguousarray(want[sub]).tobytes(), kind


@needs_hooks
def test_read_errors_become_runtime_error():
    a = vek.asarray(values((3, 4), "f4"))
    t.array_poison(a)
    with pytest.raises(RuntimeError, match="^Failed to acquire cache lock$"):
        a.numpy()
