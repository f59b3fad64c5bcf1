"""The Python examples of the README's user section run as written (the
quick start twice in one folder, and on other 2-d shapes), the threaded
read it shows returns what a single `numpy()` returns, the comparison of
`params` measures what a `.vek` file stores, and the dask example reads
what NumPy reads."""

import pathlib
import re
import textwrap

import numpy as np
import pytest

import vek

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def examples():
    text = README.read_text()
    section = text[text.index("## Using vek") :]
    section = section[: section.index("\n## ")]
    return [textwrap.dedent(b) for b in re.findall(r"```python\n(.*?)```", section, re.S)]


def example(marker):
    (block,) = [b for b in examples() if marker in b]
    return block


def run(block, namespace):
    exec(compile(block, str(README), "exec"), namespace)
    return namespace


@pytest.fixture
def namespace(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return {"__name__": "readme"}


# As written, then on other 2-d shapes.
@pytest.mark.parametrize("shape", [(1000, 600), (600, 1000), (1000, 1000), (20, 6)])
def test_quick_start(namespace, shape):
    block = example('read_array("normalized.vek"')
    assert block.count("(1000, 600)") == 1
    block = block.replace("(1000, 600)", repr(shape))
    ns = run(block, namespace)
    x = ns["x"]
    np.testing.assert_allclose(ns["result"], (x - x.mean(axis=0)) / x.std(axis=0), rtol=1e-4, atol=1e-5)
    np.testing.assert_array_equal(ns["c"].numpy(), ns["result"])
    # Run again where the first run left its archive.
    again = run(block, {"__name__": "readme"})
    np.testing.assert_array_equal(again["c"].numpy(), ns["result"])


def test_comparing_params_on_a_sample(namespace, tmp_path, capsys):
    x = np.random.default_rng(0).integers(0, 40, (400, 300)).astype(np.float32)
    namespace["x"] = x
    ns = run(example("def stored_ratio"), namespace)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 4 and all("x stored, whole read" in line for line in lines)
    # The ratio is raw bytes over the bytes of the file the same write makes.
    path = tmp_path / "sample.vek"
    vek.write_array(x[:40], str(path), params={"filters": []})
    assert ns["stored_ratio"](x[:40], {"filters": []}) == x[:40].nbytes / path.stat().st_size


@pytest.mark.parametrize(
    "shape, workers",
    [
        ((1000, 7), 4),  # bands of 250 rows
        ((10, 3), 4),  # a short last band
        ((3,), 8),  # more threads than rows
        ((5, 2, 3), 2),
        ((0, 3), 4),  # nothing to read
    ],
)
def test_read_parallel(namespace, shape, workers):
    read_parallel = run(example("def read_parallel"), namespace)["read_parallel"]
    x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    a = vek.compact(x, params={"block_shape": [min(3, n) or 1 for n in shape]})
    np.testing.assert_array_equal(read_parallel(a, workers), x)
    np.testing.assert_array_equal(read_parallel(a * 2.0 - 1.0, workers), x * 2.0 - 1.0)


def test_dask(namespace, tmp_path):
    """dask is a test dependency, not one of vek's."""
    import dask.array as da
    x = np.random.default_rng(0).standard_normal((1500, 2100)).astype(np.float32)
    namespace.update(vek=vek, a=vek.compact(x))  # what the quick start leaves behind
    ns = run(example("da.from_array(a"), namespace)
    np.testing.assert_array_equal(ns["d"][::3, 5:2000:7].compute(), x[::3, 5:2000:7])
    # dask reads a dim of extent 0 as 0:0.
    empty = da.from_array(vek.compact(np.zeros((0, 3), np.float32)), chunks=(1, 3), fancy=False)
    np.testing.assert_array_equal(empty.sum(axis=0).compute(), np.zeros(3, np.float32))
    path = tmp_path / "field.vek"
    namespace["a"].write_to(str(path))
    ns = run(example("class VekFile").replace("/data/field.vek", str(path)), ns)
    d = ns["d"]
    np.testing.assert_array_equal(d[::2].compute(scheduler="processes"), x[::2])


# What "Coming from NumPy" says a NumPy user meets, each with the text it quotes.
@pytest.mark.parametrize("call, error, text", [
    (lambda a: np.sum(a), TypeError, "unexpected keyword argument 'axis'"),
    (lambda a: np.mean(a, axis=0), TypeError, r"Array.mean\(\) got an unexpected keyword argument 'axis'"),
    (lambda a: a.mean(axis=0), TypeError, r"Array.mean\(\) got an unexpected keyword argument 'axis'"),
    (lambda a: np.sin(a), TypeError, "operand 'vek.Array' does not support ufuncs"),
    (lambda a: a @ a.numpy().T, TypeError, "operand 'vek.Array' does not support ufuncs"),
    (lambda a: vek.where(a > 2, a, 0), RuntimeError, "x and y arrays must have the same dtype, got f64 and i64"),
    (lambda a: (vek.asarray(np.arange(3)) // 0).numpy(), vek.PanicException, "attempt to divide by zero"),
    (lambda a: a[::2], ValueError, "slice step must be 1"),
    (lambda a: a[[0, 1]], TypeError, "only integers, slices"),
    (lambda a: float(a.sum()), TypeError, "not 'vek.Array'"),
])
def test_what_numpy_users_meet(call, error, text):
    with pytest.raises(error, match=text):
        call(vek.asarray(np.arange(6.0).reshape(2, 3)))


def test_numpy_functions_that_read_the_whole_array_and_the_lazy_counterparts():
    x = np.arange(6.0).reshape(2, 3)
    a = vek.asarray(x)
    for got, want in [(np.clip(a, 1, 4), np.clip(x, 1, 4)), (np.round(a), np.round(x)),
                      (np.where(a > 2, a, 0), np.where(x > 2, x, 0))]:
        assert type(got) is np.ndarray
        np.testing.assert_array_equal(got, want)
    assert np.allclose(a, x)
    assert not issubclass(vek.PanicException, Exception)
    lazy = vek.where(a > 2, a, 0.0)
    assert type(lazy) is vek.Array
    np.testing.assert_array_equal(lazy.numpy(), np.where(x > 2, x, 0.0))
    # The divisor with its zeros kept out, as the README writes it.
    b = vek.asarray(np.array([0, 2]))
    np.testing.assert_array_equal((vek.asarray(np.array([5, 5])) // vek.where(b == 0, 1, b)).numpy(), [5, 2])
