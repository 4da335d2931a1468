#!/usr/bin/env bash
# Builds the library and fpdctl, then runs the demo: a simulated detector
# streams frames into a connection, every frame is verified.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target fpdctl
exec build/release/tools/fpdctl/fpdctl demo "$@"
