"""python3 -m fpdconn.demo: frames from a simulated detector into numpy arrays, verified one by one.

A simulated detector runs in this process (127.0.0.2, or a free 127.x.y.z
when that one is taken); a Connection from 127.0.0.1 sends Identify and
Configure, starts the acquisition, assembles every frame into a 2-D uint16
array (verifying each chunk's CRC-32 and the chunks' order), prints progress
and a summary, and writes the last frame as a PNG. Exit status 0 when every
frame verified, 1 otherwise, 2 for a bad option, 3 when opening failed, 4
when the simulator could not start.
"""

import argparse
import os
import random
import sys
import threading
import time
from typing import Optional, Sequence, Tuple

import fpdconn
from fpdconn import demoformat as df
from fpdconn._png import downscale_to_8bit, write_png_gray8

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_OPEN_FAILED, EXIT_SIM_FAILED = 0, 1, 2, 3, 4


def _size(text: str) -> Tuple[int, int]:
    try:
        w, h = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not WIDTHxHEIGHT") from None
    if not (1 <= w <= 65535 and 1 <= h <= 65535):
        raise argparse.ArgumentTypeError(f"'{text}': width and height are 1 to 65535")
    return w, h


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python3 -m fpdconn.demo", description=__doc__.split("\n\n")[1],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--frames", type=int, default=100, help="frames to stream (default 100)")
    p.add_argument("--size", type=_size, default=(3072, 3072), help="frame size in pixels (default 3072x3072)")
    p.add_argument("--fps", type=int, default=0, help="frame rate of the detector, 0 = as fast as taken (default 0)")
    p.add_argument("--sim-ip", default=None, help="address of the simulated detector (default 127.0.0.2 or a free one)")
    p.add_argument("--sim-port", type=int, default=27888, help="command port of the simulated detector")
    p.add_argument("--local-ip", default="127.0.0.1", help="host address of the connection (default 127.0.0.1)")
    p.add_argument("--local-port", type=int, default=0, help="host command port (default: a free pair from 47000 up)")
    p.add_argument("--png", default="fpdconn-demo.png", help="picture of the last frame (default ./fpdconn-demo.png)")
    p.add_argument("--png-size", type=int, default=768, help="longest side of the picture (default 768)")
    p.add_argument("--no-png", action="store_true", help="write no picture")
    p.add_argument("--log-dir", default=None,
                   help="directory of the library's log file (default $XDG_STATE_HOME/fpdconn or ~/.local/state/fpdconn)")
    p.add_argument("--stall-timeout", type=float, default=20.0, help="give up after S seconds without image data")
    p.add_argument("--quiet-sim", action="store_true", help="print no event lines of the simulated detector")
    return p


class _Out:
    """Lines on stdout, stamped with the seconds since the demo started."""

    def __init__(self) -> None:
        self.start = time.monotonic()

    def line(self, text: str) -> None:
        print(text, flush=True)

    def stamped(self, text: str, when: Optional[float] = None) -> None:
        when = time.monotonic() if when is None else when
        print(f"[{when - self.start:8.3f} s] {text}", flush=True)


class _SimEvents:
    """Prints the simulated detector's events as they happen, from a thread of its own."""

    def __init__(self, sim: fpdconn.Simulator, out: _Out, quiet: bool) -> None:
        self._sim, self._out, self._quiet = sim, out, quiet
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, name="demo-sim-events", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.wait(0.02):
            self.flush()

    def flush(self) -> None:
        with self._lock:
            for when, text in self._sim.take_events():
                if not self._quiet:
                    self._out.stamped(f"detector: {text}", when)

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(1.0)
        self.flush()


def _start_simulator(args: argparse.Namespace, out: _Out) -> fpdconn.Simulator:
    given = args.sim_ip is not None
    ip = args.sim_ip or "127.0.0.2"
    rng = random.Random()
    last: OSError = OSError("no address for the simulated detector")
    for attempt in range(1 if given else 20):
        if attempt:
            ip = f"127.{rng.randint(1, 254)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}"
        sim = fpdconn.Simulator(ip, cmd_port=args.sim_port, width=args.size[0], height=args.size[1], fps=args.fps)
        try:
            sim.start()
            return sim
        except OSError as e:
            last = e
            out.line(f"simulated detector: {e}{'' if given else '; trying another address'}")
    raise last


