#!/usr/bin/python3
"""Demo frames per second into numpy arrays, beside fpdctl demo's rate in the same run.

Each round runs `fpdctl demo` (the C++ demo: its sink checks every chunk's
CRC) and then the same stream into Python, each as a process of its own
pinned to the same cores (--cores): a Simulator in the Python process renders
the frames as fpdctl's does, and a Connection delivers them
  - through frames() (DemoFraming): the package assembles each frame in C++,
    checking every chunk's CRC-32, straight from the library's ring into the
    frame's numpy array (one copy);
  - as units into demoformat.FrameAssembler (DemoFraming, then
    LengthPrefixed): every chunk's CRC checked in Python, each unit copied out
    of the ring and again into the frame.
Rates run from the start of the stream to the last verified frame. CPU per GB
is each process's CPU time (user + system, its simulator included, as
fpdctl demo's) over the frames' bytes. The figures are medians over the
rounds; each ratio is the median of the rounds' ratios.

With --receiving, a second comparison takes the simulator's rendering out
(it repeats 4 pre-rendered frames): Python against bench/demo_stream's
"library" figure, the same stream into the C++ demo sink.

Run from the repository after a release build:
    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_frames.py
"""

import argparse
import json
import os
import random
import re
import resource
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


FRAMINGS = {"DemoFraming": fpdconn.DemoFraming, "LengthPrefixed": lambda: fpdconn.LengthPrefixed(12, 4, adjust=32)}


def python_rate(way, frames, w, h, log_dir, repeat=0, warm_up=0):
    """Frames per second into numpy arrays, every chunk's CRC checked; None when a frame failed.

    way: "frames" (conn.frames(), assembled in C++) or a framing's name (units into FrameAssembler).
    """
    framing = fpdconn.DemoFraming() if way == "frames" else FRAMINGS[way]()
    sim = _start_sim(width=w, height=h, repeat_frames=repeat)
    total = frames + warm_up
    verified = 0
    try:
        conn = _open(sim, framing, log_dir)
        try:
            if way == "frames":
                steps = conn.frames(timeout=30.0)
            fa = df.FrameAssembler()
            sim.start_stream(total, w, h)
            start = time.monotonic()
            t_first = t_last = start
            deadline = start + 120
            if way == "frames":
                for frame in steps:
                    if not frame.ok:
                        return None
                    verified += 1
                    t_last = time.monotonic()
                    if verified == warm_up:
                        t_first = t_last
                    if verified == total:
                        break
            else:
                while fa.verified + fa.failed < total and time.monotonic() < deadline:
                    unit = conn.next_unit(timeout=1.0)
                    if unit is not None and fa.add(unit) is not None:
                        t_last = time.monotonic()
                        if fa.verified + fa.failed == warm_up:
                            t_first = t_last
                verified = fa.verified
        finally:
            conn.close()
    finally:
        sim.stop()
    if verified != total:
        return None
    return frames / (t_last - t_first)


def _child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def _pinned(cores, cmd):
    return ["taskset", "-c", cores, *cmd] if cores else cmd


def fpdctl_run(fpdctl, frames, w, h, log_dir, cores):
    """(frames/s, CPU seconds) of one fpdctl demo."""
    cpu = _child_cpu()
    r = subprocess.run(_pinned(cores, [fpdctl, "demo", "--frames", str(frames), "--size", f"{w}x{h}", "--no-png",
                                       "--progress", "none", "--quiet-sim", "--log-dir", log_dir]),
                       capture_output=True, text=True, timeout=300)
    m = re.search(r"rate\s+([0-9.]+) frames/s", r.stdout)
    if r.returncode != 0 or not m:
        raise SystemExit(f"fpdctl demo failed:\n{r.stdout}{r.stderr}")
    return float(m.group(1)), _child_cpu() - cpu


