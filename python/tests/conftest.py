"""Helpers for the package's tests: simulators and connections on loopback.

Simulators take a free 127.12.x.y (other suites on this machine use other
addresses), hosts 127.0.0.1 with a free even port; both are chosen at random
and tried again when taken. Every wait is bounded.
"""

import atexit
import os
import random
import shutil
import tempfile
import time

import pytest

# The library's logs of the tests in a folder of this run, not the user's own.
os.environ["XDG_STATE_HOME"] = tempfile.mkdtemp(prefix="fpdconn-tests-state-")
atexit.register(shutil.rmtree, os.environ["XDG_STATE_HOME"], True)

try:
    import fpdconn
except ImportError as e:  # pragma: no cover - a build problem, said plainly
    raise ImportError(f"fpdconn is not importable ({e}); run with PYTHONPATH=<build>/python") from e

HOST_IP = "127.0.0.1"
_rng = random.Random()


def start_simulator(**knobs):
    """A started Simulator on a free 127.12.x.y."""
    last = None
    for _ in range(30):
        ip = f"127.12.{_rng.randint(0, 255)}.{_rng.randint(1, 254)}"
        sim = fpdconn.Simulator(ip, **knobs)
        try:
            sim.start()
            return sim
        except OSError as e:
            last = e
    raise last


def free_port():
    return 40000 + 2 * _rng.randrange(9000)


def open_connection(sim, **kw):
    """An open Connection from HOST_IP to sim (DemoFraming unless given), on a free port pair.

    Returns once the simulator has accepted the image connection too: open()
    returns when the host's connect completes, which can be before that.
    """
    kw.setdefault("framing", fpdconn.DemoFraming())
    for _ in range(20):
        conn = fpdconn.Connection(HOST_IP, sim.ip, local_port=free_port(), remote_port=sim.cmd_port, **kw)
        try:
            conn.open()
            assert sim.wait_image_connections(1, 5.0) and wait_until(lambda: sim.image_connected, 5.0)
            return conn
        except fpdconn.OpenError as e:
            if e.code != 45:
                raise
    raise RuntimeError("no free local port pair")


def wait_until(predicate, timeout, step=0.01):
    """True as soon as predicate() holds, False after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def states(conn, n, timeout):
    """The next n state events as (channel, value) pairs, or fewer when they do not come in time."""
    out = []
    deadline = time.monotonic() + timeout
    while len(out) < n:
        e = conn.next_state(timeout=max(0.0, deadline - time.monotonic()))
        if e is None:
            break
        out.append((e.channel, e.value))
    return out


@pytest.fixture
def sim():
    s = start_simulator(width=256, height=128, chunk=4096)
    yield s
    s.stop()


@pytest.fixture
def conn(sim):
    c = open_connection(sim)
    yield c
    c.close()
