"""The `params` dictionary: which settings it sets, how each value is
converted, and which error wins when several things are wrong. Checked
through the private hook `vek._testing.parse_params`, which returns the
parsed fields (None where unset; `encoder` as (level, filter numbers) with
byte shuffle 0 and bit shuffle 1)."""

import collections
import re

import numpy as np
import pytest

import vek

from support import hooks, needs_hooks

pytestmark = needs_hooks


def parse(*args, **kwargs):
    return hooks.parse_params(*args, **kwargs)


UNSET = {
    "block_shape": None,
    "block_shape_fixed_dims": None,
    "block_size": None,
    "read_size": None,
    "encoder": None,
}


class Index:
    """An int-like object known only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def parsed(**fields):
    return {**UNSET, **fields}


@pytest.mark.parametrize(
    "params",
    [
        None,
        {},
        {key: None for key in UNSET if key != "encoder"}
        | {"codec": None, "compression_level": None, "filters": None},
        collections.OrderedDict(),
    ],
)
def test_absent_settings_stay_unset(params):
    assert parse(params) == UNSET


@pytest.mark.parametrize(
    "params, expected",
    [
        # block_shape: any sequence of u32, unchecked against any shape here
        ({"block_shape": [1, 2]}, parsed(block_shape=[1, 2])),
        ({"block_shape": (0, 2**32 - 1)}, parsed(block_shape=[0, 2**32 - 1])),
        ({"block_shape": np.array([5, 6], dtype=np.int64)}, parsed(block_shape=[5, 6])),
        ({"block_shape": [np.uint8(7), True, Index(3)]}, parsed(block_shape=[7, 1, 3])),
        ({"block_shape": []}, parsed(block_shape=[])),
        ({"block_shape": list(range(1, 9))}, parsed(block_shape=list(range(1, 9)))),
        # block_shape_fixed_dims: bools or NumPy bools
        ({"block_shape_fixed_dims": [True, False]}, parsed(block_shape_fixed_dims=[True, False])),
        (
            {"block_shape_fixed_dims": np.array([False, True, True])},
            parsed(block_shape_fixed_dims=[False, True, True]),
        ),
        ({"block_shape_fixed_dims": (np.True_,)}, parsed(block_shape_fixed_dims=[True])),
        ({"block_shape_fixed_dims": [True] * 8}, parsed(block_shape_fixed_dims=[True] * 8)),
        # block_size: stored as given
        ({"block_size": 0}, parsed(block_size=0)),
        ({"block_size": 2**64 - 1}, parsed(block_size=2**64 - 1)),
        ({"block_size": True}, parsed(block_size=1)),
        ({"block_size": np.uint64(5)}, parsed(block_size=5)),
        ({"block_size": Index(12)}, parsed(block_size=12)),
        # read_size: min raised to 1, max to at least min
        ({"read_size": 4096}, parsed(read_size=(4096, 4096))),
        ({"read_size": (4096,)}, parsed(read_size=(4096, 4096))),
        ({"read_size": (0, 0)}, parsed(read_size=(1, 1))),
        ({"read_size": 0}, parsed(read_size=(1, 1))),
        ({"read_size": (10, 5)}, parsed(read_size=(10, 10))),
        ({"read_size": (5, 2**64 - 1)}, parsed(read_size=(5, 2**64 - 1))),
        ({"read_size": np.int64(7)}, parsed(read_size=(7, 7))),
        # encoder: unset defaults are level 3 with [byte shuffle]
        ({"codec": "zstd"}, parsed(encoder=(3, [0]))),
        ({"compression_level": 9}, parsed(encoder=(9, [0]))),
        ({"compression_level": -128}, parsed(encoder=(-128, [0]))),
        ({"compression_level": np.int16(127)}, parsed(encoder=(127, [0]))),
        ({"filters": ["bit-shuffle"]}, parsed(encoder=(3, [1]))),
        ({"filters": []}, parsed(encoder=(3, []))),
        (
            {"filters": ("byte-shuffle", "bit-shuffle", "bit-shuffle", "byte-shuffle")},
            parsed(encoder=(3, [0, 1, 1, 0])),
        ),
        (
            {"codec": "zstd", "compression_level": 19, "filters": ["bit-shuffle", "byte-shuffle"]},
            parsed(encoder=(19, [1, 0])),
        ),
        (
            {"block_shape": [4, 8], "block_shape_fixed_dims": [True, False], "block_size": 1024, "read_size": (1, 2)},
            parsed(block_shape=[4, 8], block_shape_fixed_dims=[True, False], block_size=1024, read_size=(1, 2)),
        ),
    ],
)
def test_accepted_values(params, expected):
    assert parse(params) == expected


def test_dict_subclass_is_read_as_a_plain_dict():
    class Params(dict):
        def items(self):
            raise AssertionError("not used")

    assert parse(Params(block_size=3)) == parsed(block_size=3)


def test_params_must_be_a_dict():
    assert parse() == UNSET
    with pytest.raises(TypeError) as info:
        parse([("block_size", 1)])
    assert str(info.value) == "'list' object is not an instance of 'dict'"
    assert info.value.__notes__ == ["while processing 'params'"]


def type_error(key, type_, inner):
    return f"{key} must be of type {type_}: {inner}"


@pytest.mark.parametrize(
    "params, message",
    [
        # block_shape
        ({"block_shape": "12"}, type_error("block_shape", "list[u32]", "TypeError: a str cannot be taken as a sequence of ints")),
        ({"block_shape": 3}, type_error("block_shape", "list[u32]", "TypeError: 'int' object is not an instance of 'Sequence'")),
        ({"block_shape": {1: 2}}, type_error("block_shape", "list[u32]", "TypeError: 'dict' object is not an instance of 'Sequence'")),
        ({"block_shape": [1.0]}, type_error("block_shape", "list[u32]", "TypeError: 'float' object cannot be interpreted as an integer")),
        # an extent outside u32: the value and the range
        ({"block_shape": [1, -1]}, type_error("block_shape", "list[u32]", "OverflowError: -1 is out of range for u32 (0 to 4294967295)")),
        ({"block_shape": [2**32]}, type_error("block_shape", "list[u32]", "OverflowError: 4294967296 is out of range for u32 (0 to 4294967295)")),
        ({"block_shape": (np.int64(2**40),)}, type_error("block_shape", "list[u32]", "OverflowError: 1099511627776 is out of range for u32 (0 to 4294967295)")),
        ({"block_shape": [-(2**70)]}, type_error("block_shape", "list[u32]", f"OverflowError: {-(2**70)} is out of range for u32 (0 to 4294967295)")),
        # the first failing item decides
        ({"block_shape": [1, "x", -1]}, type_error("block_shape", "list[u32]", "TypeError: 'str' object cannot be interpreted as an integer")),
        # block_shape_fixed_dims: ints are not bools
        ({"block_shape_fixed_dims": [1, 0]}, type_error("block_shape_fixed_dims", "list[bool]", "TypeError: 'int' object is not an instance of 'bool'")),
        ({"block_shape_fixed_dims": np.array([1, 0])}, type_error("block_shape_fixed_dims", "list[bool]", "TypeError: 'int64' object is not an instance of 'bool'")),
        ({"block_shape_fixed_dims": "10"}, type_error("block_shape_fixed_dims", "list[bool]", "TypeError: a str cannot be taken as a sequence of bools")),
        ({"block_shape_fixed_dims": True}, type_error("block_shape_fixed_dims", "list[bool]", "TypeError: 'bool' object is not an instance of 'Sequence'")),
        # block_size
        ({"block_size": -1}, type_error("block_size", "u64", "OverflowError: can't convert negative int to unsigned")),
        ({"block_size": 2**64}, type_error("block_size", "u64", "OverflowError: int too big to convert")),
        ({"block_size": 1.0}, type_error("block_size", "u64", "TypeError: 'float' object cannot be interpreted as an integer")),
        ({"block_size": "1"}, type_error("block_size", "u64", "TypeError: 'str' object cannot be interpreted as an integer")),
        # read_size: an int or a tuple, never a list
        ({"read_size": [1, 2]}, type_error("read_size", "ItemOrTuple<u64>", "TypeError: expected an int, or a tuple of ints, got list")),
        ({"read_size": 1.5}, type_error("read_size", "ItemOrTuple<u64>", "TypeError: expected an int, or a tuple of ints, got float")),
        ({"read_size": -1}, type_error("read_size", "ItemOrTuple<u64>", "OverflowError: can't convert negative int to unsigned")),
        ({"read_size": (1, -1)}, type_error("read_size", "ItemOrTuple<u64>", "OverflowError: can't convert negative int to unsigned")),
        ({"read_size": (1, "2")}, type_error("read_size", "ItemOrTuple<u64>", "TypeError: 'str' object cannot be interpreted as an integer")),
        # codec
        ({"codec": 1}, type_error("codec", "str", "TypeError: 'int' object is not an instance of 'str'")),
        ({"codec": b"zstd"}, type_error("codec", "str", "TypeError: 'bytes' object is not an instance of 'str'")),
        # compression_level
        ({"compression_level": 2**40}, type_error("compression_level", "i32", "OverflowError: out of range integral type conversion attempted")),
        ({"compression_level": "3"}, type_error("compression_level", "i32", "TypeError: 'str' object cannot be interpreted as an integer")),
        ({"compression_level": 3.0}, type_error("compression_level", "i32", "TypeError: 'float' object cannot be interpreted as an integer")),
        # filters
        ({"filters": "byte-shuffle"}, type_error("filters", "list[str]", "TypeError: a str cannot be taken as a sequence of strs")),
        ({"filters": 5}, type_error("filters", "list[str]", "TypeError: 'int' object is not an instance of 'Sequence'")),
        ({"filters": ["byte-shuffle", 1]}, type_error("filters", "list[str]", "TypeError: 'int' object is not an instance of 'str'")),
        # keys
        ({1: 2}, "'int' object is not an instance of 'str'"),
        ({b"block_size": 2}, "'bytes' object is not an instance of 'str'"),
        ({"zeta": 1, "alpha": 2, "block_size": 4}, "Unexpected array params kwargs: alpha, zeta"),
        # leftover keys in ascending UTF-8 byte order, values never looked at
        ({"\u00e9": object(), "b": object(), "B": None, "a": 1}, "Unexpected array params kwargs: B, a, b, \u00e9"),
        ({"Block_size": 4}, "Unexpected array params kwargs: Block_size"),
    ],
)
def test_type_errors(params, message):
    with pytest.raises(TypeError) as info:
        parse(params)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_type_error_too_large_for_int64_is_overflow():
    with pytest.raises(TypeError, match=r"^compression_level must be of type i32: OverflowError: "):
        parse({"compression_level": 2**70})


@pytest.mark.parametrize(
    "params, error, message",
    [
        ({"read_size": ()}, ValueError, "read_size must be a scalar or a 2-element tuple, got 0 elements"),
        ({"read_size": (1, 2, 3)}, ValueError, "read_size must be a scalar or a 2-element tuple, got 3 elements"),
        ({"codec": "ZSTD"}, ValueError, "Unsupported codec: ZSTD"),
        ({"codec": "lz4"}, ValueError, "Unsupported codec: lz4"),
        ({"codec": ""}, ValueError, "Unsupported codec: "),
        ({"filters": ["lz4"]}, ValueError, "Unsupported filter: lz4"),
        ({"filters": ["byte-shuffle", "Bit-shuffle", "lz4"]}, ValueError, "Unsupported filter: Bit-shuffle"),
        ({"compression_level": 128}, RuntimeError, "compression level 128 is out of the supported range"),
        ({"compression_level": -129}, RuntimeError, "compression level -129 is out of the supported range"),
        ({"compression_level": 2**31 - 1}, RuntimeError, "compression level 2147483647 is out of the supported range"),
        ({"filters": ["bit-shuffle"] * 5}, RuntimeError, "At most 4 filters are supported"),
    ],
)
def test_value_errors(params, error, message):
    with pytest.raises(error) as info:
        parse(params)
    assert type(info.value) is error
    assert str(info.value) == message


@pytest.mark.parametrize("key", ["block_shape", "block_shape_fixed_dims"])
def test_more_than_eight_block_dims_is_an_error(key):
    value = [1] * 9 if key == "block_shape" else [True] * 9
    with pytest.raises(RuntimeError, match=re.escape("Too many dimensions: 9 (max=8)")):
        parse({key: value})


@pytest.mark.parametrize(
    "params, error, message",
    [
        # a non-str key before any value
        ({"block_size": "x", 1: 2}, TypeError, "'int' object is not an instance of 'str'"),
        # type errors in the fixed key order, not the keys' sort order
        ({"read_size": [1, 2], "codec": 5}, TypeError, "read_size must be of type ItemOrTuple<u64>"),
        ({"filters": 5, "compression_level": "x", "codec": 5}, TypeError, "codec must be of type str"),
        # a type error before leftover keys, and leftover keys before any value check
        ({"zeta": 1, "alpha": 2, "block_size": "4"}, TypeError, "block_size must be of type u64"),
        ({"read_size": (1, 2, 3), "extra": 1}, TypeError, "Unexpected array params kwargs: extra"),
        ({"block_shape": [1] * 9, "extra": 1}, TypeError, "Unexpected array params kwargs: extra"),
        ({"block_shape": [1] * 9, "filters": 5}, TypeError, "filters must be of type list[str]"),
        # then the values, applied in the fixed order
        ({"block_shape": [1] * 9, "codec": "lz4"}, RuntimeError, "Too many dimensions: 9 (max=8)"),
        ({"read_size": (1, 2, 3), "codec": "lz4"}, ValueError, "got 3 elements"),
        ({"codec": "lz4", "filters": ["lz4"]}, ValueError, "Unsupported codec: lz4"),
        ({"codec": "lz4", "compression_level": 1000}, ValueError, "Unsupported codec: lz4"),
        ({"compression_level": 1000, "filters": ["lz4"]}, RuntimeError, "compression level 1000 is out"),
        ({"filters": ["lz4"] + ["bit-shuffle"] * 4}, ValueError, "Unsupported filter: lz4"),
    ],
)
def test_check_order(params, error, message):
    with pytest.raises(error) as info:
        parse(params)
    assert type(info.value) is error
    assert message in str(info.value)
