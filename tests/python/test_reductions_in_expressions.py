"""Reductions inside expressions: one read computes each reduction node of
its tree once, over the bounding region of what the read asks of it, and
serves every tile from that result; its values are those of reading that
region of the reduction on its own. The hooks show the region a read plans
(`planned_region`) and count the elements a node's input is read for
(`op_view` + `read_elements`), which nothing public can: the tests that need
them skip in a build without them."""

import io

import numpy as np
import pytest

import vek
from support import hooks, needs_hooks, run_threads, same_bits, with_gaps

# Reads of these arrays go in tiles of at most 1 KiB, several per read, while
# every reduction of them (at most 120 elements of 8 bytes) is one read call.
PARAMS = {"read_size": (1024, 1024)}
SHAPE = (8, 12, 10)
WINDOW = (slice(1, 7), slice(2, 9), slice(3, 8))


def data():
    x = np.cumsum(np.random.default_rng(7).standard_normal(SHAPE), axis=2)
    x[2, 3, :] = 0.0  # any/all see a false row
    x[:, 5, 4] = 0.0
    return x


def sources(x):
    return {
        "compact": vek.compact(x, params={"block_shape": [3, 4, 5], **PARAMS}),
        "plain": vek.asarray(x, params=PARAMS),
        "strided": vek.asarray(with_gaps(x), params=PARAMS),
    }


def keep_shape(dims):
    reduced = range(len(SHAPE)) if dims is None else [dims] if isinstance(dims, int) else dims
    return tuple(1 if d in reduced else n for d, n in enumerate(SHAPE))


def read_alone(r, region):
    """r's elements as a read of `region` of r on its own gives them, in r's
    shape (zero outside the region)."""
    assert region is not None
    full = np.zeros(r.shape, r.dtype)
    index = tuple(slice(s, e) for s, e in region)
    full[index] = r.numpy(index)
    return full


REDUCTIONS = ["sum", "mean", "var", "std", "min", "max", "prod", "any", "all", "argmin", "argmax"]
DIMS = [(0, False), (0, True), (2, False), (2, True), ((0, 2), False), ((1, 2), True), (None, False), (None, True)]
CASES = [(k, d, kd) for k in REDUCTIONS for d, kd in DIMS if not k.startswith("arg") or isinstance(d, int)]


def spread_expression(source, kind, dims, keepdim):
    """The reduction r of the `source` form of the data and the expression e
    that spreads r back over the input's shape, through a cast, and adds the
    input; with want(held), e as NumPy computes it from r's values `held`."""
    x = data()
    a = sources(x)[source]
    r = getattr(a, kind)(dim=dims, keepdim=keepdim)
    spread = vek.broadcast(r if keepdim else vek.reshape(r, keep_shape(dims)), SHAPE)
    e = vek.cast(spread, np.float64) + a

    def want(held):
        return np.broadcast_to(held.reshape(keep_shape(dims)), SHAPE).astype(np.float64) + x

    return r, e, want


def write_array_read(e):
    stream = io.BytesIO()
    vek.write_array(e, stream)
    stream.seek(0)
    return vek.read_array(stream).numpy()


@pytest.mark.parametrize("source", ["compact", "plain", "strided"])
@pytest.mark.parametrize(("kind", "dims", "keepdim"), CASES)
def test_every_whole_read_of_an_expression_matches_its_reduction_read_alone(kind, dims, keepdim, source):
    r, e, want = spread_expression(source, kind, dims, keepdim)
    whole = want(r.numpy())
    same_bits(e.numpy(), whole)
    out = np.empty(SHAPE, order="F")
    assert e.numpy(out=out) is out
    same_bits(out, whole)
    same_bits(e.compact().numpy(), whole)
    same_bits(e.plain().numpy(), whole)
    same_bits(write_array_read(e), whole)


@needs_hooks
@pytest.mark.parametrize("source", ["compact", "plain", "strided"])
@pytest.mark.parametrize(("kind", "dims", "keepdim"), CASES)
def test_a_window_of_an_expression_matches_its_reduction_read_alone_over_the_planned_region(
        kind, dims, keepdim, source):
    r, e, want = spread_expression(source, kind, dims, keepdim)
    # A whole read holds the whole reduction; a window, the part of it the
    # read plans.
    assert hooks.planned_region(e, ..., r) == [(0, n) for n in r.shape]
    part = want(read_alone(r, hooks.planned_region(e, WINDOW, r)))[WINDOW]
    same_bits(e[WINDOW], part)
    out = np.empty((6, 14, 5))[:, ::2, :]
    e.numpy(WINDOW, out=out)
    same_bits(out, part)


