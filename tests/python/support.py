"""What the Python tests share: dtype tables, bitwise equality, the read
harness and the test hooks.

Equality. `same_bits(got, want)` checks dtype, shape and every value to the
bit, any NaN matching any NaN (use it where values are computed);
`same_bytes(got, want)` checks every byte of every item, NaN payloads and
struct padding included (use it where values are only moved).

Sources. `forms(x)` gives the same values as every kind of input a function
takes, by name: "plain" (`vek.asarray`), "compact" (small blocks, so reads
cross block edges), "numpy" (the ndarray itself), "strided" (a NumPy view
with gaps), "strided-array" (`vek.asarray` of that view) and "lazy" (an
operation node over the compact form that changes no value; not for struct
dtypes, and a signalling NaN comes back quiet through it). `pinned(x, block,
read_size)` is `x` read in small tiles through the public params alone.

Reads. `check_reads(r, want)` reads the Array `r` every way a user can and
compares each result with the NumPy array `want` by `same` (same_bits unless
given): whole, into `out=` arrays
in C order, Fortran order and with gaps, a region, that region into `out=`,
and after `compact()`.

A new operation is tested by applying it to every form of its input and
checking every read of the result against NumPy (or a small model where vek
differs on purpose):

    for a in forms(x).values():
        check_reads(vek.sin(a), np.sin(x))

Shape operations, which move values without touching them, do that in one
call and compare bytes: `check_view_op(vek_fn, np_fn, x, *args, **kwargs)`
checks `vek_fn(form, *args, **kwargs)` for every form of `x` against
`np_fn(x, *args, **kwargs)`; where the names differ, adapt NumPy's side:

    check_view_op(vek.flip, lambda a, dim: np.flip(a, axis=dim), x, 1)

Hooks. `hooks` is the private module `vek._testing`, or None in a build
without the CMake option VEK_TEST_HOOKS (a plain `pip install .`); mark every
test that calls one with `@needs_hooks` (or a whole file with
`pytestmark = needs_hooks`) so that it skips there. Test through the public
API wherever it can show the behaviour.

Threads. `run_threads(work, args)` calls `work(*a)` for each tuple of `args`
in a thread of its own, all starting together, and raises the first
exception any of them raised.
"""

import threading

import numpy as np
import pytest

import vek

hooks = getattr(vek, "_testing", None)
needs_hooks = pytest.mark.skipif(hooks is None, reason="built without the test hooks (VEK_TEST_HOOKS=OFF)")

# ---- dtypes ---------------------------------------------------------------------

# The element types in their order in vek (the kind codes of the hooks).
KINDS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
         "float16", "float32", "float64", "complex64", "complex128", "bool"]
SIGNED = ["int8", "int16", "int32", "int64"]
UNSIGNED = ["uint8", "uint16", "uint32", "uint64"]
INTS = ["uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64"]
FLOATS = ["float16", "float32", "float64"]
COMPLEX = ["complex64", "complex128"]
NUMERIC = INTS + FLOATS + COMPLEX
# How vek names each element type in its messages and reprs.
DISPLAY = {"int8": "i8", "int16": "i16", "int32": "i32", "int64": "i64", "uint8": "u8", "uint16": "u16",
           "uint32": "u32", "uint64": "u64", "float16": "f16", "float32": "f32", "float64": "f64",
           "complex64": "Complex<f32>", "complex128": "Complex<f64>", "bool": "bool"}
# NumPy's name from vek's, and from the short complex names c64 and c128.
NUMPY_NAME = {v: k for k, v in DISPLAY.items()} | {"c64": "complex64", "c128": "complex128"}
# Struct dtypes: packed, aligned with padding inside, and with a sub-array
# and a nested struct.
PACKED = np.dtype([("a", "<i4"), ("b", "<f8")])
ALIGNED = np.dtype([("a", "u1"), ("b", "<f8"), ("c", "<i2")], align=True)
NESTED = np.dtype([("p", "<f4", (2, 3)), ("q", [("x", "u1"), ("y", "<i2")])])


# ---- equality -------------------------------------------------------------------


def same_bits(got, want):
    """Same dtype and shape, and every value equal to the bit, any NaN
    matching any NaN (a computation may give NaNs of another payload than
    NumPy's). Structs are compared field by field, their padding aside."""
    want = np.asarray(want)
    assert got.dtype == want.dtype and got.shape == want.shape, (got.dtype, got.shape, want.dtype, want.shape)
    if got.dtype.names:
        for name in got.dtype.names:
            same_bits(got[name], want[name])
        return
    if got.dtype.subdtype is not None or got.dtype.kind == "V":
        return same_bytes(got, want)
    if got.dtype.kind == "c":
        same_bits(got.real.copy(), want.real.copy())
        same_bits(got.imag.copy(), want.imag.copy())
        return
    got, want = got.ravel(), want.ravel()
    if got.dtype.kind == "f":
        nan = np.isnan(want)
        assert np.array_equal(np.isnan(got), nan), (got, want)
        got, want = got[~nan], want[~nan]
        bits = np.dtype(f"u{got.dtype.itemsize}")
        got, want = got.view(bits), want.view(bits)
    mismatch = np.nonzero(got != want)[0]
    assert mismatch.size == 0, f"first mismatches at {mismatch[:5]}: {got[mismatch[:5]]} != {want[mismatch[:5]]}"


