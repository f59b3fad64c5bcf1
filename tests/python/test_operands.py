"""Python values as operands: each step of the conversion ladder, what it
accepts and refuses, the (rank, precision) codes, the scalar-only mode and
`into_array`. Seen through the private hook `vek._testing.operand`, which
returns (variant, rank, precision, payload, array): payload is the Array
itself, None for storage, or a scalar's value; array is a new Array over the
operand's `into_array`."""

import enum

import numpy as np
import pytest

import vek

from support import hooks as t, needs_hooks

pytestmark = needs_hooks
UNKNOWN = 0xFF


class Color(enum.IntEnum):
    RED = -4


class MyFloat(float):
    pass


class MyComplex(complex):
    pass


# (value, rank, precision, scalar value, dtype of into_array)
SCALARS = [
    # Python scalars: precision unknown, the widest storage of their rank.
    (True, 0, UNKNOWN, True, "bool"),
    (False, 0, UNKNOWN, False, "bool"),
    (5, 2, UNKNOWN, 5, "int64"),
    (-1, 2, UNKNOWN, -1, "int64"),
    (-(2**63), 2, UNKNOWN, -(2**63), "int64"),
    (2**63 - 1, 2, UNKNOWN, 2**63 - 1, "int64"),
    (2**63, 1, UNKNOWN, 2**63, "uint64"),
    (2**64 - 1, 1, UNKNOWN, 2**64 - 1, "uint64"),
    (Color.RED, 2, UNKNOWN, -4, "int64"),
    (1.5, 3, UNKNOWN, 1.5, "float64"),
    (MyFloat(2.5), 3, UNKNOWN, 2.5, "float64"),
    (1j, 4, UNKNOWN, 1j, "complex128"),
    (MyComplex(1, -2), 4, UNKNOWN, 1 - 2j, "complex128"),
    # NumPy scalars: their kind's precision (bool excepted) and exact type.
    (np.True_, 0, UNKNOWN, True, "bool"),
    (np.int8(-3), 2, 0, -3, "int8"),
    (np.int16(-300), 2, 1, -300, "int16"),
    (np.int32(7), 2, 2, 7, "int32"),
    (np.int64(-(2**63)), 2, 3, -(2**63), "int64"),
    (np.uint8(255), 1, 0, 255, "uint8"),
    (np.uint16(65535), 1, 1, 65535, "uint16"),
    (np.uint32(2**32 - 1), 1, 2, 2**32 - 1, "uint32"),
    (np.uint64(2**64 - 1), 1, 3, 2**64 - 1, "uint64"),
    (np.float16(0.1), 3, 1, float(np.float16(0.1)), "float16"),
    (np.float32(0.1), 3, 2, float(np.float32(0.1)), "float32"),
    (np.float64(0.1), 3, 3, 0.1, "float64"),
    (np.complex64(0.1 + 1j), 4, 2, complex(np.complex64(0.1 + 1j)), "complex64"),
    (np.complex128(0.1 - 2j), 4, 3, 0.1 - 2j, "complex128"),
    # 0-d arrays of plain dtypes are scalars too.
    (np.array(7, dtype=np.int32), 2, 2, 7, "int32"),
    (np.array(True), 0, UNKNOWN, True, "bool"),
    (np.array(-0.0, dtype=np.float32), 3, 2, -0.0, "float32"),
]


@pytest.mark.parametrize("value, rank, precision, scalar, dtype", SCALARS)
def test_scalars(value, rank, precision, scalar, dtype):
    variant, r, p, payload, array = t.operand(value)
    assert (variant, r, p) == ("scalar", rank, precision)
    assert payload == scalar and type(payload) is type(scalar)
    if isinstance(scalar, float):
        assert np.signbit(payload) == np.signbit(scalar)
    assert repr(array).endswith("storage=Scalar)")
    assert array.dtype == np.dtype(dtype) and array.shape == ()
    assert array.item() == scalar


@pytest.mark.parametrize("value, rank, precision, scalar, dtype", SCALARS[:-3])
def test_scalar_only_accepts_python_and_numpy_scalars(value, rank, precision, scalar, dtype):
    variant, r, p, payload, _ = t.operand(value, True)
    assert (variant, r, p, payload) == ("scalar", rank, precision, scalar)
    assert t.scalar_from_any(value) == (rank, scalar)


