"""Operand broadcasting (through the private hook
`vek._testing.broadcast_operands(values)`, which returns (variant, shape,
array) per operand: the Array itself for an Array operand, else a new Array
over the operand's storage), and the shape views `vek.broadcast`,
`vek.insert_dim` and `vek.unsqueeze` with their Array methods."""

import numpy as np
import pytest

import vek

from support import check_view_op, hooks as t, needs_hooks


def storage(array):
    return str(array).rsplit("storage=", 1)[1][:-1]


def data(shape, dtype=np.int32):
    return np.arange(int(np.prod(shape)), dtype=dtype).reshape(shape)


# ---- Operand broadcasting ------------------------------------------------------

SHAPES = [
    [(3, 1), (1, 4)],
    [(3,), (2, 3)],
    [(4,), (1, 4)],
    [(), (5,)],
    [(0,), (1,)],
    [(2, 1, 1), (3, 1), (4,)],
    [(1,), (2, 1, 3), ()],
    [(5, 1, 0), (1, 7, 1)],
    [(1, 1, 1, 1, 1, 1, 1, 2), (2, 1)],
]


@needs_hooks
@pytest.mark.parametrize("shapes", SHAPES)
def test_common_shape_and_values_match_numpy(shapes):
    arrays = [data(s) + 10 * i for i, s in enumerate(shapes)]
    common = np.broadcast_shapes(*shapes)
    out = t.broadcast_operands(arrays)
    assert [shape for _, shape, _ in out] == [common] * len(shapes)
    for a, (_, _, result) in zip(arrays, out):
        assert result.shape == common
        np.testing.assert_array_equal(result.numpy(), np.broadcast_to(a, common))


@needs_hooks
@pytest.mark.parametrize("shapes", [[(0,), (2,)], [(3,), (4,)], [(2, 3), (3, 2)], [(1, 2), (3, 1), (4, 1)]])
def test_incompatible_shapes(shapes):
    with pytest.raises(ValueError):
        np.broadcast_shapes(*shapes)
    with pytest.raises(RuntimeError) as e:
        t.broadcast_operands([data(s) for s in shapes])
    assert str(e.value) == "operands could not be broadcast together"


@needs_hooks
@pytest.mark.parametrize(
    "shapes, nodes",
    [
        ([(3, 1), (1, 4)], ["Broadcast<Plain>", "Broadcast<Plain>"]),
        ([(3,), (2, 3)], ["Broadcast<InsertDim<Plain>>", "Plain"]),
        ([(4,), (1, 4)], ["InsertDim<Plain>", "Plain"]),
        ([(5,), (2, 5)], ["Broadcast<InsertDim<Plain>>", "Plain"]),
        ([(2, 1, 1), (3, 1), (4,)], ["Broadcast<Plain>", "Broadcast<InsertDim<Plain>>", "Broadcast<InsertDim<Plain>>"]),
    ],
)
def test_nodes_built_per_operand(shapes, nodes):
    out = t.broadcast_operands([data(s) for s in shapes])
    assert [storage(a) for _, _, a in out] == nodes
    assert [v for v, _, _ in out] == ["storage"] * len(shapes)


@needs_hooks
def test_an_array_of_the_common_shape_stays_the_same_object():
    a = vek.asarray(data((2, 3)))
    out = t.broadcast_operands([data(3), a])
    assert out[1] == ("array", (2, 3), a)
    assert out[1][2] is a


@needs_hooks
def test_scalars_take_the_common_shape_without_nodes():
    a = vek.asarray(data((2, 3)))
    (v0, s0, x), (v1, s1, y) = t.broadcast_operands([2.5, a])
    assert (v0, s0, v1, s1) == ("scalar", (2, 3), "array", (2, 3)) and y is a
    assert storage(x) == "Scalar" and x.dtype == np.float64
    np.testing.assert_array_equal(x.numpy(), np.full((2, 3), 2.5))

    out = t.broadcast_operands([1, 2j])
    assert [(v, s) for v, s, _ in out] == [("scalar", ()), ("scalar", ())]
    out = t.broadcast_operands([np.float16(1), np.zeros((0, 2)), True])
    assert [(v, s) for v, s, _ in out] == [("scalar", (0, 2)), ("storage", (0, 2)), ("scalar", (0, 2))]


@needs_hooks
def test_zero_dim_arrays_and_single_operands():
    z = np.zeros((), dtype=[("a", "<i4")])  # a 0-d struct array stays storage
    out = t.broadcast_operands([z, data(5)])
    assert out[0][:2] == ("storage", (5,)) and storage(out[0][2]) == "Broadcast<InsertDim<Plain>>"

    a = vek.asarray(data((2, 1)))
    assert t.broadcast_operands([a]) == [("array", (2, 1), a)]
    assert t.broadcast_operands([]) == []
    out = t.broadcast_operands([data(3), data((2, 1)), data((1, 3)), data((2, 3))])  # any count
    assert [s for _, s, _ in out] == [(2, 3)] * 4


