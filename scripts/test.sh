#!/usr/bin/env bash
# Builds and runs every test: the C++ core tests (under ASan+UBSan) and the
# Python tests against the installed module. Fails when a test fails or when
# no test ran.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

py=.venv/bin/python
venv_bin="$(pwd)/.venv/bin"
jobs=$(nproc)

echo "== C++ core tests (ASan+UBSan)  $(date +%T)"
# -O1 keeps the instrumented build of the typed kernel families affordable on
# two cores (about half the time of -O2) while ASan/UBSan still see everything.
PATH="$venv_bin:$PATH" cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DVEK_BUILD_PYTHON=OFF -DVEK_BUILD_TESTS=ON -DVEK_SANITIZE=ON >/dev/null
PATH="$venv_bin:$PATH" cmake --build build/core-tests -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build/core-tests/tests/core/vek_core_tests --gtest_brief=1

echo "== Python tests  $(date +%T)"
set +e
$py -m pytest -q tests/python "$@"
rc=$?
set -e
if [ $rc -eq 5 ]; then
  echo "pytest collected no tests" >&2
  exit 1
fi
exit $rc
