"""The text of `str()` and `repr()`: shape text, dtype text and the storage
tree with its cut after 8 printed nodes. Trees of any shape are printed
through the private hook `vek._testing.storage_text`, which takes nodes as a
name or (name, [children])."""

import numpy as np
import pytest

import vek

from support import hooks, needs_hooks


def text(tree):
    return hooks.storage_text(tree)


@pytest.mark.parametrize(
    "shape, expected", [((), "()"), ((5,), "(5,)"), ((3, 4), "(3, 4,)"), ((0, 2), "(0, 2,)"),
                        ((1, 2, 3, 4, 5, 6, 7, 8), "(1, 2, 3, 4, 5, 6, 7, 8,)")]
)
def test_shape_text(shape, expected):
    a = vek.asarray(np.zeros(shape, dtype=np.float32))
    storage = "Scalar" if shape == () else "Plain"
    assert repr(a) == f"Array(shape={expected}, dtype=f32, storage={storage})"
    assert str(a) == repr(a)


@pytest.mark.parametrize(
    "dtype, name",
    [("i1", "i8"), ("i2", "i16"), ("i4", "i32"), ("i8", "i64"), ("u1", "u8"), ("u2", "u16"), ("u4", "u32"),
     ("u8", "u64"), ("f2", "f16"), ("f4", "f32"), ("f8", "f64"), ("c8", "Complex<f32>"), ("c16", "Complex<f64>"),
     ("?", "bool")],
)
def test_dtype_text(dtype, name):
    assert repr(vek.asarray(np.zeros(2, dtype=dtype))) == f"Array(shape=(2,), dtype={name}, storage=Plain)"


def test_whole_texts_of_the_examples():
    assert repr(vek.asarray(np.zeros((3, 4), dtype=np.float32))) == "Array(shape=(3, 4,), dtype=f32, storage=Plain)"
    assert repr(vek.asarray(True)) == "Array(shape=(), dtype=bool, storage=Scalar)"


def test_struct_dtype_shows_its_full_description():
    r = repr(vek.asarray(np.zeros(2, dtype=[("a", "<i4"), ("b", "<f8")])))
    assert r.startswith("Array(shape=(2,), dtype=Dtype { fields: [") and r.endswith(", storage=Plain)")


def test_reading_does_not_change_the_text():
    a = vek.asarray(np.arange(6.0).reshape(2, 3))
    before = repr(a)
    a.numpy()
    _ = a.dtype
    assert repr(a) == before


def handles(node):
    """Wraps a node in the handles an operation holds its inputs by."""
    return ("Any", [("IntoType", [("Any", [node])])])


def adds_first(n):
    """n Adds nested in the first input, innermost over Compact and Scalar."""
    node = ("Add", [handles("Compact"), handles("Scalar")])
    for _ in range(n - 1):
        node = ("Add", [handles(node), handles("Scalar")])
    return handles(node)


def adds_second(n):
    node = ("Add", [handles("Scalar"), handles("Compact")])
    for _ in range(n - 1):
        node = ("Add", [handles("Scalar"), handles(node)])
    return handles(node)


@needs_hooks
@pytest.mark.parametrize(
    "tree, expected",
    [
        ("Plain", "Plain"),
        (adds_first(1), "Add<Compact, Scalar>"),
        (adds_first(2), "Add<Add<Compact, Scalar>, Scalar>"),
        (adds_first(3), "Add<Add<Add<Compact, Scalar>, Scalar>, Scalar>"),
        (adds_first(4), "Add<Add<Add<Add<Compact, Scalar>, Scalar>, Scalar>, ...>"),
        (adds_first(5), "Add<Add<Add<Add<Add<Compact, Scalar>, Scalar>, ...>, ...>, ...>"),
        (adds_first(8), "Add<Add<Add<Add<Add<Add<Add<Add<...>, ...>, ...>, ...>, ...>, ...>, ...>, ...>"),
        (adds_second(4), "Add<Scalar, Add<Scalar, Add<Scalar, Add<Scalar, ...>>>>"),
        (("Concatenate", ["Plain"] * 7), "Concatenate<Plain, Plain, Plain, Plain, Plain, Plain, Plain>"),
        (("Concatenate", ["Plain"] * 8), "Concatenate<Plain, Plain, Plain, Plain, Plain, Plain, Plain, ...>"),
        (("Concatenate", ["Plain"] * 10), "Concatenate<Plain, Plain, Plain, Plain, Plain, Plain, Plain, ...>"),
        (("Any", ["Plain", "Plain"]), "Any<Plain, Plain>"),
        ("IntoType", "IntoType"),
        ("Any", "Any"),
        (("View", [("IntoDim", ["Compact"])]), "Compact"),
        # The `any` reduction is named "Any" too and vanishes; `all` does not.
        (("Any", ["Compact"]), "Compact"),
        (("All", ["Compact"]), "All<Compact>"),
        # Transparent names with zero or several children are counted.
        (("Sum", [("Any", ["Plain", "Plain"]), ("Any", ["Plain", "Plain"]), ("Any", ["Plain", "Plain"])]),
         "Sum<Any<Plain, Plain>, Any<Plain, Plain>, Any<...>>"),
    ],
)
def test_storage_text(tree, expected):
    assert text(tree) == expected


@needs_hooks
def test_exactly_eight_nodes_shown_whole_nine_cut():
    eight = ("Stack", [("Flip", [("Slice", ["Plain"])]), ("Tile", ["Plain"]), ("Repeat", ["Scalar"])])
    assert text(eight) == "Stack<Flip<Slice<Plain>>, Tile<Plain>, Repeat<Scalar>>"
    nine = ("Stack", [("Flip", [("Slice", ["Plain"])]), ("Tile", ["Plain"]), ("Repeat", [("Roll", ["Scalar"])])])
    assert text(nine) == "Stack<Flip<Slice<Plain>>, Tile<Plain>, Repeat<Roll<...>>>"


@needs_hooks
def test_long_chains_of_handles_print_nothing():
    node = "Compact"
    for _ in range(2000):
        node = ("Any", [("IntoType", [node])])
    assert text(("Neg", [node])) == "Neg<Compact>"


@needs_hooks
def test_brackets_always_balance():
    for n in range(1, 12):
        for tree in (adds_first(n), adds_second(n)):
            s = text(tree)
            assert s.count("<") == s.count(">")
            names = [w for w in s.replace("<", " ").replace(">", " ").replace(",", " ").split() if w != "..."]
            assert len(names) == min(2 * n + 1, 8)
