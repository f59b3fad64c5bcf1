"""Strided copy (NdCopier) throughput as a ratio against memcpy.

Configures and builds bench/strided_copy.cpp in build/bench (Release, no
sanitizers), runs it, and prints per case the time of NdCopier, of memcpy of
the same number of bytes, and of a plain nested loop over the same layout,
with throughput ratios (higher is better for NdCopier).

    python bench/strided_copy.py
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"


def tool(name):
    found = shutil.which(name)
    if found:
        return found
    venv = ROOT / ".venv" / "bin" / name
    if venv.exists():
        return str(venv)
    sys.exit(f"{name} not found on PATH or in {venv.parent}")


def build():
    cmake = tool("cmake")
    configure = [
        cmake, "-S", str(ROOT), "-B", str(BUILD),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DVEK_BUILD_PYTHON=OFF", "-DVEK_BUILD_TESTS=OFF", "-DVEK_SANITIZE=OFF", "-DVEK_BUILD_BENCH=ON",
    ]
    ninja = shutil.which("ninja") or (ROOT / ".venv" / "bin" / "ninja")
    if not (BUILD / "CMakeCache.txt").exists() and Path(ninja).exists():
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    jobs = str(max(1, min(4, os.cpu_count() or 1)))
    subprocess.run([cmake, "--build", str(BUILD), "--target", "strided_copy", "-j", jobs], check=True,
                   stdout=subprocess.DEVNULL)
    return BUILD / "bench" / "strided_copy"


def main():
    exe = build()
    out = subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout
    print(f"{'case':30} {'MB':>8} {'NdCopier GB/s':>14} {'memcpy GB/s':>12} {'vs memcpy':>10} {'vs loop':>8}")
    for line in out.splitlines():
        name, nbytes, t_copy, t_mem, t_loop = line.split("\t")
        nbytes, t_copy, t_mem, t_loop = int(nbytes), float(t_copy), float(t_mem), float(t_loop)
        print(f"{name:30} {nbytes / 1e6:8.2f} {nbytes / t_copy:14.2f} {nbytes / t_mem:12.2f} "
              f"{t_mem / t_copy:9.2f}x {t_loop / t_copy:7.2f}x")


if __name__ == "__main__":
    main()
