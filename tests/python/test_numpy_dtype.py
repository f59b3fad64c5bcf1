"""Conversion between NumPy dtypes and vek's own dtypes, in both directions,
reached through the private test hooks `vek._testing.dtype_roundtrip` (the
text form and aligned flag of the converted dtype, and the NumPy dtype made
back from it) and `vek._testing.scalar_dtype_to_numpy`."""

import numpy as np
import pytest

import vek

from support import hooks as t, needs_hooks

pytestmark = needs_hooks


def roundtrip(dtype):
    return t.dtype_roundtrip(np.dtype(dtype))


def refusal(dtype):
    with pytest.raises(ValueError) as info:
        roundtrip(dtype)
    return str(info.value)


U8 = "Dtype { scalar: U8, shape: [], itemsize: 1, alignment: 1 }"
I32 = "Dtype { scalar: I32, shape: [], itemsize: 4, alignment: 4 }"
F32 = "Dtype { scalar: F32, shape: [], itemsize: 4, alignment: 4 }"


@pytest.mark.parametrize(
    "dtype, text",
    [
        (np.bool_, "bool"),
        (np.int8, "i8"),
        (np.int16, "i16"),
        (np.int32, "i32"),
        (np.int64, "i64"),
        (np.longlong, "i64"),
        (np.uint8, "u8"),
        (np.uint16, "u16"),
        (np.uint32, "u32"),
        (np.uint64, "u64"),
        (np.ulonglong, "u64"),
        (np.float16, "f16"),
        (np.float32, "f32"),
        (np.float64, "f64"),
        (np.complex64, "Complex<f32>"),
        (np.complex128, "Complex<f64>"),
        # A one-byte type has no byte order, whatever it is written with.
        (">u1", "u8"),
    ],
)
def test_scalar_kinds_round_trip(dtype, text):
    got, aligned, back = roundtrip(dtype)
    assert (got, aligned) == (text, False)
    assert back == np.dtype(dtype)
    assert back.isnative


def test_long_double_follows_its_itemsize():
    ld = np.dtype(np.longdouble)
    if ld.itemsize == 8:
        assert roundtrip(ld)[0] == "f64"
    else:
        assert refusal(ld) == f"Unsupported float itemsize: {ld.itemsize}"


@pytest.mark.parametrize(
    "dtype, text, aligned",
    [
        (("i2", (2, 3)), "Dtype { scalar: I16, shape: [2, 3], itemsize: 12, alignment: 2 }", False),
        (("c8", (1, 1, 1, 1)), "Dtype { scalar: ComplexF32, shape: [1, 1, 1, 1], itemsize: 8, alignment: 4 }", False),
        (("u1", (65535,)), "Dtype { scalar: U8, shape: [65535], itemsize: 65535, alignment: 1 }", False),
        # Packed: back to back, alignment 1, flag clear.
        (
            [("a", "u1"), ("b", "i4")],
            f'Dtype {{ fields: [("a", 0, {U8}), ("b", 1, {I32})], shape: [], itemsize: 5, alignment: 1 }}',
            False,
        ),
        # Aligned: the C layout, made back through numpy.dtype(..., align=True).
        (
            np.dtype([("a", "u1"), ("b", "i4")], align=True),
            f'Dtype {{ fields: [("a", 0, {U8}), ("b", 4, {I32})], shape: [], itemsize: 8, alignment: 4 }}',
            True,
        ),
        # A sub-array of structs: the dict made back gets the element size
        # (8), the shape is applied afterwards.
        (
            ([("x", "f4"), ("y", "f4")], (3,)),
            f'Dtype {{ fields: [("x", 0, {F32}), ("y", 4, {F32})], shape: [3], itemsize: 24, alignment: 1 }}',
            False,
        ),
        (np.dtype([]), "Dtype { fields: [], shape: [], itemsize: 0, alignment: 1 }", True),
    ],
)
def test_sub_arrays_and_structs_round_trip(dtype, text, aligned):
    got, got_aligned, back = roundtrip(dtype)
    assert (got, got_aligned) == (text, aligned)
    assert back == np.dtype(dtype)
    assert (back.itemsize, back.alignment) == (np.dtype(dtype).itemsize, np.dtype(dtype).alignment)
    assert back.isalignedstruct == aligned


@pytest.mark.parametrize("align", [False, True])
def test_nested_structs_and_sub_array_fields_round_trip(align):
    inner = np.dtype([("x", "u1"), ("y", "i2")], align=align)
    dtype = np.dtype([("s", inner), ("z", "f4", (2,)), ("n", [("q", "c16")], (2, 1))], align=align)
    _, aligned, back = roundtrip(dtype)
    assert aligned == align
    assert back == dtype
    assert back.fields["s"][0].isalignedstruct == align
    assert (back.itemsize, back.alignment) == (dtype.itemsize, dtype.alignment)


