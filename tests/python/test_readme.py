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


INTEGERS = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]
FLOATS = [np.float16, np.float32, np.float64]
ALL = [np.bool_, *INTEGERS, *FLOATS, np.complex64, np.complex128]
QUICK_START_X = "np.random.default_rng(0).random((1000, 600), dtype=np.float32)"


def quick_start(x):
    """The quick start, its array made by the expression `x`."""
    block = example('read_array("normalized.vek"')
    assert block.count(QUICK_START_X) == 1
    return block.replace(QUICK_START_X, x)


def check_quick_start(block, namespace, tolerance):
    ns = run(block, namespace)
    x = ns["x"].astype(np.complex128 if np.iscomplexobj(ns["x"]) else np.float64)
    np.testing.assert_allclose(ns["result"], (x - x.mean(axis=0)) / x.std(axis=0), rtol=tolerance,
                               atol=tolerance)
    np.testing.assert_array_equal(ns["c"].numpy(), ns["result"])
    return ns


# As written, then on other 2-d shapes with rows.
@pytest.mark.parametrize("shape", [(1000, 600), (600, 1000), (1000, 1000), (20, 6), (3, 0)])
def test_quick_start(namespace, shape):
    block = quick_start(QUICK_START_X.replace("(1000, 600)", repr(shape)))
    ns = check_quick_start(block, namespace, 1e-5)
    # Run again where the first run left its archive.
    again = run(block, {"__name__": "readme"})
    np.testing.assert_array_equal(again["c"].numpy(), ns["result"])


@pytest.mark.parametrize("dtype", ALL, ids=lambda d: np.dtype(d).name)
def test_quick_start_on_every_dtype(namespace, dtype):
    x = f"(np.random.default_rng(0).random((300, 40)) * 100).astype(np.{np.dtype(dtype).name})"
    if dtype == np.bool_:
        x = "np.random.default_rng(0).random((300, 40)) < 0.5"
    # float16 subtracts and divides in float16: a few thousandths of an
    # error on standardised values.
    check_quick_start(quick_start(x), namespace, 2**-7 if dtype == np.float16 else 1e-5)


def test_quick_start_needs_a_row(namespace):
    with pytest.raises(IndexError, match="index -1 is out of bounds for dim 0 with size 0"):
        run(quick_start("np.zeros((0, 6), np.float32)"), namespace)
    with pytest.raises(RuntimeError, match="^reduction on empty dimension not supported$"):
        vek.compact(np.zeros((0, 6), np.float32)).mean(dim=0)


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


@pytest.mark.parametrize("dtype", ALL, ids=lambda d: np.dtype(d).name)
def test_read_parallel_on_every_dtype(namespace, dtype):
    read_parallel = run(example("def read_parallel"), namespace)["read_parallel"]
    x = (np.arange(70 * 9).reshape(70, 9) % 7).astype(dtype)
    np.testing.assert_array_equal(read_parallel(vek.compact(x, params={"block_shape": [4, 3]})), x)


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
    block = example("class VekFile").replace("/data/field.vek", str(path))
    # As a script: the guarded part runs, and nothing else needs the first block.
    ns = run(block, {"__name__": "__main__"})
    d = ns["d"]
    np.testing.assert_array_equal(d[::2].compute(scheduler="processes"), x[::2])
    # Imported again, as dask's workers do, the script starts nothing.
    assert "d" not in run(block, {"__name__": "__mp_main__"})


