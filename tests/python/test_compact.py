"""`vek.compact` and `Array.compact`: input conversion, the stored blocks
(filter layouts checked against independent references, every frame decoded
with the separate `zstandard` package), reads that decode only the blocks they
touch, round trips, params and errors.

The stored layout is read through the private hooks
`vek._testing.compact_info` (block layout, settings and the raw frames) and
`vek._testing.decode_counts` (how a read decoded its blocks)."""

import itertools

import numcodecs
import numpy as np
import pytest
import zstandard

import vek

from support import ALIGNED, KINDS, NESTED, PACKED, hooks as t, needs_hooks, run_threads, same_bytes


def rng(seed=0):
    return np.random.default_rng(seed)


def sample(dtype, shape, seed=0):
    """Values of every kind a dtype holds, specials included, with zeroed padding."""
    dtype = np.dtype(dtype)
    r = rng(seed)
    n = int(np.prod(shape))
    if dtype.names:
        out = np.zeros(shape, dtype)
        for name in dtype.names:
            field = dtype.fields[name][0]
            out[name] = sample(field.base, shape + field.shape, seed + 1)
        return out
    if dtype.kind == "b":
        return r.integers(0, 2, shape).astype(bool)
    if dtype.kind in "iu":
        return r.integers(np.iinfo(dtype).min, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True)
    if dtype.kind == "f":
        x = (r.standard_normal(n) * 1e3).astype(dtype)
        x[: min(n, 4)] = [np.nan, np.inf, -np.inf, -0.0][: min(n, 4)]
        return x.reshape(shape)
    part = np.dtype(f"f{dtype.itemsize // 2}")
    out = np.empty(shape, dtype)
    out.real, out.imag = sample(part, shape, seed), sample(part, shape, seed + 1)
    return out


# --- independent references of the stored layout ------------------------------


def byte_shuffle_ref(raw, s):
    """Plane k holds byte k of every item."""
    return np.frombuffer(raw, np.uint8).reshape(-1, s).T.tobytes()


def bit_shuffle_ref(raw, s):
    """Bulk of N8 = N // 8 * 8 items: bit (8b + k) * N8 + e is bit k of byte b of
    item e (bits of a byte numbered from the least significant); the last
    N - N8 items follow unchanged."""
    items = np.frombuffer(raw, np.uint8).reshape(-1, s)
    n8 = len(items) // 8 * 8
    bits = np.unpackbits(items[:n8, :, None], axis=2, bitorder="little")  # [e, b, k]
    rows = bits.transpose(1, 2, 0)  # [b, k, e]
    return np.packbits(rows.reshape(-1), bitorder="little").tobytes() + items[n8:].tobytes()


FILTER_REFS = {"byte-shuffle": byte_shuffle_ref, "bit-shuffle": bit_shuffle_ref}
CHAINS = [list(c) for n in range(5) for c in itertools.product(FILTER_REFS, repeat=n)]


def filtered_ref(raw, itemsize, chain):
    for name in chain:
        raw = FILTER_REFS[name](raw, itemsize)
    return raw


