"""The promotion rule of dispatch tables, operand casting of scalars, and
the row search, through private hooks:

- `cast_allowed(cast, rank, precision, kind)`: the rule for one operand;
- `cast_operand(value, kind)`: (rank, precision, value, array) of the
  operand made from value and cast to a kind;
- `dispatch_add(a, b, pick)`, `dispatch_cos(x)`, `dispatch_mixed(a, b)`,
  `dispatch_empty(x)`: dispatch through test tables whose rows return an
  input as converted for the chosen row (`add` has the rows u8, i8, u16,
  i16, u32, i32, u64, i64, f16, f32, f64, c64, c128, all Safe; `cos` f16,
  f32, f64, Safe; `mixed` (f32 Exact, i8 Any) then (f64 Safe, i64 Safe)).

Kind codes follow the element-type order: i8 i16 i32 i64 u8 u16 u32 u64 f16
f32 f64 c64 c128 bool."""

import subprocess
import sys

import numpy as np
import pytest

import vek

from support import KINDS, NUMPY_NAME, hooks as t, needs_hooks

pytestmark = needs_hooks
OPEN = 0xFF
EXACT, SAFE, ANY = 0, 1, 2

CODE = {name: i for i, name in enumerate(KINDS)}
# (rank, precision) of each kind.
RANK_PRECISION = {
    "int8": (2, 0), "int16": (2, 1), "int32": (2, 2), "int64": (2, 3),
    "uint8": (1, 0), "uint16": (1, 1), "uint32": (1, 2), "uint64": (1, 3),
    "float16": (3, 1), "float32": (3, 2), "float64": (3, 3),
    "complex64": (4, 2), "complex128": (4, 3), "bool": (0, 0),
}
# Every (rank, precision) an operand can have: the kinds, and the open
# precision of Python scalars of each rank.
OPERAND_CODES = sorted(set(RANK_PRECISION.values())) + [(r, OPEN) for r in range(5)]


def model(cast, r, p, kind):
    """The rule written out on its own, as the oracle of the hook."""
    R, P = RANK_PRECISION[kind]
    open_ = p == OPEN
    if cast == ANY:
        return r != 4 or R in (0, 4)
    if cast == SAFE:
        if r > R:
            return False
        if r == 0:
            return True
        if r == R or (r == 3 and R == 4):
            return open_ or p <= P
        if r == 1 and R == 2:
            return open_ or (p <= 2 and P >= p + 1)
        if r in (1, 2) and R in (3, 4):
            return open_ or P == 3 or P >= p + 1
        return False
    return r == R and (open_ or p == P)


def allowed(cast, rp, kind):
    return t.cast_allowed(cast, rp[0], rp[1], CODE[kind])


# ---- The rule ------------------------------------------------------------------


@pytest.mark.parametrize("src", KINDS)
def test_safe_rule_equals_numpy_for_every_known_width(src):
    got = [allowed(SAFE, RANK_PRECISION[src], dst) for dst in KINDS]
    assert got == [bool(np.can_cast(src, dst, "safe")) for dst in KINDS]


@pytest.mark.parametrize("cast", [EXACT, SAFE, ANY])
def test_every_rule_on_every_operand_code_follows_the_model(cast):
    got = {(rp, k): allowed(cast, rp, k) for rp in OPERAND_CODES for k in KINDS}
    assert got == {(rp, k): model(cast, *rp, k) for rp in OPERAND_CODES for k in KINDS}


def test_an_unknown_rule_byte_behaves_as_exact():
    for rp in OPERAND_CODES:
        assert [allowed(7, rp, k) for k in KINDS] == [model(EXACT, *rp, k) for k in KINDS]


INT, UINT, FLOAT, COMPLEX, PYBOOL = (2, OPEN), (1, OPEN), (3, OPEN), (4, OPEN), (0, OPEN)


