#!/usr/bin/env bash
# Builds the library and the suites whose threads share data with
# ThreadSanitizer (preset tsan) and runs them: the tests labelled tsan, among
# them fpdctl view's threads (I/O, render, worker, recorder) beside the
# connection's, driven over HTTP and WebSocket. Not part of the default test
# command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
bash scripts/preset.sh tsan
exec ctest --preset tsan -j"$jobs"
