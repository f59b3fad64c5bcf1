"""Archives: writing and reading `.vek` files against `numpy.save` /
`numpy.load` of the same data, and against a peer compressed container
(`blosc2`, zstd level 3 with byte shuffle, one thread) where it is installed.
`blosc2` is for this benchmark only and not a requirement of vek.

Run against the installed module:

    python bench/archive.py            # 64 MiB per dataset
    python bench/archive.py --mib 256

For each dataset (a smooth float32 field and random float32 noise):

- stored size of each format;
- writes: a compact array to a path (its frames copied) and to a BytesIO,
  a plain array to a path (compressed while written), numpy.save, blosc2;
- reads, whole array into NumPy: by copy from a path and from a BytesIO, by
  memory map, numpy.load (copy and mmap), blosc2; and the in-memory compact
  read for comparison with the memory-mapped one.

Throughput is raw (uncompressed) bytes per second. Ratios are alternative
time / vek time: above 1 means vek is faster. Files live in a temporary
directory, so reads come from the page cache. Last, the time to open an
archive of 10^6 blocks with minimal and strict validation.

Goals: memory-mapped full read <= 1.1x the in-memory compact read; writing a
compact array (frame copy) at >= 0.8x numpy.save's throughput.
"""

import argparse
import io
import os
import tempfile
import timeit

import numpy as np

import vek

from timing import best

try:
    import blosc2
except ImportError:  # the peer is optional
    blosc2 = None



