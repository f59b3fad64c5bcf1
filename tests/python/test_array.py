"""The `Array` class: the type object, the per-array cache of the dtype object
and the read context, the properties and methods that exist so far, the
protocol entries answered by the class itself (len, truth value, unary plus,
NumPy's `__array__`), and `vek.asarray`."""

import enum
import inspect
import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest

import vek

from support import KINDS, hooks as t, needs_hooks, run_threads, same_bits

STRUCT = np.dtype([("a", "<i4"), ("b", "<f8")])


def arr(x):
    return vek.asarray(x)


# --- the type ----------------------------------------------------------------


def test_type_identity_and_docstring():
    assert vek.Array.__module__ == "vek" and vek.Array.__qualname__ == "Array"
    assert vek.Array.__base__ is object
    assert vek.Array.__doc__.splitlines()[0] == "A multi-dimensional compressed array."
    for heading in ["# Creating arrays", "# Reading data", "## Shape operations", "# Persistence",
                    "# Copying and re-encoding", "# Architecture overview"]:
        assert heading in vek.Array.__doc__.splitlines()


def test_cannot_instantiate_or_subclass():
    with pytest.raises(TypeError):
        vek.Array()
    with pytest.raises(TypeError):
        vek.Array.__new__(vek.Array)
    with pytest.raises(TypeError):

        class Sub(vek.Array):
            pass


def test_no_instance_attributes_dict_or_weakref():
    a = arr(np.zeros(3))
    for name, value in [("shape", (1,)), ("dtype", None), ("size", 1), ("anything", 1)]:
        with pytest.raises(AttributeError):
            setattr(a, name, value)
    assert not hasattr(a, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(a)
    with pytest.raises(TypeError):
        vek.Array.extra = 1


def test_unhashable_and_unfilled_protocols():
    a = arr(np.arange(4))
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a: 1}
    with pytest.raises(TypeError):
        iter(a)
    with pytest.raises(TypeError):
        1 in a
    for op in [lambda: a % 2, lambda: a @ a, lambda: divmod(a, 2), lambda: int(arr(1)), lambda: float(arr(1.0))]:
        with pytest.raises(TypeError):
            op()


def method_names():
    return sorted(name for name, v in vars(vek.Array).items() if type(v).__name__ == "method_descriptor"
                  and not name.startswith("__"))


METHOD_SIGNATURES = {
    "numpy": "(index=None, *, out=None)", "item": "()", "plain": "(index=None)", "compact": "(*, params=None)",
    "write_to": "(path_or_writer, *, append=False, params=None)",
    "add": "(other)", "subtract": "(other)", "multiply": "(other)", "divide": "(other)", "pow": "(exponent)",
    "negative": "()", "abs": "()", "exp": "()", "sqrt": "()", "square": "()", "ceil": "()", "floor": "()",
    "round": "()",
    "all": "(dim=None, *, keepdim=False)", "any": "(dim=None, *, keepdim=False)", "max": "(dim=None, *, keepdim=False)",
    "min": "(dim=None, *, keepdim=False)", "argmax": "(dim=None, *, keepdim=False)",
    "argmin": "(dim=None, *, keepdim=False)", "sum": "(dim=None, *, keepdim=False)",
    "mean": "(dim=None, *, keepdim=False)", "prod": "(dim=None, *, keepdim=False)",
    "std": "(dim=None, *, keepdim=False, ddof=0.0)", "var": "(dim=None, *, keepdim=False, ddof=0.0)",
    "cast": "(dtype)", "reshape": "(shape)", "flatten": "()", "permute_dims": "(dims=None)",
    "swapdims": "(dim0, dim1)", "broadcast": "(shape)", "slice": "(index)", "squeeze": "(dim=None)",
    "unsqueeze": "(dim)", "repeat": "(repeats, dim=None)", "flip": "(dim=None)", "roll": "(shift, dim=None)",
    "tile": "(repeats, dim=None)", "sin": "()", "cos": "()", "tan": "()", "asin": "()", "acos": "()", "atan": "()",
    "log": "(base=None)", "clamp": "(min=None, max=None)", "sign": "()", "is_finite": "()", "is_infinite": "()",
    "is_nan": "()", "insert_dim": "(dim)", "remove_dim": "(dim)",
}


