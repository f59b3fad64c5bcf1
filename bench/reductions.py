"""Reductions: `sum`, `mean`, `var`, `max` and `argmax` of a 64 MiB float32 and
float64 array (4096 rows) over the last dim, the first dim and all dims, with
plain inputs (`vek.asarray`, no copy) and compact inputs (`vek.compact`).

Run against the installed module:

    python bench/reductions.py [--quick] [--ops sum,argmax]

Plain inputs are timed against NumPy's reduction of the same array; compact
inputs against a full read followed by NumPy's reduction
(`np.sum(a.numpy(), axis)`), which is what one would do without vek's
reductions. `argmax` reduces one dim, so its "all" row reduces the flattened
array (a 1-d input without `dim`). Times are the best of several repeats,
vek's and the alternative's taken in alternation, and include building the
lazy node and reading the result. Ratios are vek time / alternative time:
below 1 means vek is faster. `--quick` uses 16 MiB arrays; `--ops` picks
operations.
"""

import sys

import numpy as np

import vek

from timing import best_pair

DTYPES = [np.float32, np.float64]
OPS = ["sum", "mean", "var", "max", "argmax"]
DIMS = [("last", 1), ("first", 0), ("all", None)]



def data(dtype, nbytes):
    rows = 4096
    cols = nbytes // np.dtype(dtype).itemsize // rows
    rng = np.random.default_rng(0)
    # Smooth-ish rows so that compact inputs compress as real data would.
    x = np.cumsum(rng.standard_normal((rows, cols)), axis=1).astype(dtype)
    return x


def vek_call(op, a, dim):
    if op == "argmax" and dim is None:
        return lambda: vek.argmax(a).numpy()
    return lambda: getattr(vek, op)(a, dim=dim).numpy()


def np_call(op, get, dim):
    fn = getattr(np, op)
    if op == "argmax" and dim is None:
        return lambda: fn(get())
    return lambda: fn(get(), axis=dim)


def main():
    nbytes = (16 << 20) if "--quick" in sys.argv else (64 << 20)
    ops = OPS
    if "--ops" in sys.argv:
        ops = sys.argv[sys.argv.index("--ops") + 1].split(",")
    print(f"{'dtype':<8} {'op':<7} {'dims':<6} {'inputs':<8} {'vek ms':>9} {'alt ms':>9} {'vek/alt':>8}  alternative")
    for dtype in DTYPES:
        x = data(dtype, nbytes)
        flat = x.reshape(-1)
        plain, plain_flat = vek.asarray(x), vek.asarray(flat)
        compact, compact_flat = vek.compact(x), vek.compact(flat)
        for op in ops:
            for label, dim in DIMS:
                for inputs, a, a_flat in [("plain", plain, plain_flat), ("compact", compact, compact_flat)]:
                    arr = a_flat if (op == "argmax" and dim is None) else a
                    src = flat if (op == "argmax" and dim is None) else x
                    if inputs == "plain":
                        alt, alt_name = np_call(op, lambda: src, dim), f"np.{op}"
                    else:
                        alt, alt_name = np_call(op, arr.numpy, dim), f"read + np.{op}"
                    t, t_alt = best_pair(vek_call(op, arr, dim), alt)
                    print(f"{np.dtype(dtype).name:<8} {op:<7} {label:<6} {inputs:<8} {t * 1e3:9.2f} "
                          f"{t_alt * 1e3:9.2f} {t / t_alt:8.2f}  {alt_name}")


if __name__ == "__main__":
    main()
