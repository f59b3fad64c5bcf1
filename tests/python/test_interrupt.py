"""Ctrl-C during long work: a SIGINT stops a long read, reduction, compaction
or write within a fraction of a second with KeyboardInterrupt, and the array
stays usable afterwards."""

import io
import os
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

import vek

N = 8192


@pytest.fixture(scope="module")
def heavy():
    """sin(x) * cos(x) + exp(x) over an N x N float64 grid x = col + row
    (512 MiB): nothing is computed until it is read, and reading it whole
    takes seconds; also the model of any window of it."""
    col, row = np.linspace(0.0, 1.0, N), np.linspace(0.0, 2.0, N)
    x = vek.broadcast(vek.insert_dim(col, 1), (N, N)) + vek.broadcast(vek.insert_dim(row, 0), (N, N))
    a = vek.sin(x) * vek.cos(x) + vek.exp(x)

    def window(rows, cols):
        w = col[rows, None] + row[None, cols]
        return np.sin(w) * np.cos(w) + np.exp(w)

    return a, window


@pytest.fixture
def sigint():
    """Runs a call and sends SIGINT `delay` seconds into it: from another
    process, as Ctrl-C does, so that it arrives also while the call holds the
    interpreter's lock, or from a Python timer thread, which can run only
    while the call has released it. The handler raises KeyboardInterrupt
    only while the call runs, so a call that ends first fails its test
    instead of stopping the test run. Returns the seconds from the signal to
    the KeyboardInterrupt."""
    armed = threading.Event()

    def handler(signum, frame):
        if armed.is_set():
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, handler)

    def interrupt(call, sender, delay=0.2):
        armed.set()
        sent = []
        if sender == "process":
            # The shell stamps the moment it sends; it runs without the
            # sanitizer runtime the tests may preload, which slows its start.
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            process = subprocess.Popen(["sh", "-c", f"sleep {delay}; date +%s.%N; kill -INT {os.getpid()}"],
                                       stdout=subprocess.PIPE, text=True, env=env)

            def done():
                sent.append(float(process.communicate()[0]))
        else:
            def send():
                sent.append(time.time())
                os.kill(os.getpid(), signal.SIGINT)

            timer = threading.Timer(delay, send)
            timer.start()
            done = timer.join
        try:
            with pytest.raises(KeyboardInterrupt):
                call()
            stopped = time.time()
        finally:
            armed.clear()
            done()
        return stopped - sent[0]

    yield interrupt
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize(("work", "sender"), [
    *[(work, sender) for work in ["numpy", "compact", "sum", "write_array to a path"]
      for sender in ["process", "timer thread"]],
    # A stream's write() runs with the interpreter's lock held.
    ("write_array to a stream", "process"),
])
def test_sigint_stops_long_work_and_the_array_reads_on(heavy, sigint, work, sender, tmp_path):
    a, window = heavy
    path = tmp_path / "stopped.vek"
    call = {
        "numpy": a.numpy,
        "compact": a.compact,
        "sum": lambda: a.sum().item(),
        "write_array to a path": lambda: vek.write_array(a, path),
        "write_array to a stream": lambda: vek.write_array(a, io.BytesIO()),
    }[work]
    assert sigint(call, sender) < 0.5
    # vek's libm and NumPy's may differ in the last bit.
    np.testing.assert_allclose(a[100:103, 8000:8004], window(slice(100, 103), slice(8000, 8004)), rtol=1e-15)
    np.testing.assert_allclose(a.sum(dim=1)[:2], window(slice(0, 2), slice(None)).sum(axis=1), rtol=1e-12)
    if work == "write_array to a path":
        # Left as a failed write leaves it: there, partial, not readable.
        assert path.stat().st_size > 0
        with pytest.raises(RuntimeError):
            vek.read_array(path)
