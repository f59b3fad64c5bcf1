#!/usr/bin/env bash
# Builds and runs every test: the C++ core tests (under ASan+UBSan), the
# Python tests against the installed module, built with the private test
# hooks (vek._testing), and the same Python tests against an ASan+UBSan
# build of the module. Fails when a test fails, when a sanitizer reports,
# or when no test ran.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every build here turns warnings into errors, so a new warning stops CI
# (setup.sh builds so; a user's plain `pip install .` keeps them warnings).
scripts/setup.sh

py=.venv/bin/python
venv_bin="$(pwd)/.venv/bin"
jobs=$(nproc)

# setup.sh installed the plain module, as `pip install .` builds it: it must
# hold its public names only, no test hooks.
echo "== Plain module: public names only  $(date +%T)"
VEK_EXPECT_TEST_HOOKS=0 $py -m pytest -q -p no:cacheprovider tests/python/test_module.py \
  -k test_module_holds_its_public_names_and_test_hooks_only_in_test_builds

# The same build directory with the hooks on: only the hook files compile,
# the first time, and the module is linked with them.
echo "== Module with test hooks: relinks the module with the hook files (python/src/vekpy/testing), compiled on the first run  $(date +%T)"
scripts/setup.sh -C cmake.define.VEK_TEST_HOOKS=ON

# One sanitizer build (ASan+UBSan) serves the C++ core tests and a second
# copy of the module, with the hooks, that the Python tests run against: the
# core library is instrumented once for both.
# -O0: the sanitizers see every access at any level, and with every operation
# family the instrumented build at -O1 alone took 8.5 minutes on two cores
# (4.3 at -O0); the tests run in about 50 s instead of 15.
echo "== Sanitizer build: C++ core tests and the module (ASan+UBSan)  $(date +%T)"
san=build/sanitize
PATH="$venv_bin:$PATH" cmake -S . -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" -DPython_EXECUTABLE="$(pwd)/$py" \
  -DVEK_BUILD_PYTHON=ON -DVEK_TEST_HOOKS=ON -DVEK_BUILD_TESTS=ON -DVEK_SANITIZE=ON -DVEK_WERROR=ON >/dev/null
PATH="$venv_bin:$PATH" cmake --build "$san" -j "$jobs"

# The ten slowest translation units still built, each as last compiled, over
# every build directory (the module's and the sanitizer build's); a unit
# restored from ccache shows the time of the cache hit. (sed, not head, reads
# all of sort's output: under pipefail a closed pipe would fail the script.)
echo "== Slowest translation units (seconds)"
for log in build/*/.ninja_log; do
  [ -f "$log" ] || continue
  awk -v dir="${log%/.ninja_log}" 'NR > 1 && $4 ~ /\.o$/ { t[$4] = ($2 - $1) / 1000 }
    END { for (o in t) printf "%7.1f  %s/%s\n", t[o], dir, o }' "$log"
done | while read -r secs obj; do [ -f "$obj" ] && printf "%7s  %s\n" "$secs" "$obj"; done | sort -rn | sed -n 1,10p

# A returned Status or Result dropped unchecked must fail to compile with
# the project's warning flags, and for that reason alone.
echo "== A dropped Status or Result does not compile"
for what in status result; do
  if log=$(PATH="$venv_bin:$PATH" cmake --build "$san" --target "vek_drops_$what" 2>&1); then
    echo "a dropped $what compiled: it must be an error" >&2
    exit 1
  fi
  errors=$(grep "error:" <<<"$log" || true)
  if [ "$(wc -l <<<"$errors")" -ne 1 ] || ! grep -q "ignoring returned value of type .*nodiscard" <<<"$errors"; then
    echo "$log" >&2
    echo "vek_drops_$what did not fail for its dropped $what alone" >&2
    exit 1
  fi
  echo "refused: $errors"
done

echo "== C++ core tests (ASan+UBSan)  $(date +%T)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$san/tests/core/vek_core_tests" --gtest_brief=1

# pytest's exit 5 means it collected nothing: that must fail the run too.
run_pytest() {
  local rc=0
  "$@" || rc=$?
  if [ $rc -eq 5 ]; then
    echo "pytest collected no tests" >&2
    return 1
  fi
  return $rc
}

echo "== Python tests  $(date +%T)"
run_pytest env VEK_EXPECT_TEST_HOOKS=1 $py -m pytest -q tests/python "$@"

# The same tests against the sanitized module, loaded from the build tree
# ahead of the installed one. The interpreter is not instrumented, so the
# ASan runtime is preloaded (with libstdc++, whose __cxa_throw ASan must
# find at start-up), and PYTHONMALLOC=malloc puts Python's objects on the
# instrumented heap too. Any report ends the process, and so the run.
# Leak checking stays with the C++ tests: the interpreter keeps memory
# until exit by design.
echo "== Python tests against the sanitized module (ASan+UBSan)  $(date +%T)"
san_env=(env PYTHONPATH="$(pwd)/$san/python" PYTHONMALLOC=malloc
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 VEK_EXPECT_TEST_HOOKS=1)
"${san_env[@]}" $py -c "import sys, vek; sys.exit(not vek.__file__.startswith('$(pwd)/$san/'))" || {
  echo "the sanitized module is not the one imported" >&2
  exit 1
}
run_pytest "${san_env[@]}" $py -m pytest -q -p no:cacheprovider tests/python "$@"
echo "== Done  $(date +%T)"
