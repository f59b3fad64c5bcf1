"""Compaction and reads of compact arrays: `vek.compact(x)` of a 1000 x 1000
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
frames, read through the private test hooks: a module built without them, as
by a plain `pip install .`, reports no ratios; scripts/test.sh leaves a build
with them installed).
"""

import timeit

import numcodecs
import numpy as np
import zstandard

import vek

SHAPE = (1000, 1000)
LEVEL = 3
REGION = (slice(500, 532), slice(300, 332))  # 32 x 32 float32 = 4 KiB


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def datasets():
    y, x = np.mgrid[0 : SHAPE[0], 0 : SHAPE[1]].astype(np.float32)
    smooth = (np.sin(x / 53.0) * np.cos(y / 71.0) * 100.0).astype(np.float32)
    noise = np.random.default_rng(0).standard_normal(SHAPE, dtype=np.float32)
    return {"smooth": smooth, "random": noise}


# Built only with the CMake option VEK_TEST_HOOKS.
HOOKS = getattr(vek, "_testing", None)


def stored_bytes(a):
    return sum(length for _, length in HOOKS.compact_info(a)["entries"])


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
    if HOOKS is None:
        print(f"{label}: {x.shape} {x.dtype}, {n / 2**20:.2f} MiB (block layout and compression ratio: "
              "the module was built without test hooks)")
    else:
        info = HOOKS.compact_info(a)
        print(f"{label}: {x.shape} {x.dtype}, {n / 2**20:.2f} MiB, vek block shape {info['block_shape']}, "
              f"{info['nblocks']} blocks")
        print(f"  compression ratio: vek {n / stored_bytes(a):.3f}   zstd raw {n / len(frame_raw):.3f}   "
              f"zstd shuffled {n / len(frame_shuffled):.3f}")

    print(f"  {'compress':<32} {'time':>12} {'speed':>14} {'alt/vek':>8}")
    t_vek = best(lambda: vek.compact(x), 3)
    t_copy = best(lambda: x.copy(), 20)
    t_zraw = best(lambda: cctx.compress(raw), 3)
    t_zshuf = best(lambda: cctx.compress(shuffle.encode(raw)), 3)
    print(row("vek.compact(x)", t_vek, n))
    print(row("x.copy()", t_copy, n, t_vek))
    print(row("zstd(raw)", t_zraw, n, t_vek))
    print(row("zstd(shuffle(raw))", t_zshuf, n, t_vek))

    print("  read whole")
    t_vek = best(lambda: a.numpy(), 10)
    t_zraw = best(lambda: dctx.decompress(frame_raw), 10)
    t_zshuf = best(lambda: shuffle.decode(dctx.decompress(frame_shuffled)), 10)
    print(row("a.numpy()", t_vek, n))
    print(row("x.copy()", t_copy, n, t_vek))
    print(row("unzstd(raw)", t_zraw, n, t_vek))
    print(row("unshuffle(unzstd(shuffled))", t_zshuf, n, t_vek))

    region_bytes = x[REGION].nbytes
    print("  read 4 KiB region")
    t_vek = best(lambda: a[REGION], 2000)
    t_copy_region = best(lambda: x[REGION].copy(), 20000)
    t_zfull = best(lambda: dctx.decompress(frame_raw), 10)
    print(row("a[32 x 32]", t_vek, region_bytes))
    square = vek.compact(x, params={"block_shape": [64, 64]})
    t_square = best(lambda: square[REGION], 2000)
    print(row("a[32 x 32], blocks of 64 x 64", t_square, region_bytes, t_vek))
    print(row("x[32 x 32].copy()", t_copy_region, region_bytes, t_vek))
    print(row("unzstd(raw) whole frame", t_zfull, region_bytes, t_vek))
    print()


def main():
    for label, x in datasets().items():
        bench(label, x)


if __name__ == "__main__":
    main()
