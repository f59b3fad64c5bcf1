"""`.vek` archives: `write_array`, `Array.write_to` and `read_array`.

The headers are checked with the `protobuf` package, against a schema built
here from the format's field numbers: vek's bytes decode to the values
written and are exactly protobuf's own encoding of them, and headers that
protobuf encodes in the other ways the wire format allows (unknown fields
and groups, unpacked repeats, messages split in several parts) read back as
the same array. Round trips use NumPy as the oracle; the stored frames are
compared with the in-memory ones through `hooks.compact_info`."""

import gzip
import io
import os
import pathlib
import random
import re
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

import vek

from support import KINDS, hooks, needs_hooks, run_threads, same_bytes

# ---- The schema, from its field numbers ------------------------------------------

F = descriptor_pb2.FieldDescriptorProto
UINT64, UINT32, ENUM, MESSAGE, STRING = F.TYPE_UINT64, F.TYPE_UINT32, F.TYPE_ENUM, F.TYPE_MESSAGE, F.TYPE_STRING
OPT, REP = F.LABEL_OPTIONAL, F.LABEL_REPEATED


def build_schema(package, packed):
    """The messages of the archive headers; repeated scalars packed or not."""
    f = descriptor_pb2.FileDescriptorProto(name=f"{package}.proto", package=package, syntax="proto3")

    def enum(name, values):
        e = f.enum_type.add(name=name)
        for number, value in enumerate(values):
            e.value.add(name=f"{name.upper()}_{value}", number=number)

    enum("ArchiveType", ["Unspecified", "BlockTable", "ArrayV1"])
    enum("DtypeScalarKind", ["Unspecified", "I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F16", "F32",
                             "F64", "ComplexF32", "ComplexF64", "Bool"])
    enum("Endianness", ["Unspecified", "Little", "Big"])

    def message(parent, name, fields, oneofs=()):
        m = parent.add(name=name)
        for o in oneofs:
            m.oneof_decl.add(name=o)
        for number, fname, ftype, label, type_name, oneof in fields:
            field = m.field.add(name=fname, number=number, type=ftype, label=label)
            if type_name:
                field.type_name = f".{package}.{type_name}"
            if oneof is not None:
                field.oneof_index = oneof
            if label == REP and ftype in (UINT64, UINT32) and not packed:
                field.options.packed = False
        return m

    message(f.message_type, "Empty", [])
    message(f.message_type, "FileMetadata",
            [(1, "archive_type", ENUM, OPT, "ArchiveType", None), (2, "lib_version_semver", UINT64, OPT, None, None)])
    message(f.message_type, "ArrayHeader",
            [(1, "shape", UINT64, REP, None, None), (2, "block_shape", UINT64, REP, None, None)])
    message(f.message_type, "Codec", [(1, "zstd", MESSAGE, OPT, "Empty", 0)], ["kind"])
    message(f.message_type, "Filter",
            [(1, "byte_shuffle", MESSAGE, OPT, "Empty", 0), (2, "bit_shuffle", MESSAGE, OPT, "Empty", 0)], ["kind"])
    message(f.message_type, "DtypeScalar",
            [(1, "kind", ENUM, OPT, "DtypeScalarKind", None), (2, "endianness", ENUM, OPT, "Endianness", None)])
    s = message(f.message_type, "DtypeStruct", [(1, "fields", MESSAGE, REP, "DtypeStruct.Field", None)])
    message(s.nested_type, "Field", [(1, "name", STRING, OPT, None, None), (2, "offset", UINT32, OPT, None, None),
                                     (3, "dtype", MESSAGE, OPT, "Dtype", None)])
    message(f.message_type, "Dtype",
            [(1, "scalar", MESSAGE, OPT, "DtypeScalar", 0), (2, "structure", MESSAGE, OPT, "DtypeStruct", 0),
             (3, "shape", UINT32, REP, None, None), (4, "itemsize", UINT32, OPT, None, None),
             (5, "alignment", UINT32, OPT, None, None)], ["kind"])
    message(f.message_type, "BlockTableHeader",
                [(1, "dtype", MESSAGE, OPT, "Dtype", None), (2, "nitems", UINT64, OPT, None, None),
                 (3, "block_size", UINT64, OPT, None, None), (4, "codec", MESSAGE, OPT, "Codec", None),
                 (5, "filters", MESSAGE, REP, "Filter", None), (7, "section_record", MESSAGE, OPT, "Empty", 0)],
                ["body_description"])
    pool = descriptor_pool.DescriptorPool()
    pool.Add(f)
    return {name: message_factory.GetMessageClass(pool.FindMessageTypeByName(f"{package}.{name}"))
            for name in ["FileMetadata", "ArrayHeader", "BlockTableHeader", "Dtype", "DtypeStruct", "Codec",
                         "Filter", "Empty"]}


PB = build_schema("vek.v1", packed=True)
PB_UNPACKED = build_schema("vek.v1u", packed=False)

# ---- The archive layout ------------------------------------------------------------

ENTRY = struct.Struct("<QQII")


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def read_varint(b, p):
    v = shift = 0
    while True:
        x = b[p]
        p += 1
        v |= (x & 0x7F) << shift
        shift += 7
        if x < 0x80:
            return v, p


