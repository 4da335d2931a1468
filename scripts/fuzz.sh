#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 14 (ASan + UBSan, the
# whole library coverage-instrumented) and runs each for the given number of
# seconds (default 30). A crash, a sanitizer report, a leak, a hang (10 s on
# one input) or running out of memory fails the run; the input that caused
# it stays in build/fuzz/artifacts/<target>/ and is replayed with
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

configure() {  # build dir, extra cmake options...
  local dir=$1; shift
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFPD_FUZZ=ON \
    -DFPD_BUILD_TESTS=OFF -DFPD_BUILD_BENCH=OFF -DFPD_BUILD_TOOLS=OFF -DCMAKE_UNITY_BUILD=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
}

# The library sources each target is meant for, for the coverage report.
declare -A meant_for=(
  [fuzz_recv_queue]="src/command/UdpRecvBufferEx.h"
  [fuzz_cmd_datagram]="src/wire/Packets.cpp src/command/CmdReceive.cpp src/supervision/HeartBeatChannel.cpp"
  [fuzz_image_framing]="src/image/ImageReceive.cpp src/image/RecvBuffer.h"
  [fuzz_replay]="sim/Capture.cpp sim/Replay.cpp"
)

if [ "${1:-}" = --coverage ]; then
  dir=build/fuzz-coverage
  configure "$dir" -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate"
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
dir=build/fuzz
configure "$dir"
failed=0
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t" "$dir/logs"
  log=$dir/logs/$t.log rc=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -dict=fuzz/fpdconn.dict -artifact_prefix="$dir/artifacts/$t/" \
      "$dir/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  # A report the fuzzer itself did not stop on fails the run as well.
  if grep -qE 'ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:|^SUMMARY: ' "$log"; then
    [ $rc -ne 0 ] || rc=1
  fi
  runs=$(sed -nE 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$log" | tail -1 | sed -nE 's/.*(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*/\1/p')
  if [ $rc -eq 0 ]; then
    echo "fuzz $t: ok, ${seconds} s, ${runs:-?} runs, ${rate:-?} exec/s, ${cov}"
  else
    failed=1
    echo "fuzz $t: FAILED (exit $rc); log $log; reproducer(s):"
    ls -1 "$dir/artifacts/$t/" | sed "s|^|  $dir/artifacts/$t/|"
    grep -E 'ERROR|runtime error|SUMMARY|fuzz_[a-z_]+: ' "$log" | head -20
  fi
done
exit $failed
