"""The shape operations `slice`, `remove_dim`/`squeeze`, `concatenate`,
`stack`, `permute_dims`/`swapdims`/`Array.T`, `flip`, `roll`, `tile`,
`repeat` and `reshape`/`flatten`: values against NumPy over every kind of
source, the error tables, the arguments that give back the input itself,
reads that stay views of NumPy data, and the docstring examples."""

import doctest
import re
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import vek

from support import check_reads, check_view_op, forms, hooks as t, needs_hooks


def storage(array):
    return str(array).rsplit("storage=", 1)[1][:-1]


def data(shape, dtype=np.int32):
    return np.arange(int(np.prod(shape)), dtype=dtype).reshape(shape)


# ---- Every function against NumPy on random shapes, empty and 8-d included ----

SETTINGS = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
extents = st.integers(0, 3)


def shapes(min_dims=0, max_dims=8):
    return st.lists(extents, min_size=min_dims, max_size=max_dims).map(tuple)


@st.composite
def index_case(draw):
    shape = draw(shapes())
    items = []
    for n in shape:
        kind = draw(st.sampled_from(["int", "slice", "all"] if n else ["slice", "all"]))
        if kind == "int":
            items.append(draw(st.integers(-n, n - 1)))
        elif kind == "slice":
            a = draw(st.integers(0, n))
            b = draw(st.integers(a, n))
            items.append(slice(a - n if draw(st.booleans()) and a < n else a, b))
        else:
            items.append(slice(None))
    if draw(st.booleans()):  # an ellipsis standing for a run of whole dims
        k = draw(st.integers(0, len(items)))
        items[k:draw(st.integers(k, len(items)))] = [Ellipsis]
        if len(items) > 8:  # an index holds at most 8 members, an ellipsis included
            items.remove(Ellipsis)
    else:  # later dims taken whole
        items = items[:draw(st.integers(0, len(items)))]
    return shape, tuple(items)


@SETTINGS
@given(index_case())
@example(((2, 1, 3, 1, 2, 1, 2, 2), (1, ..., slice(0, 1), -1)))
def test_slice(case):
    shape, index = case
    check_view_op(vek.slice, lambda x, i: x[i], data(shape), index)


@st.composite
def unit_dims_case(draw):
    shape = list(draw(shapes()))
    for d in draw(st.sets(st.integers(0, 7))):  # make some dims unit dims
        if d < len(shape):
            shape[d] = 1
    units = [d for d, n in enumerate(shape) if n == 1]
    dims = draw(st.lists(st.sampled_from(units), unique=True)) if units else []
    dims = tuple(d - len(shape) if draw(st.booleans()) else d for d in dims)
    return tuple(shape), dims


@SETTINGS
@given(unit_dims_case())
@example(((1, 2, 1, 3, 1, 2, 1, 1), (0, -1, 2)))
def test_remove_dim_and_squeeze(case):
    shape, dims = case
    check_view_op(vek.remove_dim, lambda x, d: np.squeeze(x, axis=d), data(shape), dims)
    check_view_op(vek.squeeze, np.squeeze, data(shape))


@st.composite
def join_case(draw, new_dim):
    shape = draw(shapes(0 if new_dim else 1, 7 if new_dim else 8))
    ndim = len(shape)
    dim = draw(st.integers(-(ndim + 1), ndim) if new_dim else st.integers(-ndim, ndim - 1))
    count = draw(st.integers(1, 4))
    if new_dim:
        return [shape] * count, dim
    axis = dim % ndim
    return [shape[:axis] + (draw(extents),) + shape[axis + 1:] for _ in range(count)], dim


def check_join(vek_fn, np_fn, shapes_, dim):
    xs = [data(s) + 100 * i for i, s in enumerate(shapes_)]
    want = np_fn(xs, axis=dim)
    by_form = [forms(x) for x in xs]
    for name in by_form[0]:
        check_reads(vek_fn([f[name] for f in by_form], dim), want)
    mixed = [list(f.values())[i % len(f)] for i, f in enumerate(by_form)]
    check_reads(vek_fn(mixed, dim=dim), want)


@SETTINGS
@given(join_case(new_dim=False))
@example(([(1, 2, 1, 2, 1, 2, 1, 2), (1, 2, 1, 2, 1, 2, 1, 3), (1, 2, 1, 2, 1, 2, 1, 0)], -1))
def test_concatenate(case):
    check_join(vek.concatenate, np.concatenate, *case)


