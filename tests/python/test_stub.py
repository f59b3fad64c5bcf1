"""The type stub shipped with the package agrees with the built module: every
module function and every `Array` member it declares exists with the same
parameter names and kinds, and nothing public is missing from it."""

import ast
import inspect
import pathlib

import pytest

import vek

STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "vek.pyi"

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
