"""Compaction and reads of compact arrays.

First `vek.compact(x)` of 64 MiB (4096 x 4096 float32, smooth and random
data) against zstd level 3 compressing the same byte-shuffled blocks one by
one (the `zstandard` and `numcodecs` packages), as min and median of the
ratio vek time / zstd time over interleaved repeats; and a read through a
freshly built lazy node over compact data, `(c * 1.0)[100:612]`, against
`c[100:612]`. With `--peak`, the peak resident memory of compacting a 1 GiB
array, in a child process.

Then `vek.compact(x)` of a 1000 x 1000
float32 array (smooth and random data) with the default settings, reading it
back whole and reading a 4 KiB region (32 x 32, also from 64 x 64 blocks), against NumPy's copy and the
`zstandard` package on the same bytes (one frame for the whole array, level
3, raw and byte-shuffled by `numcodecs.Shuffle` as vek's default filter does).

Run against the installed module:

    python bench/compact.py

Times are the best of several repeats. Ratios are alternative time / vek
time: above 1 means vek is faster. A zstd frame cannot be read in part, so
the region's zstd figure decompresses the whole frame, as any reader of it
must. Compression ratios are raw bytes / stored bytes (vek: the sum of its
frames).
"""

import statistics
import subprocess
import sys
import time
import timeit

import numcodecs
import numpy as np
import zstandard

import vek

from timing import best

SHAPE = (1000, 1000)
LEVEL = 3
REGION = (slice(500, 532), slice(300, 332))  # 32 x 32 float32 = 4 KiB



def datasets():
    y, x = np.mgrid[0 : SHAPE[0], 0 : SHAPE[1]].astype(np.float32)
    smooth = (np.sin(x / 53.0) * np.cos(y / 71.0) * 100.0).astype(np.float32)
    noise = np.random.default_rng(0).standard_normal(SHAPE, dtype=np.float32)
    return {"smooth": smooth, "random": noise}


def stored_bytes(a):
    """The sum of a compact array's frames, where the test hooks are built in."""
    hooks = getattr(vek, "_testing", None)
    if hooks is None:
        return None
    return sum(length for _, length in hooks.compact_info(a)["entries"])


BIG = (4096, 4096)
BIG_BLOCK = (3, 4096)


def zstd_blocks(x, block, cctx, shuffle):
    """The byte-shuffled blocks of x, each compressed on its own; edge
    blocks zero-padded as vek pads them."""
    frames = []
    for i in range(0, x.shape[0], block[0]):
        part = x[i : i + block[0]]
        if part.shape[0] < block[0]:
            padded = np.zeros(block, x.dtype)
            padded[: part.shape[0]] = part
            part = padded
        frames.append(cctx.compress(shuffle.encode(np.ascontiguousarray(part))))
    return frames


def interleaved(fn, peer, repeats=7):
    ours, theirs = [], []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        ours.append(time.perf_counter() - t)
        t = time.perf_counter()
        peer()
        theirs.append(time.perf_counter() - t)
    return min(ours) / min(theirs), statistics.median(ours) / statistics.median(theirs), min(ours), min(theirs)


def bench_big():
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0 : BIG[0], 0 : BIG[1]].astype(np.float32)
    sets = {"smooth": (np.sin(x / 53.0) * np.cos(y / 71.0) * 100.0).astype(np.float32),
            "random": rng.standard_normal(BIG, dtype=np.float32)}
    del x, y
    cctx = zstandard.ZstdCompressor(level=LEVEL, write_checksum=False, write_content_size=True)
    shuffle = numcodecs.Shuffle(elementsize=4)
    params = {"block_shape": list(BIG_BLOCK)}
    print(f"compact of {BIG} float32 (64 MiB), blocks {BIG_BLOCK}: vek / zstd on the same shuffled blocks")
    for label, data in sets.items():
        lo, med, t_vek, t_z = interleaved(lambda: vek.compact(data, params=params),
                                          lambda: zstd_blocks(data, BIG_BLOCK, cctx, shuffle))
        print(f"  {label:<8} min {lo:5.2f}  median {med:5.2f}   (vek {t_vek * 1e3:7.1f} ms, zstd {t_z * 1e3:7.1f} ms)")
    c = vek.compact(sets["smooth"].ravel())
    number = 2000
    ours, theirs = [], []
    for _ in range(7):
        ours.append(timeit.timeit(lambda: (c * 1.0)[100:612], number=number) / number)
        theirs.append(timeit.timeit(lambda: c[100:612], number=number) / number)
    print(f"  (c * 1.0)[100:612] / c[100:612]: min {min(ours) / min(theirs):5.2f}  median "
          f"{statistics.median(ours) / statistics.median(theirs):5.2f}   ({min(ours) * 1e6:.1f} us, "
          f"{min(theirs) * 1e6:.1f} us)")
    print()


