#!/bin/sh
# One fuzz target's run, as a test (scripts/fuzz.sh runs them through ctest):
#   run.sh TARGET-BINARY SECONDS BUILD-DIR SOURCE-DIR
# Starts from the seeds (fuzz/corpus/<target>/) and from what earlier runs
# found (<build>/corpus/<target>/). A crash, a sanitizer report, a leak, a hang
# (10 s on one input) or running out of memory fails it; the input that caused
# it stays in <build>/artifacts/<target>/. Its summary line is written to
# <build>/logs/<target>.summary, the fuzzer's output to <build>/logs/<target>.log.
set -u
bin=$1 seconds=$2 dir=$3 src=$4
t=$(basename "$bin")
mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t" "$dir/logs"
log=$dir/logs/$t.log summary=$dir/logs/$t.summary rc=0
"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict="$src/fuzz/fpdconn.dict" -artifact_prefix="$dir/artifacts/$t/" \
  "$dir/corpus/$t" "$src/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
# A report the fuzzer itself did not stop on fails the run as well.
if grep -qE 'ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:|^SUMMARY: ' "$log"; then
  [ $rc -ne 0 ] || rc=1
fi
runs=$(sed -nE 's/^stat::number_of_executed_units: *//p' "$log")
rate=$(sed -nE 's/^stat::average_exec_per_sec: *//p' "$log")
cov=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$log" | tail -1 | sed -nE 's/.*(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*/\1/p')
if [ $rc -eq 0 ]; then
  echo "fuzz $t: ok, ${seconds} s, ${runs:-?} runs, ${rate:-?} exec/s, ${cov}" >"$summary"
else
  {
    echo "fuzz $t: FAILED (exit $rc); log $log; reproducer(s):"
    ls -1 "$dir/artifacts/$t/" | sed "s|^|  $dir/artifacts/$t/|"
    grep -E 'ERROR|runtime error|SUMMARY|fuzz_[a-z_]+: ' "$log" | head -20
  } >"$summary"
fi
cat "$summary"
exit $rc
