"""Plain storage over NumPy buffers, through the private test hooks
`vek._testing.plain_read` (a region read as the zero-copy view the node
returns, or copied into a given destination), `plain_layout` (the node's
read layout order, scale order, spec kind and name) and `plain_drop` /
`deferred_release_count` (dropping a node where Python may not be touched)."""

import sys

import numpy as np
import pytest

import vek

from support import hooks as t, needs_hooks, run_threads, same_bytes

pytestmark = needs_hooks


def model_layout_order(shape, strides):
    """Outermost first: broadcast dims, then strided dims by descending
    stride (ties by dim), each dim of extent 0 or 1 slotted in before the
    first larger dim number."""
    nd = len(shape)
    order = [d for d in range(nd) if shape[d] >= 2 and strides[d] == 0]
    order += sorted((d for d in range(nd) if shape[d] >= 2 and strides[d] != 0), key=lambda d: (-strides[d], d))
    for d in range(nd):
        if shape[d] < 2:
            order.insert(next((i for i, x in enumerate(order) if x > d), len(order)), d)
    return tuple(order)


def f4(*shape):
    return np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)


LAYOUTS = {
    "c_order": (f4(2, 3, 4), (0, 1, 2)),
    "fortran": (np.asfortranarray(f4(2, 3, 4)), (2, 1, 0)),
    "transposed": (f4(3, 4).T, (1, 0)),
    "permuted": (f4(2, 3, 4).transpose(1, 2, 0), (2, 0, 1)),
    "broadcast": (np.broadcast_to(f4(1, 1, 3), (5, 1, 3)), (0, 1, 2)),
    "row_vector": (f4(1, 4), (0, 1)),
    "equal_strides": (np.lib.stride_tricks.as_strided(f4(3), (2, 2), (4, 4)), (0, 1)),
    "zero_dim": (np.array(2.5, dtype=np.float32), ()),
    "sliced": (f4(6, 8)[1:5, ::3], (0, 1)),
    "empty": (f4(0, 3), (0, 1)),
}


@pytest.mark.parametrize("name", list(LAYOUTS))
def test_read_layout_order_follows_memory_order(name):
    array, expected = LAYOUTS[name]
    layout, scale, kind, node = t.plain_layout(array)
    assert layout == model_layout_order(array.shape, array.strides)
    if expected is not None:
        assert layout == expected
    assert scale == layout  # a fresh leaf weighs every dim 0
    assert (kind, node) == (2, "Plain")


def test_alike_leaves_made_in_turn_keep_their_own_layouts():
    # One shape and dtype, wrapped in C order, Fortran order, C order again.
    c = f4(2, 3, 4)
    f = np.asfortranarray(c)
    assert [t.plain_layout(x)[0] for x in (c, f, c, f)] == [(0, 1, 2), (2, 1, 0), (0, 1, 2), (2, 1, 0)]


def test_layout_orders_of_the_worked_table():
    # (3, 1, 2) with strides (8, 0, 24): the extent-1 dim goes before dim 2.
    base = np.zeros(16, dtype=np.float64)
    a = np.lib.stride_tricks.as_strided(base, (3, 1, 2), (8, 0, 24))
    assert t.plain_layout(a)[0] == (1, 2, 0)
    # (2, 3, 4) with strides (4, 8, 24).
    b = np.lib.stride_tricks.as_strided(np.zeros(24, np.float32), (2, 3, 4), (4, 8, 24))
    assert t.plain_layout(b)[0] == (2, 1, 0)


STRUCT = np.dtype([("a", "u1"), ("b", "<i4"), ("c", "<f2", (2,))])
ALIGNED = np.dtype([("a", "u1"), ("b", "<f8")], align=True)


def sample(dtype, shape):
    """Random bytes as an array (bools as 0 and 1)."""
    rng = np.random.default_rng(7)
    raw = rng.integers(0, 256, size=int(np.prod(shape)) * np.dtype(dtype).itemsize, dtype=np.uint8)
    if np.dtype(dtype) == np.bool_:
        return (raw % 2).astype(bool).reshape(shape)
    return raw.view(dtype).reshape(shape)


ARRAYS = {
    "c_f64": sample(np.float64, (5, 7)),
    "fortran_i16": np.asfortranarray(sample(np.int16, (4, 6, 3))),
    "sliced_u8": sample(np.uint8, (9, 10))[1:8:2, 2::3],
    "transposed_c64": sample(np.complex64, (3, 5, 2)).transpose(2, 0, 1),
    "broadcast_f16": np.broadcast_to(sample(np.float16, (1, 6)), (4, 6)),
    "bool": sample(np.bool_, (6, 5)),
    "struct": sample(STRUCT, (4, 3)),
    "aligned_struct_sliced": sample(ALIGNED, (6, 4))[::2, 1:],
    "unaligned_i32": np.frombuffer(sample(np.uint8, (4 * 12 + 1,)).tobytes(), dtype=np.uint8)[1:]
    .view(np.int32)
    .reshape(3, 4),
}