def _open(args: argparse.Namespace, sim: fpdconn.Simulator, out: _Out) -> fpdconn.Connection:
    rng = random.Random()
    choose = args.local_port == 0
    port = args.local_port or 47000 + 2 * rng.randrange(1000)
    for attempt in range(10 if choose else 1):
        if attempt:
            port = 47000 + 2 * rng.randrange(1000)
        conn = fpdconn.Connection(args.local_ip, sim.ip, local_port=port, remote_port=sim.cmd_port,
                                  log_dir=args.log_dir, log_priority=3, framing=fpdconn.DemoFraming(),
                                  on_state=lambda e: out.stamped(f"connection: {_describe(e)}"))
        out.line(f"host {args.local_ip}, command port {port}, heartbeat port {port + 1}; library log {conn.log_path}")
        try:
            conn.open()
            return conn
        except fpdconn.OpenError as e:
            if e.code != 45 or not choose:
                raise
            out.line(f"Open: {e.code} ({e.meaning}); trying another port")
    raise fpdconn.OpenError(45, fpdconn.OPEN_RESULTS[45], conn.log_path)


def _describe(e: fpdconn.StateEvent) -> str:
    if e.channel == "command":
        return "command channel: " + ("Ok" if e.value else "not Ok")
    name = e.value.name if isinstance(e.value, fpdconn.ChannelState) else "?"
    return f"image channel: {name} ({int(e.value)})"


def _command(conn: fpdconn.Connection, code: int, tag: int, cmd_args: Sequence[int], what: str, out: _Out) -> bool:
    """Sends a demo command and waits for its reply; True when it was done."""
    t0 = time.monotonic()
    sent = conn.send_cmd(df.encode_command(code, tag, cmd_args), wait=True)
    send_ms = (time.monotonic() - t0) * 1000
    reply = None
    deadline = t0 + 2.0
    while reply is None and time.monotonic() < deadline:
        p = conn.next_packet(timeout=max(0.0, deadline - time.monotonic()))
        c = df.decode_command(p.data) if p is not None else None
        if c is not None and c.code == code | df.REPLY_FLAG and c.tag == tag:
            reply = c
    line = f"command {what} (tag {tag}): SendCmd {sent} bytes, returned after {send_ms:.1f} ms; "
    if reply is None:
        line += "NO REPLY within 2 s"
    elif reply.status != df.STATUS_DONE:
        line += f"reply status {reply.status}"
    else:
        line += f"reply after {(time.monotonic() - t0) * 1000:.1f} ms"
        if code == df.IDENTIFY and len(reply.args) >= 4:
            line += f": {reply.args[0]} x {reply.args[1]} x {reply.args[2]} bit, serial {reply.args[3]}"
    out.line(line)
    return reply is not None and reply.status == df.STATUS_DONE


