"""python3 -m fpdconn: the package's command line, as fpdctl's.

Commands:
  demo      the main job without hardware: a simulated detector in this process streams
            frames into a connection; every frame is verified, the last one saved as PNG
  sim       the simulated detector alone, until interrupted, with its address and fault options
  connect   a connection to a detector: prints state changes and received packets, sends
            commands given in hex

'python3 -m fpdconn COMMAND --help' describes a command. Exit status as fpdctl's:
0 success, 1 the job did not succeed, 2 a bad option, 3 open failed, 4 the
simulator could not bind its sockets.
"""

import argparse
import signal
import sys
import threading
import time
from typing import Callable, Dict, List, NoReturn, Optional, Sequence

import fpdconn
from fpdconn import demo as _demo
from fpdconn import demoformat as df

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_OPEN_FAILED, EXIT_SIM_FAILED = 0, 1, 2, 3, 4
PROG = "python3 -m fpdconn"


class _Parser(argparse.ArgumentParser):
    """argparse with fpdctl's exit status for a bad option (2) and help (0), raised instead of exiting."""

    def exit(self, status: int = 0, message: Optional[str] = None) -> NoReturn:
        if message:
            print(message, file=sys.stderr, end="")
        raise _Exit(status)


class _Exit(Exception):
    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


# WIDTHxHEIGHT, as the demo reads it.
_size = _demo._size


def _hex(text: str) -> bytes:
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not hex bytes") from None


def _until_interrupted(duration: Optional[float]) -> None:
    """Returns after duration seconds (None: never), or at Ctrl-C / SIGTERM."""
    done = threading.Event()
    previous = signal.signal(signal.SIGTERM, lambda *_: done.set())
    try:
        deadline = None if not duration else time.monotonic() + duration
        while not done.is_set():
            left = 0.2 if deadline is None else min(0.2, deadline - time.monotonic())
            if left <= 0:
                return
            done.wait(left)
    except KeyboardInterrupt:
        pass
    finally:
        signal.signal(signal.SIGTERM, previous)


def sim_main(argv: Sequence[str]) -> int:
    p = _Parser(prog=f"{PROG} sim", description="Runs the simulated detector until interrupted (Ctrl-C). "
                "It answers handshakes, acknowledges requests, answers the demo commands, sends heartbeats "
                "and streams frames on the image connection; the options switch on its faults.")
    p.add_argument("--ip", default="127.0.0.2", help="address every socket binds to (default 127.0.0.2)")
    p.add_argument("--port", type=int, default=27888, help="command port; the heartbeat port is N+1 (default 27888)")
    p.add_argument("--image-port", type=int, default=27999, help="image port (default 27999)")
    p.add_argument("--heartbeat-ms", type=int, default=500, help="interval of the heartbeats in ms (default 500)")
    p.add_argument("--no-heartbeat", action="store_true", help="send no heartbeats")
    p.add_argument("--handshake", choices=("accept", "occupied", "ignore"), default="accept",
                   help="how handshakes are answered (default accept)")
    p.add_argument("--no-ack", action="store_true", help="do not acknowledge the host's requests")
    p.add_argument("--delay-ms", type=int, default=0, help="delay of answers, acknowledgements and replies")
    p.add_argument("--image", choices=("accept", "refuse", "drop"), default="accept",
                   help="refuse: no listener; drop: accept, then close at once (default accept)")
    p.add_argument("--size", type=_size, default=(3072, 3072), help="frame size until a Configure command")
    p.add_argument("--fps", type=int, default=0, help="frame rate until a Configure command, 0 = as fast as possible")
    p.add_argument("--stream", type=int, default=None, help="stream N frames once a host connects (0 = endless)")
    p.add_argument("--chunk", type=int, default=32768, help="payload bytes of each image chunk (default 32768)")
    p.add_argument("--duration", type=float, default=None, help="stop after S seconds (default: until interrupted)")
    p.add_argument("--quiet", action="store_true", help="print no event lines")
    a = p.parse_args(argv)
    try:
        sim = fpdconn.Simulator(a.ip, cmd_port=a.port, image_port=a.image_port, heartbeat_ms=a.heartbeat_ms,
                                heartbeats=not a.no_heartbeat, handshake=a.handshake, ack=not a.no_ack,
                                delay_ms=a.delay_ms, image=a.image, width=a.size[0], height=a.size[1], fps=a.fps,
                                chunk=a.chunk)
    except (TypeError, ValueError) as e:
        print(f"{PROG} sim: {e}", file=sys.stderr)
        return EXIT_USAGE
    try:
        sim.start()
    except OSError as e:
        print(f"{PROG} sim: {e}", file=sys.stderr)
        return EXIT_SIM_FAILED
    print(f"simulated detector on {a.ip}: command port {a.port}, heartbeat port {a.port + 1}, "
          f"image port {a.image_port}", flush=True)
    stop = threading.Event()

    def events() -> None:
        streamed = 0
        while not stop.wait(0.05):
            for when, text in sim.take_events():
                if not a.quiet:
                    print(f"[{when:.3f}] {text}", flush=True)
            if a.stream is not None and sim.image_connections > streamed and not sim.streaming:
                streamed = sim.image_connections
                sim.start_stream(a.stream)

    thread = threading.Thread(target=events, daemon=True)
    thread.start()
    try:
        _until_interrupted(a.duration)
    finally:
        stop.set()
        thread.join(1.0)
        sim.stop()
    return EXIT_OK