def test_every_method_and_function_has_a_text_signature():
    # The class's methods and their signatures as bound to an instance.
    assert method_names() == sorted(METHOD_SIGNATURES)
    expected = METHOD_SIGNATURES
    a = arr(np.zeros(2))
    for name in method_names():
        assert str(inspect.signature(getattr(a, name))) == expected[name]
        assert str(inspect.signature(getattr(vek.Array, name))).startswith("(self, /")
    for name in vek.__all__:
        if callable(getattr(vek, name)) and name != "Array":
            inspect.signature(getattr(vek, name))
    assert str(inspect.signature(vek.asarray)) == "(value, *, dtype=None, params=None)"


@pytest.mark.parametrize(
    "name, first_line",
    [
        ("__pos__", "Unary plus (`+a`). Returns the array itself."),
        ("__bool__", "Always raises: an array has no single truth value."),
        ("__len__", "The length of the array along the first dim (dim 0)."),
        ("__str__", "Return a string representation of the array as `Array(shape=..., dtype=..., storage=...)`."),
        ("__repr__", "Return a string representation of the array as `Array(shape=..., dtype=..., storage=...)`."),
    ],
)
def test_protocol_methods_are_documented(name, first_line):
    method = getattr(vek.Array, name)
    assert method.__doc__.splitlines()[0] == first_line
    assert str(inspect.signature(method)) == "(self, /)"

def test_protocol_methods_called_directly():
    a = arr(np.zeros((2, 3), dtype=np.int32))
    assert a.__pos__() is a
    assert a.__len__() == 2
    assert a.__str__() == a.__repr__() == "Array(shape=(2, 3,), dtype=i32, storage=Plain)"
    with pytest.raises(ValueError):
        a.__bool__()
    with pytest.raises(ValueError):
        arr(1).__len__()


def test_method_binding_errors_name_the_class():
    a = arr(np.zeros(2))
    with pytest.raises(TypeError, match=r"^Array\.numpy\(\) got an unexpected keyword argument 'x'$"):
        a.numpy(x=1)
    with pytest.raises(TypeError, match=r"^Array\.plain\(\) takes from 0 to 1 positional arguments but 2 were given$"):
        a.plain(1, 2)
    with pytest.raises(TypeError):
        a.item(1)


# --- properties --------------------------------------------------------------


@pytest.mark.parametrize("shape", [(), (5,), (3, 4), (0, 2), (1,) * 8, (2, 0, 3)])
def test_shape_ndim_size(shape):
    a = arr(np.zeros(shape, dtype=np.int8))
    assert a.shape == shape and type(a.shape) is tuple
    assert a.ndim == len(shape)
    assert a.size == int(np.prod(shape, dtype=np.int64))
    if shape:
        assert a.shape is not a.shape  # a new tuple each time


@needs_hooks
@pytest.mark.parametrize("dtype", KINDS + [STRUCT, np.dtype([("a", "u1"), ("b", "<i4")], align=True)])
def test_dtype_equals_numpy_and_is_cached(dtype):
    x = np.zeros(3, dtype=dtype)
    a = arr(x)
    assert t.array_cache_state(a) == (False, False)
    d = a.dtype
    assert d == x.dtype and isinstance(d, np.dtype)
    assert a.dtype is d
    assert t.array_cache_state(a)[0]


def test_dtype_object_is_one_object_for_concurrent_first_callers():
    for _ in range(20):
        a = arr(np.zeros(2, dtype=STRUCT))
        n = 8
        got = [None] * n

        def worker(i):
            if i % 2:
                a.numpy()  # needs the dtype object and a read context
            got[i] = a.dtype

        run_threads(worker, [(i,) for i in range(n)])
        assert all(g is got[0] for g in got) and got[0] is a.dtype


