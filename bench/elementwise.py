"""Element-wise arithmetic: `(a * 2.0 + b).numpy()` (two operations, one lazy
chain) and `vek.add(a, b).numpy()` on float32 and float64 arrays of 4 KiB to
64 MiB each, with plain inputs (`vek.asarray`, no copy) and compact inputs
(`vek.compact`), against NumPy's `a * 2.0 + b` and `a + b` on the same data.

Run against the installed module:

    python bench/elementwise.py [--quick]

Times are the best of several repeats, vek's and NumPy's taken in
alternation, and include building the lazy chain and reading it into a new
NumPy array. Ratios are vek time / NumPy time:
below 1 means vek is faster. Compact inputs are decompressed on the way, so
their ratio includes the decoding that NumPy does not have to do.
"""

import sys
import timeit

import numpy as np

import vek

SIZES = [4 << 10, 64 << 10, 1 << 20, 16 << 20, 64 << 20]
DTYPES = [np.float32, np.float64]


def best_pair(fn, alt, nbytes):
    """Best times of fn and of its alternative, measured in alternation so
    that a change of machine load hits both alike."""
    # Enough calls per repeat for about 20 ms of work at 4 GB/s.
    number = max(1, int(80e6 / max(nbytes, 1)))
    repeat = 9 if nbytes < (16 << 20) else 5
    t, t_alt = float("inf"), float("inf")
    for _ in range(repeat):
        t = min(t, timeit.timeit(fn, number=number) / number)
        t_alt = min(t_alt, timeit.timeit(alt, number=number) / number)
    return t, t_alt


def data(dtype, nbytes):
    n = nbytes // np.dtype(dtype).itemsize
    rng = np.random.default_rng(0)
    # Smooth-ish data so that compact inputs compress as real data would.
    x = np.cumsum(rng.standard_normal(n)).astype(dtype)
    y = (np.sin(np.arange(n) / 97.0) * 3).astype(dtype)
    return x, y


def fmt_size(nbytes):
    return f"{nbytes >> 20} MiB" if nbytes >= (1 << 20) else f"{nbytes >> 10} KiB"


def main():
    sizes = SIZES[:4] if "--quick" in sys.argv else SIZES
    print(f"{'dtype':<8} {'size':>7} {'inputs':<8} {'operation':<14} {'vek ms':>10} {'numpy ms':>10} {'vek/np':>7}")
    for dtype in DTYPES:
        for nbytes in sizes:
            x, y = data(dtype, nbytes)
            # Same results as NumPy, bit for bit, before timing anything.
            for a, b in [(vek.asarray(x), vek.asarray(y)), (vek.compact(x), vek.compact(y))]:
                assert np.array_equal((a * 2.0 + b).numpy(), x * 2.0 + y)
                assert np.array_equal(vek.add(a, b).numpy(), x + y)
            for label, make in [("plain", vek.asarray), ("compact", vek.compact)]:
                a, b = make(x), make(y)
                t_chain, t_chain_np = best_pair(lambda: (a * 2.0 + b).numpy(), lambda: x * 2.0 + y, nbytes)
                t_add, t_add_np = best_pair(lambda: vek.add(a, b).numpy(), lambda: x + y, nbytes)
                for op, t, t_np in [("a * 2.0 + b", t_chain, t_chain_np), ("add(a, b)", t_add, t_add_np)]:
                    print(f"{np.dtype(dtype).name:<8} {fmt_size(nbytes):>7} {label:<8} {op:<14} "
                          f"{t * 1e3:10.4f} {t_np * 1e3:10.4f} {t / t_np:7.2f}")


if __name__ == "__main__":
    main()
