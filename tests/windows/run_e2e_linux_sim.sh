#!/bin/sh
# Runs the Windows end-to-end test program (under Wine) against the
# Linux-built detector simulator, started here as a process of its own with
# a bounded lifetime. The test asks for the heartbeat break through files in
# the control folder: "pause" stops the simulator process (no heartbeats, no
# answers), "resume" continues it; each is acknowledged with "<name>.done".
#
# usage: run_e2e_linux_sim.sh FPDCTL CONTROL_DIR EMULATOR... TEST_EXE
set -u
fpdctl=$1
control=$2
shift 2
ip=127.0.5.11
port=45030

rm -rf "$control"
mkdir -p "$control"
"$fpdctl" sim --ip "$ip" --heartbeat-ms 100 --duration 150 >"$control/sim.log" 2>&1 &
sim=$!
ctl=
cleanup() {
  [ -n "$ctl" ] && kill "$ctl" 2>/dev/null
  kill -CONT "$sim" 2>/dev/null
  kill "$sim" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Up when it has printed its addresses (bounded wait).
i=0
until grep -q "simulated detector on" "$control/sim.log" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 100 ] || ! kill -0 "$sim" 2>/dev/null; then
    echo "the simulator did not start:"; cat "$control/sim.log"; exit 1
  fi
  sleep 0.05
done

# The controller: acts on the test's requests; never leaves the simulator
# paused for more than 15 s, and ends after 150 s at the latest.
(
  paused_at=
  n=0
  while [ $n -lt 3000 ] && kill -0 "$sim" 2>/dev/null; do
    if [ -f "$control/pause" ] && [ ! -f "$control/pause.done" ]; then
      kill -STOP "$sim"; paused_at=$n; touch "$control/pause.done"
    fi
    if [ -f "$control/resume" ] && [ ! -f "$control/resume.done" ]; then
      kill -CONT "$sim"; paused_at=; touch "$control/resume.done"
    fi
    if [ -n "$paused_at" ] && [ $((n - paused_at)) -gt 300 ]; then kill -CONT "$sim"; paused_at=; fi
    n=$((n + 1))
    sleep 0.05
  done
) &
ctl=$!

FPD_E2E_SIM_IP=$ip FPD_E2E_LOCAL_PORT=$port FPD_E2E_CONTROL_DIR="Z:$control" \
  "$@" --gtest_filter=EndToEnd.LinuxSimulatorProcess
rc=$?
if [ $rc -ne 0 ]; then echo "--- simulator output:"; cat "$control/sim.log"; fi
exit $rc
