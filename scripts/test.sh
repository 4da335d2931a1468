#!/usr/bin/env bash
# Builds the library twice (normal, and with ASan+UBSan) and runs the whole
# test suite on each build; the Python package's tests run on the normal one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
total_pass=0; total_fail=0
run_suite() {  # name, cmake options...
  local name=$1; shift
  local dir=build/$name
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  local log=$dir/ctest.log rc=0
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest -j"$jobs" --output-on-failure --timeout 300) 2>&1 | tee "$log" || rc=1
  local line; line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  local failed; failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  local all; all=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  if [ -z "$line" ]; then failed=1; all=1; fi
  total_pass=$((total_pass + all - failed)); total_fail=$((total_fail + failed))
  [ $rc -eq 0 ] || [ "$failed" -gt 0 ] || total_fail=$((total_fail + 1))
}
run_suite release -DCMAKE_BUILD_TYPE=Release -DFPD_PYTHON=ON
# The Python package's tests on the release build, with Debian's own
# interpreter; a run that collects no test fails (pytest exits 5).
run_pytest() {
  local log=build/release/pytest.log rc=0
  PYTHONPATH=build/release/python PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests 2>&1 | tee "$log" || rc=1
  local line passed failed
  line=$(grep -E '^=* ?[0-9]+ (passed|failed|error)' "$log" | tail -1 || true)
  passed=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  failed=$(( $(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+' || echo 0) + \
             $(grep -oE '[0-9]+ error' <<<"$line" | grep -oE '[0-9]+' || echo 0) ))
  [ $rc -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
  total_pass=$((total_pass + passed)); total_fail=$((total_fail + failed))
}
run_pytest
# Install, Debian packages and the examples built from both, from the release build.
run_checks() {  # log, command...: a script that ends with "N passed, N failed"
  local log=$1 rc=0 line passed failed; shift
  "$@" 2>&1 | tee "$log" || rc=1
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -1 || true)
  read -r passed _ failed _ <<<"${line//,/}"
  total_pass=$((total_pass + ${passed:-0})); total_fail=$((total_fail + ${failed:-1}))
  [ $rc -eq 0 ] || [ "${failed:-1}" -gt 0 ] || total_fail=$((total_fail + 1))
}
run_checks build/install.log bash scripts/test_install.sh
# The Wireshark dissector over a hand-made pcap, the committed capture and a
# fresh one (the fresh one as root); a few seconds.
if command -v tshark >/dev/null; then
  rc=0; /usr/bin/python3 tests/tools/wireshark/check_dissector.py --fpdctl build/release/tools/fpdctl/fpdctl || rc=$?
  if [ $rc -eq 0 ]; then total_pass=$((total_pass + 1)); elif [ $rc -ne 77 ]; then total_fail=$((total_fail + 1)); fi
fi
# -O1 keeps the sanitized build quick to compile and still fast to run. The
# sanitizer, fuzz and Windows builds are unity builds (a target's sources
# compiled together: about 40 % less compile time on 2 cores); the release
# build stays file by file, so that every file keeps its own includes.
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DFPD_SANITIZE=ON -DFPD_BUILD_BENCH=OFF \
  -DCMAKE_UNITY_BUILD=ON
echo "${total_pass} passed, ${total_fail} failed"
[ "$total_fail" -eq 0 ]
