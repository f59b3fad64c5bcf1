"""The interpreter exits cleanly while a daemon thread is inside vek.

At exit the interpreter ends each daemon thread that tries to take it back by
unwinding the thread's stack. A thread inside `write_array` or `read_array`
with a Python file-like object takes it back for every piece of I/O, and a
read takes it back at its end, so the exit meets such threads mid-work; the
process must still end with status 0. A case counts only if the exit met
its work inside vek: each script fails (on stderr) unless a worker is inside
a vek call when the main thread ends, and a one-off call fails if it ever
returns."""

import os
import subprocess
import sys
import textwrap

import pytest

# Each script starts the work in a daemon thread, waits until the work is
# under way (its first piece of I/O) and lets the main thread end. The slow
# stream methods keep the work going well past the interpreter's exit; the
# open file's own write() releases and retakes the interpreter, and the
# lazy source (seconds of work) keeps it busy between pieces.
PRELUDE = """
import os, sys, threading, time
import numpy as np
import vek

started = threading.Event()
x = vek.asarray(np.random.default_rng(0).random((4096, 4096), dtype=np.float32))
lazy = vek.exp(vek.sin(x * 0.001)) + vek.cos(x)
inside = {}  # thread id: inside a vek call


def in_vek(call, *args):
    inside[threading.get_ident()] = True
    try:
        return call(*args)
    finally:
        inside[threading.get_ident()] = False


def run_in_daemon(work):
    threading.Thread(target=work, daemon=True).start()


def run_once_in_daemon(call, *args):
    def work():
        in_vek(call, *args)
        os.write(2, b"the work returned: the exit did not meet it inside vek\\n")
    run_in_daemon(work)
"""

# The main thread's last statement.
MAIN_ENDS = """
if not any(inside.values()):
    os.write(2, b"no worker was inside vek when the main thread ended\\n")
"""

SCRIPTS = {
    "a Python writer": """
class SlowWriter:
    def __init__(self):
        self.n = 0
    def write(self, b):
        started.set()
        time.sleep(0.005)
        self.n += len(b)
        return len(b)
    def seek(self, offset, whence=0):
        return self.n
    def tell(self):
        return self.n
    def flush(self):
        pass

run_once_in_daemon(vek.write_array, lazy, SlowWriter())
assert started.wait(60)
""",
    "an open file": """
path = os.path.join(os.environ["EXIT_TEST_DIR"], "out.vek")
run_once_in_daemon(vek.write_array, vek.tile(lazy, 16, 0), open(path, "wb"))
deadline = time.monotonic() + 60
while not (os.path.exists(path) and os.path.getsize(path) > 0):
    assert time.monotonic() < deadline
    time.sleep(0.001)
""",
    "a Python reader": """
import io
stored = io.BytesIO()
vek.write_array(x, stored)

class SlowReader:
    def __init__(self, data):
        self.f = io.BytesIO(data)
    def read(self, n):
        started.set()
        time.sleep(0.005)
        return self.f.read(n)
    def seek(self, offset, whence=0):
        return self.f.seek(offset, whence)
    def tell(self):
        return self.f.tell()

run_once_in_daemon(vek.read_array, SlowReader(stored.getvalue()))
assert started.wait(60)
""",
    # Reads release the interpreter and take it back at their end, also
    # when they fail.
    "reads in a loop": """
a = vek.compact(np.arange(512 * 512.0).reshape(512, 512))
bad = os.path.join(os.environ["EXIT_TEST_DIR"], "bad.vek")
with open(bad, "wb") as f:
    f.write(b"not an archive" * 1000)

def read_forever():
    while True:
        in_vek(a.numpy)
        try:
            in_vek(vek.read_array, bad)
        except RuntimeError:
            started.set()

for _ in range(4):
    run_in_daemon(read_forever)
assert started.wait(60)
""",
}

RUNS = 4


@pytest.mark.parametrize("case", list(SCRIPTS))
def test_interpreter_exits_cleanly_while_a_daemon_thread_works(case, tmp_path):
    script = textwrap.dedent(PRELUDE) + textwrap.dedent(SCRIPTS[case]) + textwrap.dedent(MAIN_ENDS)
    for run in range(RUNS):
        run_dir = tmp_path / str(run)
        run_dir.mkdir()
        # The environment passes on as it is, so a run against the sanitized
        # module checks the unwind under the sanitizers too.
        env = dict(os.environ, EXIT_TEST_DIR=str(run_dir))
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
        assert done.returncode == 0, f"run {run}: exit status {done.returncode}\n{done.stderr[-3000:]}"
        assert done.stderr == "", f"run {run}: {done.stderr[-3000:]}"