PEAK_CHILD = """
import resource, numpy as np, vek
n = (1 << 30) // 4
x = np.empty(n, np.float32)
rng = np.random.default_rng(0)
acc = 0.0
for i in range(0, n, 1 << 22):  # a smooth series, made without large temporaries
    part = np.cumsum(rng.standard_normal(1 << 22, dtype=np.float32)) + acc
    acc = float(part[-1])
    x[i : i + (1 << 22)] = part
del part
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
c = vek.compact(x)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{before / 2**20:.3f} {after / 2**20:.3f}")
"""


def bench_peak():
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD], capture_output=True, text=True, check=True).stdout
    before, after = (float(v) for v in out.split())
    print(f"peak resident memory compacting 1 GiB of float32: {before:.2f} GiB before, {after:.2f} GiB after "
          f"(+{(after - before) * 1024:.0f} MiB)")
    print()


def row(name, t, nbytes, vek_t=None):
    """One timing; for an alternative, its time / vek's."""
    speed = nbytes / t / 1e6
    ratio = f"{t / vek_t:8.2f}" if vek_t is not None else f"{'':8}"
    return f"  {name:<32} {t * 1e3:9.3f} ms {speed:9.0f} MB/s {ratio}"


def bench(label, x):
    raw = x.tobytes()
    n = len(raw)
    cctx = zstandard.ZstdCompressor(level=LEVEL)
    dctx = zstandard.ZstdDecompressor()
    shuffle = numcodecs.Shuffle(elementsize=x.dtype.itemsize)

    a = vek.compact(x)
    frame_raw = cctx.compress(raw)
    frame_shuffled = cctx.compress(shuffle.encode(raw))
    print(f"{label}: {x.shape} {x.dtype}, {n / 2**20:.2f} MiB")
    stored = stored_bytes(a)
    ours = f"vek {n / stored:.3f}   " if stored else ""
    print(f"  compression ratio: {ours}zstd raw {n / len(frame_raw):.3f}   "
          f"zstd shuffled {n / len(frame_shuffled):.3f}")

    print(f"  {'compress':<32} {'time':>12} {'speed':>14} {'alt/vek':>8}")
    t_vek = best(lambda: vek.compact(x), repeat=7, number=3)
    t_copy = best(lambda: x.copy(), repeat=7, number=20)
    t_zraw = best(lambda: cctx.compress(raw), repeat=7, number=3)
    t_zshuf = best(lambda: cctx.compress(shuffle.encode(raw)), repeat=7, number=3)
    print(row("vek.compact(x)", t_vek, n))
    print(row("x.copy()", t_copy, n, t_vek))
    print(row("zstd(raw)", t_zraw, n, t_vek))
    print(row("zstd(shuffle(raw))", t_zshuf, n, t_vek))

    print("  read whole")
    t_vek = best(lambda: a.numpy(), repeat=7, number=10)
    t_zraw = best(lambda: dctx.decompress(frame_raw), repeat=7, number=10)
    t_zshuf = best(lambda: shuffle.decode(dctx.decompress(frame_shuffled)), repeat=7, number=10)
    print(row("a.numpy()", t_vek, n))
    print(row("x.copy()", t_copy, n, t_vek))
    print(row("unzstd(raw)", t_zraw, n, t_vek))
    print(row("unshuffle(unzstd(shuffled))", t_zshuf, n, t_vek))

    region_bytes = x[REGION].nbytes
    print("  read 4 KiB region")
    t_vek = best(lambda: a[REGION], repeat=7, number=2000)
    t_copy_region = best(lambda: x[REGION].copy(), repeat=7, number=20000)
    t_zfull = best(lambda: dctx.decompress(frame_raw), repeat=7, number=10)
    print(row("a[32 x 32]", t_vek, region_bytes))
    square = vek.compact(x, params={"block_shape": [64, 64]})
    t_square = best(lambda: square[REGION], repeat=7, number=2000)
    print(row("a[32 x 32], blocks of 64 x 64", t_square, region_bytes, t_vek))
    print(row("x[32 x 32].copy()", t_copy_region, region_bytes, t_vek))
    print(row("unzstd(raw) whole frame", t_zfull, region_bytes, t_vek))
    print()


def main():
    bench_big()
    if "--peak" in sys.argv:
        bench_peak()
    for label, x in datasets().items():
        bench(label, x)


if __name__ == "__main__":
    main()
