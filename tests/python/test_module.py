"""The module object, and the binding layer under every function and method
(argument binding, argument kinds, error mapping), reached through the
private test hook `vek._testing`."""

import importlib.metadata
import inspect
import os
import subprocess
import sys

import numpy as np
import pytest

import vek

from support import hooks as t, needs_hooks, run_threads

# Every module function with its text signature, in registration order.
FUNCTIONS = """
compact(array, *, dtype=None, params=None)
read_array(path_or_reader, *, params=None, offset=None, len=None, mmap=False, validation=None)
write_array(array, path_or_writer, *, append=False, params=None)
asarray(value, *, dtype=None, params=None)
cast(array, dtype)
add(a, b)
divide(a, b)
floor_divide(a, b)
multiply(a, b)
power(a, b)
subtract(a, b)
bitwise_and(a, b)
bitwise_left_shift(a, b)
bitwise_not(array)
bitwise_or(a, b)
bitwise_right_shift(a, b)
bitwise_rotate_left(a, b)
bitwise_rotate_right(a, b)
bitwise_xor(a, b)
count_ones(array)
count_zeros(array)
leading_zeros(array)
logical_and(a, b)
logical_not(array)
logical_or(a, b)
logical_xor(a, b)
reverse_bits(array)
swap_bytes(array)
trailing_zeros(array)
where(condition, x, y)
equal(a, b)
greater(a, b)
greater_equal(a, b)
isclose(a, b, rtol, atol)
less(a, b)
less_equal(a, b)
maximum(a, b)
minimum(a, b)
not_equal(a, b)
broadcast(array, shape)
concatenate(arrays, dim=0)
flatten(array)
flip(array, dim=None)
insert_dim(array, dim)
permute_dims(array, dims=None)
remove_dim(array, dim)
repeat(array, repeats, dim=None)
reshape(array, shape)
roll(array, shift, dim=None)
slice(array, index)
squeeze(array, dim=None)
stack(arrays, dim=0)
swapdims(array, dim0, dim1)
tile(array, repeats, dim=None)
unsqueeze(array, dim)
absolute(array)
acos(array)
asin(array)
atan(array)
ceil(array)
cos(array)
exp(array)
floor(array)
log(array, base=None)
negative(array)
round(array)
sign(array)
sin(array)
sqrt(array)
square(array)
tan(array)
is_finite(array)
is_infinite(array)
is_nan(array)
all(array, dim=None, *, keepdim=False)
any(array, dim=None, *, keepdim=False)
argmax(array, dim=None, *, keepdim=False)
argmin(array, dim=None, *, keepdim=False)
clamp(array, min=None, max=None)
max(array, dim=None, *, keepdim=False)
mean(array, dim=None, *, keepdim=False)
min(array, dim=None, *, keepdim=False)
product(array, dim=None, *, keepdim=False)
std(array, dim=None, *, keepdim=False, ddof=0.0)
sum(array, dim=None, *, keepdim=False)
var(array, dim=None, *, keepdim=False, ddof=0.0)
dtype_sub_field(array, sub_field)
imag(array)
real(array)
""".split("\n")[1:-1]
SIGNATURES = {line[: line.index("(")]: line for line in FUNCTIONS}
ALL_IN_ORDER = ["Array", *SIGNATURES, "__version__", "_build_profile"]


def test_import_does_not_import_numpy():
    code = "import sys, vek; print('numpy' in sys.modules, sorted(vek.__all__) == sorted(set(vek.__all__)))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "True"]


def test_all_follows_registration_order():
    assert len(ALL_IN_ORDER) == 92
    assert vek.__all__ == ALL_IN_ORDER
    for name in vek.__all__:
        assert hasattr(vek, name)


def test_registered_functions_are_bound_builtins_with_text_signatures():
    for name in SIGNATURES:
        fn = getattr(vek, name)
        assert fn.__self__ is vek and fn.__module__ == "vek" and fn.__name__ == name
        assert name + str(inspect.signature(fn)) == SIGNATURES[name]


def test_string_attributes():
    # The version is written once, in CMakeLists.txt: the module and the
    # package metadata both take it from there.
    assert vek.__version__ == importlib.metadata.version("vek") and type(vek.__version__) is str
    assert vek._build_profile == "release" and type(vek._build_profile) is str


