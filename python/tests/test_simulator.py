"""fpdconn.Simulator from Python: knobs, records, start failures, and the demo on top of it."""

import subprocess
import sys
import time

import numpy as np
import pytest

import fpdconn
from fpdconn import demo
from fpdconn import demoformat as df

from conftest import open_connection, start_simulator


@pytest.mark.parametrize("kwargs, error", [
    (dict(ip=2), TypeError),
    (dict(cmd_port=0), ValueError),
    (dict(handshake="maybe"), ValueError),
    (dict(image=True), TypeError),
    (dict(heartbeats=1), TypeError),
    (dict(chunk=40000), ValueError),
])
def test_bad_simulator_arguments(kwargs, error):
    with pytest.raises(error):
        fpdconn.Simulator(**kwargs)


def test_a_second_simulator_on_the_same_sockets_fails_to_start_with_the_reason():
    sim = start_simulator()
    try:
        with pytest.raises(OSError, match="could not start"):
            fpdconn.Simulator(sim.ip).start()
        with pytest.raises(RuntimeError):
            sim.start()
    finally:
        sim.stop()
    assert not sim.running


def test_knobs_change_a_running_simulator(sim):
    conn = open_connection(sim)
    try:
        sim.delay_ms = 150
        reply_after = _reply_time(conn, tag=1)
        sim.delay_ms = 0
        assert reply_after >= 0.15 and _reply_time(conn, tag=2) < reply_after
        with pytest.raises(ValueError):
            sim.image = "sometimes"
        assert sim.image == "accept" and sim.host[0] == "127.0.0.1"
    finally:
        conn.close()
    assert sim.count("release_notice") == 1 and len(sim.packets("handshake")) == 1
    events = sim.take_events()
    assert any("handshake from 127.0.0.1" in text for _, text in events)
    assert sim.take_events() == []


def _reply_time(conn, tag):
    t0 = time.monotonic()
    conn.send_cmd(df.encode_command(df.IDENTIFY, tag))
    p = conn.next_packet(timeout=3.0)
    assert df.decode_command(p.data).tag == tag
    return time.monotonic() - t0


def test_rendered_frames_are_the_pattern_of_each_frame():
    a, b = fpdconn.Simulator.render_frame(0, 64, 32), fpdconn.Simulator.render_frame(1, 64, 32)
    assert a.shape == (32, 64) and a.dtype == np.dtype("<u2") and not np.array_equal(a, b)


def test_demo_passes_and_writes_its_picture(tmp_path, capsys):
    png = tmp_path / "frame.png"
    rc = demo.run(["--frames", "4", "--size", "320x200", "--png", str(png), "--png-size", "64",
                   "--sim-ip", start_free_ip(), "--log-dir", str(tmp_path), "--quiet-sim"])
    text = capsys.readouterr().out
    assert rc == 0, text
    assert "4 of 4 verified" in text and "PASS" in text
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def start_free_ip():
    """An address where a simulator can start (probed and stopped again)."""
    s = start_simulator()
    s.stop()
    return s.ip


def test_demo_module_runs_and_rejects_bad_options(tmp_path):
    cmd = [sys.executable, "-m", "fpdconn.demo"]
    r = subprocess.run(cmd + ["--frames", "2", "--size", "64x64", "--no-png", "--sim-ip", start_free_ip(),
                              "--log-dir", str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run(cmd + ["--size", "big"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and "WIDTHxHEIGHT" in r.stderr
