#!/usr/bin/python3
"""Demo frames per second into numpy arrays, beside fpdctl demo's rate in the same run.

Each round runs `fpdctl demo` (the C++ demo: its sink checks every chunk's
CRC) and then the same stream into Python: a Simulator in this process
renders the frames as fpdctl's does, a Connection delivers the units
(DemoFraming, then LengthPrefixed), and demoformat.FrameAssembler checks
every chunk's CRC and assembles each frame into a 2-D uint16 array. Rates
run from the start of the stream to the last verified frame. The figures are
medians over the rounds; each ratio is the median of the rounds' ratios.

With --receiving, a second comparison takes the simulator's rendering out
(it repeats 4 pre-rendered frames): Python against bench/demo_stream's
"library" figure, the same stream into the C++ demo sink.

Run from the repository after a release build:
    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_frames.py
"""

import argparse
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

import fpdconn
from fpdconn import demoformat as df


def _start_sim(**knobs):
    rng = random.Random()
    for _ in range(30):
        ip = f"127.{rng.randint(100, 199)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}"
        sim = fpdconn.Simulator(ip, **knobs)
        try:
            sim.start()
            return sim
        except OSError:
            continue
    raise SystemExit("no address for the simulator")


def _open(sim, framing, log_dir):
    rng = random.Random()
    for _ in range(20):
        conn = fpdconn.Connection("127.0.0.1", sim.ip, local_port=47000 + 2 * rng.randrange(4000),
                                  log_dir=log_dir, log_priority=3, framing=framing)
        try:
            conn.open()
            return conn
        except fpdconn.OpenError as e:
            if e.code != 45:
                raise
    raise SystemExit("no free local port")


def python_rate(framing, frames, w, h, log_dir, repeat=0, warm_up=0):
    """Frames per second into numpy arrays, every chunk's CRC checked; None when a frame failed."""
    sim = _start_sim(width=w, height=h, repeat_frames=repeat)
    try:
        conn = _open(sim, framing, log_dir)
        try:
            fa = df.FrameAssembler()
            total = frames + warm_up
            sim.start_stream(total, w, h)
            start = time.monotonic()
            t_first = t_last = start
            deadline = start + 120
            while fa.verified + fa.failed < total and time.monotonic() < deadline:
                unit = conn.next_unit(timeout=1.0)
                if unit is not None and fa.add(unit) is not None:
                    t_last = time.monotonic()
                    if fa.verified + fa.failed == warm_up:
                        t_first = t_last
        finally:
            conn.close()
    finally:
        sim.stop()
    if fa.verified != total:
        return None
    return frames / (t_last - t_first)


def fpdctl_rate(fpdctl, frames, w, h, log_dir):
    r = subprocess.run([fpdctl, "demo", "--frames", str(frames), "--size", f"{w}x{h}", "--no-png",
                        "--progress", "none", "--quiet-sim", "--log-dir", log_dir],
                       capture_output=True, text=True, timeout=300)
    m = re.search(r"rate\s+([0-9.]+) frames/s", r.stdout)
    if r.returncode != 0 or not m:
        raise SystemExit(f"fpdctl demo failed:\n{r.stdout}{r.stderr}")
    return float(m.group(1))


def demo_stream_rate(program):
    r = subprocess.run([program], capture_output=True, text=True, timeout=300)
    m = re.search(r"library.*?([0-9.]+) frames/s", r.stdout)
    if r.returncode != 0 or not m:
        raise SystemExit(f"demo_stream failed:\n{r.stdout}{r.stderr}")
    return float(m.group(1))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/release", help="the build directory (default build/release)")
    p.add_argument("--frames", type=int, default=100)
    p.add_argument("--size", default="3072x3072")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--receiving", action="store_true", help="also compare without the simulator's rendering")
    a = p.parse_args()
    w, h = (int(v) for v in a.size.split("x"))
    fpdctl = os.path.join(a.build, "tools", "fpdctl", "fpdctl")
    framings = {"DemoFraming": fpdconn.DemoFraming(),
                "LengthPrefixed": fpdconn.LengthPrefixed(offset=12, size=4, adjust=32)}
    rates = {"fpdctl demo": []}
    rates.update({name: [] for name in framings})
    with tempfile.TemporaryDirectory() as log_dir:
        for _ in range(a.rounds):
            rates["fpdctl demo"].append(fpdctl_rate(fpdctl, a.frames, w, h, log_dir))
            for name, framing in framings.items():
                r = python_rate(framing, a.frames, w, h, log_dir)
                if r is None:
                    raise SystemExit(f"python {name}: a frame did not verify")
                rates[name].append(r)
        print(f"python_frames: {a.frames} frames of {w} x {h} x 16 bit, every chunk's CRC checked, "
              f"median of {a.rounds} rounds")
        base = rates["fpdctl demo"]
        print(f"  fpdctl demo (C++ sink):                  {statistics.median(base):7.1f} frames/s")
        for name in framings:
            ratio = statistics.median(r / b for r, b in zip(rates[name], base))
            print(f"  python {name + ' into numpy:':33s}{statistics.median(rates[name]):7.1f} frames/s"
                  f"   ratio {ratio:.2f}")
        if a.receiving:
            program = os.path.join(a.build, "bench", "demo_stream")
            cpp = demo_stream_rate(program)
            py = [python_rate(fpdconn.DemoFraming(), 100, 3072, 3072, log_dir, repeat=4, warm_up=20)
                  for _ in range(3)]
            if None in py:
                raise SystemExit("python (repeated frames): a frame did not verify")
            print("  without the simulator's rendering (4 repeated frames, 100 timed after 20):")
            print(f"    demo_stream library (C++ sink):        {cpp:7.1f} frames/s")
            print(f"    python DemoFraming into numpy:         {max(py):7.1f} frames/s   ratio {max(py) / cpp:.2f}"
                  "   (best of 3, as demo_stream)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
