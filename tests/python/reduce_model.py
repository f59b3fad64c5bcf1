"""A positional model of vek's floating-point reductions: the order in which
sums, means and variances add up their elements, written with NumPy scalars
and element-wise array operations (each rounded once, nothing fused), so that
its results are the bits vek must produce.

A reduction folds runs of elements into a cell: the first run writes it, each
later run merges into it (earlier state first). One run of n elements folds
its first B = n - n % N elements pairwise and the rest one by one:

- the pairwise fold halves ranges above 2048 elements (the left part a multiple
  of N) and merges the halves left first;
- a leaf of L elements keeps N positions: position p takes elements p, N + p,
  2N + p, ... in order, then positions p < h combine with p + h for
  h = N/2, ..., 1.

N is the block of the run: 16 for a strided run; for a contiguous one
128 bytes of elements for float and complex sums, 8 for variances.

An f16 sum adds in binary16, but an f16 mean adds the elements widened to f32
(in the same order, 64 elements to a contiguous block) and rounds its f32
quotient once to f16; an f16 standard deviation is the root of the f64
variance rounded once to f16.
"""

import numpy as np

LEAF_MAX = 2048


def sum_block(dtype, contiguous):
    if not contiguous:
        return 16
    return 128 // np.dtype(dtype).itemsize


def var_block(contiguous):
    return 8 if contiguous else 16


# ---- Sums of one real part -------------------------------------------------
# A complex sum is two of these with the same N: the real part starting from
# -0.0, the imaginary part from +0.0.