@SETTINGS
@given(join_case(new_dim=True))
@example(([(1, 2, 1, 2, 1, 2, 3)] * 3, 7))
def test_stack(case):
    check_join(vek.stack, np.stack, *case)


@SETTINGS
@given(shapes().flatmap(lambda s: st.tuples(st.just(s), st.permutations(range(len(s))))), st.data())
def test_permute_dims_and_swapdims(case, draws):
    shape, perm = case
    perm = [d - len(shape) if draws.draw(st.booleans()) else d for d in perm]
    check_view_op(vek.permute_dims, np.transpose, data(shape), perm)
    check_view_op(lambda a: vek.asarray(a).T if isinstance(a, np.ndarray) else a.T, lambda x: x.T, data(shape))
    if shape:
        d0, d1 = draws.draw(st.integers(-len(shape), len(shape) - 1)), draws.draw(st.integers(-len(shape), len(shape) - 1))
        check_view_op(vek.swapdims, np.swapaxes, data(shape), d0, d1)


@SETTINGS
@given(shapes(), st.data())
def test_flip(shape, draws):
    dims = draws.draw(st.lists(st.integers(0, max(len(shape) - 1, 0)), unique=True, max_size=len(shape)))
    check_view_op(vek.flip, lambda x, d: np.flip(x, axis=d), data(shape), tuple(dims))
    check_view_op(vek.flip, lambda x: np.flip(x), data(shape))
    if dims:
        check_view_op(vek.flip, lambda x, d: np.flip(x, axis=d), data(shape), dims[0] - len(shape))


@SETTINGS
@given(shapes(1), st.data())
def test_roll(shape, draws):
    dim = draws.draw(st.integers(-len(shape), len(shape) - 1))
    shift = draws.draw(st.one_of(st.integers(-7, 7), st.integers(-(2**63), 2**63 - 1)))
    check_view_op(lambda a: vek.roll(a, shift, dim=dim), lambda x: np.roll(x, shift % max(x.shape[dim], 1), axis=dim),
                  data(shape))


@SETTINGS
@given(shapes(1, 7), st.integers(0, 4), st.data())
def test_tile_and_repeat(shape, repeats, draws):
    dim = draws.draw(st.integers(-len(shape), len(shape) - 1))
    reps = [1] * len(shape)
    reps[dim] = repeats
    check_view_op(lambda a: vek.tile(a, repeats, dim=dim), lambda x: np.tile(x, reps), data(shape))
    check_view_op(lambda a: vek.repeat(a, repeats, dim=dim), lambda x: np.repeat(x, repeats, axis=dim), data(shape))


@st.composite
def reshape_case(draw):
    shape = draw(shapes())
    count = int(np.prod(shape))
    ndim = draw(st.integers(0 if count == 1 else 1, 8))
    if count == 0:
        target = [draw(extents) for _ in range(ndim)]
        target[draw(st.integers(0, ndim - 1))] = 0
    else:  # the prime factors (2s and 3s) of the count, dealt out to the new dims
        factors = draw(st.permutations([n for n in shape if n > 1]))
        target = [1] * ndim
        for f in factors:
            target[draw(st.integers(0, ndim - 1))] *= f
        if ndim and draw(st.booleans()):
            target[draw(st.integers(0, ndim - 1))] = -1
    return shape, tuple(target)


@SETTINGS
@given(reshape_case())
@example(((2,) * 8, (16, -1)))
@example(((256,), (2,) * 8))
@example(((3, 0, 2), (0, 5, 7)))
def test_reshape_and_flatten(case):
    shape, target = case
    check_view_op(vek.reshape, np.reshape, data(shape), target)
    check_view_op(vek.flatten, np.ravel, data(shape))


def test_chains_of_views_read_as_numpy_does():
    x = data((4, 5, 6))
    for name, src in forms(x).items():
        r = vek.slice(vek.flip(vek.permute_dims(src, (2, 0, 1)), 1), (slice(1, 5), ..., 3))
        r = vek.reshape(vek.concatenate([vek.roll(r, 2, dim=0), vek.tile(r, 2, dim=1)], dim=1), (2, -1))
        want = np.flip(np.transpose(x, (2, 0, 1)), 1)[1:5, ..., 3]
        want = np.concatenate([np.roll(want, 2, axis=0), np.tile(want, (1, 2))], axis=1).reshape(2, -1)
        check_reads(r, want)
    # Sources whose buffers repeat elements (zero strides).
    row = data((1, 4))
    check_reads(vek.reshape(vek.broadcast(row, (3, 4)), (4, 3)), np.broadcast_to(row, (3, 4)).reshape(4, 3))
    check_reads(vek.flatten(vek.broadcast(np.array([[5]]), (3, 4))), np.full(12, 5))
    check_reads(vek.reshape(vek.insert_dim(vek.broadcast(data((3, 1)), (3, 4)), 1), (2, 6)),
                np.broadcast_to(data((3, 1)), (3, 4)).reshape(2, 6))


