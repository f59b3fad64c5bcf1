"""vek quick start: compress two arrays, store one in a `.vek` file and map it
back, build a lazy expression over them, read part of it and all of it, and
compare with NumPy.

Run with `scripts/demo.sh` (sets up the environment first) or
`.venv/bin/python examples/quickstart.py`.
"""

import os
import tempfile
import time
import timeit

import numpy as np

import vek


def best_ms(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e3


def main():
    print(f"vek {vek.__version__} ({vek._build_profile})")

    # Two 1000 x 1000 float32 fields: smooth structure plus a little noise,
    # the kind of data block compression is for.
    y, x = np.mgrid[0:1000, 0:1000].astype(np.float32)
    rng = np.random.default_rng(0)
    x_np = (np.sin(x / 53.0) * np.cos(y / 71.0) * 100.0).astype(np.float32)
    y_np = (x_np * 0.5 + rng.standard_normal(x_np.shape, dtype=np.float32)).astype(np.float32)
    print(f"\ndata: two {x_np.shape[0]} x {x_np.shape[1]} {x_np.dtype} arrays, {x_np.nbytes / 2**20:.1f} MiB each")

    # compact(): the array as a grid of independently compressed blocks.
    t = best_ms(lambda: vek.compact(x_np), 3)
    a, b = vek.compact(x_np), vek.compact(y_np)
    print(f"compact: {t:.2f} ms per array -> {a}")

    # An archive: the compressed blocks written as they are, then mapped
    # back into memory; blocks are paged in as reads reach them.
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "x.vek")
        start = time.perf_counter()
        vek.write_array(a, path)
        t = (time.perf_counter() - start) * 1e3
        size = os.path.getsize(path)
        print(f"write_array(a, 'x.vek'): {t:.2f} ms, compression ratio {x_np.nbytes / size:.2f} "
              f"({x_np.nbytes} bytes -> {size} bytes in the file)")
        mapped = vek.read_array(path, mmap=True)
        back = mapped.numpy()
        t = best_ms(lambda: mapped.numpy(), 5)
        print(f"read_array('x.vek', mmap=True).numpy(): {t:.2f} ms, equal to x: {np.array_equal(back, x_np)}")
        assert np.array_equal(back, x_np)
        del mapped

    # A lazy expression: building it reads nothing.
    t = best_ms(lambda: a * 2.0 + b, 10000)
    c = a * 2.0 + b
    print(f"\nc = a * 2.0 + b built in {t * 1e3:.1f} us (nothing computed): {c}")

    # Part of it: only the blocks under the region are decoded.
    region = (slice(500, 532), slice(300, 332))
    part = c[region]
    want_part = x_np[region] * 2.0 + y_np[region]
    t_vek = best_ms(lambda: c[region], 200)
    t_np = best_ms(lambda: x_np[region] * 2.0 + y_np[region], 200)
    print(f"c[500:532, 300:332]: {t_vek:.3f} ms (NumPy on uncompressed arrays: {t_np:.3f} ms), "
          f"equal to NumPy: {np.array_equal(part, want_part)}")

    # All of it, in one pass over both inputs.
    whole = c.numpy()
    want = x_np * 2.0 + y_np
    t_vek = best_ms(lambda: c.numpy(), 5)
    t_np = best_ms(lambda: x_np * 2.0 + y_np, 5)
    print(f"c.numpy(): {t_vek:.2f} ms (NumPy on uncompressed arrays: {t_np:.2f} ms), "
          f"equal to NumPy: {np.array_equal(whole, want)}")

    # The same expression over plain (uncompressed) vek arrays, for scale.
    p, q = vek.asarray(x_np), vek.asarray(y_np)
    t_vek = best_ms(lambda: (p * 2.0 + q).numpy(), 5)
    print(f"(p * 2.0 + q).numpy() over plain vek arrays: {t_vek:.2f} ms (NumPy: {t_np:.2f} ms)")

    assert np.array_equal(part, want_part) and np.array_equal(whole, want)


if __name__ == "__main__":
    main()
