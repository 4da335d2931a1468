"""Channel-state events: breaks and repairs in order, and on_state on a thread of the package."""

import threading
import time

import pytest

from fpdconn import ChannelState

from conftest import open_connection, start_simulator, states, wait_until

OPENED = [("command", True), ("image", ChannelState.Ok)]
CLOSED = [("image", ChannelState.Closed), ("command", False)]


def test_heartbeat_break_and_repair_seen_as_state_events():
    sim = start_simulator(heartbeat_ms=100)
    try:
        conn = open_connection(sim, heartbeat_timeout_ms=1000)
        try:
            assert states(conn, 2, 2.0) == OPENED
            # No heartbeats and no answer to the handshakes that try to repair.
            sim.handshake = "ignore"
            sim.heartbeats = False
            assert states(conn, 2, 10.0) == [("image", ChannelState.Not_connect), ("command", False)]
            assert not conn.command_ok and conn.image_state == ChannelState.Not_connect
            sim.heartbeats = True
            sim.handshake = "accept"
            assert states(conn, 2, 10.0) == [("command", True), ("image", ChannelState.Ok)]
            assert conn.command_ok and conn.image_state == ChannelState.Ok
            s = conn.stats
            assert (s.command_breaks, s.command_repairs, s.image_breaks, s.image_repairs) == (1, 1, 1, 1)
        finally:
            conn.close()
        assert states(conn, 2, 2.0) == CLOSED
        assert conn.stats.command_breaks == 1  # closing is no break
    finally:
        sim.stop()


def test_image_connection_dropped_by_the_detector_is_repaired(sim, conn):
    assert states(conn, 2, 2.0) == OPENED
    assert sim.drop_image_connection()
    assert states(conn, 2, 10.0) == [("image", ChannelState.Not_connect), ("image", ChannelState.Ok)]
    assert sim.wait_image_connections(2, 2.0)
    s = conn.stats
    assert (s.command_breaks, s.image_breaks, s.image_repairs) == (0, 1, 1)


def test_on_state_runs_on_a_package_thread_and_survives_a_raising_callback(sim):
    seen = []
    done = threading.Event()

    def on_state(e):
        seen.append((e.channel, e.value, threading.current_thread().name))
        if len(seen) == 4:
            done.set()
        if len(seen) == 1:
            raise RuntimeError("callback bug")

    conn = open_connection(sim, on_state=on_state)
    try:
        assert sim.drop_image_connection()
        assert done.wait(10.0)
        # The kept error comes out of the next consumer call, once.
        with pytest.raises(RuntimeError, match="^callback bug$"):
            conn.next_unit(timeout=0)
        assert conn.next_unit(timeout=0) is None
        with pytest.raises(RuntimeError, match="on_state"):
            conn.next_state(timeout=0)
    finally:
        conn.close()
    assert wait_until(lambda: len(seen) == 6, 5.0)
    assert [(c, v) for c, v, _ in seen] == OPENED + [("image", ChannelState.Not_connect),
                                                     ("image", ChannelState.Ok)] + CLOSED
    assert {name for _, _, name in seen} == {"fpdconn-on_state"}
    assert conn.stats.callback_errors == 1


def test_on_state_may_close_the_connection(sim):
    closed = threading.Event()
    holder = {}

    def on_state(e):
        if e.channel == "image" and e.value == ChannelState.Not_connect:
            holder["conn"].close()
            closed.set()

    conn = holder["conn"] = open_connection(sim, on_state=on_state)
    try:
        assert sim.drop_image_connection()
        assert closed.wait(10.0)
        assert wait_until(lambda: not conn.is_open, 2.0)
    finally:
        conn.close()
    assert sim.wait_for("release_notice", 1, 2.0)


def test_unit_wait_without_deadline_ends_when_the_connection_closes(sim, conn):
    result = {}

    def consume():
        result["unit"] = conn.next_unit()  # no deadline

    t = threading.Thread(target=consume)
    t.start()
    time.sleep(0.2)
    assert t.is_alive()
    conn.close()
    t.join(5.0)
    assert not t.is_alive() and result["unit"] is None


def test_on_state_goes_on_after_a_framing_error(sim):
    seen = []

    def framing(view):
        raise ValueError("framing bug")

    conn = open_connection(sim, framing=framing, on_state=lambda e: seen.append((e.channel, e.value)))
    try:
        sim.start_stream(1)
        assert wait_until(lambda: conn.stats.framing_errors > 0, 5.0)
        assert sim.drop_image_connection()
        assert wait_until(lambda: len(seen) == 4, 10.0)
        # The framing's error is the consumer's, not the callback thread's.
        with pytest.raises(ValueError, match="framing bug"):
            conn.next_unit(timeout=0)
    finally:
        conn.close()
    assert seen == OPENED + [("image", ChannelState.Not_connect), ("image", ChannelState.Ok)] + CLOSED