def run(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the demo with command-line arguments; returns the exit status."""
    try:
        args = _parser().parse_args(argv)
    except SystemExit as e:
        return EXIT_OK if e.code == 0 else EXIT_USAGE
    if args.frames < 1 or args.png_size < 16 or not 1 <= args.sim_port <= 65534 or \
            not 0 <= args.local_port <= 65534 or args.fps < 0:
        print("python3 -m fpdconn.demo: --frames >= 1, --png-size >= 16, ports 1..65534, --fps >= 0",
              file=sys.stderr)
        return EXIT_USAGE
    out = _Out()
    w, h = args.size
    out.line(f"fpdconn demo: {args.frames} frames of {w} x {h} x 16 bit ({w * h * 2 / 1e6:.1f} MB each) "
             "from a simulated detector, into numpy arrays")
    try:
        sim = _start_simulator(args, out)
    except OSError as e:
        print(f"python3 -m fpdconn.demo: the simulated detector could not start: {e}", file=sys.stderr)
        return EXIT_SIM_FAILED

    events = _SimEvents(sim, out, args.quiet_sim)
    try:
        t_open = time.monotonic()
        try:
            conn = _open(args, sim, out)
        except fpdconn.OpenError as e:
            events.flush()
            out.line(f"Open failed: {e.code} ({e.meaning})")
            return EXIT_OPEN_FAILED
        events.flush()
        out.line(f"Open: 0 (success) in {time.monotonic() - t_open:.2f} s")
        with conn:
            return _stream(args, sim, conn, out, events)
    finally:
        events.stop()
        sim.stop()


def _stream(args: argparse.Namespace, sim: fpdconn.Simulator, conn: fpdconn.Connection, out: _Out,
            events: _SimEvents) -> int:
    w, h = args.size
    errors = 0
    errors += not _command(conn, df.IDENTIFY, 1, (), "Identify", out)
    errors += not _command(conn, df.CONFIGURE, 2, (w, h, args.fps), f"Configure {w}x{h}", out)
    frames = df.FrameAssembler()
    last = None
    stalled = False
    t_start = time.monotonic()
    t_last_frame = t_start
    if _command(conn, df.START_ACQUISITION, 3, (args.frames,), f"StartAcquisition {args.frames} frames", out):
        step = max(1, args.frames // 10)
        next_line = step
        last_data = time.monotonic()
        while frames.verified + frames.failed < args.frames:
            unit = conn.next_unit(timeout=0.5)
            now = time.monotonic()
            if unit is None:
                if now - last_data > args.stall_timeout:
                    stalled = True
                    break
                continue
            last_data = now
            frame = frames.add(unit)
            if frame is None:
                continue
            t_last_frame = now
            if frame.ok:
                last = frame
            done = frames.verified + frames.failed
            if done >= next_line:
                secs = now - t_start
                out.line(f"progress: {done:4d}/{args.frames} frames  {done / secs:7.1f} frames/s  "
                         f"{frames.image_bytes / 1e6 / secs:8.1f} MB/s"
                         + (f"  {frames.failed} FAILED" if frames.failed else ""))
                next_line += step
    else:
        errors += 1
    seconds = t_last_frame - t_start
    if stalled:
        out.line(f"the stream STALLED: no image data for {args.stall_timeout:g} s")
    errors += not _command(conn, df.STOP_ACQUISITION, 4, (), "StopAcquisition", out)

    png_ok = True
    if not args.no_png:
        if last is None:
            png_ok = False
            out.line("no verified frame: no picture written")
        else:
            try:
                small = downscale_to_8bit(last.pixels, args.png_size)
                write_png_gray8(args.png, small)
                out.line(f"picture of frame {last.number} written to {os.path.abspath(args.png)} "
                         f"({small.shape[1]} x {small.shape[0]}, 8-bit grey)")
            except OSError as e:
                png_ok = False
                out.line(f"PICTURE NOT WRITTEN: {e}")

    conn.close()
    sim.wait_for("release_notice", 1, 1.0)
    events.flush()
    stats = conn.stats
    all_ok = frames.verified == args.frames and frames.failed == 0 and frames.incomplete == 0
    passed = all_ok and not stalled and errors == 0 and png_ok
    fps = frames.verified / seconds if seconds > 0 else 0.0
    mbs = frames.image_bytes / 1e6 / seconds if seconds > 0 else 0.0
    out.line("summary:")
    out.line(f"  frames     {frames.verified} of {args.frames} verified, {frames.failed} failed, "
             f"{frames.incomplete} incomplete, {frames.missed} missed")
    out.line(f"  bytes      {frames.image_bytes} bytes of image data ({frames.image_bytes / 1e6:.1f} MB) in "
             f"{frames.chunks} chunks")
    out.line(f"  rate       {fps:.1f} frames/s, {mbs:.1f} MB/s over {seconds:.2f} s")
    out.line(f"  errors     {len(frames.problems)} problems, {errors} commands without reply")
    out.line(f"  connection {stats.units} units, {stats.packets} command packets, {stats.heartbeats} heartbeats, "
             f"{stats.state_changes} state changes, {stats.unit_waits} waits for the consumer")
    out.line(f"  detector   sent {sim.frames_sent} frames; received {sim.count('handshake')} handshake(s), "
             f"{sim.count('request')} command packets, {sim.count('heartbeat')} host heartbeats, "
             f"{sim.count('release_notice')} release notice(s)")
    for p in frames.problems:
        out.line(f"  problem    {p}")
    out.line("  result     " + ("PASS: every frame verified" if passed else "FAIL"))
    return EXIT_OK if passed else EXIT_FAILED


if __name__ == "__main__":
    sys.exit(run())