@pytest.mark.parametrize(
    "cast, operand, admitted_by",
    [
        # Safe: a Python int goes to every signed, float and complex kind; one
        # of 2**63 or more (unsigned, open) to everything but bool.
        (SAFE, INT, KINDS[0:4] + KINDS[8:13]),
        (SAFE, UINT, KINDS[0:13]),
        (SAFE, (1, 3), ["uint64", "float64", "complex128"]),
        (SAFE, (2, 3), ["int64", "float64", "complex128"]),
        (SAFE, FLOAT, KINDS[8:13]),
        (SAFE, COMPLEX, ["complex64", "complex128"]),
        (SAFE, PYBOOL, KINDS),
        # Exact: an open width matches the whole family.
        (EXACT, INT, KINDS[0:4]),
        (EXACT, PYBOOL, ["bool"]),
        (EXACT, (0, 0), ["bool"]),
        (EXACT, (2, 2), ["int32"]),
        # Any: everything, but complex only to complex and bool.
        (ANY, (4, 2), ["complex64", "complex128", "bool"]),
        (ANY, COMPLEX, ["complex64", "complex128", "bool"]),
        (ANY, (3, 3), KINDS),
    ],
)
def test_listed_cases(cast, operand, admitted_by):
    assert [k for k in KINDS if allowed(cast, operand, k)] == admitted_by


def test_safe_width_steps_between_families():
    assert allowed(SAFE, (3, 2), "complex64") and not allowed(SAFE, (3, 3), "complex64")
    assert allowed(SAFE, (2, 0), "float16") and not allowed(SAFE, (2, 1), "float16")
    assert not allowed(SAFE, (1, 2), "complex64") and not allowed(SAFE, (1, 2), "float32")


# ---- Scalar casting ------------------------------------------------------------


def cast(value, kind):
    rank, precision, new_value, array = t.cast_operand(value, CODE[kind])
    assert (rank, precision) == RANK_PRECISION[kind]
    assert array.dtype == np.dtype(kind) and array.shape == ()
    stored = array.numpy()[()]
    if isinstance(new_value, float) and np.isnan(new_value):
        assert np.isnan(stored)
    else:
        assert stored == new_value
    return new_value


@pytest.mark.parametrize(
    "value, kind, expected",
    [
        # Integers wrap to the target width.
        (300, "int8", 44), (-1, "uint8", 255), (-1, "uint64", 2**64 - 1), (2**63, "int64", -(2**63)),
        (2**64 - 1, "int32", -1), (70000, "uint16", 4464), (-129, "int8", 127),
        (np.int16(-300), "uint8", 212), (True, "int32", 1), (True, "float16", 1.0),
        # Floats to integers: toward zero, saturating, NaN 0.
        (3.9, "int8", 3), (-3.9, "int8", -3), (1e10, "int8", 127), (-1e10, "int8", -128),
        (float("nan"), "int8", 0), (-5.0, "uint16", 0), (1e6, "uint16", 65535),
        (float("inf"), "int64", 2**63 - 1), (float("-inf"), "int64", -(2**63)),
        (2.0**63, "int64", 2**63 - 1), (2.0**64, "uint64", 2**64 - 1), (-0.9, "uint64", 0),
        (float("nan"), "uint32", 0), (2.0**31 - 0.5, "int32", 2**31 - 1),
        # To bool: value != 0, NaN counts, -0.0 does not; either part of a complex.
        (float("nan"), "bool", True), (-0.0, "bool", False), (1j, "bool", True), (0j, "bool", False),
        (2**63, "bool", True), (0, "bool", False),
        # To floats: nearest even; f16 through f32; integers by their signedness.
        (0.1, "float32", float(np.float32(0.1))), (0.1, "float16", float(np.float16(np.float32(0.1)))),
        (1e6, "float16", float("inf")), (2**64 - 1, "float32", float(np.float32(2**64))),
        (2**24 + 1, "float32", 2.0**24), (-(2**63), "float16", float("-inf")), (2049, "float16", 2048.0),
        (2.5, "float64", 2.5),
        # To complex: each part rounded.
        (1 + 2j, "complex64", complex(np.complex64(1 + 2j))), (0.1 + 0.2j, "complex64", complex(np.complex64(0.1 + 0.2j))),
        (0.1, "complex128", 0.1 + 0j), (3, "complex64", 3 + 0j),
    ],
)
def test_scalar_cast_values(value, kind, expected):
    assert cast(value, kind) == expected


def test_f16_rounds_through_f32_twice():
    # Just above the half-way point between two f16 values in f64, but f32
    # rounds it onto the tie, which then goes to even.
    x = 1.0 + 2.0**-11 + 2.0**-40
    assert float(np.float32(x)) == 1.0 + 2.0**-11
    assert cast(x, "float16") == 1.0


