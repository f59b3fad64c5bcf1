"""Results are bit-exact by design: no fused multiply-add may reach the
built module (its rounding differs from a multiply followed by an add)."""

import re
import shutil
import subprocess

import pytest

import vek

# FMA3 (vfmadd132ps, vfnmsub231sd, vfmaddsub213pd, ...) and FMA4 (vfmaddps,
# vfmsubaddpd, ...) mnemonics all start this way, with or without EVEX.
FMA = re.compile(r"\t(vfn?m(?:add|sub)\w*)")


def test_module_has_no_fused_multiply_add():
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("objdump not found")
    listing = subprocess.run(
        [objdump, "-d", "--no-show-raw-insn", vek.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert "Disassembly of section .text:" in listing
    found = sorted({m.group(1) for m in FMA.finditer(listing)})
    assert found == [], f"fused multiply-add instructions in {vek.__file__}: {found}"
