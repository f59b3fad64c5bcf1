"""Element-wise chains are evaluated in one pass (leaves read once, every
node run chunk by chunk). Each chain here is compared bit for bit with the
same chain evaluated node by node, which `.plain()` between the nodes forces
(every intermediate is read into memory on its own before the next node
runs), for every arithmetic element type, with scalars, broadcast, strided
and compact operands, and for reads of regions that cut chunks and tiles."""

import numpy as np
import pytest

import vek

from support import NUMERIC, same_bits

TYPES = NUMERIC


def values(dtype, shape, rng):
    dt = np.dtype(dtype)
    if dt.kind in "ui":
        info = np.iinfo(dt)
        return rng.integers(info.min, info.max, size=shape, dtype=dt, endpoint=True)
    if dt.kind == "c":
        return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dt)
    return (rng.standard_normal(shape) * 4).astype(dt)


SHAPE = (5, 1700)  # 8500 elements: a run longer than one chunk of a fused evaluation (16 KiB of the widest)


def leaf(dtype, rng, form):
    """One operand of a chain and its node-by-node twin."""
    if form == "scalar":  # a NumPy scalar keeps the chain's element type
        v = np.array(3 if np.dtype(dtype).kind in "ui" else 1.5, dtype)[()]
        return v, v
    if form == "zero-d":
        x = values(dtype, (), rng)
        return x, x
    if form == "row":  # broadcast along dim 0
        x = values(dtype, (1, SHAPE[1]), rng)
        return vek.asarray(x), vek.asarray(x)
    if form == "strided":
        x = values(dtype, (SHAPE[0], 2 * SHAPE[1]), rng)[:, ::2]
        return vek.asarray(x), vek.asarray(x)
    if form == "transposed":
        x = values(dtype, SHAPE[::-1], rng).T
        return vek.asarray(x), vek.asarray(x)
    x = values(dtype, SHAPE, rng)
    if form == "compact":
        c = vek.compact(x, params={"block_shape": [2, 64]})
        return c, c
    return vek.asarray(x), vek.asarray(x)


FORMS = ["plain", "compact", "scalar", "zero-d", "row", "strided", "transposed"]


def random_chain(dtype, depth, rng):
    """(fused chain, the same chain forced node by node)."""
    a, a_ref = leaf(dtype, rng, ["plain", "compact", "strided", "transposed"][rng.integers(4)])
    for _ in range(depth):
        b, b_ref = leaf(dtype, rng, FORMS[rng.integers(len(FORMS))])
        op = rng.integers(4)
        if op == 0:
            a, a_ref = a + b, (a_ref + b_ref).plain()
        elif op == 1:
            a, a_ref = b - a, (b_ref - a_ref).plain()
        elif op == 2:
            a, a_ref = a * b, (a_ref * b_ref).plain()
        else:
            # A cast to another type and back, two one-input nodes.
            other = "float64" if np.dtype(dtype).kind != "c" else "complex128"
            a, a_ref = a.cast(other).cast(dtype), a_ref.cast(other).plain().cast(dtype).plain()
        assert a.dtype == a_ref.dtype == np.dtype(dtype)
    return a, a_ref


@pytest.mark.parametrize("dtype", TYPES)
def test_chains_equal_node_by_node_evaluation(dtype):
    rng = np.random.default_rng(abs(hash(dtype)) % 2**32)
    with np.errstate(all="ignore"):
        for depth in range(1, 7):
            for _ in range(3):
                fused, ref = random_chain(dtype, depth, rng)
                want = ref.numpy()
                same_bits(fused.numpy(), want)
                # Regions cutting chunks (2048 doubles, 4096 floats, ...) and a tile of their own.
                for index in [np.s_[1:5, :], np.s_[1:4, 1000:1700], np.s_[:, 1023:1026], np.s_[2, :], np.s_[4, 1699]]:
                    same_bits(np.asarray(fused[index]), want[index])
                out = np.empty(SHAPE, dtype, order="F")
                fused.numpy(out=out)
                same_bits(out, want)
                same_bits(vek.compact(fused).numpy(), want)


@pytest.mark.parametrize("dtype", ["float32", "float64", "complex64"])
def test_true_division_and_deep_chains(dtype):
    rng = np.random.default_rng(7)
    x = values(dtype, (3, 2000), rng)
    y = values(dtype, (3, 2000), rng) + 2
    a, b = vek.asarray(x), vek.compact(y)
    fused = ((a * b + a * 2.0 - b / 3.0) * 3.0 + 1.0) / b
    ref = (((((a * b).plain() + (a * 2.0).plain()).plain() - (b / 3.0).plain()).plain() * 3.0).plain() + 1.0).plain()
    same_bits(fused.numpy(), (ref / b).numpy())


def test_more_leaves_than_one_pass_takes():
    # Eleven leaves: the evaluation fuses what it can and reads the rest
    # node by node.
    rng = np.random.default_rng(3)
    xs = [rng.standard_normal((4, 300)) for _ in range(11)]
    arrays = [vek.asarray(x) for x in xs]
    fused = arrays[0]
    want = xs[0]
    for k, (a, x) in enumerate(zip(arrays[1:], xs[1:])):
        fused = fused * a + float(k)
        want = want * x + float(k)
    same_bits(fused.numpy(), want)


def test_floor_divide_in_a_chain_keeps_its_errors():
    x = np.arange(-50, 50, dtype=np.int32).reshape(4, 25)
    a = vek.asarray(x)
    ok = (a + 1) // 3 * 2 + a
    want = np.trunc((x + 1) / 3).astype(np.int32) * 2 + x
    same_bits(ok.numpy(), want)
    bad = (a * 2 + 1) // (a - a) + a
    with pytest.raises(vek.PanicException, match="attempt to divide by zero"):
        bad.numpy()


def test_out_overlapping_an_input_of_a_chain():
    x = np.arange(2000, dtype=np.float64).reshape(2, 1000)
    y = x[:, ::-1].copy()
    a, b = vek.asarray(x), vek.asarray(y)
    want = (x * 2.0 + y) * y - x
    ((a * 2.0 + b) * b - a).numpy(out=x)
    same_bits(x, want)