class RealSum:
    """Folds of a real float type's sum; `zero` starts every cell."""

    def __init__(self, ftype, zero):
        self.ftype = ftype
        self.zero = ftype(zero)

    def init(self, x):
        return self.zero + x

    def update(self, s, x):
        return s + x

    def merge(self, a, b):
        return a + b

    def leaf(self, xs, n):
        pos = self.zero + xs[:n]
        for k in range(1, len(xs) // n):
            pos = pos + xs[k * n:(k + 1) * n]
        h = n // 2
        while h >= 1:
            pos = pos[:h] + pos[h:2 * h]
            h //= 2
        return pos[0]


class Welford:
    """Variance states (mean, m2, count), or (mean_re, mean_im, m2, count)."""

    def __init__(self, complex_):
        self.complex = complex_

    def init(self, x):
        if self.complex:
            xr, xi = x
            mr, mi = xr + 0.0, xi + 0.0
            return (mr, mi, (xr * (xr - mr) + xi * (xi - mi)) + 0.0, 1)
        m = x + 0.0
        return (m, (x * (x - m)) + 0.0, 1)

    def update(self, s, x):
        n = s[-1] + 1
        fn = np.float64(n)
        if self.complex:
            xr, xi = x
            mr, mi, m2, _ = s
            dr, di = xr - mr, xi - mi
            mr = mr + dr / fn
            mi = mi + di / fn
            t = (dr * (xr - mr)) + (di * (xi - mi))
            return (mr, mi, m2 + t, n)
        m, m2, _ = s
        d = x - m
        m = m + d / fn
        return (m, m2 + d * (x - m), n)

    @staticmethod
    def weights(na, nb):
        n = np.float64(na + nb)
        return np.float64(nb) / n, (np.float64(na) * np.float64(nb)) / n

    def merge(self, a, b):
        if a[-1] == 0:
            return b
        if b[-1] == 0:
            return a
        w, p = self.weights(a[-1], b[-1])
        if self.complex:
            dr, di = b[0] - a[0], b[1] - a[1]
            return (a[0] + ((dr * w) - (di * 0.0)), a[1] + ((dr * 0.0) + (di * w)),
                    (a[2] + b[2]) + ((dr * dr) + (di * di)) * p, a[3] + b[3])
        d = b[0] - a[0]
        return (a[0] + d * w, (a[1] + b[1]) + (d * d) * p, a[2] + b[2])

    def leaf(self, xs, n):
        # xs: f64 values (complex: a pair of f64 arrays); every position has
        # the same count, so positions are kept as arrays.
        if self.complex:
            xr, xi = xs
            mr, mi = xr[:n] + 0.0, xi[:n] + 0.0
            m2 = (xr[:n] * (xr[:n] - mr) + xi[:n] * (xi[:n] - mi)) + 0.0
            blocks = len(xr) // n
        else:
            mr = xs[:n] + 0.0
            m2 = (xs[:n] * (xs[:n] - mr)) + 0.0
            blocks = len(xs) // n
        count = 1
        for k in range(1, blocks):
            count += 1
            fn = np.float64(count)
            if self.complex:
                x, y = xr[k * n:(k + 1) * n], xi[k * n:(k + 1) * n]
                dr, di = x - mr, y - mi
                mr = mr + dr / fn
                mi = mi + di / fn
                m2 = m2 + ((dr * (x - mr)) + (di * (y - mi)))
            else:
                x = xs[k * n:(k + 1) * n]
                d = x - mr
                mr = mr + d / fn
                m2 = m2 + d * (x - mr)
        h = n // 2
        while h >= 1:
            w, p = self.weights(count, count)
            dr = mr[h:2 * h] - mr[:h]
            if self.complex:
                di = mi[h:2 * h] - mi[:h]
                m2 = (m2[:h] + m2[h:2 * h]) + ((dr * dr) + (di * di)) * p
                mr = mr[:h] + ((dr * w) - (di * 0.0))
                mi = mi[:h] + ((dr * 0.0) + (di * w))
            else:
                m2 = (m2[:h] + m2[h:2 * h]) + (dr * dr) * p
                mr = mr[:h] + dr * w
            count *= 2
            h //= 2
        if self.complex:
            return (mr[0], mi[0], m2[0], count)
        return (mr[0], m2[0], count)


# ---- Runs ---------------------------------------------------------------------


def _slice(xs, a, b):
    return tuple(x[a:b] for x in xs) if isinstance(xs, tuple) else xs[a:b]


def _item(xs, i):
    return tuple(x[i] for x in xs) if isinstance(xs, tuple) else xs[i]


def _len(xs):
    return len(xs[0]) if isinstance(xs, tuple) else len(xs)


def pairwise(ops, xs, n, split):
    size = _len(xs)
    if split and size > LEAF_MAX:
        c = size // (2 * n) * n
        return ops.merge(pairwise(ops, _slice(xs, 0, c), n, split), pairwise(ops, _slice(xs, c, size), n, split))
    return ops.leaf(xs, n)


def fold_run(ops, xs, n, split=True):
    """The state of one run folded into a fresh cell."""
    size = _len(xs)
    b = size // n * n
    if b:
        acc, i = pairwise(ops, _slice(xs, 0, b), n, split), b
    else:
        acc, i = ops.init(_item(xs, 0)), 1
    for j in range(i, size):
        acc = ops.update(acc, _item(xs, j))
    return acc


def fold_runs(ops, runs, n, split=True):
    """A cell reached by `runs` in order: the first writes it, later ones merge;
    a run of one element is an update of the stored state."""
    state = None
    for run in runs:
        if state is not None and _len(run) == 1:
            state = ops.update(state, _item(run, 0))
            continue
        folded = fold_run(ops, run, n, split)
        state = folded if state is None else ops.merge(state, folded)
    return state


# ---- Kernels ----------------------------------------------------------------


def _parts(values):
    """A 1-d array as what the folds see: real floats, or (re, im)."""
    if np.iscomplexobj(values):
        return (np.ascontiguousarray(values.real), np.ascontiguousarray(values.imag))
    return values


def _runs(values, tile):
    parts = _parts(values)
    return [_slice(parts, i, min(i + tile, len(values))) for i in range(0, len(values), tile)]


def model_sum(values, tile, contiguous=True):
    """The sum of a 1-d float or complex array read in tiles of `tile`."""
    dtype = values.dtype
    n = sum_block(dtype, contiguous)
    runs = _runs(values, tile)
    if np.iscomplexobj(values):
        ft = values.real.dtype.type
        re = fold_runs(RealSum(ft, -0.0), [r[0] for r in runs], n)
        im = fold_runs(RealSum(ft, 0.0), [r[1] for r in runs], n)
        return _complex(dtype, re, im)
    return fold_runs(RealSum(dtype.type, -0.0), runs, n)


def _complex(dtype, re, im):
    out = np.zeros((), dtype=dtype)
    out.real = re
    out.imag = im
    return out[()]


def model_mean(values, tile, contiguous=True):
    r = len(values)
    t = values.dtype.type
    if t is np.float16:
        n = sum_block(np.float16, contiguous)
        s = fold_runs(RealSum(np.float32, -0.0), _runs(values.astype(np.float32), tile), n)
        with np.errstate(over="ignore"):
            return np.float16(s / np.float32(r))
    s = model_sum(values, tile, contiguous)
    if t is np.float64:
        return s / np.float64(r)
    if t is np.float32:
        return s / np.float32(r)
    ft = values.real.dtype.type
    c = ft(r)
    d = c * c
    re, im = s.real, s.imag
    return _complex(values.dtype, (re * c + im * ft(0.0)) / d, (im * c - re * ft(0.0)) / d)


def to_f64(values):
    """Elements as the variance sees them."""
    if values.dtype == np.bool_:
        return values.view(np.uint8).astype(np.float64) % 2
    if np.iscomplexobj(values):
        return values
    return values.astype(np.float64)


def model_var(values, tile, contiguous=True, ddof=0.0, std=False):
    """var (or std) of a 1-d array of any dtype read in tiles of `tile`."""
    x = to_f64(values)
    complex_ = np.iscomplexobj(x)
    if complex_:
        x = x.astype(np.complex128)
    n = var_block(contiguous)
    runs = _runs(x, tile)
    state = fold_runs(Welford(complex_), runs, n)
    return finalize_var(state[-2], len(values), ddof, out_dtype(values.dtype), std)


def out_dtype(dtype):
    if dtype == np.float16:
        return np.float16
    if dtype in (np.float32, np.complex64):
        return np.float32
    return np.float64


def finalize_var(m2, r, ddof, out, std=False):
    den = np.float64(r) - np.float64(ddof)
    if not den > 0.0:
        v = out(np.nan)
        return v
    v = np.float64(m2) / den
    with np.errstate(over="ignore"):
        if std and out is np.float16:
            return np.float16(np.sqrt(v))  # f64 to f16 in one rounding
        if out is np.float32:
            v = np.float32(v)
        elif out is np.float16:
            v = np.float16(np.float32(v))
    return np.sqrt(v) if std else v