def same_bytes(got, want, *, padding=True):
    """Same dtype and shape, and every byte of every item equal, NaN payloads
    included. With padding=False, struct items are compared field by field,
    their padding aside (NumPy does not keep padding when it copies)."""
    want = np.asarray(want)
    assert got.dtype == want.dtype and got.shape == want.shape, (got.dtype, got.shape, want.dtype, want.shape)
    if not padding and got.dtype.names:
        for name in got.dtype.names:
            same_bytes(got[name], want[name], padding=False)
        return
    raw = np.dtype(f"V{got.dtype.itemsize}")  # viewed before any copy: a copy may drop the padding
    got, want = got.view(raw).ravel(), want.view(raw).ravel()
    mismatch = np.nonzero(got != want)[0]
    assert mismatch.size == 0, f"items differ at {mismatch[:5]}: {got[mismatch[:5]]} != {want[mismatch[:5]]}"


# ---- sources --------------------------------------------------------------------


def small_blocks(shape):
    """Blocks of at most 3 along each dim: most reads cross block edges."""
    return [max(1, min(n, 3)) for n in shape]


def pinned(x, block, read_size):
    """`x` as a leaf whose blocks are pinned to `block` and whose reads go
    in pieces of `read_size` bytes: small tiles through the public params."""
    return vek.asarray(x, params={"block_shape": list(block), "block_shape_fixed_dims": [True] * x.ndim,
                                  "read_size": read_size})


def with_gaps(x):
    """A NumPy view equal to x whose elements are not adjacent in memory."""
    base = np.zeros(tuple(2 * n + 1 for n in x.shape), x.dtype)
    view = base[(*(slice(1, None, 2) for _ in x.shape), Ellipsis)]  # a view even when 0-d
    view[...] = x
    return view


def lazy(a):
    """An operation node over `a` that changes no value: subtracting a zero
    of the same dtype (x - 0 is x for every number, -0.0 included), or for
    bool a cast there and back. None for struct dtypes."""
    dtype = a.dtype
    if dtype.kind in "iufc":
        r = a - np.zeros((), dtype)
    elif dtype.kind == "b":
        r = vek.cast(vek.cast(a, np.uint8), np.bool_)
    else:
        return None
    assert r.dtype == dtype and "storage=Compact)" not in str(r)
    return r


def forms(x):
    """The values of the ndarray x as each kind of input, by name (see the
    module's docstring)."""
    x = np.asarray(x)
    compact = vek.compact(x, params={"block_shape": small_blocks(x.shape)})
    out = {
        "plain": vek.asarray(x),
        "compact": compact,
        "numpy": x,
        "strided": with_gaps(x),
        "strided-array": vek.asarray(with_gaps(x)),
    }
    if (view := lazy(compact)) is not None:
        out["lazy"] = view
    return out


# ---- reads ----------------------------------------------------------------------


def junk(shape, dtype, order="C"):
    """An array whose every byte is 0xA5, so that an element left unwritten
    shows."""
    out = np.empty(shape, dtype, order=order)
    out.reshape(-1, order="A").view(np.uint8)[...] = 0xA5
    return out


def out_arrays(shape, dtype):
    """Destinations of every layout: C order, Fortran order, with gaps."""
    gapped = junk(tuple(2 * n + 1 for n in shape), dtype)[(*(slice(1, None, 2) for _ in shape), Ellipsis)]
    return {"C": junk(shape, dtype), "F": junk(shape, dtype, order="F"), "gaps": gapped}


def inner_region(shape):
    """A region away from the edges where the extents allow: [1, n - 1) on
    dims of 3 or more, [n - 1, n) on dims of 1 and 2, and `:` on dims of 0
    (the empty range [0, 0))."""
    return tuple(slice(1, n - 1) if n >= 3 else slice(n - 1, n) if n else slice(None) for n in shape)


def check_reads(r, want, same=same_bits):
    """Every read of the Array r equals the ndarray want, by `same`."""
    want = np.asarray(want)
    assert isinstance(r, vek.Array), type(r)
    assert r.shape == want.shape and r.dtype == want.dtype, (r.shape, r.dtype, want.shape, want.dtype)
    same(r.numpy(), want)
    for layout, out in out_arrays(want.shape, want.dtype).items():
        assert r.numpy(out=out) is out, layout
        same(out, want)
    region = inner_region(want.shape)
    part = np.asarray(want[region])
    same(r[region], part)
    out = out_arrays(part.shape, want.dtype)["gaps"]
    assert r.numpy(region, out=out) is out
    same(out, part)
    same(r.compact().numpy(), want)


def check_view_op(vek_fn, np_fn, x, *args, **kwargs):
    """vek_fn(form, *args, **kwargs) reads, every way, the same bytes as
    np_fn(x, *args, **kwargs), for every form of the ndarray x."""
    x = np.asarray(x)
    want = np_fn(x, *args, **kwargs)
    for name, source in forms(x).items():
        try:
            check_reads(vek_fn(source, *args, **kwargs), want, same=same_bytes)
        except AssertionError as e:
            e.add_note(f"reading the result over the {name!r} form of x")
            raise


def run_threads(work, args):
    """Calls `work(*a)` for each tuple `a` of `args`, each in a thread of its
    own, all starting together; raises the first exception a call raised."""
    barrier = threading.Barrier(len(args))
    errors = []

    def run(a):
        try:
            barrier.wait()
            work(*a)
        except BaseException as e:  # noqa: BLE001 - raised below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(a,)) for a in args]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    if errors:
        raise errors[0]
