"""The effect of `params` on stored size and speed, on data of the kinds users
store: smooth float32 and float64 fields, an 8-bit image, 16-bit counts and
random float32 noise, each 2048 x 2048.

Run against the installed module:

    python bench/params.py               # every dataset
    python bench/params.py --quick       # smooth float32 and noise only
    python bench/params.py --real        # stored sizes of real data sets

`--real` compares the stored size of every filter and of a larger block on
data sets that Python packages ship, where they are installed (none is a
requirement of vek; each package that is missing is skipped): the images of
scikit-image, the MNI152 brain template of nilearn, the tables of
scikit-learn, next to the fields above.

For each dataset and each choice of params:

- stored: raw bytes / the size of the `.vek` file that `Array.write_to`
  writes (higher is smaller);
- compact: `vek.compact(x, params=...)` time / `x.copy()` time;
- row, col, 64x64: reading one row `a[i]`, one column `a[:, j]` and one
  64 x 64 window at random positions, each against NumPy's copy of the same
  region (`x[i].copy()`, ...): vek time / NumPy time;
- whole: `a.numpy()` / `x.copy()`.

Time ratios are vek / NumPy, lower is faster; NumPy reads uncompressed memory,
so no ratio here can be expected below 1. NumPy's own times are printed under
each table. Every figure is the best of a few repeats. The default block size
is the L1 data cache (read from the OS), so the block shapes below are cut
for this machine; on a loaded machine the times move by 10-30 %.
"""

import argparse
import io
import os
import tempfile
import time

import numpy as np

import vek

from timing import best

SHAPE = (2048, 2048)
WINDOW = 64
POSITIONS = 64


def l1d_bytes():
    """The L1 data cache size as vek reads it on Linux (its default block size)."""
    base = "/sys/devices/system/cpu/cpu0/cache"
    try:
        for entry in sorted(os.listdir(base)):
            d = os.path.join(base, entry)
            with open(os.path.join(d, "level")) as f:
                level = f.read().strip()
            with open(os.path.join(d, "type")) as f:
                kind = f.read().strip()
            if level == "1" and kind == "Data":
                with open(os.path.join(d, "size")) as f:
                    return int(f.read().strip().rstrip("K")) * 1024
    except OSError:
        pass
    return 32 * 1024


def datasets(quick):
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0 : SHAPE[0], 0 : SHAPE[1]].astype(np.float64)
    field = np.sin(x / 53.0) * np.cos(y / 71.0) + 0.3 * np.sin((x + 2 * y) / 301.0)
    sets = {"smooth f32": (field * 100.0).astype(np.float32)}
    if not quick:
        sets["smooth f64"] = field * 100.0
        image = 128.0 + 90.0 * field + rng.normal(0.0, 2.0, SHAPE)
        sets["image u8"] = np.clip(np.rint(image), 0, 255).astype(np.uint8)
        sets["counts i16"] = rng.poisson(70.0 + 50.0 * field).astype(np.int16)
    sets["noise f32"] = rng.standard_normal(SHAPE, dtype=np.float32)
    return sets