def interleaved(fns, repeat=11):
    """Best time of each function, run in turns so that drift of a shared
    machine weighs on all of them alike."""
    times = {name: float("inf") for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            times[name] = min(times[name], timeit.timeit(fn, number=1))
    return times


def datasets(mib):
    side = int((mib * 2**20 / 4) ** 0.5)
    y, x = np.mgrid[0:side, 0:side].astype(np.float32)
    smooth = (np.sin(x / 53.0) * np.cos(y / 71.0) * 100.0).astype(np.float32)
    noise = np.random.default_rng(0).standard_normal((side, side), dtype=np.float32)
    return {"smooth": smooth, "random": noise}


def fresh(path):
    if os.path.exists(path):
        os.remove(path)
    return path


def line(name, t, nbytes, reference=None, stored=None):
    speed = nbytes / t / 2**30
    ratio = f"{t / reference:8.2f}" if reference is not None else f"{'':8}"
    size = f"{stored / 2**20:10.2f} MiB" if stored is not None else ""
    print(f"  {name:<44} {t * 1e3:9.2f} ms {speed:7.2f} GiB/s {ratio}{size}")


def header(title):
    print(f"  {title:<44} {'time':>12} {'speed':>13} {'alt/vek':>8} {'stored':>14}")


def bench(label, x, tmp):
    n = x.nbytes
    vek_path, npy_path, b2_path = (os.path.join(tmp, f) for f in ("a.vek", "a.npy", "a.b2nd"))
    a = vek.compact(x)
    hooks = getattr(vek, "_testing", None)  # block layout shown where the test hooks are built in
    layout = ""
    if hooks is not None:
        info = hooks.compact_info(a)
        layout = f", block shape {info['block_shape']}, {info['nblocks']} blocks"
    print(f"\n{label}: {x.shape} {x.dtype}, {n / 2**20:.0f} MiB{layout}")

    # ---- writes
    header("write")
    t = interleaved({"copy": lambda: vek.write_array(a, fresh(vek_path)), "save": lambda: np.save(fresh(npy_path), x)})
    t_copy, t_npsave = t["copy"], t["save"]
    vek_size = os.path.getsize(vek_path)
    line("vek write_array(compact, path)  [frame copy]", t_copy, n, stored=vek_size)
    t_bytesio = best(lambda: vek.write_array(a, io.BytesIO()))
    line("vek write_array(compact, BytesIO)", t_bytesio, n)
    plain = vek.asarray(x)
    t_compress = best(lambda: vek.write_array(plain, fresh(os.path.join(tmp, "p.vek"))), repeat=3)
    line("vek write_array(plain, path)  [compresses]", t_compress, n)
    line("numpy.save(path)", t_npsave, n, t_copy, os.path.getsize(npy_path))
    t_npsave_io = best(lambda: np.save(io.BytesIO(), x))
    line("numpy.save(BytesIO)", t_npsave_io, n, t_bytesio)
    b2_size = None
    if blosc2 is not None:
        cparams = blosc2.CParams(codec=blosc2.Codec.ZSTD, clevel=3, filters=[blosc2.Filter.SHUFFLE], nthreads=1)
        t_b2 = best(lambda: blosc2.asarray(x, urlpath=fresh(b2_path), mode="w", cparams=cparams), repeat=3)
        b2_size = os.path.getsize(b2_path)
        line("blosc2.asarray(zstd 3, shuffle, 1 thread)", t_b2, n, t_compress, b2_size)
    print(f"  frame copy vs numpy.save throughput: {t_npsave / t_copy:.2f}x (goal >= 0.8)")
    print(f"  compression ratio: vek {n / vek_size:.3f}" + (f", blosc2 {n / b2_size:.3f}" if b2_size else ""))

    # ---- reads
    header("read whole")
    raw_vek = open(vek_path, "rb").read()
    mapped = vek.read_array(vek_path, mmap=True)
    t = interleaved({"mem": lambda: a.numpy(), "mmap": lambda: vek.read_array(vek_path, mmap=True).numpy(),
                     "mapped": lambda: mapped.numpy()})
    t_mem, t_mmap, t_mapped = t["mem"], t["mmap"], t["mapped"]
    line("vek compact.numpy()  [in memory]", t_mem, n)
    t_path = best(lambda: vek.read_array(vek_path).numpy())
    line("vek read_array(path).numpy()", t_path, n)
    line("vek read_array(path, mmap=True).numpy()", t_mmap, n)
    line("vek mapped array .numpy()  [map open]", t_mapped, n)
    t_bio = best(lambda: vek.read_array(io.BytesIO(raw_vek)).numpy())
    line("vek read_array(BytesIO).numpy()", t_bio, n)
    t_npload = best(lambda: np.load(npy_path))
    line("numpy.load(path)", t_npload, n, t_path)
    t_npmmap = best(lambda: np.array(np.load(npy_path, mmap_mode="r")))
    line("numpy.array(numpy.load(path, mmap_mode='r'))", t_npmmap, n, t_mmap)
    raw_npy = open(npy_path, "rb").read()
    t_npbio = best(lambda: np.load(io.BytesIO(raw_npy)))
    line("numpy.load(BytesIO)", t_npbio, n, t_bio)
    if blosc2 is not None:
        dparams = blosc2.DParams(nthreads=1)
        t_b2r = best(lambda: blosc2.open(b2_path, dparams=dparams)[:])
        line("blosc2.open(path)[:]  (1 thread)", t_b2r, n, t_path)
    print(f"  memory-mapped read vs in-memory compact read: {t_mmap / t_mem:.2f}x with the map opened each time, "
          f"{t_mapped / t_mem:.2f}x over an open map (goal <= 1.1)")


def bench_open(tmp):
    path = os.path.join(tmp, "many.vek")
    nblocks = 10**6
    vek.write_array(vek.compact(np.arange(nblocks, dtype=np.uint8), params={"block_shape": [1]}), fresh(path))
    print(f"\nopen an archive of {nblocks} blocks ({os.path.getsize(path) / 2**20:.1f} MiB)")
    for mmap in (False, True):
        times = {}
        for validation in ("minimal", "strict"):
            times[validation] = best(lambda: vek.read_array(path, mmap=mmap, validation=validation), repeat=7)
        how = "mmap" if mmap else "copy"
        print(f"  {how}: minimal {times['minimal'] * 1e3:8.2f} ms   strict {times['strict'] * 1e3:8.2f} ms   "
              f"strict / minimal {times['strict'] / times['minimal']:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=64, help="MiB per dataset")
    args = parser.parse_args()
    print(f"vek {vek.__version__}, numpy {np.__version__}, blosc2 {blosc2.__version__ if blosc2 else 'not installed'}")
    if blosc2 is not None:
        blosc2.set_nthreads(1)
    with tempfile.TemporaryDirectory() as tmp:
        for label, x in datasets(args.mib).items():
            bench(label, x, tmp)
        bench_open(tmp)


if __name__ == "__main__":
    main()
