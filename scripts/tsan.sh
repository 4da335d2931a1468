#!/usr/bin/env bash
# Builds the library and its tests with ThreadSanitizer and runs the suites
# whose threads share data (not part of the default test command).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFPD_TSAN=ON -DFPD_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build build/tsan -j"$(nproc)" --target test_connection test_image test_command test_command_alloc test_supervision test_support \
  test_view fpdctl
rc=0
for t in test_connection test_image test_command test_command_alloc test_supervision test_support test_view; do
  TSAN_OPTIONS="halt_on_error=1" build/tsan/tests/$t || rc=1
done
# fpdctl view's threads (I/O, render, worker, recorder) beside the
# connection's, driven over HTTP and WebSocket; a report ends fpdctl with
# an error, which the script's last check sees.
if /usr/bin/python3 -c 'import websocket' 2>/dev/null; then
  TSAN_OPTIONS="halt_on_error=1" /usr/bin/python3 tests/tools/view/server_test.py \
    --fpdctl build/tsan/tools/fpdctl/fpdctl || rc=1
fi
exit $rc
