#!/usr/bin/env bash
# The Python package's tests with its extension and the library built with
# ASan+UBSan and then with ThreadSanitizer (not part of CI: about a minute on
# two cores each). Debian's interpreter is not instrumented, so the
# sanitizer's runtime is preloaded, with libstdc++ for its exception
# interceptors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
rc=0
run() {  # name, preload, cmake options...
  local name=$1 preload=$2; shift 2
  local dir=build/py$name
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DFPD_PYTHON=ON \
    -DFPD_BUILD_TESTS=OFF -DFPD_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" --target _fpdconn
  PYTHONPATH=$dir/python PYTHONDONTWRITEBYTECODE=1 \
    LD_PRELOAD="$(gcc -print-file-name="$preload") $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1 \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests || rc=1
}
# Leaks are not looked for: the interpreter keeps much of its memory to the end.
run asan libasan.so -DFPD_SANITIZE=ON
run tsan libtsan.so -DFPD_TSAN=ON
exit $rc
