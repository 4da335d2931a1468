"""A Connection dropped without close(), and one still open at interpreter exit, while a callable
framing keeps the library's threads asking for the GIL. Each case runs in its own interpreter, so
that a hang is bounded by the subprocess's time-out."""

import os
import subprocess
import sys
import textwrap

import pytest

SETUP = textwrap.dedent("""
    import gc, sys, time
    sys.path.insert(0, {tests!r})
    import fpdconn
    from conftest import open_connection, start_simulator
    sim = start_simulator(width=512, height=512)
    def framing(view):                # demo chunks, the slow way
        if len(view) < 16:
            return bytes(view[:4]) == b"FDIM"[:min(4, len(view))], False, 0
        n = 32 + int.from_bytes(view[12:16], "little")
        return bytes(view[:4]) == b"FDIM", len(view) >= n, n
    conn = open_connection(sim, framing=framing, on_state=lambda e: None, unit_queue=4)
    sim.start_stream(0)               # endless: the unit queue fills, the library waits
    assert conn.next_unit(timeout=5.0) is not None
    time.sleep(0.3)
""")

CASES = {
    "dropped": """
        del conn
        gc.collect()
        assert sim.wait_for("release_notice", 1, 10.0), "the dropped connection was not closed"
        sim.stop()
        print("done")
    """,
    "open at exit": """
        print("done")                 # atexit closes the connection and stops the simulator
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_connection_is_closed_without_a_hang(case):
    tests = os.path.dirname(os.path.abspath(__file__))
    script = SETUP.format(tests=tests) + textwrap.dedent(CASES[case])
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.strip().endswith("done"), r.stdout + r.stderr
