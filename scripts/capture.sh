#!/usr/bin/env bash
# Records a short fpdconn session into a pcapng file with tcpdump: a simulated
# detector (127.0.0.2) and a connection (127.0.0.1:45000) inside a network
# namespace of their own, the demo's three commands (each resent once: the
# detector answers after 80 ms), a few frames, a message on the image channel,
# a heartbeat break (the detector is stopped) and its repair, a few malformed
# or out-of-sequence datagrams, and the release notice. Needs root.
#
#   bash scripts/capture.sh [--out FILE] [--frames N] [--size WxH] [--chunk N]
#                           [--fpdctl PATH] [--logs DIR]
#
# Prints tcpdump's count ("N packets captured, M dropped by kernel") and
# warns when the kernel dropped any.
#
# --logs keeps what the tools printed (sim.log, connect.log, and sender.log:
# "sent NAME LENGTH SOURCE-PORT DESTINATION-PORT" per datagram), which the
# dissector test compares with the capture.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

out=fpdconn-session.pcapng
frames=3
size=64x64
chunk=2048
fpdctl=""
logs=""
usage() { sed -n '9,10p' "$0" | sed 's/^# \{0,3\}//'; exit "$1"; }
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --chunk) chunk=$2; shift 2 ;;
    --fpdctl) fpdctl=$2; shift 2 ;;
    --logs) logs=$2; shift 2 ;;
    -h|--help) usage 0 ;;
    *) echo "capture.sh: unknown option $1" >&2; usage 2 >&2 ;;
  esac
done

# Paths as given, from the current directory; then work from the repository.
out=$(realpath -m "$out")
[ -z "$logs" ] || logs=$(realpath -m "$logs")
[ -z "$fpdctl" ] || fpdctl=$(realpath -m "$fpdctl")
cd "$repo"

if [ "$(id -u)" -ne 0 ]; then
  echo "capture.sh: needs root (a network namespace and tcpdump)" >&2
  exit 77
fi
for t in ip tcpdump editcap ethtool /usr/bin/python3; do
  command -v "$t" >/dev/null || { echo "capture.sh: $t is missing; run bash scripts/deps.sh" >&2; exit 1; }
