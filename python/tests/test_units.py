"""Image units as numpy arrays: framings, exact contents, back-pressure, callable framings that fail."""

import gc
import struct
import time

import numpy as np
import pytest

import fpdconn
from fpdconn import demoformat as df

from conftest import open_connection, start_simulator

W, H = 256, 128  # 64 KiB frames, in chunks of 4 KiB (the sim fixture)


def _frames(conn, n, timeout=10.0, fa=None):
    """Assembles n frames from the connection's units; returns the assembler and the frames."""
    fa = fa or df.FrameAssembler()
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < n and time.monotonic() < deadline:
        u = conn.next_unit(timeout=0.2)
        if u is not None:
            f = fa.add(u)
            if f is not None:
                frames.append(f)
    return fa, frames


def _demo_chunk_framing(view):
    """The demo chunk format, the slow way: magic, then uLength at offset 12 behind a 32-byte header."""
    if len(view) < 4:
        return bytes(view) == b"FDIM"[:len(view)], False, 0
    if bytes(view[:4]) != b"FDIM":
        return False, False, 0
    if len(view) < 16:
        return True, False, 0
    length = 32 + struct.unpack_from("<I", view, 12)[0]
    return True, len(view) >= length, length


@pytest.mark.parametrize("framing", [fpdconn.DemoFraming(),
                                     fpdconn.LengthPrefixed(offset=12, size=4, adjust=32),
                                     _demo_chunk_framing],
                         ids=["demo", "length-prefixed", "callable"])
def test_demo_frames_arrive_exact_as_numpy_arrays(sim, framing):
    conn = open_connection(sim, framing=framing)
    try:
        sim.start_stream(5, W, H)
        unit = conn.next_unit(timeout=5.0)
        assert isinstance(unit, np.ndarray) and unit.dtype == np.uint8 and unit.ndim == 1
        assert unit.size == 32 + 4096 and bytes(unit[:4]) == b"FDIM"
        fa = df.FrameAssembler()
        fa.add(unit)
        fa, frames = _frames(conn, 5, fa=fa)
    finally:
        conn.close()
    assert [f.number for f in frames] == [0, 1, 2, 3, 4] and all(f.ok for f in frames)
    for f in frames:
        assert f.pixels.shape == (H, W) and f.pixels.dtype == np.dtype("<u2")
        assert np.array_equal(f.pixels, fpdconn.Simulator.render_frame(f.number, W, H))
    # The unit is a copy the array owns: it outlives the connection and its memory.
    first_chunk = bytes(unit)
    del conn
    gc.collect()
    assert bytes(unit) == first_chunk and df.read_chunk_header(unit).frame_no == 0
    assert fa.failed == 0 and fa.incomplete == 0