def counted(x):
    """A tiled array over x, and a view of it whose reads are counted."""
    a = vek.asarray(x, params=PARAMS)
    return a, hooks.op_view(a, [3, 4, 5], 1024)


# (name, expression of a and m = mean(dim=0, keepdim=True) and m0 = mean(dim=0)
# of a counted view of a, the same in NumPy, elements of the view one read asks for)
OPERATIONS = [
    ("broadcast", lambda a, m, m0: a - m, lambda x, m, m0: x - m, 960),
    ("lower rank", lambda a, m, m0: a - m0, lambda x, m, m0: x - m0, 960),
    ("used twice", lambda a, m, m0: (a - m) * m, lambda x, m, m0: (x - m) * m, 960),
    ("both", lambda a, m, m0: a - m + m0, lambda x, m, m0: x - m + m0, 1920),
    ("permute_dims", lambda a, m, m0: vek.permute_dims(a, (2, 0, 1)) - vek.permute_dims(m, (2, 0, 1)),
     lambda x, m, m0: np.transpose(x - m, (2, 0, 1)), 960),
    ("flip", lambda a, m, m0: a - vek.flip(m, 2), lambda x, m, m0: x - np.flip(m, 2), 960),
    ("roll", lambda a, m, m0: a - vek.roll(m, 3, 2), lambda x, m, m0: x - np.roll(m, 3, 2), 960),
    ("slice", lambda a, m, m0: vek.slice(a, (..., slice(2, 9))) - vek.slice(m, (..., slice(2, 9))),
     lambda x, m, m0: x[..., 2:9] - m[..., 2:9], 672),
    ("tile", lambda a, m, m0: a - vek.tile(m, 8, 0), lambda x, m, m0: x - np.tile(m, (8, 1, 1)), 960),
    ("repeat", lambda a, m, m0: a - vek.repeat(m, 8, 0), lambda x, m, m0: x - np.repeat(m, 8, 0), 960),
    ("reshape", lambda a, m, m0: vek.reshape(a, (8, 120)) - vek.reshape(m0, (120,)),
     lambda x, m, m0: x.reshape(8, 120) - m0.reshape(120), 960),
    ("insert and remove dim", lambda a, m, m0: a - vek.insert_dim(vek.remove_dim(m, 0), 0),
     lambda x, m, m0: x - m, 960),
    ("concatenate", lambda a, m, m0: vek.concatenate([a, m, a], 0), lambda x, m, m0: np.concatenate([x, m, x]), 960),
    ("stack", lambda a, m, m0: vek.stack([m0, vek.slice(a, 0), m0], 1),
     lambda x, m, m0: np.stack([m0, x[0], m0], 1), 960),
    ("where", lambda a, m, m0: vek.where(a > m, a, m), lambda x, m, m0: np.where(x > m, x, m), 960),
    ("comparison", lambda a, m, m0: a <= m0, lambda x, m, m0: x <= m0, 960),
    ("cast", lambda a, m, m0: vek.cast(a, np.float32) - vek.cast(m, np.float32),
     lambda x, m, m0: x.astype(np.float32) - m.astype(np.float32), 960),
]


@needs_hooks
@pytest.mark.parametrize(("build", "model", "elements"), [op[1:] for op in OPERATIONS], ids=[op[0] for op in OPERATIONS])
def test_a_reduction_under_view_and_element_wise_operations_reads_its_input_once(build, model, elements):
    x = data()
    a, v = counted(x)
    m, m0 = v.mean(dim=0, keepdim=True), v.mean(dim=0)
    want = model(x, m.numpy(), m0.numpy())
    hooks.read_elements(v)
    e = build(a, m, m0)
    same_bits(e.numpy(), want)
    assert hooks.read_elements(v) == elements


