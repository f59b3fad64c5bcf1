"""The Python examples of the README's user section run as written (the
quick start twice in one folder), the threaded read it shows returns what a
single `numpy()` returns, and the comparison of `params` measures what a
`.vek` file stores."""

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


def test_quick_start(namespace):
    if not hasattr(vek.Array, "mean"):
        pytest.skip("the quick start uses the reductions")
    block = example('read_array("normalized.vek"')
    ns = run(block, namespace)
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
    """dask is not a dependency of vek: this runs where it is installed."""
    da = pytest.importorskip("dask.array")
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