def test_nan_payload_survives():
    _, _, _, payload, array = t.operand(np.float64("nan"))
    assert np.isnan(payload) and np.isnan(array.item())


@pytest.mark.parametrize("value", [2**64, -(2**63) - 1, 10**30])
def test_integers_beyond_64_bits(value):
    for scalar_only in (False, True):
        with pytest.raises(OverflowError) as info:
            t.operand(value, scalar_only)
        assert str(info.value) == "Integer value is too large to fit in 64 bits"


def test_arrays_are_taken_as_they_are():
    a = vek.asarray(np.zeros((2, 3), dtype=np.uint16))
    variant, rank, precision, payload, array = t.operand(a)
    assert (variant, rank, precision) == ("array", 1, 1) and payload is a
    assert array is not a and repr(array) == repr(a)


@pytest.mark.parametrize(
    "value, rank, precision, shape",
    [
        (np.zeros((2, 3), dtype=np.float32), 3, 2, (2, 3)),
        (np.zeros(4, dtype=bool), 0, 0, (4,)),  # a bool array reports precision 0
        (np.zeros((0, 2), dtype=np.complex64), 4, 2, (0, 2)),
        (np.zeros(3, dtype=[("a", "<i4")]), UNKNOWN, UNKNOWN, (3,)),
        (np.zeros((), dtype=[("a", "<i4")]), UNKNOWN, UNKNOWN, ()),  # 0-d struct: storage, not a scalar
        (np.zeros((3, 4))[:, 1], 3, 3, (3,)),  # not contiguous
        (np.broadcast_to(np.int8(1), (2, 5)), 2, 0, (2, 5)),  # zero strides
        ([1, 2, 3], 2, 3, (3,)),
        ([[1.5]], 3, 3, (1, 1)),
        ((True, False), 0, 0, (2,)),
    ],
)
def test_arrays_become_plain_storage(value, rank, precision, shape):
    variant, r, p, payload, array = t.operand(value)
    assert (variant, r, p, payload) == ("storage", rank, precision, None)
    assert array.shape == shape and repr(array).endswith("storage=Plain)")
    assert np.array_equal(array.numpy(), np.asarray(value))


def test_numpy_arrays_are_viewed_not_copied():
    x = np.zeros(3, dtype=np.int64)
    *_, array = t.operand(x)
    x[2] = 9
    assert array.numpy()[2] == 9


class NotAnArray:
    def __array__(self, dtype=None, copy=None):
        return np.arange(3)


@pytest.mark.parametrize(
    "value, error, message",
    [
        (np.arange(4)[::-1], ValueError, "Negative strides are not supported"),
        (np.zeros((2, 2))[:, ::-2], ValueError, "Negative strides are not supported"),
        (np.zeros((1,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
        (np.array(["x"]), ValueError, "Unsupported dtype: dtype('<U1')"),
        (np.array([object()]), ValueError, None),
        ("text", ValueError, "Unsupported dtype: dtype('<U4')"),
        (None, ValueError, None),  # numpy makes an object array
        ([[1], [1, 2]], ValueError, None),  # numpy's own error
    ],
)
def test_array_route_refusals(value, error, message):
    with pytest.raises(error) as info:
        t.operand(value)
    if message is not None:
        assert str(info.value) == message


def test_array_protocol_objects_go_through_asarray():
    variant, rank, precision, _, array = t.operand(NotAnArray())
    assert (variant, rank, precision) == ("storage", 2, 3)
    assert np.array_equal(array.numpy(), np.arange(3))


@pytest.mark.parametrize(
    "value",
    [
        vek.asarray(np.zeros(2)),
        vek.asarray(1.0),
        [1, 2],
        (1,),
        np.array(3),
        np.zeros(2),
        "1",
        None,
    ],
)
def test_scalar_only_refusals(value):
    for fn in (lambda v: t.operand(v, True), t.scalar_from_any):
        with pytest.raises(TypeError) as info:
            fn(value)
        assert str(info.value) == "expected a scalar value"


def test_structured_numpy_scalar_is_storage_even_in_scalar_only_mode():
    value = np.zeros((), dtype=[("a", "<i4")])[()]
    variant, rank, _, _, array = t.operand(value, True)
    assert (variant, rank, array.shape) == ("storage", UNKNOWN, ())
    with pytest.raises(TypeError) as info:
        t.scalar_from_any(value)
    assert str(info.value) == "expected a scalar value"

