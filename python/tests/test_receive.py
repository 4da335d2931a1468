"""Receiving as users do: for and async for over units and frames, awaiting, callbacks; frames assembled in place."""

import asyncio
import threading
import time
import zlib

import numpy as np
import pytest

import fpdconn

from conftest import open_connection, start_simulator

W, H = 256, 128  # 64 KiB frames in chunks of 4 KiB (the sim fixture): 16 units a frame
LENGTH_PREFIXED = fpdconn.LengthPrefixed(offset=12, size=4, adjust=32)


def _crc(a):
    return zlib.crc32(np.ascontiguousarray(a).view(np.uint8))


def _expected(n, w=W, h=H):
    return [_crc(fpdconn.Simulator.render_frame(i, w, h)) for i in range(n)]


def _frames_of(conn, framing, **kw):
    """conn.frames() for either framing: LengthPrefixed frames need their shape and the chunks' header skipped."""
    if isinstance(framing, fpdconn.LengthPrefixed):
        kw.update(shape=(H, W), dtype="<u2", header=32)
    return conn.frames(**kw)


async def _async_take(steps, n):
    out = []
    async for item in steps:
        out.append(item)
        if len(out) == n:
            break
    return out


def _receive(conn, style, n, what, timeout=10.0):
    """n units or frames in one of the receive styles, all kept (a pool of n buffers)."""
    if style == "iter":
        steps = conn.units(timeout=timeout) if what == "units" else _frames_of(conn, conn.framing, timeout=timeout,
                                                                                pool=n)
        out = []
        for item in steps:
            out.append(item)
            if len(out) == n:
                break
        return out
    if style == "async":
        steps = conn.units(timeout=timeout) if what == "units" else _frames_of(conn, conn.framing, timeout=timeout,
                                                                                pool=n)
        return asyncio.run(asyncio.wait_for(_async_take(steps, n), timeout * 2))
    got, done = [], threading.Event()

    def callback(item):
        got.append(item)
        if len(got) == n:
            done.set()

    if what == "units":
        r = conn.on_unit(callback, timeout=timeout)
    else:
        kw = {"shape": (H, W), "header": 32} if isinstance(conn.framing, fpdconn.LengthPrefixed) else {}
        r = conn.on_frame(callback, timeout=timeout, pool=n, **kw)
    assert done.wait(timeout * 2), f"{len(got)} of {n} arrived"
    r.stop()
    assert r.join(5.0) and r.error is None and r.calls == n
    return got


@pytest.mark.parametrize("framing", [fpdconn.DemoFraming(), LENGTH_PREFIXED], ids=["demo", "length-prefixed"])
@pytest.mark.parametrize("style", ["iter", "async", "callback"])
def test_frames_assembled_in_place_are_exact(sim, framing, style):
    conn = open_connection(sim, framing=framing)
    try:
        sim.start_stream(6, W, H)
        frames = _receive(conn, style, 6, "frames")
        stats = conn.stats
    finally:
        conn.close()
    assert [f.number for f in frames] == list(range(6)) and all(f.ok and f.problem is None for f in frames)
    assert all(f.pixels.shape == (H, W) and f.pixels.dtype == np.dtype("<u2") for f in frames)
    assert [_crc(f.pixels) for f in frames] == _expected(6)
    assert stats.frames == 6 and stats.frames_failed == stats.frames_incomplete == stats.units_unframed == 0
    assert stats.units == 6 * 16


@pytest.mark.parametrize("style", ["iter", "async", "callback"])
def test_units_in_each_style_in_order(sim, style):
    conn = open_connection(sim)
    try:
        sim.start_stream(2, W, H)
        units = _receive(conn, style, 32, "units")
    finally:
        conn.close()
    assert all(u.dtype == np.uint8 and bytes(u[:4]) == b"FDIM" for u in units)
    assert [(int(u[4:8].view("<u4")[0]), int(u[8:12].view("<u4")[0])) for u in units] == \
        [(f, off) for f in range(2) for off in range(0, W * H * 2, 4096)]


def _async_next(conn, timeout):
    return asyncio.run(conn.next_unit_async(timeout=timeout))


def _async_iter(conn, timeout):
    async def run():
        async for _ in conn.units(timeout=timeout):
            pass
    return asyncio.run(run())


def _callback(conn, timeout):
    r = conn.on_frame(lambda f: None, timeout=timeout)
    assert r.join(timeout + 5.0)
    raise r.error


# A wait of 0.3 s on an open connection that gets nothing: how each style tells it.
TIMEOUTS = {
    "next_unit": (lambda c, t: c.next_unit(timeout=t), None),
    "next_frame": (lambda c, t: c.next_frame(timeout=t), None),
    "units": (lambda c, t: next(iter(c.units(timeout=t))), TimeoutError),
    "frames": (lambda c, t: next(iter(c.frames(timeout=t))), TimeoutError),
    "next_unit_async": (_async_next, None),
    "async for": (_async_iter, TimeoutError),
    "on_frame": (_callback, TimeoutError),
}


@pytest.mark.parametrize("case", TIMEOUTS)
def test_each_style_times_out(conn, case):
    wait, error = TIMEOUTS[case]
    started = time.monotonic()
    if error is None:
        assert wait(conn, 0.3) is None
    else:
        with pytest.raises(error):
            wait(conn, 0.3)
    assert 0.25 < time.monotonic() - started < 5.0
    assert conn.is_open


async def _await_both(conn):
    return await asyncio.gather(conn.next_unit_async(), conn.next_frame_async())


CLOSE_WHILE_WAITING = {
    "iter units": lambda c: list(c.units()),
    "iter frames": lambda c: list(c.frames()),
    "async": lambda c: asyncio.run(_await_both(c)),
    "callback": lambda c: c.on_unit(lambda u: None).join(10.0),
}


