"""Lazy trees far deeper than a thread's stack: reads and compaction give the
right values or a clear RuntimeError (never a crash), the array stays usable,
and releasing a tree of any depth does not recurse once per node.

Each case runs in its own interpreter, so that a crash fails the test instead
of ending the test run."""

import subprocess
import sys

import pytest

# `x = x * 0.5 + y` over compact arrays, `steps` times: two nodes per step.
# With `mean`, y is a reduction (of the same values), so reads hold its
# result and are planned over the whole chain first.
DEEP_READS = r"""
import sys, threading
import numpy as np
import vek

TOO_DEEP = "Expression tree too deep to read on this thread's stack"
steps, where, leaf = int(sys.argv[1]), sys.argv[2], sys.argv[3]

y_np = np.arange(10.0)
y = vek.compact(y_np, params={"block_shape": (4,)})
if leaf == "mean":
    y = vek.compact(np.stack([y_np, y_np]), params={"block_shape": (1, 4)}).mean(dim=0)
x = vek.compact(np.ones(10), params={"block_shape": (4,)})
x_np = np.ones(10)
shallow = shallow_np = None
for i in range(steps):
    x = x * 0.5 + y
    x_np = x_np * 0.5 + y_np
    if i == 9:
        shallow, shallow_np = x, x_np.copy()

def outcome(read):
    try:
        return read()
    except RuntimeError as e:
        assert str(e) == TOO_DEEP, str(e)
        return str(e)

def check(name, read, expected):
    first, again = outcome(read), outcome(read)
    if isinstance(first, str):
        assert again == first, (first, again)  # the same failure, nothing broken
        print(name, "too deep", flush=True)
    else:
        np.testing.assert_array_equal(first, expected)
        np.testing.assert_array_equal(again, expected)
        print(name, "values", flush=True)

def main():
    check("index", lambda: x[:3], x_np[:3])
    check("numpy", lambda: x.numpy(), x_np)
    check("compact", lambda: x.compact().numpy(), x_np)
    check("vek.compact", lambda: vek.compact(x).numpy(), x_np)
    # Still usable: metadata, the text form (cut short), a shallower part.
    assert x.shape == (10,) and str(x).startswith("Array(shape=(10,), dtype=f64, storage=Add<Mul<Add<Mul<")
    np.testing.assert_array_equal(shallow.compact().numpy(), shallow_np)
    np.testing.assert_array_equal(shallow[2:5], shallow_np[2:5])
    print("done", flush=True)

if where == "thread":
    threading.stack_size(512 * 1024)
    failures = []
    def run():
        try:
            main()
        except BaseException as e:
            failures.append(e)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    if failures:
        raise failures[0]
else:
    main()
"""

# A chain of `n` Add nodes, released on the main thread or on a thread with
# a 512 KiB stack.
DEEP_RELEASE = r"""
import sys, threading
import numpy as np
import vek

n, where = int(sys.argv[1]), sys.argv[2]

def build_and_drop():
    y = vek.asarray(np.arange(4.0))
    x = y
    for _ in range(n):
        x = x + y
    del x
    print("released", flush=True)

if where == "thread":
    threading.stack_size(512 * 1024)
    t = threading.Thread(target=build_and_drop)
    t.start()
    t.join()
else:
    build_and_drop()
"""


def run_script(script, *args):
    r = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, f"exit code {r.returncode}\n{r.stdout}\n{r.stderr[-3000:]}"
    return r.stdout.split("\n")


@pytest.mark.parametrize("leaf", ["compact", "mean"])
@pytest.mark.parametrize("where", ["main", "thread"])
def test_deep_chain_reads_and_compaction_fail_cleanly(where, leaf):
    out = run_script(DEEP_READS, 10000, where, leaf)  # 20,000 nodes
    for name in ["index", "numpy", "compact", "vek.compact"]:
        assert f"{name} too deep" in out
    assert "done" in out


@pytest.mark.parametrize("leaf", ["compact", "mean"])
@pytest.mark.parametrize("where", ["main", "thread"])
def test_chains_within_the_stack_read_correctly(where, leaf):
    out = run_script(DEEP_READS, 20, where, leaf)  # 40 nodes
    for name in ["index", "numpy", "compact", "vek.compact"]:
        assert f"{name} values" in out
    assert "done" in out


@pytest.mark.parametrize(("n", "where"), [(1_000_000, "main"), (200_000, "thread")])
def test_releasing_a_deep_chain(n, where):
    assert "released" in run_script(DEEP_RELEASE, n, where)
