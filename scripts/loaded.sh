#!/usr/bin/env bash
# Runs the Release test suite on a deliberately loaded machine: two busy
# loops per core for as long as the suite runs, as a 2-core CI machine with
# a build beside it can be. Builds build/release first when needed.
#   bash scripts/loaded.sh [ctest options...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
loops=()
stop_loops() { [ ${#loops[@]} -eq 0 ] || kill "${loops[@]}" 2>/dev/null || true; }
trap stop_loops EXIT
for _ in $(seq 1 $(( 2 * $(nproc) ))); do
  ( while :; do :; done ) &
  loops+=($!)
done
echo "loaded.sh: ${#loops[@]} busy loops on $(nproc) cores"
ctest --preset release -j"$(nproc)" "$@"
