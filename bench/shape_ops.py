"""Shape operations over a 64 MiB float32 array (4096 x 4096), plain
(`vek.asarray`, no copy) and compact (`vek.compact`), read into a new
C-ordered NumPy array, against NumPy producing the same bytes.

Run against the installed module:

    python bench/shape_ops.py [--quick]

Plain inputs: the NumPy side makes a C-ordered copy of the same view
(`np.array(view, order="C")`: a copy even where the view is already
contiguous) or runs its own operation (`np.roll`, `np.tile`, `np.repeat`,
`np.concatenate`, `np.stack`); the ratio is vek / NumPy. Compact inputs: the
baseline is a full read of the compact source plus that NumPy operation on
the result; the ratio is vek / (read + NumPy). The vek side always reads
into a new C-ordered array (`numpy(out=np.empty(...))`), so that a transpose
is really transposed; the rows marked "source order" compare a plain
`numpy()`, which lays a transposed view out in its source's memory order,
with NumPy's copy in the view's own order (`np.array(view, order="K")`).

Times are the best of several repeats, vek's and NumPy's taken in
alternation. Every result is checked against NumPy before it is timed.
The last lines time the flatten of a 1000 x 1000 float32 compact array,
read and compacted.
"""

import sys
import time

import numpy as np

import vek

from timing import best, best_pair

N = 4096




def copy(view):
    return np.array(view, order="C")


def copy_k(view):
    return np.array(view, order="K")


def cases(x):
    """(name, vek op, NumPy op) over a 2-d source; NumPy ops return new arrays."""
    half = N // 2
    return [
        ("slice", lambda a: vek.slice(a, (slice(100, N - 100), slice(64, N - 64))),
         lambda v: copy(v[100:N - 100, 64:N - 64])),
        ("slice rows", lambda a: vek.slice(a, slice(1000, 3000)), lambda v: copy(v[1000:3000])),
        ("T", lambda a: a.T, lambda v: copy(v.T)),
        ("permute (1, 2, 0)", lambda a: vek.permute_dims(vek.reshape(a, (64, 64, N)), (1, 2, 0)),
         lambda v: copy(v.reshape(64, 64, N).transpose(1, 2, 0))),
        ("T, source order", lambda a: a.T, lambda v: copy_k(v.T)),
        ("permute, source order", lambda a: vek.permute_dims(vek.reshape(a, (64, 64, N)), (1, 2, 0)),
         lambda v: copy_k(v.reshape(64, 64, N).transpose(1, 2, 0))),
        ("flip dim 0", lambda a: vek.flip(a, 0), lambda v: copy(np.flip(v, 0))),
        ("flip dim 1", lambda a: vek.flip(a, 1), lambda v: copy(np.flip(v, 1))),
        ("flip both", lambda a: vek.flip(a), lambda v: copy(np.flip(v))),
        ("insert_dim", lambda a: vek.insert_dim(a, 1), lambda v: copy(np.expand_dims(v, 1))),
        ("squeeze", lambda a: vek.squeeze(vek.insert_dim(a, 0)), lambda v: copy(v[None][0])),
        ("roll dim 1", lambda a: vek.roll(a, 1000, dim=1), lambda v: np.roll(v, 1000, axis=1)),
        ("tile x2 of half", lambda a: vek.tile(vek.slice(a, slice(0, half)), 2, dim=0),
         lambda v: np.tile(v[:half], (2, 1))),
        ("repeat x2 of half", lambda a: vek.repeat(vek.slice(a, (..., slice(0, half))), 2, dim=1),
         lambda v: np.repeat(v[:, :half], 2, axis=1)),
        ("concatenate halves", lambda a: vek.concatenate([vek.slice(a, slice(half, N)), vek.slice(a, slice(0, half))]),
         lambda v: np.concatenate([v[half:], v[:half]])),
        ("stack halves dim 1", lambda a: vek.stack([vek.slice(a, slice(0, half)), vek.slice(a, slice(half, N))], dim=1),
         lambda v: np.stack([v[:half], v[half:]], axis=1)),
        ("reshape (2048, 8192)", lambda a: vek.reshape(a, (N // 2, N * 2)), lambda v: copy(v.reshape(N // 2, N * 2))),
        ("flatten", lambda a: vek.flatten(a), lambda v: copy(v.ravel())),
    ]


def main():
    quick = "--quick" in sys.argv
    repeat = 3 if quick else 7
    rng = np.random.default_rng(0)
    # Smooth data, so that the compact source compresses as real data would.
    x = np.cumsum(rng.standard_normal((N, N), dtype=np.float32), axis=1, dtype=np.float32)
    plain, compact = vek.asarray(x), vek.compact(x)
    t_full = best(lambda: compact.numpy(), repeat)
    print(f"source: float32 {N} x {N} (64 MiB); full read of the compact source {t_full * 1e3:.1f} ms")
    print(f"{'operation':<22} {'plain ms':>9} {'np copy ms':>10} {'ratio':>6}   "
          f"{'compact ms':>10} {'read+np ms':>10} {'ratio':>6}")
    for name, op, np_op in cases(x):
        want = np_op(x)
        row = f"{name:<22}"
        for src in (plain, compact):
            r = op(src)
            if want.flags.c_contiguous:
                read = lambda: r.numpy(out=np.empty(want.shape, want.dtype))  # noqa: E731
            else:  # the source's memory order, which numpy() picks itself
                read = r.numpy
            got = read()
            assert got.strides == want.strides and np.array_equal(got, want), name
            t, t_np = best_pair(read, lambda: np_op(x), repeat)
            if src is compact:
                t_np += t_full
            row += f" {t * 1e3:9.1f} {t_np * 1e3:10.1f} {t / t_np:6.2f}  "
        print(row)

    y = np.arange(10**6, dtype=np.float32).reshape(1000, 1000)
    c = vek.compact(y)
    flat = vek.flatten(c)
    assert np.array_equal(flat.numpy(), y.ravel())
    t_read = best(lambda: flat.numpy(), repeat)
    t_compact = best(lambda: vek.compact(flat), repeat)
    t_source = best(lambda: c.numpy(), repeat)
    print(f"flatten of a 1000 x 1000 float32 compact array: read {t_read * 1e3:.1f} ms, "
          f"compact() {t_compact * 1e3:.1f} ms (full read of the source {t_source * 1e3:.1f} ms)")


if __name__ == "__main__":
    t0 = time.perf_counter()
    main()
    print(f"({time.perf_counter() - t0:.0f} s)")
