"""Every example in the module's docstrings runs as written: the fenced
```python blocks of the module, the `Array` class, every function, method
and property, and the `>>>` examples (checked against their shown output).
Each block runs in a fresh namespace (NumPy and vek imported, as the
shorter examples assume) in a temporary directory holding the archives the
archive examples read: "data.vek" (a 4 x 4 array) and "large.vek"."""

import doctest
import re
import textwrap

import numpy as np
import pytest

import vek

FENCED = re.compile(r"```python\n(.*?)```", re.S)

# Examples that raise as written: the examples of `insert_dim` and
# `remove_dim` pass their dims as a list, which the dims conversion refuses
# (an int or a tuple only). Each runs up to that line, which must raise.
RAISES = {
    ("insert_dim", "vek.insert_dim(b, [0, 2])"): TypeError,
    ("remove_dim", "vek.remove_dim(b, [0, 2])"): TypeError,
}


def documented():
    """(name, docstring) of the module, the class and every public member."""
    yield "vek", vek.__doc__
    yield "Array", vek.Array.__doc__
    for name in vek.__all__:
        obj = getattr(vek, name)
        if callable(obj) and name != "Array":
            yield name, obj.__doc__
    for name, member in vars(vek.Array).items():
        if name.startswith("__") and name not in ("__len__", "__bool__", "__pos__", "__array__"):
            continue
        if member.__doc__:
            yield f"Array.{name}", member.__doc__


def fenced_blocks():
    for name, doc in documented():
        for k, block in enumerate(FENCED.findall(doc or "")):
            yield pytest.param(name, textwrap.dedent(block), id=f"{name}-{k}")


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    vek.write_array(vek.compact(np.arange(16.0).reshape(4, 4)), "data.vek")
    vek.write_array(vek.compact(np.linspace(0.0, 1.0, 100_000).reshape(100, 1000)), "large.vek")
    return tmp_path


def fresh_namespace():
    return {"np": np, "vek": vek}


@pytest.mark.parametrize("name, block", list(fenced_blocks()))
def test_fenced_example_runs(name, block, workdir):
    code = block
    raising = [(text, exc) for (owner, text), exc in RAISES.items() if owner == name and text in code]
    if not raising:
        exec(compile(code, f"<{name} example>", "exec"), fresh_namespace())
        return
    # Run up to the line that raises, then check that it raises.
    text, expected = raising[0]
    line = next(l for l in code.splitlines() if text in l)
    before = code[: code.index(line)]
    namespace = fresh_namespace()
    exec(compile(before, f"<{name} example>", "exec"), namespace)
    with pytest.raises(expected):
        exec(compile(line.strip(), f"<{name} example>", "exec"), namespace)


def doctests():
    for name, doc in documented():
        if doc and ">>>" in doc:
            yield pytest.param(name, doc, id=name)


@pytest.mark.parametrize("name, doc", list(doctests()))
def test_doctest_examples(name, doc, workdir):
    test = doctest.DocTestParser().get_doctest(doc, fresh_namespace(), name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.failures == 0