HANDS_OVER_DURING_BUILD = """
import gc, threading, time
import numpy as np
import vek

a = vek.asarray(np.zeros(2, dtype=[("a", "<i4"), ("b", "<f8")]))
armed, fired, got = [], [], {}
started = threading.Event()

def in_build(phase, info):
    # Runs inside the first dtype build on the building thread (collections
    # run Python callbacks): hand the interpreter to a thread that asks for
    # the same dtype meanwhile.
    if armed and threading.current_thread() is builder and not fired:
        fired.append(1)
        started.set()
        time.sleep(0.2)

def first():
    armed.append(1)
    got["first"] = a.dtype

def second():
    started.wait()
    got["second"] = a.dtype

builder = threading.Thread(target=first)
other = threading.Thread(target=second)
gc.set_threshold(1)
gc.callbacks.append(in_build)
other.start(); builder.start()
builder.join(); other.join()
gc.callbacks.remove(in_build)
print(bool(fired), got["first"] is got["second"] is a.dtype)
"""


def test_dtype_build_runs_python_without_holding_the_cache_lock():
    # Should the cache mutex be held while NumPy runs Python code, the second
    # thread would block on it while attached and the first could never get
    # the interpreter back: run in a subprocess so a deadlock fails cleanly.
    out = subprocess.run([sys.executable, "-c", HANDS_OVER_DURING_BUILD], capture_output=True, text=True,
                         timeout=60, check=True).stdout
    assert out.split() == ["True", "True"]


# --- read context ------------------------------------------------------------


@needs_hooks
def test_read_context_is_cached_and_reused():
    a = arr(np.arange(10.0))
    assert t.array_cache_state(a)[1] is False
    a.numpy()
    assert t.array_cache_state(a)[1] is True
    first, second, cached = t.array_read_ctx_pair(a)
    # A reader that finds the context lent out makes its own; the one given
    # back last (the first guard, dropped last) stays cached.
    assert first != second and cached == first


@needs_hooks
def test_dead_arrays_leave_a_bounded_number_of_spare_contexts():
    # Built and dropped in a loop: each new array takes the context the last
    # one left behind, and the thread never keeps more than two.
    x = np.arange(1000.0)
    c = vek.compact(x)
    for _ in range(200):
        r = c * 2.0
        assert np.array_equal(r[10:20], x[10:20] * 2.0)
        assert t.array_spare_contexts() <= 2
        del r
    # Dropped on another thread: that thread keeps them, this one is unchanged.
    arrays = [c + float(k) for k in range(10)]
    for a in arrays:
        a.numpy()
    del a
    held = t.array_spare_contexts()
    import threading

    counts = []

    def drop():
        arrays.clear()
        counts.append(t.array_spare_contexts())

    worker = threading.Thread(target=drop)
    worker.start()
    worker.join()
    assert counts == [2] and t.array_spare_contexts() == held


@needs_hooks
def test_concurrent_reads_of_one_array():
    x = np.arange(1000, dtype=np.float64)
    a = arr(x)

    def worker():
        for _ in range(200):
            assert np.array_equal(a.numpy(), x)

    run_threads(worker, [()] * 4)
    assert t.array_cache_state(a)[1] is True


# --- poisoning ---------------------------------------------------------------


@needs_hooks
def test_poisoned_cache_fails_what_needs_it_and_keeps_the_rest():
    a = arr(np.arange(6).reshape(2, 3))
    a.numpy()
    t.array_poison(a)
    z = arr(np.int64(3))
    t.array_poison(z)
    for use in [lambda: a.dtype, lambda: a.numpy(), lambda: z.item(), lambda: a.plain(), lambda: a[0]]:
        for _ in range(2):  # permanent
            with pytest.raises(RuntimeError, match=r"^Failed to acquire cache lock$"):
                use()
    assert a.shape == (2, 3) and a.ndim == 2 and a.size == 6 and len(a) == 2
    assert repr(a) == "Array(shape=(2, 3,), dtype=i64, storage=Plain)"
    assert +a is a
    assert vek.asarray(a) is a
    assert vek.asarray(a, dtype=np.int64).dtype == np.int64  # the new array has its own cache


