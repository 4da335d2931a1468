#!/usr/bin/env bash
# Configures and builds a preset of CMakePresets.json (its tree is
# build/<preset>), one build at a time in a tree: a second caller waits for
# the first and then finds the tree built.
#   bash scripts/preset.sh PRESET [configure options...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=$1; shift
mkdir -p build
exec 9>"build/.$preset.lock"
flock 9
cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset" -j"${FPD_JOBS:-$(nproc)}"