def blocks_ref(x, block_shape):
    """Every block of x as bytes, row-major over the block grid, each in
    row-major order of the full block shape, zero past the array's edge."""
    grid = [-(-n // b) for n, b in zip(x.shape, block_shape)]
    out = []
    for pos in itertools.product(*map(range, grid)):
        block = np.zeros(block_shape, x.dtype)
        part = x[tuple(slice(p * b, (p + 1) * b) for p, b in zip(pos, block_shape))]
        block[tuple(slice(0, n) for n in np.shape(part))] = part
        out.append(block.tobytes())
    return out


def zstd_frame(frame):
    """The content of exactly one zstd frame, decoded by the zstandard package."""
    d = zstandard.ZstdDecompressor().decompressobj()
    content = d.decompress(frame)
    assert d.eof and d.unused_data == b""
    return content


def check_stored_blocks(c, x, chain):
    """Every frame of `c` is one zstd frame with its content size, no checksum
    and no dictionary, holding the filtered block of `x`."""
    info = t.compact_info(c)
    expected = blocks_ref(x, info["block_shape"])
    assert info["filters"] == chain
    assert info["nblocks"] == len(expected) == len(info["frames"])
    assert info["block_size"] == int(np.prod(info["block_shape"]))
    for frame, raw in zip(info["frames"], expected):
        header = zstandard.get_frame_parameters(frame)
        assert header.content_size == len(raw)
        assert not header.has_checksum and header.dict_id == 0
        assert zstd_frame(frame) == filtered_ref(raw, x.dtype.itemsize, chain)


# --- filters ---------------------------------------------------------------


def dtype_of_size(s):
    return {1: "u1", 2: "u2", 4: "u4", 8: "u8", 16: "c16"}.get(s) or np.dtype([("v", "u1", (s,))])


ITEMSIZES = [*range(1, 17), 24, 33]
COUNTS = [1, 7, 8, 17, 19, 129, 300]


def one_block(x, filters):
    """x compacted as a single block, so the frame holds exactly x's bytes filtered."""
    c = vek.compact(x, params={"block_shape": list(x.shape), "filters": filters})
    (frame,) = t.compact_info(c)["frames"]
    same_bytes(c.numpy(), x)
    return zstd_frame(frame)


def raw_items(s, n, seed=0):
    return np.frombuffer(rng(seed).bytes(s * n), dtype_of_size(s))


@needs_hooks
@pytest.mark.parametrize("s", ITEMSIZES)
def test_byte_shuffle_layout(s):
    for n in COUNTS:
        x = raw_items(s, n, n)
        got = one_block(x, ["byte-shuffle"])
        assert got == byte_shuffle_ref(x.tobytes(), s)
        assert got == numcodecs.Shuffle(elementsize=s).encode(x.tobytes()).tobytes()


@needs_hooks
def test_byte_shuffle_worked_examples():
    x = np.arange(16, dtype=np.uint8).view("<u2")
    assert one_block(x, ["byte-shuffle"]).hex() == "00020406080a0c0e01030507090b0d0f"
    x = np.frombuffer(bytes.fromhex("a0a1a2b0b1b2"), dtype_of_size(3))
    assert one_block(x, ["byte-shuffle"]).hex() == "a0b0a1b1a2b2"


@needs_hooks
@pytest.mark.parametrize("s", ITEMSIZES)
def test_bit_shuffle_layout(s):
    for n in COUNTS:
        x = raw_items(s, n, n)
        assert one_block(x, ["bit-shuffle"]) == bit_shuffle_ref(x.tobytes(), s)


@needs_hooks
def test_bit_shuffle_worked_examples():
    x = np.array([1, 0, 0, 0, 0, 0, 0, 0x80], np.uint8)
    assert one_block(x, ["bit-shuffle"]).hex() == "0100000000000080"
    x = np.zeros(8, "<u2")
    x[3] = 0x0100
    expected = bytearray(16)
    expected[8] = 0x08  # row 8: bit 0 of byte 1
    assert one_block(x, ["bit-shuffle"]) == bytes(expected)
    x = np.arange(19, dtype="<u4") * 0x01010101
    got = one_block(x, ["bit-shuffle"])
    assert got[64:] == x[16:].tobytes()  # 32 rows of 2 bytes, then 3 items as they are


@needs_hooks
@pytest.mark.parametrize("chain", CHAINS, ids=lambda c: "+".join(c) or "none")
@pytest.mark.parametrize("dtype", ["u1", "<f8", np.dtype([("v", "u1", (3,))])], ids=["u1", "f8", "V3"])
def test_every_filter_chain_stores_and_round_trips(chain, dtype):
    x = sample(dtype, (5, 11), seed=len(chain))
    c = vek.compact(x, params={"block_shape": [2, 4], "filters": chain})
    check_stored_blocks(c, x, chain)
    same_bytes(c.numpy(), x)


# --- stored blocks -----------------------------------------------------------


@needs_hooks
@pytest.mark.parametrize(
    "shape, block_shape",
    [
        ((3,), [2]),  # the second block is zero-padded
        ((5,), [2]),
        ((3, 5), [2, 2]),
        ((4, 4), [2, 2]),
        ((7, 1, 6), [3, 1, 4]),
        ((2, 3, 1, 2, 3, 2, 1, 2), [1, 2, 1, 2, 2, 1, 1, 2]),
    ],
)
def test_edge_blocks_are_zero_padded(shape, block_shape):
    x = (np.arange(np.prod(shape), dtype=np.float32) + 1).reshape(shape)
    c = vek.compact(x, params={"block_shape": block_shape})
    check_stored_blocks(c, x, ["byte-shuffle"])
    info = t.compact_info(c, decode=True)
    assert info["blocks"] == blocks_ref(x, block_shape)
    assert info["shape"] == shape and info["block_shape"] == tuple(block_shape)


@needs_hooks
def test_zero_d_array_is_one_block():
    c = vek.compact(2.5)
    info = t.compact_info(c)
    assert (c.shape, info["block_shape"], info["nblocks"], info["block_size"]) == ((), (), 1, 1)
    assert len(info["entries"]) == 1
    assert zstd_frame(info["frames"][0]) == np.float64(2.5).tobytes()
    assert c.item() == 2.5


@needs_hooks
@pytest.mark.parametrize("shape", [(0,), (3, 0), (0, 4, 2)])
def test_zero_extent_has_no_blocks(shape):
    x = np.zeros(shape, np.int16)
    c = vek.compact(x)
    assert t.compact_info(c)["nblocks"] == 0 and t.compact_info(c)["frames"] == []
    same_bytes(c.numpy(), x)


@needs_hooks
@pytest.mark.parametrize("source_block, order", [([4, 2], [0, 2, 1, 3]), ([2, 4], [0, 1, 2, 3])])
def test_frames_lie_in_production_order(source_block, order):
    # Regions of whole new blocks follow the source's block shape: a (4, 2)
    # source region holds new blocks 0 and 2, so they are produced first.
    x = np.arange(16, dtype=np.float32).reshape(4, 4)
    source = vek.compact(x, params={"block_shape": source_block, "read_size": 32})
    c = vek.compact(source, params={"block_shape": [2, 2]})
    entries = t.compact_info(c)["entries"]
    assert sorted(range(4), key=lambda i: entries[i][0]) == order
    check_stored_blocks(c, x, ["byte-shuffle"])


# --- round trips --------------------------------------------------------------


@pytest.mark.parametrize("dtype", KINDS + [PACKED, ALIGNED, NESTED], ids=str)
@pytest.mark.parametrize("block_shape", [None, [3, 5]])
def test_round_trip(dtype, block_shape):
    x = sample(dtype, (7, 13))
    c = vek.compact(x, params={"block_shape": block_shape})
    assert c.dtype == x.dtype and c.shape == x.shape
    same_bytes(c.numpy(), x)
    same_bytes(c.numpy((slice(2, 6), slice(4, 13))), x[2:6, 4:13])
    same_bytes(vek.compact(c).numpy(), x)


@pytest.mark.parametrize("dtype", ["u1", "f8", "c8", PACKED], ids=str)
def test_eight_dims(dtype):
    shape = (2, 3, 1, 2, 3, 2, 1, 3)
    x = sample(dtype, shape)
    c = vek.compact(x, params={"block_shape": [1, 2, 1, 2, 2, 1, 1, 2]})
    same_bytes(c.numpy(), x)
    index = (1, slice(1, 3), 0, slice(None), slice(0, 2), 1, slice(None), slice(1, 3))
    same_bytes(c.numpy(index), x[index])
    same_bytes(vek.compact(x).numpy(), x)


@pytest.mark.parametrize(
    "value",
    [[1, 2, 3], (1.5, 2.0), [[1, 2], [3, 4], [5, 6]], np.array([66, 8]), 7, 2.5, 1 + 2j, True,
     np.float32(1.25), np.int8(-3), np.arange(24, dtype="u2").reshape(2, 3, 4)[:, 1:, ::2]],
    ids=repr,
)
def test_inputs_convert_like_numpy_asarray(value):
    c = vek.compact(value)
    same_bytes(c.numpy(), np.asarray(value))
    assert repr(c).endswith("storage=Compact)")


@needs_hooks
def test_compacting_an_array_makes_a_new_one_and_keeps_the_input():
    x = sample("i4", (9, 10))
    a = vek.compact(x, params={"block_shape": [4, 3]})
    before = t.compact_info(a)
    b = vek.compact(a)
    assert b is not a and type(b) is vek.Array
    same_bytes(a.numpy(), x)
    same_bytes(b.numpy(), x)
    # decoded and encoded again with the inherited settings: the same frames
    assert t.compact_info(b)["frames"] == before["frames"] == t.compact_info(a)["frames"]
    plain = vek.asarray(x)
    same_bytes(vek.compact(plain).numpy(), x)
    assert repr(plain).endswith("storage=Plain)")


@needs_hooks
@pytest.mark.skipif(not hasattr(vek, "broadcast") or not hasattr(vek, "insert_dim"), reason="needs shape operations")
def test_materialises_a_lazy_chain_with_the_sources_codec():
    x = sample("i2", (5,))
    a = vek.compact(x, params={"compression_level": 7, "filters": ["bit-shuffle"]})
    lazy = vek.broadcast(vek.insert_dim(a, 0), (6, 5))
    c = vek.compact(lazy, params={"block_shape": [4, 2]})
    assert repr(c) == "Array(shape=(6, 5,), dtype=i16, storage=Compact)"
    expected = np.broadcast_to(x, (6, 5))
    same_bytes(c.numpy(), expected)
    assert (t.compact_info(c)["level"], t.compact_info(c)["filters"]) == (7, ["bit-shuffle"])
    check_stored_blocks(c, expected, ["bit-shuffle"])


def test_repr():
    assert repr(vek.compact(np.zeros(1000))) == "Array(shape=(1000,), dtype=f64, storage=Compact)"
    assert str(vek.compact(np.zeros((3, 4), np.float32))) == "Array(shape=(3, 4,), dtype=f32, storage=Compact)"
    assert repr(vek.compact(True)) == "Array(shape=(), dtype=bool, storage=Compact)"


# --- reads decode only the blocks they touch ------------------------------------


def counts(a, index=None, out=None):
    fast, in_place, scratch, decoded, result = t.decode_counts(a, index, out=out)
    return (fast, in_place, scratch, decoded), result


@pytest.fixture
def ten():
    x = np.arange(10, dtype=np.float32)
    return x, vek.compact(x, params={"block_shape": [4]})


@needs_hooks
@pytest.mark.parametrize(
    "index, expected",
    [
        (slice(4, 8), (1, 0, 0, [1])),  # exactly one block: straight into the destination
        (slice(4, 10), (0, 1, 1, [1, 2])),  # block 2 is only partly covered (padding)
        (slice(2, 10), (0, 1, 2, [0, 1, 2])),
        (slice(0, 3), (0, 0, 1, [0])),
        (slice(5, 6), (0, 0, 1, [1])),
        (slice(3, 3), (0, 0, 0, [])),
        (slice(None), (0, 2, 1, [0, 1, 2])),
    ],
)
def test_one_dim_reads(ten, index, expected):
    x, c = ten
    got, result = counts(c, index)
    assert got == expected
    same_bytes(result, x[index])


@needs_hooks
@pytest.mark.parametrize(
    "block_shape, expected",
    [
        # the region is wider than a block whose first extent is 2: no block lands in place
        ([2, 3], (0, 0, 2, [0, 1])),
        # blocks one row high chain into the destination
        ([1, 3], (0, 4, 0, [0, 1, 2, 3])),
    ],
)
def test_two_dim_in_place_needs_chained_blocks(block_shape, expected):
    x = sample("i2", (6, 6))
    c = vek.compact(x, params={"block_shape": block_shape})
    got, result = counts(c, (slice(0, 2), slice(0, 6)))
    assert got == expected
    same_bytes(result, x[0:2])


@needs_hooks
def test_column_major_destination_never_decodes_in_place():
    x = sample("f8", (6, 6))
    c = vek.compact(x, params={"block_shape": [1, 3]})
    out = np.zeros((2, 6), order="F")
    got, result = counts(c, (slice(0, 2), slice(0, 6)), out=out)
    assert result is out
    assert got == (0, 0, 4, [0, 1, 2, 3])
    same_bytes(out, np.asfortranarray(x[0:2]))


@needs_hooks
def test_zero_d_read_is_the_fast_path():
    got, result = counts(vek.compact(np.int32(7)))
    assert got == (1, 0, 0, [0]) and result == 7


def overlapped(region, block_shape, shape):
    grid = [-(-n // b) for n, b in zip(shape, block_shape)]
    ranges = [range(r.start // b, -(-r.stop // b)) for r, b in zip(region, block_shape)]
    return {int(np.ravel_multi_index(p, grid)) for p in itertools.product(*ranges)}


@pytest.fixture(scope="module")
def large():
    x = rng(5).standard_normal((1536, 1536), dtype=np.float32)
    return x, {"default": vek.compact(x), "64x64": vek.compact(x, params={"block_shape": [64, 64]})}


@needs_hooks
@pytest.mark.parametrize("layout", ["default", "64x64"])
@pytest.mark.parametrize("region_shape", [(32, 32), (1, 1024), (1024, 1), (8, 128)])
def test_random_4k_region_decodes_each_overlapped_block_once(large, layout, region_shape):
    x, arrays = large
    c = arrays[layout]
    block_shape = t.compact_info(c)["block_shape"]
    r = rng(sum(region_shape))
    for _ in range(10):
        start = [int(r.integers(0, n - e + 1)) for n, e in zip(x.shape, region_shape)]
        region = tuple(slice(s, s + e) for s, e in zip(start, region_shape))
        (_, _, _, decoded), result = counts(c, region)
        same_bytes(result, x[region])
        assert sorted(decoded) == sorted(set(decoded))  # each block once
        assert set(decoded) == overlapped(region, block_shape, x.shape)


# --- params ------------------------------------------------------------------


@needs_hooks
def test_settings_recorded_in_the_new_storage():
    x = sample("f4", (40, 30))
    c = vek.compact(x, params={"block_shape": [8, 16], "compression_level": 9, "filters": ["bit-shuffle"],
                               "read_size": (1000, 2000), "block_size": 4096})
    info = t.compact_info(c)
    assert info["block_shape"] == (8, 16) and info["nblocks"] == 5 * 2 and info["block_size"] == 128
    assert (info["level"], info["filters"]) == (9, ["bit-shuffle"])
    assert (info["read_size"], info["target_block_size"]) == ((1000, 2000), 4096)
    assert (info["kind"], info["elementwise_cost"]) == (1, 8.0)
    check_stored_blocks(c, x, ["bit-shuffle"])


@needs_hooks
def test_defaults_are_level_3_and_byte_shuffle():
    info = t.compact_info(vek.compact(np.arange(100)))
    assert (info["level"], info["filters"]) == (3, ["byte-shuffle"])


@needs_hooks
def test_unset_settings_are_inherited_from_a_compact_source():
    x = sample("i4", (20, 20))
    a = vek.compact(x, params={"block_shape": [5, 4], "compression_level": 9, "filters": ["bit-shuffle"] * 2,
                               "read_size": 4096})
    b = a.compact()
    assert {k: t.compact_info(b)[k] for k in ("block_shape", "level", "filters", "read_size")} == {
        "block_shape": (5, 4), "level": 9, "filters": ["bit-shuffle", "bit-shuffle"], "read_size": (4096, 4096)}
    # the codec settings are one setting: filters alone come with level 3
    c = vek.compact(a, params={"filters": [], "block_shape": [20, 2]})
    info = t.compact_info(c)
    assert (info["block_shape"], info["level"], info["filters"]) == ((20, 2), 3, [])
    check_stored_blocks(c, x, [])
    same_bytes(c.numpy(), x)


@needs_hooks
def test_compression_level_changes_the_frames():
    x = np.sin(np.linspace(0, 40, 64 * 1024)).astype(np.float64)
    sizes = {}
    for level in (-50, 19):
        c = vek.compact(x, params={"compression_level": level, "block_shape": [16384]})
        assert t.compact_info(c)["level"] == level
        sizes[level] = sum(map(len, t.compact_info(c)["frames"]))
        same_bytes(c.numpy(), x)
    assert sizes[19] < sizes[-50]


# --- argument handling and errors --------------------------------------------------


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    return info.value


def test_params_must_be_a_dict():
    a = vek.compact([1, 2, 3])
    for fn in (lambda p: vek.compact(a, params=p), lambda p: a.compact(params=p)):
        e = raises(TypeError, "'list' object is not an instance of 'dict'", fn, [("block_shape", [2])])
        assert e.__notes__ == ["while processing 'params'"]
        e = raises(TypeError, "'int' object is not an instance of 'dict'", fn, 3)
        assert e.__notes__ == ["while processing 'params'"]
    same_bytes(vek.compact(a, params=None).numpy(), vek.compact(a, params={}).numpy())


def test_binding_errors():
    raises(TypeError, "compact() missing 1 required positional argument: 'array'", vek.compact)
    raises(TypeError, "compact() takes 1 positional arguments but 2 were given", vek.compact, [1], "f4")
    raises(TypeError, "Array.compact() takes 0 positional arguments but 1 was given", vek.compact([1]).compact, {})
    raises(TypeError, "Array.compact() got an unexpected keyword argument 'dtype'", vek.compact([1]).compact, dtype="i8")


@pytest.mark.parametrize(
    "value, params, exc, message",
    [
        # params are parsed before the input is looked at
        (np.arange(10)[::-1], {"codec": "lz4"}, ValueError, "Unsupported codec: lz4"),
        (np.arange(10)[::-1], {"filters": ["lz4"]}, ValueError, "Unsupported filter: lz4"),
        (np.arange(10)[::-1], {"compression_level": 128}, RuntimeError,
         "compression level 128 is out of the supported range"),
        (np.arange(10)[::-1], {"block_size": "x", "zeta": 1}, TypeError,
         "block_size must be of type u64: TypeError: 'str' object cannot be interpreted as an integer"),
        (np.arange(10)[::-1], None, ValueError, "Negative strides are not supported"),
        (np.zeros((1,) * 9), None, ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
        (2**64, None, OverflowError, "Integer value is too large to fit in 64 bits"),
        (np.array(["a"]), None, ValueError, "Unsupported dtype: dtype('<U1')"),
        (np.zeros(3, ">i4"), None, ValueError, "Unsupported dtype: dtype('>i4')"),
        # the settings are checked against the array by the compaction
        (np.zeros((2, 3)), {"block_shape": [2]}, RuntimeError,
         "ndim does not match block_shape length: expected 2, got 1"),
        (np.zeros(3), {"block_shape": [4]}, RuntimeError, "block_shape [4] is invalid for array shape [3]"),
        (np.zeros((2, 3)), {"block_shape": [2, 3], "block_shape_fixed_dims": [True]}, RuntimeError,
         "ndim does not match block_shape_fixed_dims length: expected 2, got 1"),
        # a NumPy input becomes a leaf built with the params first
        (np.zeros((2, 3)), {"block_shape_fixed_dims": [True, False]}, RuntimeError,
         "block_shape_fixed_dims is specified but block_shape is not specified"),
    ],
)
def test_errors(value, params, exc, message):
    raises(exc, message, vek.compact, value, params=params)


@needs_hooks
def test_fixed_dims_without_block_shape_take_the_sources():
    x = sample("u1", (12, 10))
    a = vek.compact(x, params={"block_shape": [4, 5]})
    c = vek.compact(a, params={"block_shape_fixed_dims": [False, False]})
    assert t.compact_info(c)["block_shape"] == (4, 5)
    same_bytes(c.numpy(), x)


@needs_hooks
def test_compaction_error_leaves_the_input_usable():
    x = sample("i8", (4, 5))
    a = vek.compact(x)
    raises(RuntimeError, "ndim does not match block_shape length: expected 2, got 3", a.compact,
           params={"block_shape": [1, 1, 1]})
    assert t.array_cache_state(a)[1]  # the context taken for the run went back
    same_bytes(a.numpy(), x)


def test_dtype_argument():
    x = np.arange(6, dtype=np.int32).reshape(2, 3)
    a = vek.compact(x)
    for dtype in (None, np.int32, "int32", np.dtype("<i4"), a.dtype):
        c = vek.compact(a, dtype=dtype)
        assert c.dtype == np.int32
        same_bytes(c.numpy(), x)
    raises(TypeError, "Unsupported cast from Complex<f64> to i32", vek.compact, np.ones(3, complex), dtype=np.int32)
    with pytest.raises(TypeError, match="^Unsupported cast from .+ to i32$"):
        vek.compact(np.zeros(3, PACKED), dtype=np.int32)
    raises(ValueError, "Unsupported dtype: dtype('>i4')", vek.compact, x, dtype=">i4")
    with pytest.raises(TypeError, match="not understood"):
        vek.compact(x, dtype="no such type")


def test_dtype_casts_the_input():
    c = vek.compact([[1.5, 2.0], [3.14, 6.17]], dtype=np.float32)
    same_bytes(c.numpy(), np.array([[1.5, 2.0], [3.14, 6.17]], np.float32))


# --- read context and threads ---------------------------------------------------


@needs_hooks
def test_compaction_borrows_the_inputs_read_context():
    a = vek.compact(np.arange(100))
    assert t.array_cache_state(a) == (False, False)
    vek.compact(a, dtype=np.int64)  # a cast result is a new array with its own context
    assert t.array_cache_state(a) == (False, False)
    b = vek.compact(a)
    assert t.array_cache_state(a) == (False, True)
    assert t.array_cache_state(b) == (False, False)


@needs_hooks
def test_poisoned_cache_lock():
    a = vek.compact(np.arange(10))
    t.array_poison(a)
    raises(RuntimeError, "Failed to acquire cache lock", vek.compact, a)
    raises(RuntimeError, "Failed to acquire cache lock", a.compact)


def test_concurrent_compactions_of_one_array():
    x = sample("f4", (300, 200))
    a = vek.compact(x, params={"block_shape": [16, 32]})
    results = []

    def work():
        for _ in range(5):
            results.append(vek.compact(a, params={"block_shape": [32, 16]}).numpy())

    run_threads(work, [()] * 6)
    assert len(results) == 30
    for r in results:
        same_bytes(r, x)


# --- the method ----------------------------------------------------------------


@needs_hooks
def test_method_equals_the_function():
    x = sample("u2", (10, 10))
    a = vek.asarray(x)
    p = {"block_shape": [3, 7], "filters": ["bit-shuffle", "byte-shuffle"]}
    m, f = a.compact(params=p), vek.compact(a, params=p)
    assert t.compact_info(m)["frames"] == t.compact_info(f)["frames"]
    same_bytes(m.numpy(), x)
    assert vek.Array.compact.__text_signature__ == "($self, *, params=None)"
    assert vek.Array.compact.__doc__ == (
        "Copies the data of the array into a new compact array by compressing it into new blocks. "
        "See [`vek.compact()`][vek.compact]."
    )