def test_slow_consumer_over_more_than_a_ring_loses_nothing():
    # 60 frames of 2 MiB = 126 MB: more than the library's ring (49 MB) and
    # the socket buffers together, while the consumer sleeps at first.
    frames_n, w, h = 60, 1024, 1024
    sim = start_simulator(width=w, height=h, repeat_frames=4)
    try:
        conn = open_connection(sim, unit_queue=64)
        try:
            sim.start_stream(frames_n, w, h)
            time.sleep(1.5)
            assert sim.frames_sent < frames_n  # the detector is held back
            fa, frames = _frames(conn, frames_n, timeout=60.0)
            stats = conn.stats
        finally:
            conn.close()
    finally:
        sim.stop()
    assert fa.verified == frames_n and fa.failed == fa.incomplete == fa.missed == 0
    assert [f.number for f in frames] == list(range(frames_n))
    assert stats.units == frames_n * (w * h * 2 // 32768) and stats.unit_waits > 0
    assert stats.units_dropped == 0


@pytest.mark.parametrize("framing, units, delivered", [
    # big-endian field at offset 2 counting the whole packet
    (fpdconn.LengthPrefixed(offset=2, size=2, byteorder="big"),
     [b"\xaa\xbb\x00\x0aABCDEF"], [b"\xaa\xbb\x00\x0aABCDEF"]),
    # a field that counts only what follows a 4-byte header
    (fpdconn.LengthPrefixed(offset=0, size=4, adjust=4),
     [b"\x03\x00\x00\x00xyz", b"\x01\x00\x00\x00!"], [b"\x03\x00\x00\x00xyz", b"\x01\x00\x00\x00!"]),
    # too long for max_length, and too short to hold its own field: both skipped
    (fpdconn.LengthPrefixed(offset=0, size=1, max_length=8),
     [b"\x09abcdefgh", b"\x00", b"\x03ok"], [b"\x03ok"]),
])
def test_length_prefixed_cuts_units(sim, framing, units, delivered):
    conn = open_connection(sim, framing=framing)
    try:
        for u in units:
            assert sim.send_garbage("image", b"IRSP" + u)
        got = []
        while len(got) < len(delivered):
            u = conn.next_unit(timeout=3.0)
            assert u is not None, f"only {got} arrived"
            got.append(bytes(u))
    finally:
        conn.close()
    assert got == delivered


def test_views_kept_by_a_callable_framing_stay_valid(sim):
    kept = []

    def keeper(view):
        kept.append((view, view[:4], np.frombuffer(view, dtype=np.uint8)))
        return _demo_chunk_framing(view)

    conn = open_connection(sim, framing=keeper)
    try:
        sim.start_stream(1, W, H)
        fa, frames = _frames(conn, 1)
    finally:
        conn.close()
    assert frames[0].ok
    del conn
    gc.collect()
    # Each view shows a copy the view holds, not the library's memory.
    assert kept and all(bytes(s) == b"FDIM" and bytes(a[:4]) == b"FDIM" and len(v) >= 32 for v, s, a in kept)


def _raise_once():
    calls = {"n": 0}

    def framing(view):
        calls["n"] += 1
        if calls["n"] == 3:
            raise KeyError("framing bug")
        return _demo_chunk_framing(view)
    return framing


@pytest.mark.parametrize("make, error, text", [
    (_raise_once, KeyError, "framing bug"),
    (lambda: (lambda view: (True, True, len(view) + 1)), ValueError, "outside"),
    (lambda: (lambda view: (True, True, 1.5)), TypeError, "must be an int"),
    (lambda: (lambda view: None), TypeError, "tuple"),
])
def test_a_failing_callable_framing_is_raised_by_the_consumer_and_delivery_goes_on(sim, make, error, text):
    framing = make()
    conn = open_connection(sim, framing=framing)
    try:
        sim.start_stream(3, W, H)
        raised = None
        deadline = time.monotonic() + 5
        while raised is None and time.monotonic() < deadline:
            try:
                conn.next_unit(timeout=0.2)
            except error as e:
                raised = e
        assert raised is not None and text in str(raised)
        assert conn.stats.framing_errors >= 1
        assert conn.is_open  # the library's threads go on
        if make is _raise_once:
            # Only the unit whose check raised was skipped (a chunk of frame
            # 0); the stream resynchronises at the next marker.
            fa, frames = _frames(conn, 3)
            assert [(f.number, f.ok) for f in frames] == [(0, False), (1, True), (2, True)]
            assert conn.stats.framing_errors == 1
    finally:
        conn.close()


def test_framing_arguments():
    with pytest.raises(ValueError):
        fpdconn.LengthPrefixed(offset=0, size=9)
    with pytest.raises(ValueError):
        fpdconn.LengthPrefixed(offset=4, size=4, byteorder="middle")
    with pytest.raises(TypeError):
        fpdconn.LengthPrefixed(offset=4.0, size=4)
    with pytest.raises(ValueError):
        fpdconn.LengthPrefixed(offset=0, size=4, max_length=fpdconn.MAX_UNIT_LENGTH + 1)
    with pytest.raises(ValueError):
        fpdconn.LengthPrefixed(offset=10, size=4, max_length=12)
    lp = fpdconn.LengthPrefixed(offset=4, size=2, byteorder="big", adjust=-2)
    assert (lp.offset, lp.size, lp.byteorder, lp.adjust) == (4, 2, "big", -2)
    assert lp == eval("fpdconn." + repr(lp))