@pytest.mark.parametrize("case", CLOSE_WHILE_WAITING)
def test_close_while_waiting_ends_each_style(conn, case):
    result = []
    t = threading.Thread(target=lambda: result.append(CLOSE_WHILE_WAITING[case](conn)))
    threads = threading.active_count()
    t.start()
    time.sleep(0.3)
    if case == "async":
        assert threading.active_count() == threads + 1  # the awaits took no thread of their own
    assert t.is_alive()  # waiting without a time-out
    started = time.monotonic()
    conn.close()
    t.join(5.0)
    assert not t.is_alive() and time.monotonic() - started < 5.0
    assert result[0] in ([], [None, None], True)


@pytest.mark.parametrize("style", ["iter", "async", "callback"])
def test_slow_consumer_over_more_than_a_ring_loses_no_frame(style):
    # 60 frames of 2 MiB = 126 MB: more than the library's ring (49 MB) and
    # the socket buffers together, through a pool of 3 frames, while the
    # consumer sleeps at first: the pool and then the ring hold the detector back.
    frames_n, w, h = 60, 1024, 1024
    sim = start_simulator(width=w, height=h, repeat_frames=4)
    try:
        conn = open_connection(sim)
        try:
            conn.next_frame(timeout=0, pool=3)  # frames on, before the stream
            sim.start_stream(frames_n, w, h)
            time.sleep(1.0)
            assert sim.frames_sent < frames_n  # the detector is held back
            numbers, crcs = [], set()
            got = _receive_slow(conn, style, frames_n)
            for f in got:
                numbers.append(f[0])
                crcs.add(f[1])
            stats = conn.stats
        finally:
            conn.close()
    finally:
        sim.stop()
    assert numbers == list(range(frames_n))
    assert crcs == set(_expected(4, w, h))  # 4 repeated pictures, every frame exact
    assert stats.frames == frames_n and stats.frame_waits > 0 and stats.units_dropped == 0
    assert stats.frames_failed == stats.frames_incomplete == 0


def _receive_slow(conn, style, n):
    """(number, crc) of n frames, the frames dropped at once (their buffers go back to the pool)."""
    out = []
    if style == "callback":
        done = threading.Event()

        def cb(f):
            out.append((f.number, _crc(f.pixels)))
            if len(out) == n:
                done.set()
        r = conn.on_frame(cb, pool=3, timeout=30.0)
        assert done.wait(60.0)
        r.stop()
        return out
    if style == "async":
        async def run():
            async for f in conn.frames(timeout=30.0, pool=3):
                out.append((f.number, _crc(f.pixels)))
                if len(out) == n:
                    break
        asyncio.run(run())
        return out
    for f in conn.frames(timeout=30.0, pool=3):
        out.append((f.number, _crc(f.pixels)))
        if len(out) == n:
            break
    return out


def test_pool_back_pressure_keeps_held_frames_unchanged(sim):
    conn = open_connection(sim)
    try:
        steps = conn.frames(timeout=5.0, pool=2)
        sim.start_stream(8, W, H)
        held = [next(steps), next(steps)]  # the whole pool
        before = [f.pixels.copy() for f in held]
        # Nothing more comes while both buffers are held: the dispatch waits.
        with pytest.raises(TimeoutError):
            next(iter(conn.frames(timeout=0.5, pool=2)))
        assert conn.stats.frame_waits >= 1 and conn.stats.frames == 2
        addresses = {f.pixels.ctypes.data for f in held}
        first = held[0]  # keeps frame 0 and its buffer; frame 1's goes back
        del held
        numbers, crcs, inside = [], [], []
        for _ in range(6):  # each dropped at once: they share the other buffer
            f = next(steps)
            numbers.append(f.number)
            crcs.append(_crc(f.pixels))
            inside.append(f.pixels.ctypes.data in addresses)
            del f
        assert all(inside)
        stats = conn.stats
    finally:
        conn.close()
    assert np.array_equal(first.pixels, before[0]) and _crc(first.pixels) == _expected(1)[0]
    assert numbers == [2, 3, 4, 5, 6, 7] and crcs == _expected(8)[2:]
    assert stats.frames == 8 and stats.units_dropped == 0


def test_units_queued_before_frames_are_assembled_first(sim):
    conn = open_connection(sim)
    try:
        sim.start_stream(3, W, H)
        assert sim.wait_frames_sent(3, 5.0)
        time.sleep(0.2)  # every unit in the unit queue
        frames = list(conn.frames(timeout=1.0) for _ in [0])[0]
        got = [next(frames) for _ in range(3)]
    finally:
        conn.close()
    assert [f.number for f in got] == [0, 1, 2] and [_crc(f.pixels) for f in got] == _expected(3)


@pytest.mark.parametrize("kw, error", [
    ({"shape": (H, W)}, ValueError),          # DemoFraming: the chunks tell the size
    ({"pool": 0}, ValueError),
    ({"pool": 2.0}, TypeError),
])
def test_frame_arguments(conn, kw, error):
    with pytest.raises(error):
        conn.next_frame(timeout=0, **kw)


def test_frames_need_a_framing_decided_in_cpp_and_a_shape(sim):
    callable_conn = fpdconn.Connection("127.0.0.1", sim.ip, local_port=40000, framing=lambda v: (False, False, 0))
    with pytest.raises(TypeError, match="units"):
        callable_conn.frames()
    lp = fpdconn.Connection("127.0.0.1", sim.ip, local_port=40000, framing=LENGTH_PREFIXED)
    with pytest.raises(ValueError, match="shape"):
        lp.frames()
