"""Bitwise operations on 64 MiB u8 and u64 arrays: `a & b`, a shift by a
scalar and by an array of amounts, `count_ones` and `reverse_bits`, each read
into a new NumPy array, against NumPy on the same data: `a & b`, `a << k`,
`np.bitwise_count` and, for `reverse_bits`, which NumPy does not have, a
byte lookup table (`table[a.view(u8)]`, then `byteswap` for u64), the fastest
NumPy route we know.

Run against the installed module:

    python bench/bitwise.py [--quick]

Inputs are plain (`vek.asarray`, no copy), so the figures compare the
kernels and the read path, not decompression. Times are the best of several
repeats, vek's and NumPy's taken in alternation, and include building the
lazy node. Ratios are vek time / NumPy time: below 1 means vek is faster.
`count_ones` writes u32 counts (4 bytes per u8 element), NumPy's
`bitwise_count` the input's own width, so for u8 vek writes four times as
many bytes.
"""

import sys

import numpy as np

import vek

from timing import best_pair

NBYTES = 64 << 20



def reverse_table():
    b = np.arange(256, dtype=np.uint8)
    r = np.zeros(256, dtype=np.uint8)
    for i in range(8):
        r |= ((b >> i) & 1) << (7 - i)
    return r


def numpy_reverse(x, table):
    if x.dtype.itemsize == 1:
        return table[x]
    return table[x.view(np.uint8)].view(x.dtype).byteswap()


def main():
    nbytes = NBYTES // 4 if "--quick" in sys.argv else NBYTES
    repeat = 3 if "--quick" in sys.argv else 7
    table = reverse_table()
    print(f"{'dtype':<7} {'size':>7} {'operation':<22} {'vek ms':>9} {'numpy ms':>9} {'vek/np':>7}")
    for dtype in (np.uint8, np.uint64):
        n = nbytes // np.dtype(dtype).itemsize
        w = np.dtype(dtype).itemsize * 8
        rng = np.random.default_rng(0)
        x = rng.integers(0, np.iinfo(dtype).max, size=n, dtype=dtype, endpoint=True)
        y = rng.integers(0, np.iinfo(dtype).max, size=n, dtype=dtype, endpoint=True)
        k = dtype(3)
        s = rng.integers(0, w, size=n, dtype=dtype)  # amounts below the width, where NumPy agrees
        a, b, amounts = vek.asarray(x), vek.asarray(y), vek.asarray(s)
        cases = [
            ("and (a & b)", lambda: (a & b).numpy(), lambda: x & y),
            ("shift (a << 3)", lambda: (a << k).numpy(), lambda: x << k),
            ("shift (a << array)", lambda: (a << amounts).numpy(), lambda: x << s),
            ("count_ones", lambda: vek.count_ones(a).numpy(), lambda: np.bitwise_count(x)),
            ("reverse_bits (LUT)", lambda: vek.reverse_bits(a).numpy(), lambda: numpy_reverse(x, table)),
        ]
        for label, fn, alt in cases:
            got, want = fn(), alt()
            assert np.array_equal(got, want), label  # same values before timing
            t, t_np = best_pair(fn, alt, repeat)
            print(f"{np.dtype(dtype).name:<7} {nbytes >> 20:>4} MiB {label:<22} {t * 1e3:9.2f} {t_np * 1e3:9.2f} "
                  f"{t / t_np:7.2f}")


if __name__ == "__main__":
    main()
