"""One large read spread over Python threads, each reading a band of rows
into its slice of one destination with `a.numpy(index, out=...)`: vek
releases the interpreter's thread state while it reads, so the bands decode
on several cores at once. With dask installed, also `dask.array.from_array`
over the same array (dask is for this benchmark only, not a requirement of
vek), and dask chunks that cut the blocks of an image-shaped array against
chunks of whole blocks.

Run against the installed module:

    python bench/threads.py            # 8192 x 4096 float32, 128 MiB
    python bench/threads.py --mib 32

Rows: a compact array read whole into a new NumPy array, the same into one
destination reused across calls (its pages already mapped, so only decoding
is timed), and a lazy expression (`a * 2.0 + 1.0`) into a new array, with 1,
2, 4 and 8 threads; times are the best of 5.
Speed-up = one thread's time / this time. NumPy's `x.copy()` and
`x * 2.0 + 1.0` on the uncompressed array are printed for scale. On a
machine shared with other work the speed-up is lower than the core count.
"""

import argparse
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import vek

from timing import best

try:
    import dask
    import dask.array as da
except ImportError:  # the peer is optional
    dask = da = None


def read_parallel(a, workers, out=None):
    """a.numpy(), with the rows split over `workers` threads."""
    if out is None:
        out = np.empty(a.shape, a.dtype)
    n = a.shape[0]
    step = max(1, -(-n // workers))

    def read(start):
        stop = min(start + step, n)
        a.numpy(slice(start, stop), out=out[start:stop])

    with ThreadPoolExecutor(workers) as pool:
        list(pool.map(read, range(0, n, step)))
    return out



def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=int, default=128)
    args = parser.parse_args()
    cols = 4096
    rows = args.mib * 2**20 // (4 * cols)
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float32)
    data = (np.sin(x / 53.0) * np.cos(y / 71.0) * 100.0).astype(np.float32)
    del x, y
    a = vek.compact(data)
    expr = a * 2.0 + 1.0
    want = {"a": data, "a * 2.0 + 1.0": data * np.float32(2.0) + np.float32(1.0)}
    print(f"{data.shape} float32, {data.nbytes / 2**20:.0f} MiB, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"  {'read':<22} {'threads':>7} {'time':>10} {'speed-up':>9}")
    reused = np.empty_like(data)
    cases = (("a", a, None), ("a, reused out", a, reused), ("a * 2.0 + 1.0", expr, None))
    for label, arr, out in cases:
        single = best(lambda: arr.numpy(out=out))
        print(f"  {label:<22} {'numpy()':>7} {single * 1e3:8.1f} ms {1.0:8.2f}x")
        for workers in (1, 2, 4, 8):
            assert np.array_equal(read_parallel(arr, workers, out), want[label.split(",")[0]])
            t = best(lambda: read_parallel(arr, workers, out))
            print(f"  {label:<22} {workers:>7} {t * 1e3:8.1f} ms {single / t:8.2f}x")
    print(f"  NumPy x.copy() {best(lambda: data.copy()) * 1e3:.1f} ms, "
          f"x * 2.0 + 1.0 {best(lambda: data * np.float32(2.0) + np.float32(1.0)) * 1e3:.1f} ms")

    if da is not None:
        d = da.from_array(a, chunks=(1024, cols), fancy=False)
        assert np.array_equal(d.compute(), data)
        t_one = best(lambda: a.numpy().sum(dtype=np.float64), 3)
        t_dask = best(lambda: d.sum(dtype=np.float64).compute(), 3)
        print(f"  dask {dask.__version__}: from_array(a, chunks=(1024, {cols})).sum().compute() "
              f"{t_dask * 1e3:.1f} ms, a.numpy().sum() {t_one * 1e3:.1f} ms: {t_one / t_dask:.2f}x")
        dask_chunks()


def dask_chunks():
    """A chunk that cuts a block decodes it again: chunks narrower than the
    default blocks of an RGB float32 image (whole rows) against whole rows."""
    side = 2048
    y, x = np.mgrid[0:side, 0:side].astype(np.float32)
    image = np.stack([np.sin(x / 53.0 + k) * np.cos(y / 71.0) for k in range(3)], axis=-1).astype(np.float32)
    image = np.round(image * 127.0) / 255.0  # the levels of an 8-bit image, as float32
    a = vek.compact(image)
    t_read = best(lambda: a.numpy(), 3)
    print(f"  {image.shape} float32 image, a.numpy() {t_read * 1e3:.1f} ms; d.sum().compute() with chunks:")
    for chunks in [(64, 64, 3), (128, 128, 3), (128, side, 3), (512, side, 3)]:
        d = da.from_array(a, chunks=chunks, fancy=False)
        t = best(lambda: d.sum(dtype=np.float64).compute(), 3)
        print(f"    {str(chunks):<16} {t * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