def parse(b, start=0):
    """The parts of the archive at `start` of `b`: the three header
    messages (bytes), the record, the entries, the data and the end."""
    assert b[start:start + 4] == b"vek1"
    p = start + 4
    messages = []
    for _ in range(3):
        n, p = read_varint(b, p)
        messages.append(bytes(b[p:p + n]))
        p += n
    table_offset, table_len, data_offset, data_len = struct.unpack_from("<4Q", b, p)
    entries = [ENTRY.unpack_from(b, start + table_offset + 24 * i) for i in range(table_len // 24)]
    data = bytes(b[start + data_offset:start + data_offset + data_len])
    return dict(meta=messages[0], array=messages[1], table=messages[2], record_pos=p,
                record=(table_offset, table_len, data_offset, data_len), entries=entries, data=data,
                end=start + data_offset + data_len)


def frames_of(parts, nblocks):
    out = []
    for i in range(nblocks):
        e = parts["entries"][i // 2]
        off, length = e[i % 2], e[2 + i % 2]
        out.append(parts["data"][off:off + length])
    return out


def assemble(meta, array, table, entries, data, prefix=b""):
    """An archive from its parts, laid out as the writer lays it out."""
    out = bytearray(prefix)
    start = len(out)
    out += b"vek1"
    for m in (meta, array, table):
        out += varint(len(m)) + m
    record = len(out)
    out += bytes(32)
    out += bytes(-len(out) % 8)
    table_pos = len(out)
    for e in entries:
        out += ENTRY.pack(*e)
    data_pos = len(out)
    out += data
    struct.pack_into("<4Q", out, record, table_pos - start, 24 * len(entries), data_pos - start, len(data))
    return bytes(out)


def to_bytes(arr, **kw):
    buf = io.BytesIO()
    vek.write_array(arr, buf, **kw)
    return buf.getvalue()


# ---- Data ------------------------------------------------------------------------

ALIGNED = np.dtype({"names": ["a", "b"], "formats": ["<i4", "<f8"], "offsets": [0, 8], "itemsize": 16}, align=True)
PACKED = np.dtype([("a", "<i4"), ("b", "<f8")])
NESTED = np.dtype([("p", "u1", (2, 3)), ("q", [("x", "<f2"), ("y", "<i8")])])


def sample(dtype, shape, seed=0):
    """Values of the dtype, NaNs and infinities among floats, padding zeroed."""
    dtype = np.dtype(dtype)
    r = np.random.default_rng(seed)
    n = int(np.prod(shape))
    if dtype.names:
        out = np.zeros(shape, dtype)
        for name in dtype.names:
            sub = dtype.fields[name][0]
            out[name] = sample(sub.base, shape + sub.shape, seed + 1)
        return out
    if dtype.kind == "b":
        return r.integers(0, 2, n).astype(bool).reshape(shape)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return r.integers(info.min, info.max, n, dtype=dtype, endpoint=True).reshape(shape)
    real = np.round(r.standard_normal(n) * 100, 1)
    if n >= 4:
        real[:4] = [np.nan, np.inf, -np.inf, -0.0]
    if dtype.kind == "c":
        out = np.empty(n, dtype)
        out.real, out.imag = real, real[::-1]
        return out.reshape(shape)
    return real.astype(dtype).reshape(shape)


def read_every_way(tmp_path, arr, **write_kw):
    """The array written to a file, read back by copy, by map, minimally
    validated and from a BytesIO."""
    path = tmp_path / "a.vek"
    if path.exists():
        path.unlink()
    vek.write_array(arr, str(path), **write_kw)
    raw = path.read_bytes()
    return [vek.read_array(str(path)), vek.read_array(path, mmap=True),
            vek.read_array(str(path), validation="minimal", mmap=True), vek.read_array(io.BytesIO(raw))]


# ---- Headers, by protobuf ----------------------------------------------------------

KIND_CODES = {"i1": 1, "i2": 2, "i4": 3, "i8": 4, "u1": 5, "u2": 6, "u4": 7, "u8": 8, "f2": 9, "f4": 10, "f8": 11,
              "c8": 12, "c16": 13, "b1": 14}


def expected_dtype(dt):
    """The Dtype message of a NumPy dtype, as the format defines it."""
    msg = PB["Dtype"]()
    base = dt.base
    if base.names:
        msg.structure.SetInParent()
        for name in base.names:
            field_dt, offset = base.fields[name][:2]
            msg.structure.fields.add(name=name, offset=offset).dtype.CopyFrom(expected_dtype(field_dt))
    else:
        msg.scalar.kind = KIND_CODES[f"{base.kind}{base.itemsize}"]
        msg.scalar.endianness = 1
    msg.shape.extend(dt.shape)
    msg.itemsize = dt.itemsize
    msg.alignment = base.alignment
    return msg


@pytest.mark.parametrize("dtype", ["f4", "c8", "?", ALIGNED, PACKED, NESTED])
def test_headers_decode_with_protobuf_to_the_values_written(dtype):
    dt = np.dtype(dtype)
    arr = vek.compact(sample(dt, (9, 7)), params={"block_shape": [4, 4], "filters": ["bit-shuffle", "byte-shuffle"]})
    raw = to_bytes(arr)
    parts = parse(raw)

    meta = PB["FileMetadata"].FromString(parts["meta"])
    assert (meta.archive_type, meta.lib_version_semver) == (2, 393216)
    header = PB["ArrayHeader"].FromString(parts["array"])
    assert (list(header.shape), list(header.block_shape)) == ([9, 7], [4, 4])
    table = PB["BlockTableHeader"].FromString(parts["table"])
    assert table.HasField("section_record") and table.codec.HasField("zstd")
    assert [f.WhichOneof("kind") for f in table.filters] == ["bit_shuffle", "byte_shuffle"]
    assert (table.block_size, table.nitems) == (16, 16 * 3 * 2)
    assert table.dtype == expected_dtype(dt)
    # Every header is exactly protobuf's own encoding of what it holds.
    for name, key in [("FileMetadata", "meta"), ("ArrayHeader", "array"), ("BlockTableHeader", "table")]:
        assert PB[name].FromString(parts[key]).SerializeToString(deterministic=True) == parts[key]

    # The record locates a table of ceil(6 / 2) entries at an absolute
    # multiple of 8, followed by the data, which ends the archive.
    table_offset, table_len, data_offset, data_len = parts["record"]
    assert table_len == 72 and table_offset % 8 == 0 and data_offset == table_offset + 72
    assert data_offset + data_len == len(raw)


def test_byte_forms():
    raw = to_bytes(vek.compact(np.arange(6, dtype=np.float32), params={"filters": ["byte-shuffle", "bit-shuffle"]}))
    assert raw[:11] == bytes.fromhex("76656B31 06 08 02 10 80 80 18")
    table = parse(raw)["table"]
    assert table.startswith(bytes.fromhex("0A 0A 0A 04 08 0A 10 01 20 04 28 04"))
    assert bytes.fromhex("22 02 0A 00 2A 02 0A 00 2A 02 12 00 3A 00") in table
    assert table.endswith(bytes.fromhex("3A 00"))
    struct_table = parse(to_bytes(vek.compact(sample(ALIGNED, (3,)))))["table"]
    assert struct_table[2:2 + struct_table[1]] == bytes.fromhex(
        "12 24 0A 0F 0A 01 61 1A 0A 0A 04 08 03 10 01 20 04 28 04 0A 11 0A 01 62 10 08 1A 0A 0A 04 08 0B 10 01 20 08"
        " 28 08 20 10 28 08")
    sub = parse(to_bytes(vek.compact(sample(np.dtype([("m", "u1", (2, 3))]), (2,)))))["table"]
    assert bytes.fromhex("0A 04 08 05 10 01 1A 02 02 03 20 06 28 01") in sub


def reencode(raw, *, meta=None, array=None, table=None, entries=None, prefix=b""):
    """The archive `raw` with some of its parts replaced."""
    p = parse(raw)
    return assemble(meta if meta is not None else p["meta"], array if array is not None else p["array"],
                    table if table is not None else p["table"],
                    entries if entries is not None else p["entries"], p["data"], prefix)


def unknown_fields():
    """Unknown fields of every wire type, a group holding a nested group, and
    a field from the reserved range 19000-19999."""
    return (varint(6 << 3 | 0) + varint(300) + varint(9 << 3 | 1) + bytes(8) + varint(10 << 3 | 5) + bytes(4)
            + varint(11 << 3 | 2) + b"\x03abc" + varint(12 << 3 | 3) + varint(1 << 3) + b"\x01"
            + varint(13 << 3 | 3) + varint(13 << 3 | 4) + varint(12 << 3 | 4) + varint(19500 << 3 | 0) + b"\x07")


def test_protobuf_encodings_decode_as_the_same_archive():
    source = sample(NESTED, (5, 6), seed=3)
    raw = to_bytes(vek.compact(source, params={"block_shape": [2, 4]}))
    p = parse(raw)
    meta = PB["FileMetadata"].FromString(p["meta"])
    header = PB["ArrayHeader"].FromString(p["array"])
    table = PB["BlockTableHeader"].FromString(p["table"])

    # Unknown fields anywhere, including inside the empty messages and
    # number 6 of the block-table header.
    dtype_bytes = table.dtype.SerializeToString() + unknown_fields()
    table_bytes = (varint(1 << 3 | 2) + varint(len(dtype_bytes)) + dtype_bytes
                   + PB["BlockTableHeader"](nitems=table.nitems, block_size=table.block_size).SerializeToString()
                   + varint(4 << 3 | 2) + b"\x06" + varint(1 << 3 | 2) + b"\x04" + varint(6 << 3) + b"\x01\x20\x00"
                   + b"".join(varint(5 << 3 | 2) + varint(len(f.SerializeToString())) + f.SerializeToString()
                              for f in table.filters)
                   + unknown_fields() + varint(7 << 3 | 2) + b"\x02" + varint(3 << 3) + b"\x01")
    # Repeated scalars unpacked, one key per value.
    array_bytes = PB_UNPACKED["ArrayHeader"](shape=header.shape, block_shape=header.block_shape).SerializeToString()
    assert array_bytes != p["array"]
    # A message in two parts, merged, with unknown fields between them.
    meta_bytes = PB["FileMetadata"](archive_type=2).SerializeToString() + unknown_fields() + \
        PB["FileMetadata"](lib_version_semver=7).SerializeToString()
    crafted = assemble(meta_bytes, array_bytes, table_bytes, p["entries"], p["data"])

    # protobuf reads the crafted headers as the originals (bar unknown fields).
    again = PB["BlockTableHeader"].FromString(table_bytes)
    again.DiscardUnknownFields()
    assert again == table
    back = vek.read_array(io.BytesIO(crafted))
    same_bytes(back.numpy(), source)
    # Written again, the headers come out in their canonical encoding.
    assert parse(to_bytes(back))["table"] == p["table"]
    assert parse(to_bytes(back))["array"] == p["array"]


def test_merged_and_replaced_alternatives():
    source = np.arange(12, dtype=np.int32).reshape(3, 4)
    raw = to_bytes(vek.compact(source))
    p = parse(raw)
    table = PB["BlockTableHeader"].FromString(p["table"])
    plain = table.dtype
    rest = PB["BlockTableHeader"](nitems=table.nitems, block_size=table.block_size, codec=table.codec,
                                  filters=table.filters, section_record=PB["Empty"]())

    def with_dtype(*dtype_parts):
        return b"".join(varint(1 << 3 | 2) + varint(len(d)) + d for d in dtype_parts) + rest.SerializeToString()

    kind_only = PB["Dtype"]()
    kind_only.scalar.kind = plain.scalar.kind
    endianness_only = PB["Dtype"](itemsize=plain.itemsize, alignment=plain.alignment)
    endianness_only.scalar.endianness = 1
    # Two `scalar` alternatives merge field by field...
    merged = with_dtype(kind_only.SerializeToString(), endianness_only.SerializeToString())
    assert PB["BlockTableHeader"].FromString(merged).dtype == plain
    same_bytes(vek.read_array(io.BytesIO(assemble(p["meta"], p["array"], merged, p["entries"], p["data"]))).numpy(),
                source)
    # ... and a `structure` after a `scalar` replaces it (and is refused here
    # because a struct of no fields cannot have itemsize 4).
    replaced = with_dtype(plain.SerializeToString(), PB["Dtype"](structure=PB["DtypeStruct"]()).SerializeToString())
    assert PB["BlockTableHeader"].FromString(replaced).dtype.WhichOneof("kind") == "structure"
    with pytest.raises(RuntimeError, match=re.escape("invalid dtype: field offsets are not in a valid packed or "
                                                     "aligned layout")):
        vek.read_array(io.BytesIO(assemble(p["meta"], p["array"], replaced, p["entries"], p["data"])))

    # Values the messages carry without meaning: refused where they are used.
    def read_with(table_msg=None, meta_msg=None):
        return vek.read_array(io.BytesIO(assemble(
            meta_msg.SerializeToString() if meta_msg else p["meta"], p["array"],
            table_msg.SerializeToString() if table_msg else p["table"], p["entries"], p["data"])))

    odd = PB["BlockTableHeader"]()
    odd.CopyFrom(table)
    odd.dtype.scalar.kind = 99
    with pytest.raises(RuntimeError, match=re.escape("unknown dtype scalar kind (unspecified)")):
        read_with(odd)
    odd.CopyFrom(table)
    odd.filters.add()
    with pytest.raises(RuntimeError, match=re.escape("unknown filter in header")):
        read_with(odd)
    # A struct NumPy cannot make (two fields of one name) is read; NumPy
    # refuses its dtype where it is first needed.
    twins = to_bytes(vek.compact(sample(PACKED, (2,))))
    twins = vek.read_array(io.BytesIO(twins.replace(b"\x0a\x01b", b"\x0a\x01a")))
    with pytest.raises(ValueError, match="name"):
        twins.dtype
    # itemsize 2^32 + 4 keeps its low 32 bits.
    wide = p["table"].replace(bytes.fromhex("20 04 28 04"), bytes.fromhex("20 84 80 80 80 10 28 04"))
    wide = wide[:1] + varint(wide[1] + 4) + wide[2:]
    same_bytes(vek.read_array(io.BytesIO(assemble(p["meta"], p["array"], wide, p["entries"], p["data"]))).numpy(),
                source)
    for archive_type, actual in [(1, "Ok(BlockTable)"), (7, "Err(UnknownEnumValue(7))"), (0, "Ok(Unspecified)")]:
        with pytest.raises(RuntimeError, match=re.escape(f"unexpected vek file type: expected ArrayV1, actual {actual}")):
            read_with(meta_msg=PB["FileMetadata"](archive_type=archive_type))


@pytest.mark.parametrize("array_bytes, message", [
    (bytes.fromhex("09 0100000000000000"),
     "IO error: failed to decode Protobuf message: ArrayHeader.shape: invalid wire type: SixtyFourBit (expected Varint)"),
    (bytes.fromhex("0A 05 01"), "IO error: failed to decode Protobuf message: ArrayHeader.shape: buffer underflow"),
    (bytes.fromhex("4C"), "IO error: failed to decode Protobuf message: unexpected end group tag"),
    (bytes.fromhex("0A 01 01") * 9 + bytes.fromhex("12 09 010101010101010101"), "Too many dimensions: 9 (max=8)"),
])
def test_header_decoding_failures(array_bytes, message):
    p = parse(to_bytes(vek.compact(np.arange(4.0))))
    with pytest.raises(RuntimeError) as e:
        vek.read_array(io.BytesIO(assemble(p["meta"], array_bytes, p["table"], p["entries"], p["data"])))
    assert str(e.value) == message


# ---- Round trips -------------------------------------------------------------------

@needs_hooks
@pytest.mark.parametrize("dtype", KINDS)
def test_round_trip_every_dtype(tmp_path, dtype):
    x = sample(dtype, (37, 53))
    for lazy in (False, True):
        arr = vek.compact(x, params={"block_shape": [8, 16]})
        if lazy:
            arr = vek.asarray(x)  # a plain leaf: compressed while written
        for back in read_every_way(tmp_path, arr, params={"block_shape": [8, 16]}):
            same_bytes(back.numpy(), x)
            assert hooks.compact_info(back)["block_shape"] == (8, 16)


@pytest.mark.parametrize("dtype, shape", [
    ("f8", ()), ("i2", (0,)), ("u1", (3, 0, 5)), ("c16", (2, 1, 3, 1, 2, 1, 2, 3)), (ALIGNED, (5, 3)),
    (PACKED, (7,)), (NESTED, (4, 2)), ("f2", (1,)),
])
def test_round_trip_shapes_and_structs(tmp_path, dtype, shape):
    x = sample(dtype, shape, seed=5)
    for back in read_every_way(tmp_path, vek.compact(x)):
        assert back.shape == shape and back.dtype == x.dtype
        same_bytes(back.numpy(), x)


def test_struct_dtype_numpy_cannot_express_is_read(tmp_path):
    """Field names repeat in a valid archive dtype; NumPy refuses such a
    dtype, and says so when the NumPy dtype is first needed."""
    raw = to_bytes(np.zeros(4, [("a", "u1"), ("b", "u1")]))
    assert raw.count(b"\n\x01b") == 1  # the field name "b", length-prefixed
    path = tmp_path / "a.vek"
    path.write_bytes(raw.replace(b"\n\x01b", b"\n\x01a"))
    with pytest.raises(ValueError) as numpy_says:
        np.dtype({"names": ["a", "a"], "formats": ["u1", "u1"], "offsets": [0, 1]})
    for a in (vek.read_array(str(path)), vek.read_array(str(path), mmap=True), vek.read_array(io.BytesIO(path.read_bytes()))):
        assert a.shape == (4,) and a.ndim == 1 and a.size == 4
        assert '("a", 0, ' in repr(a) and '("a", 1, ' in repr(a)
        for use in (lambda: a.dtype, a.numpy, lambda: a[1:], lambda: np.asarray(a)):
            with pytest.raises(ValueError) as info:
                use()
            assert type(info.value) is ValueError and str(info.value) == str(numpy_says.value)


@needs_hooks
def test_lazy_tree_is_written_without_materialising(tmp_path):
    x = sample("f4", (40, 30))
    a = vek.compact(x, params={"block_shape": [8, 8]})
    lazy = a * 2.0 + 1.0
    backs = read_every_way(tmp_path, lazy, params={"block_shape": [5, 6], "filters": []})
    for back in backs:
        same_bytes(back.numpy(), (x * np.float32(2.0) + np.float32(1.0)).astype(np.float32))
        info = hooks.compact_info(back)
        assert info["block_shape"] == (5, 6) and info["filters"] == []


@needs_hooks
def test_frames_are_copied_not_encoded_again():
    x = sample("f8", (50, 40), seed=9)
    a = vek.compact(x, params={"block_shape": [16, 8], "compression_level": 7})
    info = hooks.compact_info(a)
    # The params would change every frame if they were used.
    raw = to_bytes(a, params={"compression_level": -5, "filters": [], "block_shape": [3, 3]})
    p = parse(raw)
    assert frames_of(p, info["nblocks"]) == info["frames"]
    # Frames in index order, packed from offset 0.
    assert p["data"] == b"".join(info["frames"])
    back = vek.read_array(io.BytesIO(raw))
    assert hooks.compact_info(back)["frames"] == info["frames"]
    assert to_bytes(back) == raw


class Seekable:
    """A file-like object with only read/write/seek/tell, seek answering None
    and write answering None."""

    def __init__(self, data=b""):
        self.buf = io.BytesIO(data)
        self.chunks = []

    def write(self, b):
        self.chunks.append(b)
        self.buf.write(b)

    def read(self, n):
        return self.buf.read(n)

    def seek(self, offset, whence=0):
        self.buf.seek(offset, whence)

    def tell(self):
        return self.buf.tell()


@pytest.mark.parametrize("target", ["str", "pathlib", "bytesio", "custom", "open file"])
def test_targets_and_appending(tmp_path, target):
    x, y, z = sample("i4", (10, 10)), sample("f2", (3,)), sample(PACKED, (2, 2))
    path = tmp_path / "t.vek"
    positions = [0]
    if target in ("str", "pathlib"):
        dest = str(path) if target == "str" else path
        vek.write_array(x, dest)
        positions.append(path.stat().st_size)
        vek.write_array(vek.compact(y), dest, append=True)
        positions.append(path.stat().st_size)
        vek.compact(z).write_to(dest, append=True)
        raw = path.read_bytes()
    else:
        f = {"bytesio": io.BytesIO, "custom": Seekable, "open file": lambda: open(path, "w+b")}[target]()
        for arr in (x, vek.compact(y)):
            vek.write_array(arr, f)
            positions.append(f.tell())
        vek.compact(z).write_to(f, append=True)  # append is ignored for file-like objects
        f.seek(0)
        raw = f.read(1 << 20)
        if target == "custom":
            assert all(type(c) is memoryview for c in f.chunks)
        # Reading from the object at the second archive's position.
        f.seek(positions[1])
        same_bytes(vek.read_array(f).numpy(), y)
        if target == "open file":
            f.close()
    positions.append(len(raw))
    path.write_bytes(raw)
    for i, want in enumerate([x, y, z]):
        start, length = positions[i], positions[i + 1] - positions[i]
        assert parse(raw, start)["end"] == positions[i + 1]
        for mmap in (False, True):
            same_bytes(vek.read_array(path, offset=start, len=length, mmap=mmap).numpy(), want)
        # The last archive reads without a length; a longer length covers the first.
        same_bytes(vek.read_array(io.BytesIO(raw[start:])).numpy(), want)
    same_bytes(vek.read_array(path, len=len(raw)).numpy(), x)


def test_append_keeps_the_table_aligned_for_maps(tmp_path):
    path = tmp_path / "odd.vek"
    path.write_bytes(b"junk!")  # 5 bytes: the archive starts unaligned
    x = sample("c8", (20, 20))
    vek.write_array(x, path, append=True)
    p = parse(path.read_bytes(), 5)
    assert (5 + p["record"][0]) % 8 == 0 and p["record"][0] % 8 != 0
    same_bytes(vek.read_array(path, offset=5, mmap=True).numpy(), x)

    # An archive made at one position and stored at another one modulo 8:
    # by copy it reads, by map its table would be misaligned.
    moved = tmp_path / "moved.vek"
    moved.write_bytes(path.read_bytes()[5:])
    same_bytes(vek.read_array(moved).numpy(), x)
    with pytest.raises(RuntimeError, match="^data section offset is not properly aligned$"):
        vek.read_array(moved, mmap=True)


@needs_hooks
def test_read_params_keep_the_stored_block_shape(tmp_path):
    path = tmp_path / "p.vek"
    vek.write_array(vek.compact(sample("f4", (30, 30)), params={"block_shape": [10, 5]}), path)
    back = vek.read_array(path, params={"block_shape": [2, 2], "read_size": (4096, 8192)})
    info = hooks.compact_info(back)
    assert info["block_shape"] == (10, 5) and info["read_size"] == (4096, 8192)
    with pytest.raises(RuntimeError, match=re.escape("ndim does not match block_shape_fixed_dims length")):
        vek.read_array(path, params={"block_shape": [1, 1, 1], "block_shape_fixed_dims": [True, True, True]})


def test_strict_and_minimal_validation(tmp_path):
    x = sample("u2", (16,))
    raw = to_bytes(vek.compact(x, params={"block_shape": [4]}))
    p = parse(raw)
    entries = list(p["entries"])
    o0, o1, l0, l1 = entries[1]
    entries[1] = (o0, o1, l0, len(p["data"]) - o1 + 1)  # block 3 passes the data's end by one byte
    bad = reencode(raw, entries=entries)
    path = tmp_path / "bad.vek"
    path.write_bytes(bad)
    for read in (lambda **kw: vek.read_array(io.BytesIO(bad), **kw), lambda **kw: vek.read_array(path, **kw),
                 lambda **kw: vek.read_array(path, mmap=True, **kw)):
        for validation in (None, "strict"):
            with pytest.raises(RuntimeError, match=re.escape("invalid block location: an (offset, len) pair is out "
                                                             "of bounds")):
                read(validation=validation)
        minimal = read(validation="minimal")
        same_bytes(minimal[0:12], x[:12])  # blocks 0 to 2 are fine
        with pytest.raises(RuntimeError, match="lies outside the block data"):
            minimal.numpy()
        # Written again, the bad frame is refused rather than copied.
        with pytest.raises(RuntimeError, match="lies outside the block data"):
            to_bytes(minimal)


# ---- Errors of the entry points ------------------------------------------------------

def test_path_errors(tmp_path):
    path = tmp_path / "e.vek"
    x = vek.compact(np.arange(5))
    vek.write_array(x, path)
    before = path.read_bytes()
    with pytest.raises(FileExistsError):
        vek.write_array(x, path)
    assert path.read_bytes() == before
    new = tmp_path / "new.vek"
    vek.write_array(x, new, append=True)  # append creates a missing file
    assert new.read_bytes() == before
    with pytest.raises(FileNotFoundError):
        vek.write_array(x, tmp_path / "no" / "such.vek")
    with pytest.raises(ValueError, match="^offset is out of bounds$"):
        vek.read_array(path, offset=len(before) + 1)
    with pytest.raises(RuntimeError, match=r"^vek file too short: length=0$"):
        vek.read_array(path, offset=len(before))
    with pytest.raises(FileNotFoundError):
        vek.read_array(tmp_path / "missing.vek")
    with pytest.raises(RuntimeError, match=r"^IO error: No such file or directory \(os error 2\)$"):
        vek.read_array(tmp_path / "missing.vek", len=10)
    for mmap in (False, True):
        with pytest.raises(RuntimeError, match=r"^IO error: "):
            vek.read_array(tmp_path, len=10, mmap=mmap)
    with pytest.raises(ValueError, match="embedded null"):
        vek.read_array("a\0b.vek")
    with pytest.raises(TypeError, match="^Expected a file path or a file-like object with a 'write' method$"):
        vek.write_array(x, bytes(path))
    with pytest.raises(TypeError, match="^Expected a file path or a file-like object with a 'read' method$"):
        vek.read_array(bytes(path))

    class BytesPath:
        def __fspath__(self):
            return bytes(path)

    with pytest.raises(TypeError, match="with a 'read' method"):
        vek.read_array(BytesPath())


def test_argument_errors():
    buf = io.BytesIO(to_bytes(vek.compact(np.arange(3))))
    with pytest.raises(ValueError, match=r"^offset is not supported for file-like readers$"):
        vek.read_array(buf, offset=0)
    with pytest.raises(ValueError, match=r"^mmap=True is not supported for file-like readers$"):
        vek.read_array(buf, mmap=True)
    with pytest.raises(ValueError) as e:
        vek.read_array(buf, validation="Strict")
    assert str(e.value) == "invalid validation value: 'Strict'"
    with pytest.raises(TypeError) as e:
        vek.read_array(buf, validation=1)
    assert "while processing 'validation'" in e.value.__notes__
    for kw, name in [({"mmap": 1}, "mmap"), ({"offset": -1}, "offset"), ({"len": 2**64}, "len"), ({"params": []}, "params")]:
        with pytest.raises((TypeError, OverflowError)) as e:
            vek.read_array("x.vek", **kw)
        assert f"while processing '{name}'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        vek.write_array(np.arange(3), io.BytesIO(), append=None)
    assert "while processing 'append'" in e.value.__notes__

    class NoSeek:
        def write(self, b):
            return len(b)

        def tell(self):
            return 0

    with pytest.raises(TypeError, match="^Object must have a 'seek' method$"):
        vek.write_array(np.arange(3), NoSeek())

    class NoTell:
        def read(self, n):
            return b""

        def seek(self, *a):
            return 0

    with pytest.raises(TypeError, match="^Object must have a 'tell' method$"):
        vek.read_array(NoTell())


class Writer(io.BytesIO):
    """A BytesIO whose write answers as told, and which records flushes."""

    def __init__(self, answer=None):
        super().__init__()
        self.answer = answer
        self.flushed_at = []

    def write(self, b):
        super().write(b)
        return self.answer(b) if self.answer else None

    def flush(self):
        self.flushed_at.append(len(self.getvalue()))


def test_writer_adapter():
    x = vek.compact(sample("i8", (30, 30)), params={"block_shape": [10, 10]})
    want = to_bytes(x)
    w = Writer()
    vek.write_array(x, w)
    assert w.getvalue() == want
    # flush() once the archive is complete, and once more after it.
    assert w.flushed_at == [len(want), len(want)]
    with pytest.raises(RuntimeError, match=r"^IO error: failed to write whole buffer$"):
        vek.write_array(x, Writer(lambda b: 0))
    with pytest.raises(RuntimeError, match=r"^IO error: write\(\) reported 100001 bytes written for a buffer of \d+$"):
        vek.write_array(x, Writer(lambda b: 100001))

    class Unseekable(io.BytesIO):
        def seek(self, *a):
            raise io.UnsupportedOperation("seek not allowed")

    with pytest.raises(RuntimeError, match=r"^IO error: UnsupportedOperation: seek not allowed$"):
        vek.write_array(x, Unseekable())
    # A writer that cannot seek backwards fails when the index is written.
    with pytest.raises(RuntimeError, match=r"^IO error: OSError: Negative seek in write mode$"):
        vek.write_array(x, gzip.GzipFile(fileobj=io.BytesIO(), mode="wb"))

    class FailingFlush(Writer):
        def flush(self):
            super().flush()
            if len(self.flushed_at) == 2:
                raise PermissionError(13, "no more")

    with pytest.raises(PermissionError, match="no more"):
        vek.write_array(x, FailingFlush())

    class BadStr(Exception):
        def __str__(self):
            raise ValueError

    class Broken(io.BytesIO):
        def write(self, b):
            raise BadStr()

    with pytest.raises(RuntimeError, match=r"^IO error: BadStr: <exception str\(\) failed>$"):
        vek.write_array(x, Broken())


def test_writer_gets_read_only_views_released_after_each_call():
    # 3 MiB of incompressible bytes: one run of frames in the data section.
    x = vek.compact(np.random.default_rng(5).integers(0, 256, 3 << 20, dtype=np.uint8))
    kept, sizes = [], []

    class Keeper(io.BytesIO):
        def write(self, b):
            # A view of vek's own memory: read-only, no bytes object behind it.
            assert type(b) is memoryview and b.readonly and b.obj is None
            kept.append(b)
            sizes.append(len(b))
            return super().write(b)

    w = Keeper()
    vek.write_array(x, w)
    assert w.getvalue() == to_bytes(x)
    # The data section goes out in pieces of at most 1 MiB.
    assert max(sizes) == 1 << 20
    for view in kept:
        with pytest.raises(ValueError, match="released memoryview"):
            view[0]


PEAK_OF_A_WRITE = r"""
import io, sys
import numpy as np
import vek

def kib(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))

target, path = sys.argv[1], sys.argv[2]
x = vek.compact(np.random.default_rng(1).integers(0, 2**63, 8 << 20, dtype=np.int64))  # 64 MiB, stored as is
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from here
before = kib("VmRSS")
if target == "path":
    vek.write_array(x, path)
else:
    with open(path, "wb") as f:
        vek.write_array(x, f)
print(kib("VmHWM") - before)
"""


@pytest.mark.skipif(not os.access("/proc/self/clear_refs", os.W_OK), reason="needs Linux's resettable peak RSS")
def test_writing_to_a_stream_takes_no_more_memory_than_to_a_path(tmp_path):
    peak = {}
    for target in ("path", "stream"):
        path = tmp_path / f"{target}.vek"
        out = subprocess.run([sys.executable, "-c", PEAK_OF_A_WRITE, target, str(path)], capture_output=True,
                             text=True, timeout=300)
        assert out.returncode == 0, out.stderr[-3000:]
        peak[target] = int(out.stdout)
    assert (tmp_path / "path.vek").read_bytes() == (tmp_path / "stream.vek").read_bytes()
    # At most one 1 MiB piece more, and 1 MiB for the allocator's rounding.
    assert peak["stream"] <= peak["path"] + 2048, peak


RAISED = [KeyboardInterrupt(), SystemExit(3), ValueError("v")]


@pytest.mark.parametrize("raised", RAISED, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("method", ["write", "flush", "read"])
def test_ctrl_c_and_exit_in_a_stream_method_pass_through(method, raised):
    x = vek.compact(np.arange(1000.0))
    raw = to_bytes(x)

    class Stream(io.BytesIO):
        pass

    def fail(*args):
        raise raised

    setattr(Stream, method, fail)
    call = (lambda: vek.read_array(Stream(raw))) if method == "read" else (lambda: vek.write_array(x, Stream()))
    with pytest.raises(BaseException) as e:
        call()
    if isinstance(raised, (KeyboardInterrupt, SystemExit)):
        assert e.value is raised
    else:
        assert type(e.value) is RuntimeError and str(e.value) == "IO error: ValueError: v"


def test_reader_adapter():
    x = sample("f4", (100, 100))
    raw = to_bytes(vek.compact(x))

    class Reader:
        def __init__(self, convert, extra=0):
            self.buf, self.convert, self.extra = io.BytesIO(raw), convert, extra

        def read(self, n):
            return self.convert(self.buf.read(n + self.extra))

        def seek(self, offset, whence):
            assert whence == 1  # readers only move relative to where they are
            return self.buf.seek(offset, whence)

        def tell(self):
            return self.buf.tell()

    for convert in (bytes, bytearray, list, memoryview):
        same_bytes(vek.read_array(Reader(convert)).numpy(), x)
    with pytest.raises(RuntimeError, match=r"^IO error: read\(\) returned 8193 bytes for a request of 8192$"):
        vek.read_array(Reader(bytes, extra=1))
    with pytest.raises(RuntimeError, match=r"^IO error: TypeError: "):
        vek.read_array(Reader(lambda b: b.decode("latin-1")))
    with pytest.raises(RuntimeError, match=r"^IO error: failed to fill whole buffer$"):
        vek.read_array(Reader(lambda b: None))
    # len bounds the archive of a reader too.
    with pytest.raises(RuntimeError, match=r"^section is out of archive bounds$"):
        vek.read_array(io.BytesIO(raw), len=len(raw) - 1)


def test_short_or_corrupt_files_always_raise(tmp_path):
    raw = to_bytes(vek.compact(sample("f8", (64, 48)), params={"block_shape": [16, 16]}))
    path = tmp_path / "cut.vek"
    cuts = sorted({0, 1, 3, 4, 5, 11, 12, 30, 60, 100, 200} | set(range(len(raw) - 20, len(raw))))
    for cut in cuts:
        path.write_bytes(raw[:cut])
        for read in (lambda: vek.read_array(path), lambda: vek.read_array(path, mmap=True),
                     lambda: vek.read_array(io.BytesIO(raw[:cut])),
                     lambda: vek.read_array(path, len=len(raw), mmap=True),
                     lambda: vek.read_array(path, len=len(raw))):
            with pytest.raises(RuntimeError):
                read()
    # Headers intact, data cut short: a length reaching past the file never
    # takes a view past the map.
    path.write_bytes(raw[:-1])
    with pytest.raises(RuntimeError, match="^section is out of the bounds of the mapped file$"):
        vek.read_array(path, len=len(raw), mmap=True)
    with pytest.raises(RuntimeError, match="^IO error: failed to fill whole buffer$"):
        vek.read_array(path, len=len(raw))


def fuzz_cases():
    return int(os.environ.get("VEK_ARCHIVE_FUZZ_CASES", "6000"))


def test_mutation_fuzz(tmp_path):
    seeds = [to_bytes(vek.compact(sample(d, s), params=p)) for d, s, p in [
        ("f4", (20, 10), {"block_shape": [8, 4]}), ("?", (7,), {"filters": ["bit-shuffle"]}),
        (NESTED, (3,), {}), ("u8", (), {}), ("i2", (0, 4), {})]]
    rnd = random.Random(1234)
    path = tmp_path / "fuzz.vek"
    for i in range(fuzz_cases()):
        b = bytearray(seeds[i % len(seeds)])
        for _ in range(rnd.randint(1, 3)):
            at = rnd.randrange(len(b))
            op = rnd.randrange(4)
            if op == 0:
                b[at] ^= 1 << rnd.randrange(8)
            elif op == 1:
                b[at] = rnd.choice([0, 1, 0x7F, 0x80, 0xFF, rnd.randrange(256)])
            elif op == 2:
                del b[at:]
                if not b:
                    break
            else:
                b[at:at] = bytes([rnd.randrange(256)])
        data = bytes(b)
        mmap = i % 8 == 0
        try:
            if mmap:
                path.write_bytes(data)
                arr = vek.read_array(path, mmap=True, validation=rnd.choice(["strict", "minimal"]))
            else:
                arr = vek.read_array(io.BytesIO(data), validation=rnd.choice(["strict", "minimal"]))
        except RuntimeError:
            continue
        except ValueError as e:  # a struct dtype NumPy refuses, such as two fields of one name
            assert "name" in str(e) or "title" in str(e), e
            continue
        if arr.size * arr.dtype.itemsize <= 1 << 20:
            try:
                arr.numpy()
            except RuntimeError:
                pass


def test_threads_read_one_map_alike(tmp_path):
    x = sample("f4", (512, 384), seed=11)
    path = tmp_path / "shared.vek"
    vek.write_array(vek.compact(x, params={"block_shape": [32, 32]}), path)
    arr = vek.read_array(path, mmap=True)
    path.unlink()  # the array keeps its map
    results = [[] for _ in range(8)]

    def work(k):
        for j in range(20):
            r = (k * 37 + j * 11) % 400
            results[k].append(arr[r:r + 100, j * 7:j * 7 + 200])
        results[k].append(arr.numpy())

    run_threads(work, [(k,) for k in range(8)])
    for k in range(8):
        for j in range(20):
            r = (k * 37 + j * 11) % 400
            same_bytes(results[k][j], x[r:r + 100, j * 7:j * 7 + 200])
        same_bytes(results[k][-1], x)


def test_docstrings(tmp_path, monkeypatch):
    assert vek.Array.write_to.__doc__ == ("Write the array to a file or a file-like object. "
                                          "See [`vek.write_array()`][vek.write_array].")
    assert "GzipFile" not in vek.write_array.__doc__
    assert "must support seeking backwards" in " ".join(vek.write_array.__doc__.split())
    monkeypatch.chdir(tmp_path)
    vek.write_array(vek.compact(np.arange(16.0).reshape(4, 4)), "data.vek")
    vek.write_array(vek.compact(np.linspace(0, 1, 10000)), "large.vek")
    for fn in (vek.write_array, vek.read_array):
        blocks = re.findall(r"```python\n(.*?)```", fn.__doc__, re.S)
        assert blocks
        namespace = {}
        for block in blocks:
            if ".exp()" in block and not hasattr(vek.Array, "exp"):
                continue  # unary math is not available yet
            exec(textwrap.dedent(block), namespace)


def test_path_io_lets_other_threads_run(tmp_path):
    """With a path, the interpreter's thread state is released for the write
    and the read: another thread runs all through the call, instead of only
    at its ends (as it does while a file-like object is used)."""
    x = np.random.default_rng(2).standard_normal((2048, 2048)).astype(np.float32)
    lazy = vek.asarray(x) * 2.0
    stamps, stop = [], threading.Event()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)

    def spin():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    def longest_pause(call):
        """The longest time the other thread did not run, as a share of the call."""
        stamps.clear()
        start = time.perf_counter()
        call()
        end = time.perf_counter()
        points = [start] + [t for t in list(stamps) if start < t < end] + [end]
        return max(b - a for a, b in zip(points, points[1:])) / (end - start)

    t = threading.Thread(target=spin)
    t.start()
    try:
        # The best of a few tries: a loaded machine may leave the other thread
        # unscheduled for a while (a pause of half the call has been seen
        # under the sanitizers), but only a held interpreter stops it for the
        # whole call, every time.
        assert min(longest_pause(lambda: vek.write_array(lazy, tmp_path / f"big{i}.vek")) for i in range(3)) < 0.8
        assert min(longest_pause(lambda: vek.read_array(tmp_path / "big0.vek")) for _ in range(3)) < 0.8
        assert longest_pause(lambda: vek.write_array(lazy, io.BytesIO())) > 0.9
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(interval)