# --- item, plain, [] ---------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [(5, 5), (2**63, 2**63), (1.5, 1.5), (True, True), (1j, 1j), (np.float32(0.5), 0.5), (np.int8(-3), -3)],
)
def test_item(value, expected):
    got = arr(value).item()
    assert got == expected and type(got) is type(expected)


def test_item_refuses_arrays_with_dims():
    for shape, ndim in [((1,), 1), ((1, 1), 2)]:
        with pytest.raises(ValueError) as info:
            arr(np.zeros(shape)).item()
        assert str(info.value) == f"item() requires a zero-dimensional array, got an array with ndim {ndim}"


def test_plain_is_a_detached_uncompressed_copy():
    x = np.arange(12, dtype=np.int16).reshape(3, 4)
    a = arr(x)
    p = a.plain()
    assert isinstance(p, vek.Array) and p is not a
    assert repr(p) == "Array(shape=(3, 4,), dtype=i16, storage=Plain)"
    x[0, 0] = 99  # p holds its own buffer
    assert p.numpy()[0, 0] == 0
    del a, x
    assert np.array_equal(p.numpy(), np.arange(12, dtype=np.int16).reshape(3, 4))
    s = arr(np.float32(2.5)).plain()
    assert repr(s) == "Array(shape=(), dtype=f32, storage=Scalar)"


def test_getitem_and_plain_with_index():
    x = np.arange(12).reshape(3, 4)
    a = arr(x)
    assert np.array_equal(a[()], x)
    assert np.array_equal(a.numpy(None), x)
    assert np.array_equal(a[1], x[1])
    assert np.array_equal(a.plain((slice(0, 2), 1)).numpy(), x[0:2, 1])
    with pytest.raises(TypeError, match=r"^only integers, slices \(`:`\), and ellipsis \(`...`\) are valid indices$"):
        a[None]


def test_numpy_reads_arrays_through_the_array_protocol():
    x = np.arange(-6.0, 6.0).reshape(3, 4) * 1.25
    c = vek.compact(x)
    cases = [(vek.asarray(x), x), (c, x), (c * 2.0 + 1.0, x * 2.0 + 1.0), (c.sum(dim=0), x.sum(0)), (c.T, x.T),
             (vek.asarray(np.float32(2.5)), np.array(2.5, np.float32)), (vek.asarray(np.zeros((0, 3))), np.zeros((0, 3)))]
    for a, want in cases:
        for got in (np.asarray(a), np.array(a), np.array(a, copy=True), a.__array__(), a.__array__(copy=True)):
            same_bits(got, want)
            assert not np.shares_memory(got, x)
        # A dtype converts as `astype` does (float to int truncates).
        same_bits(np.asarray(a, dtype=np.int16), want.astype(np.int16))
        same_bits(a.__array__("f4"), want.astype(np.float32))
    # Libraries that call np.asarray on their inputs see the values.
    same_bits(np.concatenate([c, x]), np.concatenate([x, x]))
    same_bits(np.array([c, c * 2.0]), np.array([x, x * 2.0]))
    # Struct and sub-array dtypes come out as numpy() gives them.
    s = np.zeros(3, [("a", "<i4"), ("b", "<f8", (2,))])
    s["b"] = np.arange(6.0).reshape(3, 2)
    assert np.asarray(vek.asarray(s)).tobytes() == s.tobytes()
    same_bits(np.asarray(vek.asarray(s["b"])), s["b"])