def test_docstring():
    doc = vek.__doc__
    assert doc.startswith("\n")
    assert doc.splitlines()[1] == (
        "Multi-dimensional array library with block-compressed storage and lazy-evaluated operations."
    )
    limits = doc.splitlines()[doc.splitlines().index("# Limits") :]
    assert limits[2:5] == [
        "Maximum array dimensions: 8.",
        "Maximum inner-shape dimensions for dtypes: 4.",
        "Little-endian platforms only.",
    ]


def test_panic_exception_is_base_exception_outside_all():
    assert issubclass(vek.PanicException, BaseException)
    assert not issubclass(vek.PanicException, Exception)
    assert vek.PanicException.__module__ == "vek"
    assert "PanicException" not in vek.__all__ and "_testing" not in vek.__all__


def test_module_holds_its_public_names_and_test_hooks_only_in_test_builds():
    # The panic type stays outside `__all__`; `_testing` exists only in a
    # build with the CMake option VEK_TEST_HOOKS. scripts/test.sh says which
    # build it expects (VEK_EXPECT_TEST_HOOKS=1 for the test run, 0 for its
    # check of the plain build), so a run cannot skip the hook tests unnoticed.
    expected = os.environ.get("VEK_EXPECT_TEST_HOOKS")
    if expected is not None:
        assert (t is not None) == (expected == "1"), f"VEK_EXPECT_TEST_HOOKS={expected}, vek._testing: {t}"
    extra = {"PanicException"} | ({"_testing"} if t is not None else set())
    public = {name for name in vek.__all__ if not name.startswith("__")}
    assert {name for name in vars(vek) if not name.startswith("__")} == public | extra
    assert vek._build_profile == "release"


# --- argument binding --------------------------------------------------------


def bind_demo(a, b, c=None, *, d=None, e=False):
    pass


def posonly_demo(x, /, y, *, z):
    pass


