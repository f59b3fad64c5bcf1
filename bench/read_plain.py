"""Reading plain arrays into NumPy: `asarray(x).numpy()` and
`asarray(x)[i:j].numpy()` against NumPy's `x.copy()` / `x[i:j].copy()` of
the same data, from 100 elements to 64 MiB, and the per-call overhead on a
10-element array.

Run against the installed module:

    python bench/read_plain.py

Ratios are NumPy time / vek time: above 1 means vek is faster. Each figure
is the best of several repeats of a timed loop.
"""


import numpy as np

import vek

from timing import best

SIZES_BYTES = [800, 8 << 10, 64 << 10, 512 << 10, 4 << 20, 16 << 20, 64 << 20]
DTYPE = np.float64



def loops_for(nbytes):
    # About 0.05 s per repeat of the slower case.
    return max(3, int(50e6 / max(nbytes, 1) / 2))


def human(nbytes):
    for unit in ("B", "KiB", "MiB"):
        if nbytes < 1024 or unit == "MiB":
            return f"{nbytes:.0f} {unit}" if unit == "B" else f"{nbytes:.4g} {unit}"
        nbytes /= 1024
    return str(nbytes)


def main():
    print(f"{'size':>10} {'elements':>10} | {'copy us':>9} {'numpy() us':>10} {'ratio':>6} | "
          f"{'[i:j].copy us':>13} {'[i:j] us':>9} {'ratio':>6}")
    for nbytes in SIZES_BYTES:
        n = nbytes // np.dtype(DTYPE).itemsize
        x = np.arange(n, dtype=DTYPE)
        a = vek.asarray(x)
        i, j = n // 10, n - n // 10
        number = loops_for(nbytes)
        t_copy = best(lambda: x.copy(), repeat=7, number=number)
        t_read = best(lambda: a.numpy(), repeat=7, number=number)
        t_slice_copy = best(lambda: x[i:j].copy(), repeat=7, number=number)
        t_slice_read = best(lambda: a[i:j], repeat=7, number=number)
        print(f"{human(nbytes):>10} {n:>10} | {t_copy * 1e6:9.2f} {t_read * 1e6:10.2f} {t_copy / t_read:6.2f} | "
              f"{t_slice_copy * 1e6:13.2f} {t_slice_read * 1e6:9.2f} {t_slice_copy / t_slice_read:6.2f}")

    x = np.arange(10, dtype=DTYPE)
    a = vek.asarray(x)
    number = 200_000
    t_copy = best(lambda: x.copy(), repeat=7, number=number)
    t_read = best(lambda: a.numpy(), repeat=7, number=number)
    t_index = best(lambda: a[2:8], repeat=7, number=number)
    t_item = best(lambda: a[3], repeat=7, number=number)
    print()
    print("per-call overhead, 10 float64 elements:")
    print(f"  x.copy()    {t_copy * 1e6:6.3f} us")
    extra = (t_read - t_copy) * 1e6
    print(f"  a.numpy()   {t_read * 1e6:6.3f} us   ({t_read / t_copy:.2f}x the copy, +{extra:.3f} us)")
    print(f"  a[2:8]      {t_index * 1e6:6.3f} us   ({t_index / t_copy:.2f}x the copy)")
    print(f"  a[3]        {t_item * 1e6:6.3f} us   ({t_item / t_copy:.2f}x the copy)")


if __name__ == "__main__":
    main()