def test_complex_scalar_to_a_real_kind_is_an_unsupported_cast():
    with pytest.raises(TypeError, match=r"^Unsupported cast from Complex<f64> to f64$"):
        t.cast_operand(1j, CODE["float64"])
    with pytest.raises(TypeError, match=r"^Unsupported cast from Complex<f32> to i8$"):
        t.cast_operand(np.complex64(1j), CODE["int8"])


def test_array_cast_adds_no_node_for_the_same_dtype():
    a = vek.asarray(np.arange(3, dtype=np.float32))
    _, _, value, same = t.cast_operand(a, CODE["float32"])
    assert value is None and str(same).endswith("storage=Plain)")
    _, _, _, other = t.cast_operand(a, CODE["float64"])
    assert other.dtype == np.float64 and other.numpy().tolist() == [0.0, 1.0, 2.0]
    assert str(other).endswith("storage=Cast<Plain>)")


# ---- Row search ----------------------------------------------------------------


def row_of(dispatch, *operands):
    """The kind of the row a table picks: the dtype of the converted first
    operand, or, while array casts are refused (they arrive with the cast
    nodes), the target of the refused cast."""
    try:
        return dispatch(*operands).dtype.name
    except TypeError as e:
        return NUMPY_NAME[str(e).rsplit(" to ", 1)[1]]


def chosen(a, b):
    return row_of(t.dispatch_add, a, b)


def arr(dtype):
    return np.zeros(2, dtype=dtype)


@pytest.mark.parametrize(
    "a, b, row",
    [
        (1, 2, "int64"),  # Python scalars among themselves count as 64-bit
        (1, 2.0, "float64"),
        (True, False, "uint8"),
        (arr("uint8"), 1, "int16"),  # the u8 row refuses the signed scalar, the i8 row u8
        (arr("int8"), 1, "int8"),
        (arr("int32"), arr("float32"), "float64"),
        (arr("uint64"), arr("int64"), "float64"),
        (arr("float16"), 1.5, "float16"),
        (arr("float32"), 1j, "complex64"),
        (arr("int64"), 2**63, "int64"),
        (np.int8(1), 1, "int8"),  # a NumPy scalar has a fixed width, so the int stays open
        (np.uint8(1), np.int8(1), "int16"),
        (np.uint64(1), 1, "float64"),  # no unsigned row takes a signed int, no signed row u64
        (np.uint64(1), 2**63, "uint64"),
        (arr("complex128"), True, "complex128"),
        (arr("bool"), arr("bool"), "uint8"),
    ],
)
def test_add_rows(a, b, row):
    assert chosen(a, b) == row
    assert chosen(b, a) == row


@pytest.mark.parametrize(
    "a, b, pick, expected, dtype",
    [
        (arr("int8"), 1000, 1, [-24, -24], "int8"),  # the scalar wraps
        (arr("float16"), 1e6, 1, [np.inf, np.inf], "float16"),  # rounded to f16
        (arr("int64"), 2**63, 1, [-(2**63)] * 2, "int64"),
        (np.array([1, 2], np.uint8), np.uint8(7), 0, [1, 2], "uint8"),  # the array itself, uncopied
    ],
)
def test_dispatch_converts_scalars_to_the_row(a, b, pick, expected, dtype):
    r = t.dispatch_add(a, b, pick)
    assert r.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(r.numpy(), np.array(expected, dtype=dtype))


def test_deliberate_differences_from_numpy():
    # NumPy keeps u8 for u8 + 1 and refuses 1000 for i8; here a Python int
    # is signed and of open width, so u8 needs i16 and 1000 wraps in i8.
    assert np.result_type(np.uint8, 1) == np.uint8 and chosen(arr("uint8"), 1) == "int16"
    with pytest.raises(OverflowError):
        np.int8(0) + 1000
    np.testing.assert_array_equal(t.dispatch_add(arr("int8"), 1000, 1).numpy(), [-24, -24])
    # NumPy adds two bools as bool; the add table has no bool row.
    assert np.result_type(True, False) == np.bool_ and chosen(True, False) == "uint8"