DTYPES = [np.bool_, np.uint8, np.int16, np.float16, np.float32, np.float64, np.complex64, np.complex128,
          np.dtype([("a", "<i2"), ("b", "<f8")]), np.dtype([("v", "<f4", (2,))])]


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_every_element_layout_is_copied_whole(dtype):
    """Flip, tile and repeat copy elements themselves: by machine word for
    scalars, byte by byte for structs."""
    x = np.frombuffer(np.random.default_rng(1).bytes(24 * np.dtype(dtype).itemsize), dtype).reshape(2, 3, 4)
    if np.dtype(dtype).kind == "b":
        x = x.view(np.uint8).astype(bool)
    ops = [
        (lambda a: vek.flip(a), lambda v: np.flip(v)),
        (lambda a: vek.tile(a, 3, dim=2), lambda v: np.tile(v, (1, 1, 3))),
        (lambda a: vek.repeat(a, 3, dim=1), lambda v: np.repeat(v, 3, axis=1)),
        (lambda a: vek.roll(a, 1, dim=2), lambda v: np.roll(v, 1, axis=2)),
        (lambda a: vek.reshape(a, (4, 6)), lambda v: v.reshape(4, 6)),
        (lambda a: vek.concatenate([a, a], dim=1), lambda v: np.concatenate([v, v], axis=1)),
    ]
    for src in (x, vek.compact(x, params={"block_shape": [1, 2, 3]})):
        for fn, np_fn in ops:
            want = np_fn(x)
            got = fn(src)
            assert got.dtype == want.dtype
            assert got.numpy().tobytes() == want.tobytes()


# ---- Results that are the input, nodes built, dtype objects --------------------


def test_requests_that_change_nothing_return_the_input():
    a = vek.asarray(data((2, 3)))
    one = vek.asarray(data(3))
    zero = vek.asarray(np.array(5))
    eight = vek.asarray(data((1,) * 8))
    same = [
        vek.remove_dim(a, ()), vek.squeeze(a), a.squeeze(), vek.concatenate([a]), vek.concatenate((a,), dim=-1),
        vek.permute_dims(a, [0, 1]), vek.permute_dims(a, (-2, -1)), vek.swapdims(a, 1, -1),
        vek.flip(a, ()), a.roll(0, dim=1), vek.tile(a, 1, dim=0), vek.repeat(a, 1, dim=1),
        vek.reshape(a, (2, 3)), vek.reshape(a, (-1, 3)), a.reshape((2, -1)),
    ]
    assert all(r is a for r in same)
    assert one.T is one and zero.T is zero and vek.flip(zero) is zero and vek.squeeze(zero) is zero
    assert vek.flatten(one) is one and vek.reshape(one, -1) is one and vek.roll(one, 0) is one
    assert vek.tile(eight, 1, dim=0) is eight and vek.repeat(eight, 1, dim=3) is eight
    # A NumPy argument is wrapped once, in place.
    n = data(3)
    for r in (vek.flatten(n), vek.roll(n, 0), vek.squeeze(n), vek.concatenate([n]), vek.permute_dims(n)):
        assert isinstance(r, vek.Array) and storage(r) == "Plain"
    n[0] = 42
    assert vek.flatten(n).numpy()[0] == 42