def python_message(fn, args, kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


@needs_hooks
@pytest.mark.parametrize(
    "fn, args, kwargs",
    [
        (bind_demo, (), {}),
        (bind_demo, (1,), {}),
        (bind_demo, (), {"c": 1}),
        (bind_demo, (1, 2, 3, 4), {}),
        (bind_demo, (1,), {"a": 2}),
        (bind_demo, (1, 2), {"c": 3, "f": 4}),
        (bind_demo, (1, 2, 3, 4), {"f": 4}),  # keywords are checked first
        (bind_demo, (1, 2, 3, 4), {"a": 1}),
        (posonly_demo, (), {"x": 1, "y": 2, "z": 3}),
        (posonly_demo, (1, 2), {}),
        (posonly_demo, (1,), {"y": 2}),
        (posonly_demo, (1,), {"w": 2}),
    ],
)
def test_binding_errors_match_the_interpreter(fn, args, kwargs):
    expected = python_message(fn, args, kwargs)
    assert python_message(getattr(t, fn.__name__), args, kwargs) == expected


@needs_hooks
def test_binding_error_templates():
    def message(fn, *args, **kwargs):
        with pytest.raises(TypeError) as info:
            fn(*args, **kwargs)
        return str(info.value)

    # One template for every count: "arguments" even for one.
    assert message(t.method_demo, 1, 2) == "Array.method_demo() takes 1 positional arguments but 2 were given"
    assert message(t.bind_demo, 1, 2, 3, 4, 5) == "bind_demo() takes from 2 to 3 positional arguments but 5 were given"
    assert message(t.method_demo) == "Array.method_demo() missing 1 required positional argument: 'x'"
    assert message(t.normalize_dims) == "normalize_dims() missing 2 required positional arguments: 'dims' and 'ndim'"
    assert message(t.convert, "any", flag=False, g=1) == "convert() got an unexpected keyword argument 'g'"


@needs_hooks
def test_binding_places_arguments():
    assert t.bind_demo(1, 2) == {"a": 1, "b": 2}
    assert t.bind_demo(b=2, a=1, e=None, c=3) == {"a": 1, "b": 2, "c": 3, "e": None}
    assert t.posonly_demo(1, y=2, z=3) == {"x": 1, "y": 2, "z": 3}
    assert str(inspect.signature(t.bind_demo)) == "(a, b, c=None, *, d=None, e=False)"
    assert str(inspect.signature(t.posonly_demo)) == "(x, /, y, *, z)"


# --- argument kinds ----------------------------------------------------------


class Index:
    def __index__(self):
        return 7


ACCEPTED = [
    ("any", "text", "text"),
    ("int32", -(2**31), -(2**31)),
    ("int32", True, 1),
    ("int32", np.int64(5), 5),
    ("int32", Index(), 7),
    ("int64", 2**63 - 1, 2**63 - 1),
    ("uint64", 2**64 - 1, 2**64 - 1),
    ("uint64", np.uint8(3), 3),
    ("uint64", Index(), 7),
    ("float", 1, 1.0),
    ("float", 1.5, 1.5),
    ("float", np.float32(0.5), 0.5),
    ("bool", True, True),
    ("bool", np.True_, True),
    ("bool", np.False_, False),
    ("dims", 1, 1),
    ("dims", (1,), (1,)),
    ("dims", (), ()),
    ("dims", True, 1),
    ("dims", np.int32(2), 2),
    ("shape", (3, -1), (3, -1)),
    ("int32_seq", [1, 0], [1, 0]),
    ("int32_seq", (2, 1), [2, 1]),
    ("int32_seq", range(3), [0, 1, 2]),
    ("int32_seq", b"\x01\x02", [1, 2]),
    ("dict", {"a": 1}, {"a": 1}),
]


@needs_hooks
@pytest.mark.parametrize("kind, value, expected", ACCEPTED)
def test_kinds_accept(kind, value, expected):
    got, _ = t.convert(kind, value)
    assert got == expected and type(got) is type(expected)


# The interpreter's own text for a signed conversion beyond 64 bits.
C_LONG = "Python int too large to convert to C long"

REFUSED = [
    ("int32", 2**31, OverflowError, "out of range integral type conversion attempted"),
    ("int32", -(2**31) - 1, OverflowError, "out of range integral type conversion attempted"),
    ("int32", 2**63, OverflowError, C_LONG),
    ("int32", -(2**63) - 1, OverflowError, C_LONG),
    ("int32", 1.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("int64", 2**63, OverflowError, C_LONG),
    ("int64", -(2**63) - 1, OverflowError, C_LONG),
    ("uint64", -1, OverflowError, None),
    ("uint64", 2**64, OverflowError, None),
    ("uint64", "1", TypeError, None),
    ("float", "1.0", TypeError, None),
    ("bool", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("bool", np.int8(1), TypeError, "'int8' object is not an instance of 'bool'"),
    ("dims", [0, 1], TypeError, "expected an int, or a tuple of ints, got list"),
    ("dims", 1.0, TypeError, "expected an int, or a tuple of ints, got float"),
    ("dims", "0", TypeError, "expected an int, or a tuple of ints, got str"),
    ("dims", (0, 1.5), TypeError, "'float' object cannot be interpreted as an integer"),
    ("dims", 2**31, OverflowError, "out of range integral type conversion attempted"),
    ("shape", (1, 2**63), OverflowError, C_LONG),
    ("dims", (0, 2**64), OverflowError, C_LONG),
    ("int32_seq", "01", TypeError, None),
    ("int32_seq", {1, 2}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("int32_seq", [0, 2**31], OverflowError, "out of range integral type conversion attempted"),
    ("dict", [("a", 1)], TypeError, "'list' object is not an instance of 'dict'"),
    ("ndarray", [1, 2], TypeError, "'list' object is not an instance of 'ndarray'"),
]


@needs_hooks
@pytest.mark.parametrize("kind, value, error, message", REFUSED)
def test_kinds_refuse_with_note(kind, value, error, message):
    with pytest.raises(error) as info:
        t.convert(kind, value)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'x'"]


@needs_hooks
def test_none_is_omission_only_where_the_default_is_none():
    assert t.convert("int32") == (None, False)
    assert t.convert("int32", None) == (None, False)
    assert t.convert("any", flag=np.True_) == (None, True)
    with pytest.raises(TypeError) as info:
        t.convert("any", flag=None)
    assert str(info.value) == "'None' is not an instance of 'bool'"
    assert info.value.__notes__ == ["while processing 'flag'"]


@pytest.mark.parametrize("name, call", [
    ("keepdim", lambda path: vek.max(np.ones(2), keepdim=None)),
    ("keepdim", lambda path: vek.asarray(np.ones(2)).argmin(keepdim=None)),
    ("append", lambda path: vek.write_array(np.ones(2), path, append=None)),
    ("append", lambda path: vek.asarray(np.ones(2)).write_to(path, append=None)),
    ("mmap", lambda path: vek.read_array(path, mmap=None)),
], ids=["function", "method", "write_array", "write_to", "read_array"])
def test_none_for_a_bool_parameter_is_named_as_itself(name, call, tmp_path):
    path = tmp_path / "a.vek"
    with pytest.raises(TypeError) as info:
        call(str(path))
    assert str(info.value) == "'None' is not an instance of 'bool'"
    assert info.value.__notes__ == [f"while processing '{name}'"]
    assert not path.exists()


@needs_hooks
def test_ndarray_kind_accepts_arrays_and_subclasses():
    a = np.zeros(3)
    assert t.convert("ndarray", a)[0] is a
    m = np.ma.masked_array([1, 2])
    assert t.convert("ndarray", m)[0] is m


# --- dims helpers ------------------------------------------------------------


@needs_hooks
@pytest.mark.parametrize(
    "dims, expected",
    [(1, [1]), ((1,), [1]), ((), []), ((-1, 5), [-1, 5]), (tuple(range(8)), list(range(8)))],
)
def test_dim_array(dims, expected):
    assert t.dim_array(dims) == expected


@needs_hooks
def test_dim_array_refuses_nine_dims():
    with pytest.raises(ValueError, match=r"^Number of dimensions 9 exceeds the maximum supported 8$"):
        t.dim_array((0,) * 9)


@needs_hooks
@pytest.mark.parametrize(
    "dims, ndim, expected",
    [((-1, 0), 3, [2, 0]), ((-3,), 3, [0]), ((0, 0), 3, [0, 0]), ((), 0, []), ([1, 0], 2, [1, 0])],
)
def test_normalize_dims(dims, ndim, expected):
    assert t.normalize_dims(dims, ndim) == expected


@needs_hooks
@pytest.mark.parametrize(
    "dims, ndim, message",
    [
        ((3,), 3, "dim 3 is out of bounds for array of dimension 3"),
        ((0, -4), 3, "dim -4 is out of bounds for array of dimension 3"),
        ((0,), 0, "dim 0 is out of bounds for array of dimension 0"),
        ((0,) * 9, 1, "Number of dimensions 9 exceeds the maximum supported 8"),
        ((), 9, "Number of dimensions 9 exceeds the maximum supported 8"),
    ],
)
def test_normalize_dims_refuses(dims, ndim, message):
    with pytest.raises(ValueError) as info:
        t.normalize_dims(dims, ndim)
    assert str(info.value) == message


@needs_hooks
def test_normalize_dim_optional():
    assert t.normalize_dim_optional(1) == 0
    assert t.normalize_dim_optional(2, -1) == 1
    for ndim in (0, 2):
        with pytest.raises(ValueError, match=r"^dim must be specified for arrays with ndim != 1$"):
            t.normalize_dim_optional(ndim)
    with pytest.raises(ValueError, match=r"^dim 2 is out of bounds for array of dimension 2$"):
        t.normalize_dim_optional(2, 2)


# --- the entry-point guard ---------------------------------------------------


@needs_hooks
@pytest.mark.parametrize(
    "what, error, message",
    [
        ("error", RuntimeError, "an error from the core: 7"),
        ("released_error", RuntimeError, "IO error: while released"),
        ("panic", vek.PanicException, "a broken invariant"),
        ("released_panic", vek.PanicException, "a broken invariant while released"),
        ("exception", vek.PanicException, "a fault in a library"),
        ("bad_alloc", MemoryError, ""),
    ],
)
def test_guard_maps_cpp_failures(what, error, message):
    with pytest.raises(error) as info:
        t.fail(what)
    assert type(info.value) is error
    assert info.value.args == ((message,) if message else ())


@needs_hooks
def test_guard_restores_thread_state_for_other_threads():
    # Failing while detached must leave this thread attached and others runnable.
    results = []

    def worker():
        for _ in range(50):
            with pytest.raises(vek.PanicException):
                t.fail("released_panic")
            with pytest.raises(RuntimeError):
                t.fail("released_error")
        results.append(True)

    run_threads(worker, [()] * 4)
    assert results == [True] * 4