# ---- broadcast -----------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, target",
    [((1, 3), (2, 3)), ((1, 3), (2, -1)), ((1, 3), (0, 3)), ((3, 1), (3, 2)), ((1, 1, 1), (2, 3, 4)),
     ((2, 1, 4), (-1, 5, -1)), ((0, 1), (0, 7)), ((1,), (6,))],
)
def test_broadcast_matches_numpy(shape, target):
    resolved = tuple(s if e == -1 else e for s, e in zip(shape, target))
    # Region reads narrow the stretched dims to their one element.
    check_view_op(vek.broadcast, lambda a, _: np.broadcast_to(a, resolved), data(shape), target)


def test_broadcast_returns_its_input_when_nothing_changes():
    a = vek.asarray(data((2, 3)))
    assert vek.broadcast(a, (2, 3)) is a
    assert vek.broadcast(a, (-1, -1)) is a
    assert a.broadcast((2, -1)) is a
    n = data((2, 3))
    r = vek.broadcast(n, (2, 3))
    assert isinstance(r, vek.Array) and storage(r) == "Plain"
    n[0, 0] = 99  # a view of the NumPy data, not a copy
    assert r.numpy()[0, 0] == 99


def test_broadcast_result_is_a_view_with_its_inputs_dtype_object():
    a = vek.asarray(data((1, 3)))
    r = a.broadcast((4, 3))
    assert storage(r) == "Broadcast<Plain>"
    assert r.dtype is a.dtype
    np.testing.assert_array_equal(r.numpy(), np.broadcast_to(data((1, 3)), (4, 3)))


def test_broadcast_of_scalars():
    r = vek.broadcast(5, ())
    assert r.shape == () and r.item() == 5
    with pytest.raises(ValueError, match=r"^Cannot broadcast array of shape \[\] to shape \[3\]: different number"):
        vek.broadcast(5, (3,))