def test_cos_rows():
    assert t.dispatch_cos(1).dtype == np.float64  # the all-scalar rule: an int counts as 64-bit
    assert t.dispatch_cos(True).dtype == np.float16  # a bool keeps its open width and fits the first row
    assert t.dispatch_cos(np.int8(3)).dtype == np.float16
    assert t.dispatch_cos(2.5).dtype == np.float64
    for dtype, row in [("int8", "float16"), ("uint8", "float16"), ("int16", "float32"), ("uint32", "float64"),
                       ("int64", "float64"), ("bool", "float16")]:
        assert row_of(t.dispatch_cos, arr(dtype)) == row
    r = t.dispatch_cos(np.array([0.5, 1.5], np.float32))
    assert r.dtype == np.float32 and r.numpy().tolist() == [0.5, 1.5]


def test_rows_of_two_element_types():
    r = t.dispatch_mixed(np.float32(1), 1000)  # i8 under Any: the int wraps
    assert r.dtype == np.int8 and r.item() == -24
    r = t.dispatch_mixed(np.float32(1), 1.7)  # a float goes to i8 under Any and truncates
    assert r.dtype == np.int8 and r.item() == 1
    r = t.dispatch_mixed(np.float64(1), 1000)  # f64 is not exactly f32: the second row
    assert r.dtype == np.int64 and r.item() == 1000


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: t.dispatch_cos(1j), "Op cos does not support operands with dtypes [Complex]"),
        (lambda: t.dispatch_cos(np.complex64(1)), "Op cos does not support operands with dtypes [Complex<f32>]"),
        (lambda: t.dispatch_cos(arr("complex128")), "Op cos does not support operands with dtypes [Complex<f64>]"),
        (lambda: t.dispatch_empty(1), "Op empty does not support operands with dtypes [int]"),
        (lambda: t.dispatch_empty(2**63), "Op empty does not support operands with dtypes [uint]"),
        (lambda: t.dispatch_empty(2.5), "Op empty does not support operands with dtypes [float]"),
        (lambda: t.dispatch_empty(np.float16(1)), "Op empty does not support operands with dtypes [f16]"),
        (lambda: t.dispatch_empty(arr("uint16")), "Op empty does not support operands with dtypes [u16]"),
        (lambda: t.dispatch_empty(True), "Op empty does not support operands with dtypes [bool]"),
        (lambda: t.dispatch_mixed(np.float32(1), 1j), "Op mixed does not support operands with dtypes [f32, Complex]"),
    ],
)
def test_unsupported_operands(call, message):
    with pytest.raises(RuntimeError) as e:
        call()
    assert str(e.value) == message


def test_a_struct_dtype_fails_before_any_row_with_its_description():
    s = np.zeros(3, dtype=[("a", "<i4"), ("b", "<f8")])
    with pytest.raises(RuntimeError) as e:
        t.dispatch_add(s, 1.0)
    msg = str(e.value)
    assert msg.startswith("Op add does not support operands with dtypes [Dtype {") and msg.endswith(", float]")
    with pytest.raises(RuntimeError, match=r"^Op add does not support operands with dtypes \[Complex, Dtype \{"):
        t.dispatch_add(1j, s)


def test_operands_are_broadcast_before_dispatch():
    r = t.dispatch_add(np.arange(3, dtype=np.int8), np.ones((2, 1), np.int8), 0)
    assert r.shape == (2, 3)
    np.testing.assert_array_equal(r.numpy(), np.broadcast_to(np.arange(3), (2, 3)))
    r = t.dispatch_add(np.arange(3, dtype=np.int8), 7, 1)
    assert r.shape == (3,) and r.numpy().tolist() == [7, 7, 7]
    with pytest.raises(RuntimeError, match="^operands could not be broadcast together$"):
        t.dispatch_add(np.zeros(3, np.int8), np.zeros(4, np.int8))


LAZY_TABLES = """
import threading
import numpy as np
import vek
t = vek._testing
assert not any(t.dispatch_tables_built().values())
barrier = threading.Barrier(8)
results = []
def worker():
    barrier.wait()
    results.append(t.dispatch_cos(np.float32(1)).dtype)
threads = [threading.Thread(target=worker) for _ in range(8)]
for th in threads: th.start()
for th in threads: th.join()
assert results == [np.float32] * 8, results
assert t.dispatch_tables_built() == {"add": False, "cos": True, "mixed": False, "empty": False}
print("ok")
"""


def test_tables_are_built_on_first_use_and_concurrent_first_callers_agree():
    out = subprocess.run([sys.executable, "-c", LAZY_TABLES], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
