#!/usr/bin/env bash
# Builds and runs every test: the C++ core tests (under ASan+UBSan) and the
# Python tests against the installed module, built with the private test
# hooks (vek._testing). Fails when a test fails or when no test ran.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every build here turns warnings into errors, so a new warning stops CI
# (a user's plain `pip install .` keeps them warnings).
scripts/setup.sh -C cmake.define.VEK_WERROR=ON

py=.venv/bin/python
venv_bin="$(pwd)/.venv/bin"
jobs=$(nproc)

# setup.sh installed the plain module, as `pip install .` builds it: it must
# hold its public names only, no test hooks.
echo "== Plain module: public names only  $(date +%T)"
VEK_EXPECT_TEST_HOOKS=0 $py -m pytest -q -p no:cacheprovider tests/python/test_module.py \
  -k test_module_holds_its_public_names_and_test_hooks_only_in_test_builds

# The same build directory with the hooks on: only module.cpp and the hook
# files compile.
echo "== Module with test hooks  $(date +%T)"
$py -m pip install -q --no-build-isolation --no-deps -C cmake.define.VEK_WERROR=ON -C cmake.define.VEK_TEST_HOOKS=ON .

echo "== C++ core tests (ASan+UBSan)  $(date +%T)"
# -O0: the sanitizers see every access at any level, and with every operation
# family the instrumented build at -O1 alone took 8.5 minutes on two cores
# (4.3 at -O0); the tests run in about 50 s instead of 15.
PATH="$venv_bin:$PATH" cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" \
  -DVEK_BUILD_PYTHON=OFF -DVEK_BUILD_TESTS=ON -DVEK_SANITIZE=ON -DVEK_WERROR=ON >/dev/null
PATH="$venv_bin:$PATH" cmake --build build/core-tests -j "$jobs"

# The ten slowest translation units still built, each as last compiled, over
# every build directory (the module's and the core tests'); a unit restored
# from ccache shows the time of the cache hit. (sed, not head, reads all of sort's output:
# under pipefail a closed pipe would fail the script.)
echo "== Slowest translation units (seconds)"
for log in build/*/.ninja_log; do
  [ -f "$log" ] || continue
  awk -v dir="${log%/.ninja_log}" 'NR > 1 && $4 ~ /\.o$/ { t[$4] = ($2 - $1) / 1000 }
    END { for (o in t) printf "%7.1f  %s/%s\n", t[o], dir, o }' "$log"
done | while read -r secs obj; do [ -f "$obj" ] && printf "%7s  %s\n" "$secs" "$obj"; done | sort -rn | sed -n 1,10p

ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build/core-tests/tests/core/vek_core_tests --gtest_brief=1

echo "== Python tests  $(date +%T)"
set +e
VEK_EXPECT_TEST_HOOKS=1 $py -m pytest -q tests/python "$@"
rc=$?
set -e
if [ $rc -eq 5 ]; then
  echo "pytest collected no tests" >&2
  exit 1
fi
exit $rc