@pytest.mark.parametrize(
    "shape, target, exc, message",
    [
        ((2, 3), (4,), ValueError,
         "Cannot broadcast array of shape [2, 3] to shape [4]: different number of dimensions"),
        ((2, 3), 4, ValueError,
         "Cannot broadcast array of shape [2, 3] to shape [4]: different number of dimensions"),
        ((2, 3), (2, -2), ValueError, "Invalid broadcast shape dimension: expected non-negative or -1, got -2"),
        ((1, 3), (-5, -2), ValueError, "Invalid broadcast shape dimension: expected non-negative or -1, got -5"),
        ((2, 3), (1,) * 9, ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
        ((2,), (1,) * 9, ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
        ((2, 3), (2, 4), RuntimeError, "cannot broadcast dim 1 from length 3 to length 4"),
        ((0, 3), (1, 3), RuntimeError, "cannot broadcast dim 0 from length 0 to length 1"),
        ((1, 1), (2**62, 4), RuntimeError,
         "shape has overflowed u64 product with itemsize 4: [4611686018427387904, 4]"),
    ],
)
def test_broadcast_errors(shape, target, exc, message):
    with pytest.raises(exc) as e:
        vek.broadcast(data(shape), target)
    assert str(e.value) == message


def test_broadcast_shape_must_be_an_int_or_a_tuple():
    with pytest.raises(TypeError, match="^expected an int, or a tuple of ints, got list") as e:
        vek.broadcast(data((1, 3)), [2, 3])
    assert e.value.__notes__ == ["while processing 'shape'"]
    with pytest.raises(TypeError) as e:
        vek.broadcast([1, 2], (2, "x"))
    assert e.value.__notes__ == ["while processing 'shape'"]
    # The argument is converted before the array: a bad array goes unnoticed.
    with pytest.raises(TypeError, match="got list"):
        vek.broadcast(np.zeros(3)[::-1], [3])


# ---- insert_dim / unsqueeze ----------------------------------------------------


@pytest.mark.parametrize(
    "shape, dim",
    [((3,), 0), ((3,), 1), ((3,), -1), ((2, 3), (0, 2)), ((2, 3), (2, 0)), ((2, 3), (-1, 0)), ((2, 3), (1, -4)),
     ((), (0, 1)), ((2, 3, 4), (-1, -2, 0)), ((0, 2), 1), ((1,) * 7, 3), ((2, 3), (4, 0, 2))],
)
def test_insert_dim_matches_expand_dims(shape, dim):
    for fn in (vek.insert_dim, vek.unsqueeze):
        check_view_op(fn, np.expand_dims, data(shape), dim)


def test_insert_dim_returns_its_input_for_no_dims_and_shares_the_dtype_object():
    a = vek.asarray(data((2, 3)))
    assert vek.insert_dim(a, ()) is a
    assert a.unsqueeze(()) is a
    r = vek.insert_dim(data((2, 3)), ())
    assert isinstance(r, vek.Array) and r.shape == (2, 3) and storage(r) == "Plain"

    v = a.insert_dim(0)
    assert storage(v) == "InsertDim<Plain>" and v.dtype is a.dtype
    assert a.unsqueeze(1).shape == vek.insert_dim(a, 1).shape == (2, 1, 3)
    np.testing.assert_array_equal(a.unsqueeze(-1).numpy(), data((2, 3))[..., None])
    assert vek.insert_dim(5, (0, 1)).shape == (1, 1)


def test_insert_dim_of_a_view_reads_through_it():
    a = vek.broadcast(data((1, 3)), (2, 3))
    r = vek.insert_dim(a, (1, 3))
    assert storage(r) == "InsertDim<Broadcast<Plain>>"
    np.testing.assert_array_equal(r.numpy(), np.broadcast_to(data((1, 3)), (2, 3))[:, None, :, None])
    np.testing.assert_array_equal(r[1, 0, 1:], [[1], [2]])
    assert r[:, :, 0:0].shape == (2, 1, 0, 1)


@pytest.mark.parametrize(
    "shape, dim, message",
    [
        ((3,), 2, "dim 2 is out of bounds for array of dimension 2"),
        ((3,), -3, "dim -3 is out of bounds for array of dimension 2"),
        ((2, 3), (0, 5, 9), "dim 5 is out of bounds for array of dimension 5"),
        ((2, 3), (0, -4), "repeated dim 0 in `dim` argument to insert_dim"),
        ((2, 3), (3, 1, 3, 1), "repeated dim 1 in `dim` argument to insert_dim"),
        ((1,) * 7, (0, 1), "Cannot insert dims: output ndim 9 exceeds maximum supported 8"),
        ((), (0,) * 20, "Cannot insert dims: output ndim 20 exceeds maximum supported 8"),
    ],
)
def test_insert_dim_errors(shape, dim, message):
    for fn in (vek.insert_dim, vek.unsqueeze, lambda a, d: vek.asarray(a).insert_dim(d)):
        with pytest.raises(ValueError) as e:
            fn(data(shape), dim)
        assert str(e.value) == message


def test_insert_dim_argument_conversion():
    b = data((2, 3))
    with pytest.raises(TypeError, match="^expected an int, or a tuple of ints, got list") as e:
        vek.insert_dim(b, [0, 2])
    assert e.value.__notes__ == ["while processing 'dim'"]
    with pytest.raises(TypeError) as e:
        vek.unsqueeze(b, (0, 1.5))
    assert e.value.__notes__ == ["while processing 'dim'"]
    with pytest.raises(OverflowError) as e:
        vek.insert_dim(b, 2**31)
    assert e.value.__notes__ == ["while processing 'dim'"]
    with pytest.raises(TypeError) as e:
        vek.asarray(b).unsqueeze("0")
    assert e.value.__notes__ == ["while processing 'dim'"]


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: vek.insert_dim(np.zeros(3), 2**63), "dim"),
        (lambda: vek.unsqueeze(np.zeros(3), (0, -(2**63) - 1)), "dim"),
        (lambda: vek.broadcast(np.zeros(3), (2**64,)), "shape"),
        (lambda: vek.broadcast(np.zeros(3), 2**63), "shape"),
    ],
)
def test_integers_beyond_64_bits_raise_the_interpreters_overflow_error(call, argument):
    with pytest.raises(OverflowError) as e:
        call()
    assert str(e.value) == "Python int too large to convert to C long"
    assert e.value.__notes__ == [f"while processing '{argument}'"]


def test_signatures_and_docstrings():
    import inspect

    assert str(inspect.signature(vek.insert_dim)) == "(array, dim)"
    assert str(inspect.signature(vek.unsqueeze)) == "(array, dim)"
    assert str(inspect.signature(vek.broadcast)) == "(array, shape)"
    assert str(inspect.signature(vek.Array.broadcast)) == "(self, /, shape)"
    assert vek.insert_dim.__doc__.startswith("Inserts new length-1 dimensions at specified positions in an array's")
    assert vek.unsqueeze.__doc__.splitlines()[0].endswith("Alias for [`vek.insert_dim()`][vek.insert_dim].")
    assert vek.Array.insert_dim.__doc__ == (
        "Inserts new length-1 dimensions at specified positions. See [`vek.insert_dim()`][vek.insert_dim].")
    assert vek.Array.unsqueeze.__doc__ == ("Inserts new length-1 dimensions at specified positions in the array's "
                                           "shape. See [`vek.unsqueeze()`][vek.unsqueeze].")
    names = vek.__all__
    assert names.index("broadcast") < names.index("insert_dim") < names.index("unsqueeze")
