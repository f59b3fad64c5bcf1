#!/usr/bin/env bash
# Installs everything vek needs on a fresh Debian machine, creates .venv and
# builds the extension module into it. Safe to run again: each step skips
# what is already there, and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(build-essential pkg-config libzstd-dev libfmt-dev libgtest-dev binutils python3-venv python3-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" ccache || \
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
py=.venv/bin/python
stamp=.venv/.vek-deps
# What the build needs, then the `test` extra of pyproject.toml: every
# package the tests import, read from the one list.
test_extra=$($py -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"])')
reqs="pip scikit-build-core>=0.10 cmake>=3.25 ninja numpy>=2 $test_extra"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$reqs" ]; then
  $py -m pip install -q --upgrade $reqs
  echo "$reqs" > "$stamp"
fi

# Build the module in place of an earlier one; build/release keeps the
# incremental state. Arguments go to pip (scripts/test.sh turns the test
# hooks on). Warnings are errors here, as in every build of scripts/test.sh:
# with the same flags, the demo's build and the tests' share their objects,
# so switching between the two commands relinks the module and compiles
# nothing again. (A plain `pip install .` keeps warnings as warnings, and
# builds in a folder of its own, so it and these builds never undo each
# other's objects.)
# pip would print nothing until the end: the compiler's progress is shown
# as it goes, and the whole output kept in a log.
log=build/setup.log
mkdir -p build
if [ -f build/release/CMakeCache.txt ]; then
  what="compiles only what changed since the last build"
else
  what="a first build compiles about 150 files (about 4 minutes on 2 cores)"
fi
echo "== Building vek into .venv: $what; the output goes to $log"
set +e
$py -m pip install -v --no-build-isolation --no-deps -C build-dir=build/release -C cmake.define.VEK_WERROR=ON "$@" . 2>&1 |
  tee "$log" |
  { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' || true; }
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log" >&2
  echo "The build failed (exit $status); the whole output is in $log" >&2
  exit "$status"
fi