def configs(itemsize, l1d):
    """(label, params) pairs. The three block shapes hold the same number of
    elements as the default block, so only their orientation differs."""
    elements = l1d // itemsize
    rows = max(1, elements // SHAPE[1])
    side = 1 << (int(elements**0.5).bit_length() - 1)
    return [
        ("default", {}),
        ("block_shape along columns", {"block_shape": [SHAPE[0], rows]}),
        ("block_shape square", {"block_shape": [side, elements // side]}),
        ("block_size 4 x default", {"block_size": 4 * l1d}),
        ("block_size 16 x default", {"block_size": 16 * l1d}),
        ("filters bit-shuffle", {"filters": ["bit-shuffle"]}),
        ("bit-shuffle, block_size 4 x", {"filters": ["bit-shuffle"], "block_size": 4 * l1d}),
        ("filters [] (none)", {"filters": []}),
        ("compression_level 1", {"compression_level": 1}),
        ("compression_level 9", {"compression_level": 9}),
        ("compression_level 19", {"compression_level": 19}),
    ]



def per_read(read, positions, budget=0.05, repeat=5):
    """Seconds per call of read(p), cycling through positions for about
    `budget` seconds (at least 3 calls), best of `repeat` rounds."""
    out = float("inf")
    for _ in range(repeat):
        calls, start = 0, time.perf_counter()
        while True:
            read(positions[calls % len(positions)])
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed > budget and calls >= 3:
                break
        out = min(out, elapsed / calls)
    return out


def reads(x):
    rng = np.random.default_rng(1)
    n0, n1 = x.shape
    rows = rng.integers(0, n0, POSITIONS)
    cols = rng.integers(0, n1, POSITIONS)
    wins = list(zip(rng.integers(0, n0 - WINDOW, POSITIONS), rng.integers(0, n1 - WINDOW, POSITIONS)))
    return {
        "row": (rows, lambda a, i: a[i]),
        "col": (cols, lambda a, j: a[:, j]),
        "64x64": (wins, lambda a, p: a[p[0] : p[0] + WINDOW, p[1] : p[1] + WINDOW]),
    }


def block_shape(a):
    """The block shape vek chose, where the test hooks are built in."""
    hooks = getattr(vek, "_testing", None)
    if hooks is None:
        return "-"
    return " x ".join(str(b) for b in hooks.compact_info(a)["block_shape"])


def bench(label, x, tmp, l1d):
    print(f"{label}: {x.shape} {x.dtype}, {x.nbytes / 2**20:.0f} MiB")
    print(f"  {'params':<30} {'blocks':>11} {'stored':>7} {'compact':>8} {'row':>7} {'col':>7} {'64x64':>7} "
          f"{'whole':>7}")
    patterns = reads(x)
    t_copy = best(lambda: x.copy(), 7)
    t_np = {name: per_read(lambda p, f=f: np.array(f(x, p)), pos) for name, (pos, f) in patterns.items()}
    path = os.path.join(tmp, "a.vek")
    for name, params in configs(x.itemsize, l1d):
        slow = params.get("compression_level", 3) >= 19
        t_compact = best(lambda: vek.compact(x, params=params), 1 if slow else 3)
        a = vek.compact(x, params=params)
        assert np.array_equal(a.numpy(), x)
        a.write_to(path)
        stored = os.path.getsize(path)
        os.remove(path)
        cells = [f"{block_shape(a):>11}", f"{x.nbytes / stored:6.2f}x", f"{t_compact / t_copy:8.1f}"]
        for pattern, (pos, f) in patterns.items():
            cells.append(f"{per_read(lambda p: f(a, p), pos) / t_np[pattern]:7.1f}")
        cells.append(f"{best(lambda: a.numpy(), 3) / t_copy:7.1f}")
        print(f"  {name:<30} " + " ".join(cells))
    print(f"  NumPy: copy {t_copy * 1e3:.2f} ms, row {t_np['row'] * 1e6:.1f} us, "
          f"col {t_np['col'] * 1e6:.1f} us, 64x64 {t_np['64x64'] * 1e6:.1f} us")
    print()


def real_datasets():
    """(label, array) of the data sets the installed packages ship."""
    try:
        import skimage
        from skimage import data
    except ImportError:
        print("scikit-image not installed: its images are skipped")
    else:
        for name in ["camera", "moon", "coins", "brick", "grass", "gravel", "cell", "astronaut", "coffee",
                     "hubble_deep_field", "retina"]:
            yield f"skimage {name}", getattr(data, name)()
        yield "skimage camera as float32", skimage.img_as_float32(data.camera())
        yield "skimage astronaut as float32", skimage.img_as_float32(data.astronaut())
        yield "skimage shepp_logan_phantom", data.shepp_logan_phantom()
    try:
        from nilearn import datasets as brains
    except ImportError:
        print("nilearn not installed: the MNI152 templates are skipped")
    else:
        t1 = np.asarray(brains.load_mni152_template(resolution=1).dataobj)
        yield "MNI152 T1 template", t1
        yield "MNI152 T1 template as uint8", np.rint(t1 / t1.max() * 255).astype(np.uint8)
        yield "MNI152 grey-matter template", np.asarray(brains.load_mni152_gm_template(resolution=1).dataobj)
    try:
        import nibabel
    except ImportError:
        print("nibabel not installed: its example fMRI series is skipped")
    else:
        path = os.path.join(os.path.dirname(nibabel.__file__), "tests", "data", "example4d.nii.gz")
        yield "nibabel example4d fMRI", np.asarray(nibabel.load(path).dataobj.get_unscaled())
    try:
        from sklearn import datasets as tables
    except ImportError:
        print("scikit-learn not installed: its tables are skipped")
    else:
        for name in ["digits", "breast_cancer", "diabetes", "wine"]:
            yield f"sklearn {name}", np.ascontiguousarray(getattr(tables, f"load_{name}")().data)
    yield from datasets(quick=False).items()


def real(l1d):
    settings = [("default", {}), ("bit", {"filters": ["bit-shuffle"]}),
                ("byte+bit", {"filters": ["byte-shuffle", "bit-shuffle"]}), ("none", {"filters": []}),
                ("4x block", {"block_size": 4 * l1d}), ("bit, 4x", {"filters": ["bit-shuffle"], "block_size": 4 * l1d}),
                ("none, 4x", {"filters": [], "block_size": 4 * l1d})]
    print("stored: raw bytes / .vek bytes (higher is smaller); best in each row marked *")
    print(f"  {'data set':<30} {'dtype':>7} {'shape':>18} " + " ".join(f"{n:>9}" for n, _ in settings))
    for label, x in real_datasets():
        x = np.ascontiguousarray(x)
        x = x.astype(x.dtype.newbyteorder("="))
        ratios = []
        for _, params in settings:
            buf = io.BytesIO()
            vek.write_array(x, buf, params=params)
            ratios.append(x.nbytes / buf.tell())
        top = max(ratios)
        cells = " ".join(f"{r:8.2f}{'*' if r == top else ' '}" for r in ratios)
        print(f"  {label:<30} {x.dtype.name:>7} {str(x.shape):>18} {cells}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smooth float32 and noise only")
    parser.add_argument("--real", action="store_true", help="stored sizes of real data sets")
    args = parser.parse_args()
    l1d = l1d_bytes()
    print(f"default block size (L1 data cache): {l1d // 1024} KiB")
    if args.real:
        real(l1d)
        return
    print("stored: raw / file bytes (higher is smaller); times: vek / NumPy (lower is faster)")
    print()
    with tempfile.TemporaryDirectory() as tmp:
        for label, x in datasets(args.quick).items():
            bench(label, x, tmp, l1d)


if __name__ == "__main__":
    main()
