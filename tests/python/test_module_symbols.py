"""The built module's dynamic symbols: it exports the interpreter's entry
points alone, and leaves no symbol of vek undefined (one would link but fail
at import)."""

import shutil
import subprocess
import sys

import pytest

import vek

NM = shutil.which("nm")
pytestmark = pytest.mark.skipif(NM is None, reason="nm (binutils) is not installed")


def dynamic_symbols(*flags):
    out = subprocess.run([NM, "-D", *flags, vek.__file__], check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def test_module_exports_its_init_function_alone():
    exported = {line.split()[-1] for line in dynamic_symbols("--defined-only")}
    # The export hook is compiled only for the interpreters that know it.
    assert exported == ({"PyInit_vek", "PyModExport_vek"} if sys.version_info >= (3, 15) else {"PyInit_vek"})


def test_module_leaves_no_symbol_of_vek_undefined():
    assert [line for line in dynamic_symbols("--undefined-only", "--demangle") if "vek::" in line] == []