# (read of e = a - m, its NumPy model over x - m, elements of the view it
# asks for, whether the model gives the same bits)
TOP_LEVEL_READS = [
    ("numpy", lambda e: e.numpy(), lambda w: w, 960, True),
    ("out", lambda e: e.numpy(out=np.empty(SHAPE, order="F")), lambda w: w, 960, True),
    ("window", lambda e: e[1:3, 2:5, 4:6], lambda w: w[1:3, 2:5, 4:6], 8 * 3 * 2, True),
    ("window out", lambda e: e.numpy((1, slice(2, 5)), out=np.empty((3, 10))), lambda w: w[1, 2:5], 8 * 3 * 10,
     True),
    ("compact", lambda e: e.compact().numpy(), lambda w: w, 960, True),
    ("plain", lambda e: e.plain().numpy(), lambda w: w, 960, True),
    ("write_array", write_array_read, lambda w: w, 960, True),
    ("item", lambda e: e.max().item(), lambda w: w.max(), 960, True),
    # An outer fold in an order of its own.
    ("nested", lambda e: (e * e).mean(dim=0).numpy(), lambda w: (w * w).mean(axis=0), 960, False),
]


@needs_hooks
@pytest.mark.parametrize(("read", "model", "elements", "exact"), [r[1:] for r in TOP_LEVEL_READS],
                         ids=[r[0] for r in TOP_LEVEL_READS])
def test_each_top_level_read_folds_the_reduction_input_once(read, model, elements, exact):
    x = data()
    a, v = counted(x)
    m = v.mean(dim=0)
    w = x - m.numpy()
    e = a - m
    hooks.read_elements(v)
    got = np.asarray(read(e))
    assert hooks.read_elements(v) == elements
    if exact:
        same_bits(got, np.asarray(model(w)))
    else:
        np.testing.assert_allclose(got, model(w))


@needs_hooks
def test_nested_reductions_each_read_their_input_once():
    x = data()
    a, v = counted(x)
    inner = v.mean(dim=0)
    outer = ((a - inner) ** 2).mean(dim=0)
    view_of_outer = hooks.op_view(outer, [4, 5], 1024)
    e = vek.cast(a, np.float64) - vek.std(view_of_outer, dim=1, keepdim=True)
    hooks.read_elements(v)
    e.numpy()
    assert hooks.read_elements(v) == 960
    assert hooks.read_elements(view_of_outer) == 120
    # A window plans the inner mean over what the window's rows of the std
    # need: those rows, whole along the std's reduced dim.
    assert hooks.planned_region(e, WINDOW, inner) == [(2, 9), (0, 10)]
    assert hooks.planned_region(a - inner, WINDOW, inner) == [(2, 9), (3, 8)]


@needs_hooks
def test_threads_reading_one_expression_each_hold_their_own_results():
    x = data()
    a, v = counted(x)
    e = (a - v.mean(dim=0)) / v.std(dim=(0, 2), keepdim=True)
    want = e.numpy()
    hooks.read_elements(v)
    results = []

    def run():
        for _ in range(10):
            results.append(e.numpy())

    run_threads(run, [()] * 4)
    for got in results:
        same_bits(got, want)
    assert hooks.read_elements(v) == 40 * 2 * 960


def test_a_failing_reduction_fails_the_read_as_its_own_read_does_and_leaves_the_array_usable():
    xi = np.arange(960, dtype=np.int64).reshape(SHAPE)
    a = vek.asarray(xi, params=PARAMS)
    bad = vek.floor_divide(a, np.zeros((), np.int64)).sum(dim=0)
    e = a - bad
    with pytest.raises(vek.PanicException, match="^attempt to divide by zero$"):
        bad.numpy()
    for _ in range(2):
        with pytest.raises(vek.PanicException, match="^attempt to divide by zero$"):
            e.numpy()
    same_bits((a - a.sum(dim=0)).numpy(), xi - xi.sum(axis=0))


@needs_hooks
def test_a_leaf_used_several_times_is_read_once_per_tile():
    x = data().astype(np.float32)
    a = vek.compact(x, params={"block_shape": [3, 4, 5], **PARAMS})
    v = hooks.op_view(a, [3, 4, 5], 1024)
    f = ((v * 1.5 + 0.5) * v - 2.0) / (v + 3.0) + v * v
    hooks.read_elements(v)
    out = np.empty(SHAPE, np.float32)
    f.numpy(out=out)
    same_bits(out, ((x * np.float32(1.5) + np.float32(0.5)) * x - np.float32(2.0)) / (x + np.float32(3.0)) + x * x)
    assert hooks.read_elements(v) == 960
