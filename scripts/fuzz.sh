#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 14 (ASan + UBSan, the
# whole library coverage-instrumented; presets fuzz and fuzz-coverage) and
# runs each for the given number of seconds (default 30), as the tests of the
# fuzz preset, two at a time on two cores (fuzz/run.sh). A crash, a sanitizer
# report, a leak, a hang (10 s on one input) or running out of memory fails
# the run; the input that caused it stays in build/fuzz/artifacts/<target>/
# and is replayed with
#   build/fuzz/fuzz/<target> build/fuzz/artifacts/<target>/<file>
# Each target starts from its seeds (fuzz/corpus/<target>/) and from what
# earlier runs found (build/fuzz/corpus/<target>/, not committed).
#
#   scripts/fuzz.sh [seconds]     fuzz every target
#   scripts/fuzz.sh --coverage    replay the corpora in a build with source
#                                 coverage and print the functions each
#                                 target reaches (llvm-cov)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh fuzz
targets=(fuzz_recv_queue fuzz_cmd_datagram fuzz_image_framing fuzz_replay)
jobs=$(nproc)

build() { bash scripts/preset.sh "$@"; }  # preset, extra configure options...

# The library sources each target is meant for, for the coverage report.
declare -A meant_for=(
  [fuzz_recv_queue]="src/command/UdpRecvBufferEx.h"
  [fuzz_cmd_datagram]="src/wire/Packets.cpp src/command/CmdReceive.cpp src/supervision/HeartBeatChannel.cpp"
  [fuzz_image_framing]="src/image/ImageReceive.cpp src/image/RecvBuffer.h"
  [fuzz_replay]="sim/Capture.cpp sim/Replay.cpp"
)

if [ "${1:-}" = --coverage ]; then
  dir=build/fuzz-coverage
  build fuzz-coverage
  for t in "${targets[@]}"; do
    corpora=(fuzz/corpus/"$t")
    [ -d build/fuzz/corpus/"$t" ] && corpora+=(build/fuzz/corpus/"$t")
    LLVM_PROFILE_FILE="$dir/$t.profraw" "$dir/fuzz/$t" -runs=0 "${corpora[@]}" >"$dir/$t.log" 2>&1
    llvm-profdata-14 merge -o "$dir/$t.profdata" "$dir/$t.profraw"
    echo "== $t ($(grep -c . <(ls "${corpora[@]}")) inputs): functions of ${meant_for[$t]}"
    # shellcheck disable=SC2086
    llvm-cov-14 report -show-functions -Xdemangler=c++filt -Xdemangler=-p "$dir/fuzz/$t" \
        -instr-profile="$dir/$t.profdata" ${meant_for[$t]} |
      awk 'NF > 9 && $(NF-5) ~ /^[0-9]+$/ && $1 != "TOTAL" {
             name = $1; for (i = 2; i <= NF - 9; ++i) name = name " " $i
             if (length(name) > 58) name = substr(name, 1, 55) "..."
             printf "  %-58s lines %4d/%-4d branches %s\n", name, $(NF-5) - $(NF-4), $(NF-5), $NF }'
  done
  exit 0
fi

seconds=${1:-30}
build fuzz -DFPD_FUZZ_SECONDS="$seconds"
rc=0
ctest --preset fuzz -j"$jobs" >build/fuzz/ctest.log 2>&1 || rc=$?
for t in "${targets[@]}"; do
  cat "build/fuzz/logs/$t.summary" 2>/dev/null || echo "fuzz $t: FAILED (no run; see build/fuzz/ctest.log)"
done
[ $rc -eq 0 ] || tail -20 build/fuzz/ctest.log
exit $rc
