"""Element-wise arithmetic against NumPy on float32 and float64 data.

Run against the installed module:

    python bench/elementwise.py [--quick]

Every figure is a ratio vek time / peer time (below 1: vek is faster), as
min and median over interleaved repeats in this one process (each repeat
times vek, then its peer). Chains include building the lazy nodes and
reading into a NumPy array. Rows:

- `(a*2.0+b).numpy(out=o)` against `np.add(x, y, out=o)`: the memory floor of
  the same traffic (two arrays read, one written);
- the same against NumPy's `np.multiply(x, 2.0, out=t); np.add(t, y, out=o)`;
- fresh `(a*2.0+b).numpy()` against `x*2.0+y`;
- `(a*2.0).numpy()` against `x*2.0`, `(a+b).numpy()` against `x+y`;
- the longer chain `(a*b + c*d - a/2.0)*3.0`;
- compact inputs (`vek.compact`), which include decoding;
- small calls on 10-element arrays: `(a+b).numpy()` against `x+y`,
  `asarray(x).numpy()` against `x.copy()`.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads only add noise

import statistics  # noqa: E402
import sys  # noqa: E402
import timeit  # noqa: E402

import numpy as np  # noqa: E402

import vek  # noqa: E402

SIZES = [1 << 20, 16 << 20, 64 << 20, 256 << 20]
DTYPES = [np.float64, np.float32]
REPEATS = 7


def ratio(fn, peer, nbytes):
    """(min, median) of vek time / peer time over interleaved repeats."""
    number = max(1, int(2e8 / max(nbytes, 1)))
    ours, theirs = [], []
    for _ in range(REPEATS):
        ours.append(timeit.timeit(fn, number=number) / number)
        theirs.append(timeit.timeit(peer, number=number) / number)
    return min(ours) / min(theirs), statistics.median(ours) / statistics.median(theirs), min(ours)


def data(dtype, n, seed):
    rng = np.random.default_rng(seed)
    # Smooth-ish data, so that compact inputs compress as real data would.
    return np.cumsum(rng.standard_normal(n)).astype(dtype)


def fmt_size(nbytes):
    if nbytes >= (1 << 20):
        return f"{nbytes >> 20} MiB"
    return f"{nbytes >> 10} KiB" if nbytes >= 1024 else f"{nbytes} B"


def row(dtype, nbytes, label, r):
    lo, med, t = r
    print(f"{np.dtype(dtype).name:<8} {fmt_size(nbytes):>8}  {label:<44} {lo:6.2f} {med:6.2f}  {t * 1e3:9.3f}")


def main():
    quick = "--quick" in sys.argv
    sizes = SIZES[:2] if quick else SIZES
    print(f"{'dtype':<8} {'size':>8}  {'operation (vs peer)':<44} {'min':>6} {'median':>6}  {'vek ms':>9}")
    for dtype in DTYPES:
        for nbytes in sizes:
            n = nbytes // np.dtype(dtype).itemsize
            x, y, z, w = (data(dtype, n, s) for s in range(4))
            o, t = np.empty_like(x), np.empty_like(x)
            a, b, c, d = (vek.asarray(v) for v in (x, y, z, w))
            # Same bits as NumPy before timing anything.
            assert np.array_equal((a * 2.0 + b).numpy(), x * 2.0 + y)
            assert np.array_equal(((a * b + c * d - a / 2.0) * 3.0).numpy(), (x * y + z * w - x / 2.0) * 3.0)
            if nbytes in (1 << 20, 64 << 20):
                row(dtype, nbytes, "(a*2.0+b).numpy(out=o) / np.add(x,y,out=o)",
                    ratio(lambda: (a * 2.0 + b).numpy(out=o), lambda: np.add(x, y, out=o), nbytes))
                row(dtype, nbytes, "(a*2.0+b).numpy(out=o) / NumPy two steps",
                    ratio(lambda: (a * 2.0 + b).numpy(out=o),
                          lambda: (np.multiply(x, 2.0, out=t), np.add(t, y, out=o)), nbytes))
            row(dtype, nbytes, "(a*2.0+b).numpy() / x*2.0+y",
                ratio(lambda: (a * 2.0 + b).numpy(), lambda: x * 2.0 + y, nbytes))
            row(dtype, nbytes, "(a*2.0).numpy() / x*2.0", ratio(lambda: (a * 2.0).numpy(), lambda: x * 2.0, nbytes))
            row(dtype, nbytes, "(a+b).numpy() / x+y", ratio(lambda: (a + b).numpy(), lambda: x + y, nbytes))
            row(dtype, nbytes, "(a*b+c*d-a/2.0)*3.0",
                ratio(lambda: ((a * b + c * d - a / 2.0) * 3.0).numpy(), lambda: (x * y + z * w - x / 2.0) * 3.0,
                      nbytes))
            if nbytes <= (64 << 20):
                ca, cb = vek.compact(x), vek.compact(y)
                row(dtype, nbytes, "compact (a*2.0+b).numpy() / x*2.0+y",
                    ratio(lambda: (ca * 2.0 + cb).numpy(), lambda: x * 2.0 + y, nbytes))
            del x, y, z, w, o, t, a, b, c, d

    x = np.arange(10.0)
    y = np.arange(10.0)
    a, b = vek.asarray(x), vek.asarray(y)
    print("small calls (10 float64 elements)")
    row(np.float64, 80, "(a+b).numpy() / x+y", ratio(lambda: (a + b).numpy(), lambda: x + y, 80))
    row(np.float64, 80, "asarray(x).numpy() / x.copy()", ratio(lambda: vek.asarray(x).numpy(), lambda: x.copy(), 80))
    row(np.float64, 80, "(a*2.0+b).numpy() / x*2.0+y", ratio(lambda: (a * 2.0 + b).numpy(), lambda: x * 2.0 + y, 80))


if __name__ == "__main__":
    main()