REGIONS = [
    lambda s: [(0, n) for n in s],
    lambda s: [(1, n) if n > 1 else (0, n) for n in s],
    lambda s: [(n // 3, n - n // 4) for n in s],
    lambda s: [(n, n) if i == 0 else (0, n) for i, n in enumerate(s)],  # start = end = extent
    lambda s: [(1, 1) if i == len(s) - 1 else (0, n) for i, n in enumerate(s)],
]


def slices(region):
    return tuple(slice(a, b) for a, b in region)


@pytest.mark.parametrize("name", list(ARRAYS))
@pytest.mark.parametrize("make_region", REGIONS)
def test_region_reads_match_numpy_slicing(name, make_region):
    array = ARRAYS[name]
    region = make_region(array.shape)
    expected = array[slices(region)]

    view = t.plain_read(array, region)
    assert view.dtype == array.dtype
    assert view.shape == expected.shape
    assert not view.flags.writeable
    same_bytes(view, expected, padding=False)
    if expected.size:
        assert np.shares_memory(view, array)  # zero copy
        assert view.strides == array.strides

    for order in "CF":
        out = np.zeros(expected.shape, dtype=array.dtype, order=order)
        assert t.plain_read(array, region, out) is out
        same_bytes(out, expected, padding=False)


def test_zero_dim_and_empty_arrays():
    scalar = np.array(-1.5, dtype=np.float64)
    view = t.plain_read(scalar, [])
    assert view.shape == () and view[()] == -1.5 and np.shares_memory(view, scalar)
    out = np.zeros((), np.float64)
    t.plain_read(scalar, [], out)
    assert out[()] == -1.5

    empty = np.zeros((3, 0, 2), np.int32)
    assert t.plain_read(empty, [(0, 3), (0, 0), (1, 2)]).shape == (3, 0, 1)


def test_reads_see_later_changes_of_the_buffer():
    a = np.arange(12, dtype=np.int64).reshape(3, 4)
    view = t.plain_read(a, [(1, 3), (0, 2)])
    a[1, 0] = -7
    assert view[0, 0] == -7


def test_read_checks_rank_then_ranges_then_out():
    a = np.zeros((2, 3), np.float32)
    wrong_rank_out = np.full((1, 1, 1), 9, np.float32)
    cases = [
        ([(0, 1)] * 3, wrong_rank_out, "Index has different number of dimensions 3 than shape 2"),
        ([(0, 3), (0, 4)], wrong_rank_out, "Index range 0..3 out of bounds for shape dimension 0 with size 2"),
        ([(0, 2), (2, 1)], None, "Index range 2..1 out of bounds for shape dimension 1 with size 3"),
        ([(0, 2), (0, 3)], wrong_rank_out, "out buffer has 3 strides but array has 2 dimensions"),
    ]
    for region, out, message in cases:
        with pytest.raises(RuntimeError) as info:
            t.plain_read(a, region, out)
        assert str(info.value) == message
    read_only = np.full((2, 3), 9, np.float32)
    read_only.flags.writeable = False
    with pytest.raises(RuntimeError, match="^out buffer must be a writable destination, not a read-only view$"):
        t.plain_read(a, [(0, 2), (0, 3)], read_only)
    assert (wrong_rank_out == 9).all() and (read_only == 9).all()


@pytest.mark.parametrize(
    "array",
    [
        np.arange(10)[::-1],
        np.arange(12).reshape(3, 4)[:, ::-1],
        np.arange(12).reshape(3, 4)[::-1, 1:2],
        np.arange(1)[::-1],  # any negative stride, even on a dim of extent 1
    ],
)
def test_negative_strides_are_refused(array):
    with pytest.raises(ValueError, match="^Negative strides are not supported$"):
        t.plain_layout(array)


def test_too_many_dims_and_unsupported_dtypes_are_refused():
    with pytest.raises(ValueError, match=r"^Number of dimensions 9 exceeds the maximum supported 8$"):
        t.plain_layout(np.zeros((1,) * 9))
    # The dtype is converted first.
    with pytest.raises(ValueError, match=r"^Unsupported dtype: dtype\('>i4'\)$"):
        t.plain_layout(np.zeros((1,) * 9, dtype=">i4"))
    with pytest.raises(ValueError, match=r"^Unsupported dtype: dtype\('<U2'\)$"):
        t.plain_layout(np.array(["ab"]))
    # Errors of building the node itself are core errors.
    with pytest.raises(RuntimeError) as info:
        t.plain_layout(np.zeros(3, dtype=np.dtype([])))
    assert str(info.value) == (
        "arrays of a zero-sized dtype are not supported: Dtype { fields: [], shape: [], itemsize: 0, alignment: 1 }"
    )


def test_node_holds_a_reference_to_the_array():
    a = np.arange(5.0)
    before = sys.getrefcount(a)
    view = t.plain_read(a, [(1, 3)])
    del a
    assert view.tolist() == [1.0, 2.0]
    b = np.arange(5.0)
    t.plain_layout(b)
    assert sys.getrefcount(b) == before


@pytest.mark.parametrize("how", ["released", "foreign"])
def test_release_without_thread_state_waits_for_the_next_call(how):
    t.deferred_release_count()  # drains anything left from before
    a = np.arange(4.0)
    base = sys.getrefcount(a)
    assert t.plain_drop(a, how) == 1
    assert sys.getrefcount(a) == base + 1  # still held, queued
    assert t.deferred_release_count() == 0  # any call into the module drains first
    assert sys.getrefcount(a) == base


def test_release_with_thread_state_is_immediate():
    a = np.arange(4.0)
    base = sys.getrefcount(a)
    assert t.plain_drop(a, "attached") == 0
    assert sys.getrefcount(a) == base


def test_deferred_releases_from_many_threads_are_all_performed():
    arrays = [np.arange(3.0) for _ in range(8)]
    bases = [sys.getrefcount(a) for a in arrays]

    def worker(a):
        for _ in range(50):
            t.plain_drop(a, "foreign")

    run_threads(worker, [(a,) for a in arrays])
    t.deferred_release_count()
    assert [sys.getrefcount(a) for a in arrays] == bases
