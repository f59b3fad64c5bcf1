"""The type stub shipped with the package: installed as the stub-only package
`vek-stubs` (PEP 561) beside the module, where type checkers find it; it
defines every name once, and agrees with the built module: every module
function and every `Array` member it declares exists with the same parameter
names and kinds, nothing public is missing from it, and mypy's stubtest finds
no difference. mypy, run on a user's file against the installed package,
reports exactly the errors planted in it."""

import ast
import collections
import inspect
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import vek

SOURCE = pathlib.Path(__file__).resolve().parents[2] / "python" / "vek-stubs" / "__init__.pyi"
# Where pip installed the package: the stub-only package sits there beside the
# module. (The sanitizer run imports a module built elsewhere; the stub it
# checks is still the installed one.)
SITE = pathlib.Path(sysconfig.get_paths()["platlib"])
STUB = SITE / "vek-stubs" / "__init__.pyi"

KINDS = {
    "posonly": inspect.Parameter.POSITIONAL_ONLY,
    "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "kwonly": inspect.Parameter.KEYWORD_ONLY,
}


def stub_params(fn: ast.FunctionDef):
    """(name, kind, has_default) of each parameter of a stub function."""
    a = fn.args
    positional = [(p, KINDS["posonly"]) for p in a.posonlyargs] + [(p, KINDS["args"]) for p in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    out = [(p.arg, kind, d is not None) for (p, kind), d in zip(positional, defaults)]
    out += [(p.arg, KINDS["kwonly"], d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return out


def runtime_params(obj, drop_self):
    params = list(inspect.signature(obj).parameters.values())
    if drop_self:
        params = params[1:]
    return [(p.name, p.kind, p.default is not inspect.Parameter.empty) for p in params]


def parse_stub():
    tree = ast.parse(STUB.read_text())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    array = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Array")
    members = {n.name: n for n in array.body if isinstance(n, ast.FunctionDef)}
    return functions, members


FUNCTIONS, MEMBERS = parse_stub()
PUBLIC_FUNCTIONS = [n for n in vek.__all__ if n not in ("Array", "__version__", "_build_profile")]


def test_installed_stub_is_the_source():
    assert STUB.read_text() == SOURCE.read_text()
    assert (SITE / pathlib.Path(vek.__file__).name).exists()
    assert not (SITE / "vek.pyi").exists()


def defined_names(body):
    """Each name a block of the stub binds, once per binding."""
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            yield node.name
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            yield node.target.id
        elif isinstance(node, ast.Assign):
            yield from (t.id for t in node.targets if isinstance(t, ast.Name))


def test_stub_defines_every_name_once():
    tree = ast.parse(STUB.read_text())
    blocks = [("module", tree.body)] + [(n.name, n.body) for n in tree.body if isinstance(n, ast.ClassDef)]
    for where, body in blocks:
        twice = [n for n, k in collections.Counter(defined_names(body)).items() if k > 1]
        assert not twice, f"defined more than once in {where}: {twice}"


def test_stub_lists_every_module_function():
    assert sorted(FUNCTIONS) == sorted(PUBLIC_FUNCTIONS)


@pytest.mark.parametrize("name", PUBLIC_FUNCTIONS)
def test_module_function_signature(name):
    assert stub_params(FUNCTIONS[name]) == runtime_params(getattr(vek, name), drop_self=False)


def runtime_members():
    """Members the class defines itself: methods and properties."""
    return {
        name
        for name, value in vars(vek.Array).items()
        if type(value).__name__ in ("method_descriptor", "getset_descriptor")
    }


def test_stub_lists_every_array_member():
    assert runtime_members() <= set(MEMBERS)


@pytest.mark.parametrize("name", sorted(MEMBERS))
def test_array_member_signature(name):
    node = MEMBERS[name]
    value = inspect.getattr_static(vek.Array, name)
    is_property = any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)
    if is_property:
        assert type(value).__name__ == "getset_descriptor"
        return
    assert callable(value)
    assert stub_params(node)[0][0] == "self"
    assert stub_params(node)[1:] == runtime_params(getattr(vek.Array, name), drop_self=True)


def test_stubtest_finds_no_difference_from_the_module(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "vek"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


# A user's file: what it does right must type-check as written, and each line
# marked `# error: CODE` must give exactly that error.
USER_FILE = """
import numpy as np
import vek

a = vek.asarray(np.arange(6.0).reshape(2, 3))
total: float = float(a.sum().item())
values: np.ndarray = np.asarray(a, dtype=np.float32)
lazy: vek.Array = (a + 1.0) * a.mean(dim=0, keepdim=True) > 2
shape: tuple[int, ...] = vek.broadcast(a, (4, 2, 3)).insert_dim(0).unsqueeze(-1).shape
row = a[0, 1:] + a.numpy(out=np.empty((2, 3)))
vek.write_array(vek.read_array("x.vek", mmap=True), "y.vek", append=True)

a.sum(keepdim=1)  # error: arg-type
name: str = a.shape  # error: assignment
vek.no_such_function(a)  # error: attr-defined
a.numpy(out=[0.0])  # error: arg-type
vek.compact(a, params=[("block_size", 4096)])  # error: arg-type
"""


def test_mypy_finds_the_stub_and_reports_the_planted_errors(tmp_path):
    user = tmp_path / "user.py"
    user.write_text(textwrap.dedent(USER_FILE))
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", "--show-error-codes", "--no-color-output", "user.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode in (0, 1), run.stderr
    got = sorted((int(line), code) for line, code in re.findall(r"^user\.py:(\d+): error: .*\[([\w-]+)\]$",
                                                                  run.stdout, re.M))
    planted = sorted((n, m.group(1)) for n, text in enumerate(user.read_text().splitlines(), 1)
                     if (m := re.search(r"# error: ([\w-]+)$", text)))
    assert len(planted) == 5
    assert got == planted, run.stdout
    assert run.stdout.count(": error:") == len(planted), run.stdout
