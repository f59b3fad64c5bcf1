"""Reductions inside element-wise expressions, leaves used several times in
one expression, and `where` with a scalar `y`.

Run against the installed module:

    python bench/reductions_in_expressions.py [--quick] [--sizes 16,64,256] [--repeat N] [--only exprs,chain,where]

exprs: each expression's `numpy()` against reading its parts on their own
(`a.numpy()` plus each reduction's `numpy()`), for float32 and float64
square arrays (rows of cumulative sums of noise) of 16, 64 and 256 MiB,
compact (`vek.compact`) and plain (`vek.asarray`). A read that computes
each reduction once costs about as much as its parts: ratio near 1, and the
same at every size.

chain: an 8-op expression using its leaf 5 times, on a compact 64 MiB
float32 array, read with `out=`, against `c.numpy(out=)` followed by the
same expression on the plain result.

where: `vek.where(m, x, scalar)` against `vek.where(m, x, zeros)` on a
random 4096 x 4096 mask, float32 and float64, with `out=` and fresh.

Times are the best of several repeats, the two sides taken in alternation;
ratios are time / alternative time. `--quick` runs 16 and 64 MiB only.
"""

import math
import sys

import numpy as np

import vek

from timing import best_pair

DTYPES = [np.float32, np.float64]

EXPRESSIONS = [
    ("a - a.mean(dim=0)", lambda a: a - a.mean(dim=0), lambda a: [a.mean(dim=0)]),
    ("(a - a.mean()) / a.std()", lambda a: (a - a.mean()) / a.std(), lambda a: [a.mean(), a.std()]),
    ("a - a.mean(dim=1, keepdim=True)", lambda a: a - a.mean(dim=1, keepdim=True),
     lambda a: [a.mean(dim=1, keepdim=True)]),
    ("(a - a.mean(dim=0)) / a.std(dim=1)", lambda a: (a - a.mean(dim=0)) / a.std(dim=1),
     lambda a: [a.mean(dim=0), a.std(dim=1)]),
]


def arg(name, default):
    if name in sys.argv:
        return sys.argv[sys.argv.index(name) + 1]
    return default


def square(dtype, nbytes, seed=0):
    n = math.isqrt(nbytes // np.dtype(dtype).itemsize)
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.standard_normal((n, n), dtype=np.float32), axis=1).astype(dtype)


def exprs(sizes, repeat):
    print(f"{'dtype':<8} {'MiB':>4} {'inputs':<8} {'expression':<36} {'expr ms':>9} {'parts ms':>9} {'ratio':>6}")
    for dtype in DTYPES:
        for mib in sizes:
            x = square(dtype, mib << 20)
            for inputs, a in [("compact", vek.compact(x)), ("plain", vek.asarray(x))]:
                for label, build, parts in EXPRESSIONS:
                    expr = build(a)
                    reductions = parts(a)

                    def read_parts():
                        a.numpy()
                        for r in reductions:
                            r.numpy()

                    t, t_alt = best_pair(expr.numpy, read_parts, repeat=repeat)
                    print(f"{np.dtype(dtype).name:<8} {mib:>4} {inputs:<8} {label:<36} {t * 1e3:9.2f} "
                          f"{t_alt * 1e3:9.2f} {t / t_alt:6.2f}", flush=True)
            del x


def chain(repeat):
    def f(v):
        return ((v * 1.5 + 0.5) * v - 2.0) / (v + 3.0) + v * v

    x = square(np.float32, 64 << 20)
    c = vek.compact(x)
    out, out2 = np.empty_like(x), np.empty_like(x)
    expr = f(c)

    def plain_route():
        c.numpy(out=out2)
        f(vek.asarray(out2)).numpy(out=out)

    t, t_alt = best_pair(lambda: expr.numpy(out=out), plain_route, repeat=repeat)
    print(f"8-op chain, compact leaf used 5 times, 64 MiB float32, out=: {t * 1e3:.2f} ms; "
          f"c.numpy(out=) + chain on plain: {t_alt * 1e3:.2f} ms; ratio {t / t_alt:.2f}")


def where(repeat):
    rng = np.random.default_rng(1)
    m = vek.asarray(rng.random((4096, 4096)) < 0.5)
    print(f"{'dtype':<8} {'read':<6} {'scalar y ms':>12} {'array y ms':>11} {'ratio':>6}")
    for dtype in DTYPES:
        x = vek.asarray(rng.standard_normal((4096, 4096)).astype(dtype))
        zeros = vek.asarray(np.zeros((4096, 4096), dtype))
        o = np.empty((4096, 4096), dtype)
        scalar = vek.where(m, x, dtype(0))
        array = vek.where(m, x, zeros)
        for read, fn, alt in [("out=", lambda: scalar.numpy(out=o), lambda: array.numpy(out=o)),
                              ("fresh", scalar.numpy, array.numpy)]:
            t, t_alt = best_pair(fn, alt, repeat=repeat)
            print(f"{np.dtype(dtype).name:<8} {read:<6} {t * 1e3:12.2f} {t_alt * 1e3:11.2f} {t / t_alt:6.2f}")


def main():
    sizes = [16, 64] if "--quick" in sys.argv else [16, 64, 256]
    sizes = [int(s) for s in arg("--sizes", ",".join(map(str, sizes))).split(",")]
    repeat = int(arg("--repeat", "7"))
    only = arg("--only", "exprs,chain,where").split(",")
    if "exprs" in only:
        exprs(sizes, repeat)
    if "chain" in only:
        chain(repeat)
    if "where" in only:
        where(repeat)


if __name__ == "__main__":
    main()