def test_struct_field_order_is_the_names_order():
    # The field list keeps the names' order; the layout is tested in it
    # (names listed against their offsets are refused, see test_refusals).
    dtype = np.dtype({"names": ["b", "a"], "formats": ["i2", "u1"], "offsets": [0, 2]})
    assert roundtrip(dtype)[2].names == ("b", "a")


@pytest.mark.parametrize(
    "dtype, message",
    [
        (np.dtype("U5"), "Unsupported dtype: dtype('<U5')"),
        (np.dtype("S3"), "Unsupported dtype: dtype('S3')"),
        (np.dtype("O"), "Unsupported dtype: dtype('O')"),
        (np.dtype("V4"), "Unsupported dtype: dtype('V4')"),
        (np.dtype("M8[s]"), "Unsupported dtype: dtype('<M8[s]')"),
        (np.dtypes.StringDType(), "Unsupported dtype: StringDType()"),
        (("u1", (1, 1, 1, 1, 1)), "Unsupported dtype: too many dimensions: 5"),
        # The extent check comes before the itemsize check.
        (("u1", (70000,)), "Unsupported dtype: sub-array dimension 70000 exceeds the maximum supported 65535"),
        (("u1", (300, 300)), "Unsupported dtype: itemsize 90000 exceeds the maximum supported 65535"),
        (("i4", (0,)), "Unsupported dtype shape: Dtype shape has zero elements"),
        (
            {"names": ["a", "b"], "formats": ["u1", "i4"], "offsets": [0, 4], "itemsize": 8},
            "Unsupported struct dtype: field offsets are not in a valid packed or aligned layout",
        ),
        (
            {"names": ["b", "a"], "formats": ["u1", "u1"], "offsets": [1, 0]},
            "Unsupported struct dtype: field offsets are not in a valid packed or aligned layout",
        ),
        # A field's own error, not wrapped into a struct error.
        ([("a", "u1"), ("b", "U3")], "Unsupported dtype: dtype('<U3')"),
        ([("a", "u1"), ("b", "i4", (0,))], "Unsupported dtype shape: Dtype shape has zero elements"),
        # A name that cannot be read as UTF-8 text.
        ([("\ud800", "u1")], "Unsupported struct dtype: dtype([('\\ud800', 'u1')])"),
    ],
)
def test_refusals(dtype, message):
    assert refusal(dtype) == message


@pytest.mark.parametrize(
    "dtype, offending",
    [
        (">i4", ">i4"),
        (">u2", ">u2"),
        (">f2", ">f2"),
        (">f8", ">f8"),
        (">c8", ">c8"),
        (">c16", ">c16"),
        (np.dtype("<i8").newbyteorder(">"), ">i8"),
        ((">i2", (2, 3)), ">i2"),
        ([("a", "u1"), ("b", ">i4")], ">i4"),
        ([("s", [("x", "u1"), ("y", ">f4")])], ">f4"),
        (([("x", "<f4"), ("y", ">f4")], (3,)), ">f4"),
        ([("a", ">i2", (2,))], ">i2"),
    ],
)
def test_non_native_byte_order_is_refused_at_any_level(dtype, offending):
    # Taken as native, the data would come back byte-swapped.
    assert refusal(dtype) == f"Unsupported dtype: {np.dtype(offending)!r}"


def test_byte_order_refusal_comes_after_the_other_rules():
    assert refusal((">i4", (0,))) == "Unsupported dtype shape: Dtype shape has zero elements"
    assert refusal((">i4", (1, 1, 1, 1, 1))) == "Unsupported dtype: too many dimensions: 5"
    if np.dtype(np.longdouble).itemsize == 16:
        assert refusal(np.dtype(np.longdouble).newbyteorder()) == "Unsupported float itemsize: 16"


def test_not_a_dtype_is_a_type_error():
    with pytest.raises(TypeError):
        t.dtype_roundtrip("i4")


def test_dtype_that_numpy_cannot_reproduce_is_refused():
    # u8 (kind number 4) with alignment 2: NumPy's uint8 has alignment 1.
    with pytest.raises(ValueError, match=r"^numpy dtype itemsize or alignment mismatch: \(1, 1\) != \(1, 2\)$"):
        t.scalar_dtype_to_numpy(4, 1, 2)
    assert t.scalar_dtype_to_numpy(11, 8, 4) == np.complex64
