"""Casts: `vek.cast(x, dtype).numpy()` for f32->f16, f64->f16, f64->i32,
i64->f32 and c128->c64 on 64 MiB sources, with a plain input (`vek.asarray`,
no copy) and a compact one (`vek.compact`), against NumPy's `x.astype(dtype)`
on the same data.

Run against the installed module:

    python bench/cast.py [--quick]

Times are the best of several repeats, vek's and NumPy's taken in
alternation, and include building the lazy cast and reading it into a new
NumPy array. Ratios are vek time / NumPy time: below 1 means vek is faster.
Compact inputs are decompressed on the way, so their ratio includes the
decoding that NumPy does not have to do. Where the module's rules differ
from NumPy's (f64->f16 rounds through f32, float->int saturates) the results
are not compared; elsewhere they are checked equal before timing.
"""

import sys

import numpy as np

import vek

from timing import best_pair

PAIRS = [("float32", "float16"), ("float64", "float16"), ("float64", "int32"), ("int64", "float32"),
         ("complex128", "complex64")]
SAME_AS_NUMPY = {("float32", "float16"), ("int64", "float32"), ("complex128", "complex64")}



def data(dtype, nbytes):
    n = nbytes // np.dtype(dtype).itemsize
    rng = np.random.default_rng(0)
    walk = np.cumsum(rng.standard_normal(n))  # smooth-ish: compresses like real data
    if np.issubdtype(np.dtype(dtype), np.complexfloating):
        walk = walk + 1j * walk[::-1]
    elif np.issubdtype(np.dtype(dtype), np.integer):
        walk = walk * 1e6
    return walk.astype(dtype)


def main():
    nbytes = (16 << 20) if "--quick" in sys.argv else (64 << 20)
    repeat = 5
    print(f"{'cast':<22} {'MiB':>4} {'input':<8} {'vek ms':>9} {'numpy ms':>9} {'vek/np':>7}")
    for frm, to in PAIRS:
        x = data(frm, nbytes)
        inputs = {"plain": vek.asarray(x), "compact": vek.compact(x)}
        if (frm, to) in SAME_AS_NUMPY:
            want = x.astype(to)
            for a in inputs.values():
                assert np.array_equal(vek.cast(a, to).numpy(), want, equal_nan=True)
        for kind, a in inputs.items():
            t, t_np = best_pair(lambda: vek.cast(a, to).numpy(), lambda: x.astype(to), repeat)
            print(f"{frm + '->' + to:<22} {nbytes >> 20:>4} {kind:<8} {t * 1e3:>9.2f} {t_np * 1e3:>9.2f} "
                  f"{t / t_np:>7.2f}")


if __name__ == "__main__":
    main()