@pytest.mark.parametrize(
    "make, tree",
    [
        (lambda a: vek.slice(a, 1), "RemoveDim<Slice<Plain>>"),
        (lambda a: vek.slice(a, ...), "Slice<Plain>"),
        (lambda a: a.slice(()), "Slice<Plain>"),
        (lambda a: vek.slice(a, (slice(0, 2), slice(1, 3))), "Slice<Plain>"),
        (lambda a: vek.remove_dim(vek.insert_dim(a, 0), 0), "RemoveDim<InsertDim<Plain>>"),
        (lambda a: vek.concatenate([a, a, a]), "Concatenate<Plain, Plain, Plain>"),
        (lambda a: vek.stack([a], dim=0), "InsertDim<Plain>"),
        (lambda a: vek.stack([a], dim=-1), "Stack<Plain>"),
        (lambda a: vek.stack([a, a], dim=1), "Stack<Plain, Plain>"),
        (lambda a: a.T, "PermuteDims<Plain>"),
        (lambda a: vek.flip(vek.slice(a, (slice(0, 0),)), 0), "Flip<Slice<Plain>>"),
        (lambda a: vek.roll(a, 3, dim=1), "Roll<Plain>"),
        (lambda a: vek.tile(a, 0, dim=1), "Tile<Plain>"),
        (lambda a: vek.repeat(a, 2, dim=0), "Repeat<Plain>"),
        (lambda a: vek.flatten(a), "Reshape<Plain>"),
    ],
)
def test_nodes_built_and_their_dtype_object(make, tree):
    a = vek.asarray(data((3, 4)))
    r = make(a)
    assert storage(r) == tree
    assert r is not a and r.dtype is a.dtype


def test_values_of_the_parts_examples():
    a = vek.asarray(data((3, 4)))
    assert vek.slice(a, slice(2, 2)).shape == (0, 4) and vek.slice(a, slice(3, None)).numpy().shape == (0, 4)
    assert vek.slice([[1, 2], [3, 4]], (0, -1)).item() == 2
    c = vek.asarray(np.zeros((1, 1, 3)))
    assert vek.squeeze(c).shape == (3,) and vek.squeeze(c, dim=0).shape == (1, 3) and vek.squeeze(c, (0, 1)).shape == (3,)
    assert vek.squeeze(np.zeros((1, 1))).shape == ()
    assert vek.stack([np.int32(1), np.int32(2)]).numpy().tolist() == [1, 2]
    assert vek.stack([[1, 2], np.array([3, 4])], dim=1).shape == (2, 2)
    r = vek.roll(data(5), 5)
    np.testing.assert_array_equal(r.numpy(), data(5))
    assert storage(r) == "Roll<Plain>"
    assert vek.roll(data(5), -8).numpy().tolist() == vek.roll(data(5), 2).numpy().tolist() == [3, 4, 0, 1, 2]
    assert vek.flatten(5).shape == (1,) and vek.reshape(np.array([7]), ()).item() == 7
    assert vek.reshape(np.zeros((0, 3)), (3, 0, 5)).shape == (3, 0, 5)
    assert vek.tile(np.zeros(0), 4).shape == (0,) and vek.repeat(np.zeros((2, 0)), 9, dim=1).shape == (2, 0)


# ---- Errors -------------------------------------------------------------------

