"""Comparison and selection: `a < b`, `a == 5`, `maximum(a, b)`,
`clamp(a, -1, 1)` and `where(c, a, b)` on float32 arrays (64 MiB each by
default), with plain inputs (`vek.asarray`, no copy) and compact inputs
(`vek.compact`), against NumPy's `a < b`, `a == 5`, `np.maximum`, `np.clip`
and `np.where` on the same data.

Run against the installed module:

    python bench/compare.py [--quick]

`--quick` uses 4 MiB arrays. Times are the best of several repeats, vek's and
NumPy's taken in alternation, and include building the lazy node and reading
it into a new NumPy array. Ratios are vek time / NumPy time: below 1 means vek
is faster. Compact inputs are decompressed on the way, so their ratio
includes the decoding that NumPy does not have to do.
"""

import sys

import numpy as np

import vek

from timing import best_pair


def timed_pair(fn, alt, nbytes):
    """Best times of fn and of NumPy's alternative on `nbytes` of data."""
    number = max(1, int(80e6 / max(nbytes, 1)))
    return best_pair(fn, alt, repeat=9 if nbytes < (16 << 20) else 7, number=number)


def data(nbytes):
    n = nbytes // 4
    rng = np.random.default_rng(0)
    # Smooth-ish data so that compact inputs compress as real data would.
    x = (np.cumsum(rng.standard_normal(n)) / 50).astype(np.float32)
    y = (np.sin(np.arange(n) / 97.0) * 3).astype(np.float32)
    x[::1000] = 5.0  # some hits for `a == 5`
    c = x < y
    return x, y, c


def cases(a, b, c):
    """(label, vek expression, NumPy expression) over vek operands a, b, c."""
    return [
        ("a < b", lambda: (a < b).numpy()),
        ("a == 5", lambda: (a == 5).numpy()),
        ("maximum(a, b)", lambda: vek.maximum(a, b).numpy()),
        ("clamp(a, -1, 1)", lambda: vek.clamp(a, -1.0, 1.0).numpy()),
        ("where(c, a, b)", lambda: vek.where(c, a, b).numpy()),
    ]


def numpy_cases(x, y, c):
    return [
        lambda: x < y,
        lambda: x == 5,
        lambda: np.maximum(x, y),
        lambda: np.clip(x, -1.0, 1.0),
        lambda: np.where(c, x, y),
    ]


def main():
    nbytes = (4 << 20) if "--quick" in sys.argv else (64 << 20)
    x, y, c = data(nbytes)
    size = f"{nbytes >> 20} MiB"
    print(f"{'size':>7} {'inputs':<8} {'operation':<16} {'vek ms':>10} {'numpy ms':>10} {'vek/np':>7}")
    for label, make in [("plain", vek.asarray), ("compact", vek.compact)]:
        a, b, cv = make(x), make(y), make(c)
        for (name, fn), alt in zip(cases(a, b, cv), numpy_cases(x, y, c)):
            # Same results as NumPy before timing anything.
            assert np.array_equal(fn(), alt(), equal_nan=fn().dtype.kind == "f"), name
            t, t_np = timed_pair(fn, alt, nbytes)
            print(f"{size:>7} {label:<8} {name:<16} {t * 1e3:10.3f} {t_np * 1e3:10.3f} {t / t_np:7.2f}")


if __name__ == "__main__":
    main()
