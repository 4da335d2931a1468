#!/usr/bin/env bash
# Builds the library and fpdctl, then runs the demo: a simulated detector
# streams frames into a connection, every frame is verified.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target fpdctl
exec build/release/tools/fpdctl/fpdctl demo "$@"
