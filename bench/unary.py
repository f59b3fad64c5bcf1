"""Unary math: `vek.<fn>(a).numpy()` for sqrt, absolute, negative, floor,
ceil, round, exp, sin and log on 64 MiB float32 and float64 arrays, with a
plain input (`vek.asarray`, no copy) and a compact one (`vek.compact`),
against NumPy's ufunc of the same name on the same data.

Run against the installed module:

    python bench/unary.py [--quick]

Times are the best of several repeats, vek's and NumPy's taken in
alternation, and include building the lazy node and reading it into a new
NumPy array. Ratios are vek time / NumPy time: below 1 means vek is faster.
Compact inputs are decompressed on the way, so their ratio includes the
decoding that NumPy does not have to do.

Where the results are the same by definition (sqrt, absolute, negative,
floor, ceil) they are checked equal to NumPy's before timing. `round`
breaks ties away from zero where NumPy rounds half to even, and exp, sin
and log are one call of the C library per element where NumPy may use its
own vectorised approximations; for these the last column gives the share of
elements on which the two agree bit for bit.
"""

import sys

import numpy as np

import vek

from timing import best_pair

FUNCTIONS = [
    ("sqrt", vek.sqrt, np.sqrt),
    ("absolute", vek.absolute, np.absolute),
    ("negative", vek.negative, np.negative),
    ("floor", vek.floor, np.floor),
    ("ceil", vek.ceil, np.ceil),
    ("round", vek.round, np.round),
    ("exp", vek.exp, np.exp),
    ("sin", vek.sin, np.sin),
    ("log", vek.log, np.log),
]
SAME_AS_NUMPY = {"sqrt", "absolute", "negative", "floor", "ceil"}



def data(dtype, nbytes):
    n = nbytes // np.dtype(dtype).itemsize
    rng = np.random.default_rng(0)
    # Positive and smooth-ish (so that log and sqrt see their domain and
    # compact inputs compress like real data), with fractions for rounding.
    return (np.abs(np.cumsum(rng.standard_normal(n))) * 0.37 + 0.5).astype(dtype)


def agreement(got, want):
    bits = np.dtype(f"u{got.dtype.itemsize}")
    return float(np.mean(got.view(bits) == want.view(bits)))


def main():
    nbytes = (16 << 20) if "--quick" in sys.argv else (64 << 20)
    repeat = 5
    print(f"{'function':<10} {'dtype':<8} {'MiB':>4} {'input':<8} {'vek ms':>9} {'numpy ms':>9} {'vek/np':>7} "
          f"{'same bits':>9}")
    for dtype in (np.float32, np.float64):
        x = data(dtype, nbytes)
        inputs = {"plain": vek.asarray(x), "compact": vek.compact(x)}
        for name, fn, np_fn in FUNCTIONS:
            want = np_fn(x)
            got = fn(inputs["plain"]).numpy()
            if name in SAME_AS_NUMPY:
                assert np.array_equal(got, want), name
                assert np.array_equal(fn(inputs["compact"]).numpy(), want), name
            same = f"{agreement(got, want):9.4f}"
            for kind, a in inputs.items():
                t, t_np = best_pair(lambda: fn(a).numpy(), lambda: np_fn(x), repeat)
                print(f"{name:<10} {np.dtype(dtype).name:<8} {nbytes >> 20:>4} {kind:<8} {t * 1e3:>9.2f} "
                      f"{t_np * 1e3:>9.2f} {t / t_np:>7.2f} {same}")


if __name__ == "__main__":
    main()