def test_array_protocol_refuses_to_avoid_the_copy():
    a = arr(np.arange(3.0))
    for call in (lambda: np.asarray(a, copy=False), lambda: np.array(a, copy=False), lambda: a.__array__(copy=False)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "Unable to avoid copy while creating an array as requested."
    # A dtype NumPy does not know fails with NumPy's own error, as in asarray.
    with pytest.raises(TypeError) as want:
        np.dtype("no such dtype")
    with pytest.raises(TypeError) as info:
        a.__array__("no such dtype")
    assert str(info.value) == str(want.value)
    assert str(inspect.signature(a.__array__)) == "(dtype=None, copy=None)"


def test_numpy_out_must_be_an_ndarray():
    with pytest.raises(TypeError) as info:
        arr(np.zeros(2)).numpy(out=[0, 0])
    assert str(info.value) == "'list' object is not an instance of 'ndarray'"
    assert info.value.__notes__ == ["while processing 'out'"]


# --- len, truth value, unary plus --------------------------------------------


def test_len():
    assert len(arr(np.zeros((4, 3)))) == 4
    assert len(arr(np.zeros((0, 5)))) == 0
    with pytest.raises(ValueError, match=r"^zero-dimensional array has no length$"):
        len(arr(1.0))


@pytest.mark.parametrize("value", [1.0, True, np.zeros(1), np.zeros((2, 2)), np.zeros(0)])
def test_truth_value_always_raises(value):
    a = arr(value)
    message = "the truth value of a vek.Array is ambiguous; use .any() or .all(), and .item() to get a Python bool"
    assert len(message) == 99
    for use in [lambda: bool(a), lambda: not a, lambda: a and 1]:
        with pytest.raises(ValueError) as info:
            use()
        assert str(info.value) == message


@pytest.mark.parametrize("dtype", [d for d in KINDS if d != "bool"])
def test_unary_plus_returns_the_instance(dtype):
    a = arr(np.zeros(3, dtype=dtype))
    assert +a is a


def test_unary_plus_refuses_bool_and_struct():
    with pytest.raises(RuntimeError) as info:
        +arr(np.zeros(3, dtype=bool))
    assert str(info.value) == "Op positive does not support operands with dtypes [bool]"
    s = arr(np.zeros(3, dtype=STRUCT))
    with pytest.raises(RuntimeError) as info:
        +s
    assert str(info.value) == f"Op positive does not support operands with dtypes [{repr(s)[len('Array(shape=(3,), dtype='):-len(', storage=Plain)')]}]"
    assert "fields" in str(info.value)


# --- asarray -----------------------------------------------------------------


def test_asarray_of_an_array_is_the_array():
    a = arr(np.zeros(3))
    assert vek.asarray(a) is a
    assert vek.asarray(a, params={"block_size": 1024}) is a
    assert vek.asarray(a, dtype=None) is a
    with pytest.raises(TypeError, match="^Unexpected array params kwargs: bogus$"):
        vek.asarray(a, params={"bogus": 1})


def test_asarray_with_the_same_dtype_is_a_new_array_with_that_dtype_object():
    x = np.arange(4, dtype=np.float32)
    a = arr(x)
    d = np.dtype(np.float32)
    b = vek.asarray(a, dtype=d)
    assert b is not a and b.dtype is d
    c = vek.asarray(x, dtype="float32")
    assert c.dtype == np.float32
    x[1] = 7  # still a view of x
    assert b.numpy()[1] == 7 and c.numpy()[1] == 7


def test_asarray_shares_the_numpy_buffer():
    x = np.zeros(5, dtype=np.int32)
    a = vek.asarray(x)
    x[0] = 7
    assert a.numpy()[0] == 7 and vek.asarray(x).numpy()[0] == 7
    b = vek.asarray(np.broadcast_to(np.arange(3), (4, 3)))  # zero strides, no copy
    assert np.array_equal(b.numpy(), np.broadcast_to(np.arange(3), (4, 3)))


class Color(enum.IntEnum):
    RED = 3


@pytest.mark.parametrize(
    "value, dtype, item",
    [
        (5, "int64", 5),
        (-1, "int64", -1),
        (Color.RED, "int64", 3),
        (2**63, "uint64", 2**63),
        (2**64 - 1, "uint64", 2**64 - 1),
        (1.5, "float64", 1.5),
        (True, "bool", True),
        (1j, "complex128", 1j),
        (np.float32(1.5), "float32", 1.5),
        (np.float16(0.5), "float16", 0.5),
        (np.int16(-2), "int16", -2),
        (np.uint8(200), "uint8", 200),
        (np.bool_(False), "bool", False),
        (np.complex64(1 + 2j), "complex64", 1 + 2j),
        (np.array(3, dtype=np.int32), "int32", 3),
    ],
)
def test_asarray_of_scalars(value, dtype, item):
    a = vek.asarray(value)
    assert a.shape == () and a.dtype == np.dtype(dtype)
    assert repr(a).endswith("storage=Scalar)")
    assert a.item() == item


@pytest.mark.parametrize("value", [[1, 2, 3], (1.5, 2.5), [[True], [False]], [[1, 2], [3, 4]], range(4)])
def test_asarray_of_sequences_follows_numpy(value):
    a = vek.asarray(value)
    expected = np.asarray(value)
    assert a.dtype == expected.dtype and a.shape == expected.shape
    assert np.array_equal(a.numpy(), expected)


def test_asarray_with_params_keeps_them_for_the_leaf():
    a = vek.asarray(np.zeros((4, 4)), params={"block_shape": (2, 2)})
    assert a.shape == (4, 4)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((np.arange(3)[::-1],), {}, ValueError, "Negative strides are not supported"),
        ((np.zeros((1,) * 9),), {}, ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
        ((2**64,), {}, OverflowError, "Integer value is too large to fit in 64 bits"),
        ((-(2**63) - 1,), {}, OverflowError, "Integer value is too large to fit in 64 bits"),
        ((np.array(["a"]),), {}, ValueError, "Unsupported dtype: dtype('<U1')"),
        ((np.zeros(2, dtype=">i4"),), {}, ValueError, "Unsupported dtype: dtype('>i4')"),
        ((np.zeros(2, dtype=complex),), {"dtype": "float32"}, TypeError, "Unsupported cast from Complex<f64> to f32"),
        ((np.zeros(2, dtype=STRUCT),), {"dtype": "int32"}, TypeError, None),
        ((1,), {"dtype": "bogus"}, TypeError, "data type 'bogus' not understood"),
        ((1,), {"dtype": ">i8"}, ValueError, "Unsupported dtype: dtype('>i8')"),
        ((1,), {"params": {"bogus": 1}}, TypeError, "Unexpected array params kwargs: bogus"),
        ((), {}, TypeError, "asarray() missing 1 required positional argument: 'value'"),
        ((1, 2), {}, TypeError, "asarray() takes 1 positional arguments but 2 were given"),
    ],
)
def test_asarray_refusals(args, kwargs, error, message):
    with pytest.raises(error) as info:
        vek.asarray(*args, **kwargs)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_asarray_params_must_be_a_dict():
    with pytest.raises(TypeError) as info:
        vek.asarray(arr(1), params=[("block_size", 1)])
    assert str(info.value) == "'list' object is not an instance of 'dict'"
    assert info.value.__notes__ == ["while processing 'params'"]


def test_asarray_passes_numpy_conversion_errors_through():
    with pytest.raises(ValueError, match="inhomogeneous"):
        vek.asarray([[1], [1, 2]])

    class Bad:
        def __array__(self, dtype=None, copy=None):
            raise KeyError("no")

    with pytest.raises(KeyError):
        vek.asarray(Bad())


def test_asarray_keeps_its_source_alive():
    a = vek.asarray(np.arange(5.0) * 2)  # the temporary is owned by the node
    assert np.array_equal(a.numpy(), np.arange(5.0) * 2)