# What "Coming from NumPy" says a NumPy user meets, each with the text it quotes.
@pytest.mark.parametrize("call, error, text", [
    (lambda a: np.sum(a), TypeError, "unexpected keyword argument 'axis'"),
    (lambda a: np.mean(a, axis=0), TypeError, r"Array.mean\(\) got an unexpected keyword argument 'axis'"),
    (lambda a: a.mean(axis=0), TypeError, r"Array.mean\(\) got an unexpected keyword argument 'axis'"),
    (lambda a: a.sum(dim=0, keepdims=True), TypeError, "unexpected keyword argument 'keepdims'"),
    (lambda a: a.astype(np.float32), AttributeError, "no attribute 'astype'"),
    (lambda a: np.sin(a), TypeError, "operand 'vek.Array' does not support ufuncs"),
    (lambda a: a @ a.numpy().T, TypeError, "operand 'vek.Array' does not support ufuncs"),
    (lambda a: a @ vek.asarray(a.numpy().T), TypeError, r"unsupported operand type\(s\) for @"),
    (lambda a: a.numpy() @ vek.asarray(a.numpy().T), TypeError, r"unsupported operand type\(s\) for @"),
    (lambda a: vek.isclose(a, a), TypeError, "missing 2 required positional arguments: 'rtol' and 'atol'"),
    (lambda a: vek.where(a > 2, a.cast(np.float32), 0.0), RuntimeError,
     "x and y arrays must have the same dtype, got f32 and f64"),
    (lambda a: a // 2.0, RuntimeError, "Op floor_divide does not support"),
    (lambda a: a.cast(np.int32) % 2, TypeError, r"unsupported operand type\(s\) for %"),
    (lambda a: (vek.asarray(np.arange(3)) // 0).numpy(), vek.PanicException, "attempt to divide by zero"),
    (lambda a: a[::2], ValueError, "slice step must be 1"),
    (lambda a: a[[0, 1]], TypeError, "only integers, slices"),
    (lambda a: float(a.sum()), TypeError, "not 'vek.Array'"),
])
def test_what_numpy_users_meet(call, error, text):
    with pytest.raises(error, match=text):
        call(vek.asarray(np.arange(6.0).reshape(2, 3)))


def coming_from_numpy():
    text = README.read_text()
    return text[text.index("### Coming from NumPy"):text.index("### NumPy and other libraries")]


def recipe(text):
    """A recipe as "Coming from NumPy" writes it, to run as it stands."""
    assert f"`{text}`" in coming_from_numpy()
    return compile(text, str(README), "eval")


def values(dtype):
    if np.dtype(dtype).kind in "bu":
        return np.array([0, 1, 2, 3, 5, 7]).astype(dtype)
    return np.array([-7, -2, 0, 1, 3, 7]).astype(dtype)


@pytest.mark.parametrize("dtype", [*FLOATS, *INTEGERS, np.complex64, np.complex128], ids=lambda d: np.dtype(d).name)
def test_where_recipe_on_every_dtype(dtype):
    x = values(dtype)
    a = vek.asarray(x)
    m = vek.asarray(x.real > 2 if np.iscomplexobj(x) else x > 2)
    got = eval(recipe("vek.where(m, a, a.dtype.type(0))"), {"vek": vek, "m": m, "a": a})
    assert got.dtype == dtype
    np.testing.assert_array_equal(got.numpy(), np.where(m.numpy(), x, dtype(0)))
    if dtype != np.float64:  # the NumPy habit, a Python float
        with pytest.raises(RuntimeError, match="x and y arrays must have the same dtype"):
            vek.where(m, a, 0.0)


@pytest.mark.parametrize("dtype", INTEGERS, ids=lambda d: np.dtype(d).name)
def test_zero_divisor_recipe_on_every_integer_dtype(dtype):
    x = values(dtype)
    a = vek.asarray(x)
    b = vek.asarray(np.array([2, 0, 3, 0, 1, 2], dtype))
    got = eval(recipe("a // vek.where(b == 0, b.dtype.type(1), b)"), {"vek": vek, "a": a, "b": b})
    assert got.dtype == dtype
    divisor = np.where(b.numpy() == 0, 1, b.numpy()).astype(np.int64)
    truncated = np.trunc(x.astype(np.float64) / divisor)  # exact: |x| <= 7
    np.testing.assert_array_equal(got.numpy(), truncated.astype(dtype))
    with pytest.raises(vek.PanicException, match="attempt to divide by zero"):
        (a // b).numpy()


# The differences that change values silently, on each dtype they concern.
@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64], ids=lambda d: np.dtype(d).name)
def test_floor_division_truncates(dtype):
    a = vek.asarray(np.array([-7, 7], dtype))
    np.testing.assert_array_equal((a // dtype(2)).numpy(), [-3, 3])
    np.testing.assert_array_equal((a // 2).numpy(), [-3, 3])


@pytest.mark.parametrize("dtype", FLOATS, ids=lambda d: np.dtype(d).name)
def test_float_rounding_and_floor_division(dtype):
    np.testing.assert_array_equal(vek.round(np.array([2.5, -2.5, 0.5], dtype)).numpy(), [3.0, -3.0, 1.0])
    a, b = vek.asarray(np.array([-7, 7], dtype)), vek.asarray(np.array([2, 2], dtype))
    got = eval(recipe("vek.floor(a / b)"), {"vek": vek, "a": a, "b": b})
    assert got.dtype == dtype
    np.testing.assert_array_equal(got.numpy(), [-4, 3])
    close = vek.asarray(np.array([1.0, 1.0 + 2e-6, 1.001], dtype))
    got = eval(recipe("vek.isclose(a, b, 1e-05, 1e-08)"), {"vek": vek, "a": vek.asarray(np.ones(3, dtype)), "b": close})
    np.testing.assert_array_equal(got.numpy(), np.isclose(np.ones(3, dtype), close.numpy()))


def test_python_numbers_take_the_smallest_dtype_of_their_kind():
    u8 = vek.asarray(np.array([200, 255], np.uint8))
    assert (u8 * 2).dtype == np.int16 and (u8 / 255.0).dtype == np.float16
    assert (vek.asarray(np.array([1], np.uint64)) + 1).dtype == np.float64
    wrapped = vek.asarray(np.array([1], np.int8)) + 300
    assert wrapped.dtype == np.int8 and wrapped.numpy().tolist() == [45]
    a = u8
    got = eval(recipe("a.cast(np.float32) / 255.0"), {"np": np, "a": a})
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got.numpy(), np.array([200, 255], np.float32) / np.float32(255.0))
    for dtype in [*INTEGERS, *FLOATS]:
        a = vek.asarray(values(dtype))
        assert eval(recipe("a * a.dtype.type(2)"), {"a": a}).dtype == dtype


def test_float16_sums_stay_in_float16():
    a = vek.asarray(np.ones(3000, np.float16))
    assert a.sum().item() == 2944
    assert eval(recipe("a.cast(np.float32).sum()"), {"np": np, "a": a}).item() == 3000
    assert a.mean().item() == 1.0


def test_keepdim_and_cast():
    a = vek.asarray(np.arange(6.0).reshape(2, 3))
    assert eval(recipe("vek.sum(a, dim=(0, 1), keepdim=True)"), {"vek": vek, "a": a}).shape == (1, 1)
    assert eval(recipe("a.cast(np.float32)"), {"np": np, "a": a}).dtype == np.float32
    assert eval(recipe("vek.cast(a, np.float32)"), {"np": np, "vek": vek, "a": a}).dtype == np.float32


def test_tilings_change_the_last_bits():
    # The figures "What vek does not do" gives.
    x = np.random.default_rng(0).random((64, 200000), dtype=np.float32)
    small = vek.asarray(x, params={"block_shape": (8, 4096), "read_size": (4096, 16384)})
    whole = vek.asarray(x, params={"block_shape": (8, 4096), "read_size": 1 << 26})
    assert (small.sum(dim=1).numpy() != whole.sum(dim=1).numpy()).sum() == 45
    assert (small.sum().item(), whole.sum().item()) == (6399494.5, 6399496.5)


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
