#!/usr/bin/env bash
# Builds the library twice (presets release, and asan: ASan+UBSan) and runs
# the whole test suite on each build; the Python package's tests, the
# install, package and example checks and the dissector's check run on the
# release build. Ends with "N passed, N failed"; the exit status is that of
# the tests themselves.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
total_pass=0; total_fail=0
started=$SECONDS
took() { echo "test.sh: $1 done at $((SECONDS - started)) s"; }  # where the time goes
# tally RC JUNIT-FILE: a run's counts from its JUnit report, skipped tests
# left out (a failed run counts at least one failure).
tally() {
  local rc=$1 file=$2 tests=0 failures=0 skipped=0
  if [ -f "$file" ]; then
    read -r tests failures skipped < <(/usr/bin/python3 - "$file" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suites = [root] if root.tag == 'testsuite' else root.iter('testsuite')
n = f = s = 0
for suite in suites:
    n += int(suite.get('tests', 0)); s += int(suite.get('skipped', 0))
    f += int(suite.get('failures', 0)) + int(suite.get('errors', 0))
print(n, f, s)
PY
    )
  fi
  total_pass=$((total_pass + tests - failures - skipped))
  [ "$rc" -eq 0 ] || [ "$failures" -gt 0 ] || failures=1
  total_fail=$((total_fail + failures))
}
run_suite() {  # preset
  local dir=build/$1 rc=0
  bash scripts/preset.sh "$1"
  rm -f "$dir/ctest.xml"
  ctest --preset "$1" -j"$jobs" --output-junit ctest.xml || rc=$?
  tally $rc "$dir/ctest.xml"
}
run_suite release
took "release build and suite"
# The Python package's tests on the release build, with Debian's own
# interpreter; a run that collects no test fails (pytest exits 5).
rc=0
PYTHONPATH=build/release/python PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  --junitxml=build/release/pytest.xml python/tests || rc=$?
tally $rc build/release/pytest.xml
took "Python tests"
# Install, Debian packages and the examples built from both, from the release
# build; the script ends with "N passed, N failed".
rc=0
bash scripts/test_install.sh 2>&1 | tee build/install.log || rc=$?
read -r passed _ failed _ < <(grep -E '^[0-9]+ passed, [0-9]+ failed$' build/install.log | tail -1 | tr -d ,) || true
total_pass=$((total_pass + ${passed:-0})); total_fail=$((total_fail + ${failed:-1}))
[ $rc -eq 0 ] || [ "${failed:-1}" -gt 0 ] || total_fail=$((total_fail + 1))
took "install and package checks"
# The Wireshark dissector over a hand-made pcap, the committed capture and a
# fresh one (the fresh one as root); a few seconds. 77: skipped.
if command -v tshark >/dev/null; then
  rc=0; /usr/bin/python3 tests/tools/wireshark/check_dissector.py --fpdctl build/release/tools/fpdctl/fpdctl || rc=$?
  if [ $rc -eq 0 ]; then total_pass=$((total_pass + 1)); elif [ $rc -ne 77 ]; then total_fail=$((total_fail + 1)); fi
fi
# The sanitized build: -O1 keeps it quick to compile and still fast to run.
# Every preset is a unity build (a target's sources compiled together: a
# third less compile time); a configure without a preset compiles file by
# file.
run_suite asan
took "asan build and suite"
echo "${total_pass} passed, ${total_fail} failed"
[ "$total_fail" -eq 0 ]