def connect_main(argv: Sequence[str]) -> int:
    p = _Parser(prog=f"{PROG} connect", description="Opens a connection to a detector, prints each channel-state "
                "change and every packet the detector sends, sends the commands given with --send, stays "
                "connected for --listen seconds and closes. When open fails it prints the cause the library's "
                "log tells and the log lines that name it.")
    p.add_argument("--local-ip", required=True, help="host address the channels bind to")
    p.add_argument("--local-port", type=int, default=0, help="host command port, heartbeat port N+1 "
                   "(default: a free pair from 47000 up)")
    p.add_argument("--remote-ip", required=True, help="the detector's address")
    p.add_argument("--remote-port", type=int, default=27888, help="the detector's command port (default 27888)")
    p.add_argument("--heartbeat-timeout", type=int, default=3000, help="heartbeat time-out in ms (default 3000)")
    p.add_argument("--log-priority", type=int, default=0, help="0 = everything .. 4 = only always-lines (default 0)")
    p.add_argument("--log-dir", default=None, help="directory of the log file (default: the per-user state folder)")
    p.add_argument("--send", type=_hex, action="append", default=[], help="send this command payload; repeatable")
    p.add_argument("--no-wait", action="store_true", help="send the commands without waiting for the response")
    p.add_argument("--listen", type=float, default=5.0, help="stay connected S seconds, 0 = until interrupted")
    p.add_argument("--dump", type=int, default=32, help="bytes of each received packet shown in hex (default 32)")
    p.add_argument("--image-dumps", type=int, default=10, help="image packets shown before they are only counted")
    a = p.parse_args(argv)

    def show(e: fpdconn.StateEvent) -> None:
        name = e.value.name if isinstance(e.value, fpdconn.ChannelState) else ("Ok" if e.value else "not Ok")
        print(f"state: {e.channel} channel {name}", flush=True)

    ports: List[int] = [a.local_port] if a.local_port else [47000 + 2 * i for i in range(50)]
    conn: Optional[fpdconn.Connection] = None
    try:
        for port in ports:
            conn = fpdconn.Connection(a.local_ip, a.remote_ip, local_port=port, remote_port=a.remote_port,
                                      heartbeat_timeout_ms=a.heartbeat_timeout, log_dir=a.log_dir,
                                      log_priority=a.log_priority, framing=fpdconn.DemoFraming(), on_state=show)
            try:
                conn.open()
                break
            except fpdconn.OpenError as e:
                if e.reason == "port_in_use" and not a.local_port and port != ports[-1]:
                    continue
                print(f"Open failed: {e.code} ({e.meaning})", file=sys.stderr)
                if e.cause:
                    print(f"cause: {e.cause}", file=sys.stderr)
                print(f"library log {e.log_path}" + (", its lines since Open began:" if e.lines else ""),
                      file=sys.stderr)
                for line in e.lines:
                    print(f"  {line}", file=sys.stderr)
                return EXIT_OPEN_FAILED
    except (TypeError, ValueError) as e:
        print(f"{PROG} connect: {e}", file=sys.stderr)
        return EXIT_USAGE
    if conn is None:
        return EXIT_USAGE
    opened: fpdconn.Connection = conn
    print(f"Open: 0 (success); host {a.local_ip}:{conn.local_port}; library log {conn.log_path}", flush=True)
    status = EXIT_OK
    images = [0]
    stop = threading.Event()

    def packets() -> None:
        while not stop.is_set():
            pkt = opened.next_packet(timeout=0.1)
            if pkt is not None:
                c = df.decode_command(pkt.data)
                what = f" demo {c}" if c is not None else ""
                print(f"command packet from {pkt.sender[0]}:{pkt.sender[1]}, {len(pkt.data)} bytes: "
                      f"{pkt.data[:a.dump].hex(' ')}{what}", flush=True)

    def units(unit: fpdconn.Unit) -> None:
        images[0] += 1
        if images[0] <= a.image_dumps:
            print(f"image packet, {unit.size} bytes: {bytes(unit[:a.dump]).hex(' ')}", flush=True)

    reader = threading.Thread(target=packets, daemon=True)
    reader.start()
    receiver = conn.on_unit(units)
    try:
        for payload in a.send:
            try:
                n = conn.send_cmd(payload, wait=not a.no_wait)
                print(f"sent {n} bytes", flush=True)
            except (fpdconn.SendError, ValueError) as e:
                print(f"send failed: {e}", file=sys.stderr)
                status = EXIT_FAILED
        _until_interrupted(a.listen or None)
    finally:
        stop.set()
        conn.close()
        reader.join(1.0)
        receiver.join(1.0)
    s = conn.stats
    print(f"closed: {s.units} image units ({s.unit_bytes} bytes), {s.packets} command packets, "
          f"{s.heartbeats} heartbeats, {s.state_changes} state changes", flush=True)
    return status


COMMANDS: Dict[str, Callable[[Sequence[str]], int]] = {"demo": _demo.run, "sim": sim_main,
                                                       "connect": connect_main}


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if not args or args[0] in ("help", "-h", "--help"):
        print(__doc__.split("\n\n", 1)[1] if __doc__ else "")
        return EXIT_OK if args else EXIT_USAGE
    if args[0] == "--version" or "--version" in args[1:2]:
        print(f"fpdconn {fpdconn.__version__}")
        return EXIT_OK
    command = COMMANDS.get(args[0])
    if command is None:
        print(f"{PROG}: unknown command '{args[0]}' (demo, sim, connect; see {PROG} --help)", file=sys.stderr)
        return EXIT_USAGE
    try:
        return command(args[1:])
    except _Exit as e:
        return e.status


if __name__ == "__main__":
    sys.exit(main())