A = data((3, 4))
B = data((1, 2, 1))
C = data((1, 1, 3))
D3 = data((2, 3, 4))
EIGHT = data((1,) * 8)
BIG = vek.tile(np.zeros(1, np.int8), 2**63)  # broadcast shapes stop at 2**63 - 1
ERRORS = [
    # slice
    (lambda: vek.slice(A, None), TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    (lambda: vek.slice(A, (slice(None, None, 2),)), ValueError, "slice step must be 1"),
    (lambda: vek.slice(A, (0, 0, 0)), IndexError, "too many indices for array: array is 2-dimensional, but 3 were indexed"),
    (lambda: vek.slice(A, (slice(5, None),)), IndexError, "slice start 5 is out of bounds for dim 0 with size 3"),
    (lambda: vek.slice(np.zeros(3)[::-1], 7), ValueError, "Negative strides are not supported"),
    # remove_dim, squeeze
    (lambda: vek.remove_dim(data((1, 3)), 1), RuntimeError,
     "cannot remove dim 1 with size 3 (only size-1 dims can be removed)"),
    (lambda: vek.remove_dim(data((1, 3)), 2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: vek.remove_dim(data((1, 3)), (0, 0)), RuntimeError, "duplicate dim 0"),
    (lambda: vek.remove_dim(data((1, 3)), (0, -2)), RuntimeError, "duplicate dim 0"),
    (lambda: vek.remove_dim(C, (2, 2)), RuntimeError, "cannot remove dim 2 with size 3 (only size-1 dims can be removed)"),
    (lambda: vek.remove_dim(C, (0, 5)), ValueError, "dim 5 is out of bounds for array of dimension 3"),
    (lambda: vek.remove_dim(C, (0,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda: vek.squeeze(C, 2), RuntimeError, "cannot remove dim 2 with size 3 (only size-1 dims can be removed)"),
    # concatenate
    (lambda: vek.concatenate([]), ValueError, "arrays must contain at least one array"),
    (lambda: vek.concatenate([A, data(3)]), ValueError, "All arrays must have the same number of dimensions"),
    (lambda: vek.concatenate([data(3), data(3, np.int64)]), RuntimeError, "cannot stack arrays of different dtypes: i32 != i64"),
    (lambda: vek.concatenate([data((2, 3)), data((2, 4))]), RuntimeError,
     "cannot stack arrays of different shapes: [2, 3] != [2, 4]"),
    (lambda: vek.concatenate([data((2, 3)), data((3, 3)), data((2, 4))]), RuntimeError,
     "cannot stack arrays of different shapes: [5, 3] != [2, 4]"),
    (lambda: vek.concatenate([vek.asarray(data(3))], dim=5), ValueError, "dim 5 is out of bounds for array of dimension 1"),
    (lambda: vek.concatenate([1, 2]), ValueError, "dim 0 is out of bounds for array of dimension 0"),
    (lambda: vek.concatenate([BIG, BIG]), RuntimeError,
     "shape has overflowed u64 product with itemsize 1: [18446744073709551616]"),
    (lambda: vek.concatenate([vek.broadcast(np.zeros((1, 1), np.int8), (2**62, 2))] * 3), RuntimeError,
     "shape has overflowed u64 product with itemsize 1: [13835058055282163712, 2]"),
    # stack
    (lambda: vek.stack([data(3), data(3)], dim=2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: vek.stack([data(3), data(3)], dim=-3), ValueError, "dim -3 is out of bounds for array of dimension 2"),
    (lambda: vek.stack([data((2, 3)), data((3, 2))]), RuntimeError, "cannot stack arrays of different shapes: [2, 3] != [3, 2]"),
    (lambda: vek.stack([data(3), data(3, np.float32)]), RuntimeError, "cannot stack arrays of different dtypes: i32 != f32"),
    (lambda: vek.stack([EIGHT, EIGHT]), RuntimeError, "Too many dimensions: 9 (max=8)"),
    (lambda: vek.stack([EIGHT], dim=3), RuntimeError, "Too many dimensions: 9 (max=8)"),
    (lambda: vek.stack([]), ValueError, "arrays must contain at least one array"),
    (lambda: vek.stack([data(2), data((2, 2))]), ValueError, "All arrays must have the same number of dimensions"),
    (lambda: vek.stack([1, 2], dim=1), ValueError, "dim 1 is out of bounds for array of dimension 1"),
    # permute_dims, swapdims
    (lambda: vek.permute_dims(A, [0]), RuntimeError, "dims length 1 does not match array ndim 2"),
    (lambda: vek.permute_dims(A, [0, 0]), RuntimeError, "duplicate dim 0 in dims [0, 0]"),
    (lambda: vek.permute_dims(A, (0, -2)), RuntimeError, "duplicate dim 0 in dims [0, 0]"),
    (lambda: vek.permute_dims(A, [2, 0]), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: vek.swapdims(5, 0, 0), ValueError, "dim 0 is out of bounds for array of dimension 0"),
    (lambda: vek.swapdims(D3, 0, 5), ValueError, "dim 5 is out of bounds for array of dimension 3"),
    (lambda: vek.swapdims(D3, -4, 5), ValueError, "dim -4 is out of bounds for array of dimension 3"),
    # flip
    (lambda: vek.flip(A, (0, -2)), RuntimeError, "duplicate dim 0 in flip"),
    (lambda: vek.flip(A, 2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: vek.flip(A, (0,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    # roll
    (lambda: vek.roll(A, 1), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: vek.roll(5, 1), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: vek.roll(data(3), 0, dim=3), ValueError, "dim 3 is out of bounds for array of dimension 1"),
    # tile, repeat
    (lambda: vek.tile(EIGHT, 2, dim=0), RuntimeError,
     "tile requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"),
    (lambda: vek.tile(A, 2), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: vek.tile(5, 2), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: vek.tile(A, 1, dim=-3), ValueError, "dim -3 is out of bounds for array of dimension 2"),
    (lambda: vek.tile(data(3), 2**63), RuntimeError, "tile overflow: shape[0] (3) * repeats (9223372036854775808) exceeds u64"),
    (lambda: vek.tile(data(4), 2**62), RuntimeError,
     "tile overflow: shape[0] (4) * repeats (4611686018427387904) exceeds u64"),
    (lambda: vek.tile(data(2), 2**62), RuntimeError,
     "shape has overflowed u64 product with itemsize 4: [9223372036854775808]"),
    (lambda: vek.repeat(EIGHT, 2, dim=0), RuntimeError,
     "repeat requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"),
    (lambda: vek.repeat(A, 2), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: vek.repeat(data(3), 2**63, dim=0), RuntimeError,
     "repeat overflow: shape[0] (3) * repeats (9223372036854775808) exceeds u64"),
    (lambda: vek.repeat(data(2), 2**62, dim=0), RuntimeError,
     "shape has overflowed u64 product with itemsize 4: [9223372036854775808]"),
    # reshape, flatten
    (lambda: vek.reshape(data(6), (-1, 4)), ValueError, "Cannot infer dimension size"),
    (lambda: vek.reshape(data(6), (-1, -1)), ValueError, "Only one dimension can be inferred (-1)"),
    (lambda: vek.reshape(data(6), (-1, -1, -3)), ValueError, "Only one dimension can be inferred (-1)"),
    (lambda: vek.reshape(data(6), (-1, -2)), ValueError, "shape must be non negative or -1"),
    (lambda: vek.reshape(data(6), (-2, 3)), ValueError, "shape must be non negative or -1"),
    (lambda: vek.reshape(data((2, 3)), (2, 5)), RuntimeError, "cannot reshape array of shape [2, 3] into shape [2, 5]"),
    (lambda: vek.reshape(np.zeros((0, 3)), (-1, 3)), ValueError, "Cannot infer dimension size"),
    (lambda: vek.reshape(data(6), (-1, 0)), ValueError, "Cannot infer dimension size"),
    (lambda: vek.reshape(data(6), (1,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda: vek.reshape(data(6), (2**32, 2**32, 0, 1)), RuntimeError,
     "cannot reshape array of shape [6] into shape [4294967296, 4294967296, 0, 1]"),
]


@pytest.mark.parametrize("call, exc, message", ERRORS)
def test_error_table(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize(
    "call, exc, message, param",
    [
        (lambda: vek.remove_dim(B, [0, 2]), TypeError, "expected an int, or a tuple of ints, got list", "dim"),
        (lambda: vek.squeeze(B, [0]), TypeError, "expected an int, or a tuple of ints, got list", "dim"),
        (lambda: vek.flip(A, [0]), TypeError, "expected an int, or a tuple of ints, got list", "dim"),
        (lambda: vek.reshape(A, [2, 6]), TypeError, "expected an int, or a tuple of ints, got list", "shape"),
        (lambda: vek.permute_dims(A, "ab"), TypeError, "Can't extract `str` to `Vec`", "dims"),
        (lambda: vek.concatenate("ab"), TypeError, "Can't extract `str` to `Vec`", "arrays"),
        (lambda: vek.stack(5), TypeError, "'int' object is not an instance of 'Sequence'", "arrays"),
        (lambda: vek.roll(A, 2**63, dim=0), OverflowError, None, "shift"),
        (lambda: vek.roll(A, 1.5, dim=0), TypeError, None, "shift"),
        (lambda: vek.tile(data(3), -1), OverflowError, None, "repeats"),
        (lambda: vek.repeat(data(3), 2, dim=2**31), OverflowError, None, "dim"),
        (lambda: vek.swapdims(A, 0, "1"), TypeError, None, "dim1"),
        (lambda: vek.concatenate([A], dim=None), TypeError, None, "dim"),
    ],
)
def test_argument_errors_name_their_argument(call, exc, message, param):
    with pytest.raises(exc) as e:
        call()
    if message is not None:
        assert str(e.value) == message
    assert e.value.__notes__ == [f"while processing '{param}'"]


def test_arguments_are_converted_before_the_array():
    bad = np.zeros(3)[::-1]  # an array argument that would fail to convert
    with pytest.raises(TypeError, match="got list"):
        vek.flip(bad, [0])
    with pytest.raises(OverflowError):
        vek.roll(bad, 2**64)
    with pytest.raises(TypeError, match="Can't extract"):
        vek.concatenate("x", dim=0)


# ---- Reads that hand back NumPy's memory --------------------------------------

X = data((2, 3, 4))
ADDRESS = X.__array_interface__["data"][0]


@needs_hooks
@pytest.mark.parametrize(
    "make, index, view",
    [
        (lambda a: vek.slice(a, (1, slice(1, 3))), (), X[1, 1:3]),
        (lambda a: a.permute_dims((2, 0, 1)), (), X.transpose(2, 0, 1)),
        (lambda a: vek.squeeze(vek.insert_dim(vek.slice(a, (..., 2)), (0, 2))), (), X[..., 2]),
        (lambda a: vek.remove_dim(vek.slice(a, (slice(1, 2),)), 0).T, (), X[1].T),
        (lambda a: vek.roll(a, 1, dim=2), (..., slice(1, 3)), X[..., 0:2]),
        (lambda a: vek.roll(a, 1, dim=2), (..., slice(0, 1)), X[..., 3:4]),
        (lambda a: vek.tile(a, 3, dim=0), (slice(2, 4),), X),
        (lambda a: vek.broadcast(vek.slice(a, (slice(0, 1),)), (5, 3, 4)), (), np.broadcast_to(X[:1], (5, 3, 4))),
        (lambda a: vek.reshape(a, (2, 3, 4, 1)), (), X[..., None]),
        (lambda a: vek.reshape(a, (4, 6)), (slice(1, 3),), X.reshape(4, 6)[1:3]),
        (lambda a: vek.flatten(a), (slice(5, 17),), X.ravel()[5:17]),
        (lambda a: vek.flatten(a.T), (), None),  # assembled
        (lambda a: vek.flip(a, 0), (), None),
        (lambda a: vek.repeat(a, 2, dim=1), (), None),
        (lambda a: vek.concatenate([a, a]), (), None),
        (lambda a: vek.stack([a]), (), X[None]),
    ],
)
def test_views_of_numpy_data_stay_views(make, index, view):
    r = make(vek.asarray(X))
    kind, address, strides = t.read_view(r, index)
    if view is None:
        assert kind == "pooled"
        return
    assert kind == "view"
    assert address == view.__array_interface__["data"][0]
    assert [s for s, n in zip(strides, view.shape) if n > 1] == [s for s, n in zip(view.strides, view.shape) if n > 1]


# ---- Faults mended -------------------------------------------------------------


def test_roll_keeps_its_shift_in_range_beyond_signed_extents():
    # Positions past 2**63 - 1 cannot be indexed, so they are read through
    # flip and roll.
    n = 2**64 - 1
    x = vek.concatenate([np.array([7], np.int8), vek.tile(np.zeros(1, np.int8), n - 1)])
    assert x.shape == (n,)
    assert vek.roll(x, 1)[:3].tolist() == [0, 7, 0]  # across the wrap point
    assert vek.roll(x, -1)[:2].tolist() == [0, 0]
    assert vek.flip(vek.roll(x, -1))[:2].tolist() == [7, 0]
    assert vek.roll(x, 2**63 - 1)[2**63 - 1] == 7
    assert vek.roll(x, -(2**63))[n - 2**63] == 7


def test_concatenate_reaches_the_largest_extent_and_no_further():
    half = vek.tile(np.zeros(1, np.int8), 2**63)
    top = vek.concatenate([half, vek.tile(np.ones(1, np.int8), 2**63 - 1)])
    assert top.shape == (2**64 - 1,)
    assert top[2**63 - 1] == 0 and vek.roll(top, -1)[2**63 - 1] == 1
    assert vek.flip(top)[:2].tolist() == [1, 1]
    with pytest.raises(RuntimeError, match=r"itemsize 1: \[18446744073709551616\]$"):
        vek.concatenate([top, np.ones(1, np.int8)])


@needs_hooks
def test_flatten_of_a_compact_array_decodes_each_block_about_once():
    x = np.arange(10**6, dtype=np.float32).reshape(1000, 1000)
    c = vek.compact(x)
    blocks = t.compact_info(c)["nblocks"]
    *_, decoded, result = t.decode_counts(vek.flatten(c))
    np.testing.assert_array_equal(result, x.ravel())
    assert len(decoded) <= 2 * blocks  # a source read per run of rows, not one per element
    np.testing.assert_array_equal(vek.flatten(c).compact().numpy(), x.ravel())


# ---- Docstrings ----------------------------------------------------------------

FUNCTIONS = [vek.slice, vek.remove_dim, vek.squeeze, vek.concatenate, vek.stack, vek.permute_dims, vek.swapdims,
             vek.flip, vek.roll, vek.tile, vek.repeat, vek.reshape, vek.flatten, vek.insert_dim, vek.broadcast]


# The examples of insert_dim and remove_dim pass their dims as a list, which
# the dims conversion refuses (an int or a tuple only): each runs up to that
# line, which raises TypeError.
LIST_DIMS = {"insert_dim": "vek.insert_dim(b, [0, 2])", "remove_dim": "vek.remove_dim(b, [0, 2])"}


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
def test_docstring_examples_run(fn, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    blocks = re.findall(r"```python\n(.*?)```", fn.__doc__, re.S)
    assert blocks
    for block in blocks:
        code = textwrap.dedent(block)
        refused = LIST_DIMS.get(fn.__name__)
        if refused is None:
            exec(compile(code, fn.__name__, "exec"), {})
            continue
        before, line, _ = code.partition(next(l for l in code.splitlines() if refused in l))
        namespace = {}
        exec(compile(before, fn.__name__, "exec"), namespace)
        with pytest.raises(TypeError, match=r"^expected an int, or a tuple of ints, got list"):
            exec(compile(line.strip(), fn.__name__, "exec"), namespace)


def test_compact_docstring_examples_run():
    parser = doctest.DocTestParser()
    test = parser.get_doctest(vek.compact.__doc__, {"vek": vek, "np": np}, "compact", None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0 and runner.tries >= 5


@pytest.mark.parametrize(
    "member, doc",
    [
        ("slice", "Selects a sub-region of the array as a lazy view. See [`vek.slice()`][vek.slice]."),
        ("remove_dim", "Removes length-1 dimensions from the array's shape. See [`vek.remove_dim()`][vek.remove_dim]."),
        ("squeeze", "Removes length-1 dimensions from the array's shape. See [`vek.squeeze()`][vek.squeeze]."),
        ("permute_dims", "Reorders the dims of an array (generalized transpose). "
                         "See [`vek.permute_dims()`][vek.permute_dims]."),
        ("swapdims", "Swaps two dims of an array. See [`vek.swapdims()`][vek.swapdims]."),
        ("T", "Reverses all dims; shorthand for `permute_dims()` with no arguments. "
              "See [`vek.permute_dims()`][vek.permute_dims]."),
        ("flip", "Reverses the order of elements along the given dim. See [`vek.flip()`][vek.flip]."),
        ("roll", "Rolls elements along a dim, wrapping at the boundary. See [`vek.roll()`][vek.roll]."),
        ("tile", "Replicates the array along a single dim. See [`vek.tile()`][vek.tile]."),
        ("repeat", "Repeats each element along the given dim. See [`vek.repeat()`][vek.repeat]."),
        ("reshape", "Reinterprets an array with a different shape. See [`vek.reshape()`][vek.reshape]."),
        ("flatten", "Collapses the array into a single dimension. See [`vek.flatten()`][vek.flatten]."),
    ],
)
def test_method_docstrings(member, doc):
    assert getattr(vek.Array, member).__doc__ == doc


def test_function_docstrings_open_with_their_summary():
    firsts = {
        vek.slice: "Selects a sub-region of an array as a lazy view.",
        vek.remove_dim: "Removes length-1 dimensions from an array's shape.",
        vek.squeeze: "Removes length-1 dimensions from an array's shape.",
        vek.concatenate: "Joins a sequence of arrays along an existing dim.",
        vek.stack: "Joins a sequence of arrays along a **new** dim.",
        vek.permute_dims: "Reorders the dims of an array (generalized transpose).",
        vek.swapdims: "Swaps two dims of an array.",
        vek.flip: "Reverses the order of elements along the given dim.",
        vek.roll: "Rolls elements along a dim, wrapping around at the boundary.",
        vek.tile: "Replicates the array along a single dim.",
        vek.repeat: "Repeats each element along the given dim.",
        vek.reshape: "Reinterprets an array with a different shape.",
        vek.flatten: "Collapses an array into a single dimension.",
    }
    for fn, first in firsts.items():
        assert fn.__doc__.splitlines()[0] == first
    assert 'whose `dim` defaults to "every length-1 dimension".' in vek.remove_dim.__doc__
    assert "\n\nThe result is a lazy view; no computation occurs until the array is read.\n\n" in vek.flip.__doc__