def python_run(way, frames, w, h, log_dir, cores):
    """(frames/s, CPU seconds) of one Python process streaming the frames."""
    cpu = _child_cpu()
    r = subprocess.run(_pinned(cores, [sys.executable, os.path.abspath(__file__), "--child", way,
                                       "--frames", str(frames), "--size", f"{w}x{h}", "--log-dir", log_dir]),
                       capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise SystemExit(f"python {way} failed:\n{r.stdout}{r.stderr}")
    rate = json.loads(r.stdout)["rate"]
    if rate is None:
        raise SystemExit(f"python {way}: a frame did not verify")
    return rate, _child_cpu() - cpu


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
    p.add_argument("--cores", default="2,3", help="the cores both processes are pinned to (taskset -c; default "
                   "2,3; '' for none)")
    p.add_argument("--receiving", action="store_true", help="also compare without the simulator's rendering")
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--log-dir", help=argparse.SUPPRESS)
    a = p.parse_args()
    w, h = (int(v) for v in a.size.split("x"))
    if a.child:
        print(json.dumps({"rate": python_rate(a.child, a.frames, w, h, a.log_dir)}))
        return 0
    fpdctl = os.path.join(a.build, "tools", "fpdctl", "fpdctl")
    ways = {"frames() into numpy": "frames", "DemoFraming units": "DemoFraming",
            "LengthPrefixed units": "LengthPrefixed"}
    gb = a.frames * w * h * 2 / 1e9
    runs = {"fpdctl demo": []}
    runs.update({name: [] for name in ways})
    with tempfile.TemporaryDirectory() as log_dir:
        for _ in range(a.rounds):
            runs["fpdctl demo"].append(fpdctl_run(fpdctl, a.frames, w, h, log_dir, a.cores))
            for name, way in ways.items():
                runs[name].append(python_run(way, a.frames, w, h, log_dir, a.cores))
        pinned = f"pinned to cores {a.cores}" if a.cores else "not pinned"
        print(f"python_frames: {a.frames} frames of {w} x {h} x 16 bit, every chunk's CRC checked, "
              f"median of {a.rounds} rounds, each process {pinned}")
        base = runs["fpdctl demo"]
        print(f"  {'fpdctl demo (C++ sink):':40s}{statistics.median(r for r, _ in base):7.1f} frames/s  "
              f"{statistics.median(c for _, c in base) / gb:6.2f} CPU s/GB")
        for name in ways:
            rate = statistics.median(r / b[0] for (r, _), b in zip(runs[name], base))
            cpu = statistics.median(c / b[1] for (_, c), b in zip(runs[name], base))
            print(f"  {'python ' + name + ':':40s}{statistics.median(r for r, _ in runs[name]):7.1f} frames/s  "
                  f"{statistics.median(c for _, c in runs[name]) / gb:6.2f} CPU s/GB"
                  f"   ratio {rate:.2f} rate, {cpu:.2f} CPU/GB")
        rate = statistics.median(r / b[0] for (r, _), b in zip(runs["frames() into numpy"], base))
        cpu = statistics.median(c / b[1] for (_, c), b in zip(runs["frames() into numpy"], base))
        met = rate >= 0.95 and cpu <= 1.1
        print(f"  goal for frames(): rate >= 0.95x and CPU/GB <= 1.10x fpdctl demo's: "
              f"{'met' if met else 'NOT met'} ({rate:.2f}x, {cpu:.2f}x)")
        if a.receiving:
            program = os.path.join(a.build, "bench", "demo_stream")
            cpp = demo_stream_rate(program)
            py = [python_rate("DemoFraming", 100, 3072, 3072, log_dir, repeat=4, warm_up=20) for _ in range(3)]
            fr = [python_rate("frames", 100, 3072, 3072, log_dir, repeat=4, warm_up=20) for _ in range(3)]
            if None in py or None in fr:
                raise SystemExit("python (repeated frames): a frame did not verify")
            print("  without the simulator's rendering (4 repeated frames, 100 timed after 20, not pinned):")
            print(f"    demo_stream library (C++ sink):        {cpp:7.1f} frames/s")
            print(f"    python frames() into numpy:            {max(fr):7.1f} frames/s   ratio {max(fr) / cpp:.2f}"
                  "   (best of 3, as demo_stream)")
            print(f"    python DemoFraming units into numpy:   {max(py):7.1f} frames/s   ratio {max(py) / cpp:.2f}"
                  "   (best of 3, as demo_stream)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