done
if [ -z "$fpdctl" ]; then
  fpdctl=build/release/tools/fpdctl/fpdctl
  if [ ! -x "$fpdctl" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release -j"$(nproc)" --target fpdctl >/dev/null
  fi
fi
fpdctl=$(realpath -m "$fpdctl")
[ -x "$fpdctl" ] || { echo "capture.sh: no fpdctl at $fpdctl" >&2; exit 1; }

host_ip=127.0.0.1
host_port=45000
det_ip=127.0.0.2
ns=fpdcap-$$
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
in_ns=(ip netns exec "$ns")  # an array, so that $! of a background job is the program itself
nsx() { "${in_ns[@]}" "$@"; }

# wait_for FILE PATTERN COUNT SECONDS: until FILE holds COUNT lines matching PATTERN.
wait_for() {
  local i n
  for ((i = 0; i < $4 * 20; i++)); do
    n=$(grep -c -- "$2" "$1" 2>/dev/null || true)
    [ "${n:-0}" -ge "$3" ] && return 0
    sleep 0.05
  done
  echo "capture.sh: no '$2' (x$3) in $(basename "$1") after $4 s" >&2
  cat "$1" >&2 || true
  exit 1
}
# stop PID: SIGINT, then wait for it to end by itself.
stop() {
  kill -INT "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

ip netns add "$ns"
# Loopback with an Ethernet-sized MTU and no segmentation offload, so that the
# image stream travels in segments of a real link's size.
nsx ip link set lo mtu 1500 up
nsx ethtool -K lo tso off gso off gro off >/dev/null 2>&1 || true

"${in_ns[@]}" tcpdump -i lo -U --immediate-mode -s 0 -w "$work/raw.pcap" udp or tcp 2>"$work/tcpdump.log" &
pids+=($!); tcpdump_pid=$!
wait_for "$work/tcpdump.log" "listening on" 1 10

"${in_ns[@]}" "$fpdctl" sim --ip "$det_ip" --size "$size" --chunk "$chunk" --delay-ms 80 >"$work/sim.log" 2>&1 &
pids+=($!); sim_pid=$!
wait_for "$work/sim.log" "simulated detector on" 1 10

IFS=x read -r w h <<<"$size"
le32() { printf '%02x %02x %02x %02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
identify="44 43 01 00 0a 00 01 00 00 01"
configure="44 43 01 00 12 00 02 00 00 10 $(le32 "$w") $(le32 "$h")"
start="44 43 01 00 0e 00 03 00 00 20 $(le32 "$frames")"
"${in_ns[@]}" "$fpdctl" connect --local-ip "$host_ip" --local-port "$host_port" --remote-ip "$det_ip" \
  --heartbeat-timeout 1500 --log-dir "$work/" \
  --send "$identify" --send "$configure" --send "$start" \
  --image-send "67 ab 01 00 08 00 00 00" --listen 60 >"$work/connect.log" 2>&1 &
pids+=($!); connect_pid=$!
wait_for "$work/connect.log" "verified" "$frames" 20

# Heartbeat break: the detector stops (no heartbeats, no answers) until the
# host has broken the link and one handshake went unanswered; then it resumes
# and the next handshake repairs the link and the image channel.
sleep 0.3
kill -STOP "$sim_pid"
wait_for "$work/connect.log" "command channel: not Ok" 1 10
sleep 1.0
kill -CONT "$sim_pid"
wait_for "$work/connect.log" "command channel: Ok" 2 10
wait_for "$work/connect.log" "image channel: Ok" 2 10
sleep 1.2

# Datagrams a detector should not send, from the detector's address (a port of
# its own, so the detector's sockets stay as they are), and one unknown
# datagram to the detector's command port.
nsx /usr/bin/python3 - "$host_ip" "$host_port" "$det_ip" >"$work/sender.log" 2>&1 <<'EOF'
import socket, struct, sys, time
host, port, det = sys.argv[1], int(sys.argv[2]), sys.argv[3]
CMD, LINK, HB = 0x9DAB5F70, 0x6DAB5F70, 0x8DAB5F70
def cmd(ptype, need, my, buddy, payload=b""):
    return struct.pack("<IBB10xII", CMD, ptype, need, my, buddy) + payload
reply = bytes.fromhex("44 43 01 00 0a 00 63 00 00 81")
sends = [
    ("request 5", cmd(1, 1, 5, 0, reply), (host, port)),
    ("repeat 5", cmd(1, 1, 5, 0, reply), (host, port)),
    ("late 2", cmd(1, 1, 2, 0, reply), (host, port)),
    ("request 9", cmd(1, 1, 9, 0, reply), (host, port)),
    ("short", struct.pack("<IBB6x", CMD, 1, 1), (host, port)),
    ("oversize", cmd(1, 0, 10, 0, bytes(1480 - 24)), (host, port)),
    ("link24", struct.pack("<IBB18x", LINK, 0, 0), (host, port)),
    ("type3", cmd(3, 0, 0, 0), (host, port)),
    ("heartbeat32", struct.pack("<IB27x", HB, 0xFF), (host, port + 1)),
]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((det, 0))
for name, data, to in sends:
    s.sendto(data, to)
    print("sent", name, len(data), s.getsockname()[1], to[1])
    time.sleep(0.02)
g = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
g.bind((host, 0))
g.sendto(b"GARBAGE!", (det, 27888))
print("sent garbage", 8, g.getsockname()[1], 27888)
EOF
sleep 0.5

stop "$connect_pid"
stop "$sim_pid"
sleep 0.2
stop "$tcpdump_pid"
pids=()
# tcpdump's own count, as it printed it at the end: what the kernel dropped
# is missing from the capture (the dissector reports it as capture loss).
captured=$(sed -nE 's/^([0-9]+) packets? captured$/\1/p' "$work/tcpdump.log")
dropped=$(sed -nE 's/^([0-9]+) packets? dropped by kernel$/\1/p' "$work/tcpdump.log")
echo "capture.sh: ${captured:-?} packets captured, ${dropped:-?} dropped by kernel"
if [ "${dropped:-0}" != 0 ]; then
  echo "capture.sh: warning: the kernel dropped ${dropped:-an unknown number of} packets; the capture lacks them" >&2
fi

mkdir -p "$(dirname "$out")"
editcap -F pcapng --capture-comment \
  "fpdconn session by scripts/capture.sh: simulated detector $det_ip, host $host_ip:$host_port, $frames frames of $size" \
  "$work/raw.pcap" "$out"
if [ -n "$logs" ]; then
  mkdir -p "$logs"
  cp "$work"/sim.log "$work"/connect.log "$work"/sender.log "$logs"/
fi
echo "capture.sh: $(basename "$out"): $(stat -c %s "$out") bytes"
