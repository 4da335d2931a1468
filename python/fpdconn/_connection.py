"""fpdconn.Connection: one connection to a detector, through libfpdconn's public interface."""

import asyncio
import atexit
import enum
import math
import os
import threading
import time
import weakref
from typing import (Any, AsyncIterator, Callable, Dict, Generic, Iterator, NamedTuple, Optional, Set, Tuple,
                    TypeVar, Union)

import numpy as np
import numpy.typing as npt

from . import _fpdconn, _logs
from ._checks import StrPath, check_address, check_bool, check_bytes, check_int, check_path, check_timeout
from ._framing import DemoFraming, Framing, LengthPrefixed, framing_core_args
from .demoformat import Frame

#: An image unit: a 1-D uint8 array that owns its bytes.
Unit = npt.NDArray[np.uint8]

#: The meaning of each code that opening can fail with.
OPEN_RESULTS: Dict[int, str] = {
    20: "invalid IP address: the local or the remote address is not a valid IP address",
    32: ("general failure: a socket could not be bound, the detector did not answer the handshake, "
         "or the image connection could not be made"),
    45: "local port in use: the command port or the heartbeat port (port + 1) is taken",
    1008: "detector occupied: it serves another host",
}

#: The meaning of each negative result of send_image_sync.
IMAGE_SEND_RESULTS: Dict[int, str] = {
    -1: "the send failed",
    -3: "the wait for the socket to become writable failed",
    -4: "no image connection",
    -5: "the wait reported another socket ready",
}

_MAX_COMMAND: int = _fpdconn.MAX_COMMAND_PAYLOAD
_MIN_COMMAND = _fpdconn.MIN_COMMAND_PAYLOAD


class Error(Exception):
    """Base class of the package's own errors."""


class OpenError(Error):
    """Opening failed.

    Attributes:
        code: the library's result code (20, 32, 45 or 1008).
        meaning: what the code means.
        log_path: the library's log file for this connection, which tells more.
        reason: what happened, as read from the log (as fpdctl reads it):
            "port_in_use", "address_unavailable", "bind_failed", "occupied",
            "handshake_unanswered", "image_refused", "image_timeout", or None
            when the log does not tell.
        cause: the same in a sentence, or None.
        port: the local port that could not be bound, or None.
        lines: the log's lines of that open that name the cause.
    """

    def __init__(self, code: int, meaning: str, log_path: str, cause: Optional[_logs.OpenCause] = None) -> None:
        self.code = code
        self.meaning = meaning
        self.log_path = log_path
        c = cause or _logs.OpenCause(None, None, None, ())
        self.reason: Optional[str] = c.reason
        self.cause: Optional[str] = c.cause
        self.port: Optional[int] = c.port
        self.lines: Tuple[str, ...] = c.lines
        told = f": {c.cause}" if c.cause else ""
        super().__init__(f"Open failed: {code} ({meaning}){told}; log: {log_path}")


class SendError(Error):
    """A send operation did not get its data out.

    Attributes:
        code: the library's result (0 for the command sends, negative for send_image_sync).
    """

    def __init__(self, code: int, message: str) -> None:
        self.code = code
        super().__init__(message)


class ChannelState(enum.IntEnum):
    """The state of a channel, as the library reports it for the image channel."""

    Closed = 0
    """A new connection, or a channel closed by close()."""
    Break = 1
    """Named in the library's log lines only; never reported."""
    Not_connect = 2
    """The channel is down; the library repairs it while the connection is open."""
    Ok = 4
    """The channel works."""


class Packet(NamedTuple):
    """A packet the detector sent on the command channel."""

    data: bytes
    """The packet's bytes, as the framing measured them."""
    sender: Tuple[str, int]
    """(ip, port) of the sender."""


class StateEvent(NamedTuple):
    """A change of a channel's state, in the order the library reported them."""

    channel: str
    """"command" or "image"."""
    value: Union[bool, ChannelState, int]
    """For the command channel True (usable) or False; for the image channel a ChannelState."""
    ok: bool
    """The channel is usable."""
    time: float
    """time.monotonic() when the library reported it."""


class Stats(NamedTuple):
    """What the package's sink has seen since the Connection was made."""

    units: int
    """Image units delivered (into the unit queue or into frames)."""
    unit_bytes: int
    packets: int
    """Command-channel packets delivered."""
    packet_bytes: int
    heartbeats: int
    """Heartbeat datagrams of the detector."""
    state_changes: int
    command_breaks: int
    """A usable command channel lost while open."""
    command_repairs: int
    """A broken command channel usable again."""
    image_breaks: int
    image_repairs: int
    unit_waits: int
    """Deliveries that waited for room in a full unit queue (back-pressure)."""
    packet_waits: int
    units_dropped: int
    """Units without room while closing."""
    packets_dropped: int
    state_events_dropped: int
    """Old state events that made room in a full state queue."""
    frames: int
    """Frames assembled (frames(), next_frame(), on_frame())."""
    frames_failed: int
    """Of those, frames not ok (a chunk's CRC or order wrong)."""
    frames_incomplete: int
    """Frames the next frame interrupted: not delivered, their buffer reused."""
    frame_waits: int
    """Frames that waited for a free buffer of the pool (back-pressure)."""
    units_unframed: int
    """Units that belong to no frame of the format (not an image chunk, or no more than the header)."""
    framing_errors: int
    """Calls of a callable framing that raised or answered wrongly."""
    callback_errors: int
    """Calls of on_state, on_unit or on_frame callbacks that raised."""


def _state_event(channel: int, value: int, when: float) -> StateEvent:
    if channel == 0:
        return StateEvent("command", bool(value), bool(value), when)
    state: Union[ChannelState, int]
    try:
        state = ChannelState(value)
    except ValueError:
        state = value
    return StateEvent("image", state, state == ChannelState.Ok, when)


# Open connections and running simulators, closed before the interpreter
# shuts down: the library's threads must not meet a finalizing interpreter.
_live: "weakref.WeakSet[Any]" = weakref.WeakSet()


@atexit.register
def _close_all() -> None:
    for obj in list(_live):
        try:
            obj._shutdown()
        except Exception:  # noqa: BLE001 - nothing to report to at exit
            pass


class _Kept:
    """Errors raised by user callables on the package's threads, raised again by the next consumer call."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._first: Optional[BaseException] = None
        self.count = 0

    def keep(self, exc: BaseException) -> None:
        with self._lock:
            self.count += 1
            if self._first is None:
                self._first = exc

    def pending(self) -> bool:
        return self._first is not None

    def raise_first(self) -> None:
        with self._lock:
            exc, self._first = self._first, None
        if exc is not None:
            raise exc


class _StateCallbackRunner:
    """Runs on_state for each state event, on a thread of the package (never a library thread).

    It holds the core and the callback, not the Connection, so that a Connection
    that is dropped without close() can still be collected and closed.
    """

    def __init__(self, core: _fpdconn._Core, callback: Callable[[StateEvent], object], kept: _Kept) -> None:
        self._core = core
        self._callback = callback
        self._kept = kept
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="fpdconn-on_state", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while True:
            event = self._core.next_state(0.1, False)
            if event is None:
                if self._stop.is_set():
                    return
                if not self._core.active():
                    self._stop.wait(0.05)
                continue
            try:
                self._callback(_state_event(*event))
            except BaseException as e:  # noqa: BLE001 - kept for the consumer
                self._kept.keep(e)

    def stop(self, timeout: float = 5.0) -> None:
        """Ends the thread once the queued events have been delivered."""
        self._stop.set()
        if threading.current_thread() is not self._thread:
            self._thread.join(timeout)


class Connection:
    """A connection to a detector: command, heartbeat and image channels.

    Nothing is sent until open() (or ``with``); the arguments are checked
    here, before anything is sent (TypeError, ValueError).

    Args:
        local_ip: the host's IPv4 address that every channel binds to.
        remote_ip: the detector's IPv4 address; "255.255.255.255" selects the
            broadcast mode (no handshake, image channel or supervision).
        local_port: the host's command port, 1 to 65534; the heartbeat
            socket takes local_port + 1.
        remote_port: the detector's command port (its heartbeat port is +1).
        heartbeat_timeout_ms: the detector counts as lost after this long
            without a heartbeat; sent to it in the handshake.
        log_dir: directory of the library's log file (default: the user's
            own $XDG_STATE_HOME/fpdconn, else ~/.local/state/fpdconn, made
            with mode 0700); see log_path. The log's lines and the library's
            records also reach Python's logging (logger "fpdconn").
        log_priority: the library's log priority, 0 (everything) to 4 (only
            always-lines); see also set_log_priority().
        framing: how packets end (required): LengthPrefixed(...),
            DemoFraming(), or a callable ``(memoryview) -> (valid, complete,
            length)``. The framing sees the bytes behind every image marker
            and every command-channel datagram (detector heartbeats excepted).
            A callable is the slow path: it runs on a library thread with the
            GIL taken, for every unit and datagram, and its memoryview shows a
            copy of the bytes offered (so it may be kept). What it raises, or
            a malformed answer, counts as "not valid" for that call (the
            library then skips a byte and looks for the next marker) and is
            raised again by the next next_unit/next_packet/next_state. It
            must not call close().
        on_state: called with each StateEvent, in order, on a thread of the
            package (so it may call any method, close() included). Without it,
            read the events with next_state(). What it raises is kept and
            raised by the next next_unit/next_packet call.
        unit_queue, packet_queue: how many units / packets may wait for the
            consumer. A full queue holds the library back (the image ring,
            then TCP flow control): nothing is lost, the detector waits.
        state_queue: how many state events may wait; a full queue loses its
            oldest event (counted in stats.state_events_dropped).

    Receiving image data, in any of these styles (each with a time-out, each
    waiting with the GIL released, each ending when the connection closes):
    next_unit()/next_frame(); ``for`` over units()/frames(); ``async for``
    over the same, or ``await`` next_unit_async()/next_frame_async();
    on_unit()/on_frame() callbacks on a thread of the package. Frames
    (DemoFraming, LengthPrefixed) are assembled where the units arrive: the
    only copy is the one from the library's ring into the frame's array.

    Example::

        with fpdconn.Connection("127.0.0.1", "127.0.0.2", local_port=47000,
                                framing=fpdconn.DemoFraming()) as conn:
            conn.send_cmd(b"DC\\x01\\x00\\x0a\\x00\\x01\\x00\\x00\\x01", wait=True)
            pkt = conn.next_packet(timeout=1.0)   # Packet(data=bytes, sender=(ip, port))
            unit = conn.next_unit(timeout=1.0)    # numpy.ndarray of uint8, a copy it owns
            for frame in conn.frames(timeout=5.0):  # Frame(number, pixels, ok, problem)
                ...
    """

    def __init__(self, local_ip: str, remote_ip: str, *, local_port: int, remote_port: int = 27888,
                 heartbeat_timeout_ms: int = 3000, log_dir: Optional[StrPath] = None, log_priority: int = 2,
                 framing: Framing, on_state: Optional[Callable[[StateEvent], object]] = None,
                 unit_queue: int = 1024, packet_queue: int = 1024, state_queue: int = 1024) -> None:
        check_address("local_ip", local_ip)
        check_address("remote_ip", remote_ip)
        check_int("local_port", local_port, 1, 65534)
        check_int("remote_port", remote_port, 1, 65534)
        check_int("heartbeat_timeout_ms", heartbeat_timeout_ms, 1, 2**31 - 1)
        log_dir = check_path("log_dir", _logs.default_log_dir() if log_dir is None else log_dir)
        check_int("log_priority", log_priority, -(2**31), 2**31 - 1)
        kind, args = framing_core_args(framing)
        if on_state is not None and not callable(on_state):
            raise TypeError(f"on_state must be callable or None, not {type(on_state).__name__}")
        for name, value in (("unit_queue", unit_queue), ("packet_queue", packet_queue),
                            ("state_queue", state_queue)):
            check_int(name, value, 1, 1 << 20)

        self._local_ip = local_ip
        self._remote_ip = remote_ip
        self._local_port = local_port
        self._remote_port = remote_port
        self._framing = framing
        self._on_state = on_state
        self._log_path = os.path.join(log_dir, f"UdpTcpQ74_{local_port}.log")
        self._kept = _Kept()
        self._runner: Optional[_StateCallbackRunner] = None
        self._receivers: "weakref.WeakSet[Receiver[Any]]" = weakref.WeakSet()
        self._follower: Optional[_logs.LogFollower] = None
        self._frame_format: Optional[_FrameFormat] = None
        self._wake = _AsyncWake(self)
        self._lifecycle = threading.Lock()
        self._core = _fpdconn._Core(local_ip, remote_ip, local_port, remote_port, heartbeat_timeout_ms, log_dir,
                                    log_priority, unit_queue, packet_queue, state_queue, kind, args)

    # ---- opening and closing ----

    def open(self) -> None:
        """Opens the connection: binds, makes the handshake, connects the image channel.

        Blocks until the connection is open or has failed (a detector that
        does not answer costs about 1.8 s, a refused image channel about 2 s
        more). Raises OpenError with the code, its meaning, the cause the
        log tells and the log path; the connection is closed again then and
        may be opened again. RuntimeError when it is open already.
        """
        with self._lifecycle:
            if self._core.active():
                raise RuntimeError("the connection is open already")
            if self._on_state is not None:
                self._runner = _StateCallbackRunner(self._core, self._on_state, self._kept)
            follower = _logs.LogFollower(self._log_path)
            follower.start()
            try:
                with _logs.records as captured:
                    code = self._core.open()
                records = list(captured.records)  # all read once the capture ended
            except BaseException:
                self._runner, runner = None, self._runner
                if runner is not None:
                    runner.stop()
                raise
            runner = None
            lines = follower.new_lines()
            forwarding = _logs.forwarding_wanted()
            if forwarding:
                _logs.forward(lines, self._log_path)
            if code != 0:
                runner, self._runner = self._runner, None
            else:
                _live.add(self)
                if forwarding:
                    self._follower = follower
                    _logs.pump.add(follower)
        if runner is not None:
            runner.stop()
        if code != 0:
            raise OpenError(code, OPEN_RESULTS.get(code, "unknown result code"), self._log_path,
                            _logs.open_cause(lines, records, code))

    def close(self) -> None:
        """Closes every channel; the sink's last state events say so. Safe to call at any time, repeatedly.

        Units, frames and packets still queued stay readable; iterations,
        awaits and callbacks end once they are read. Must not be called from
        inside a callable framing (it runs on a library thread); from the
        callbacks it may.
        """
        with self._lifecycle:
            self._core.close()
            runner, self._runner = self._runner, None
            follower, self._follower = self._follower, None
            _live.discard(self)
        # Outside the lock: on_state may be calling close() itself.
        if runner is not None:
            runner.stop()
        if follower is not None:
            _logs.pump.remove(follower)

    def _shutdown(self) -> None:
        # At interpreter exit: a callable framing must not be called any more.
        self._core.disable_callable()
        self.close()

    def __enter__(self) -> "Connection":
        if not self._core.active():
            self.open()
        return self

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        self.close()

    def __del__(self) -> None:
        core = getattr(self, "_core", None)
        runner = getattr(self, "_runner", None)
        if core is not None and runner is not None:
            runner.stop()

    # ---- state ----

    @property
    def is_open(self) -> bool:
        """True while the command socket is held (from a successful open() until close())."""
        return self._core.is_open()

    @property
    def image_state(self) -> Union[ChannelState, int]:
        """The image channel's ChannelState as the library holds it now."""
        value = self._core.image_state()
        try:
            return ChannelState(value)
        except ValueError:
            return value

    @property
    def command_ok(self) -> bool:
        """True when the last command-channel state the library reported was "usable"."""
        return self._core.command_ok()

    @property
    def log_path(self) -> str:
        """The library's log file for this connection (created by the first open())."""
        return self._log_path

    @property
    def local_port(self) -> int:
        """The host's command port."""
        return self._local_port

    @property
    def framing(self) -> Framing:
        """The framing given to the constructor."""
        return self._framing

    @property
    def stats(self) -> Stats:
        """A Stats with the counts the package's sink has seen."""
        d = self._core.stats()
        d["callback_errors"] = self._kept.count
        return Stats(**d)

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed"
        return (f"<fpdconn.Connection {self._local_ip}:{self._local_port} -> "
                f"{self._remote_ip}:{self._remote_port} {state}>")

    # ---- sending ----

    def send_cmd(self, payload: Any, wait: bool = True) -> int:
        """Sends a command (5 to 1448 bytes) to the detector; returns the bytes sent.

        With wait the call returns once the detector acknowledged, or after
        four resends without acknowledgement (about 250 ms; the library does
        not tell which). Raises SendError when the command did not go out
        (for instance, the connection is not open).
        """
        check_bytes("payload", payload, _MIN_COMMAND, _MAX_COMMAND)
        check_bool("wait", wait)
        n = self._core.send_cmd(payload, wait)
        if n <= 0:
            raise SendError(n, "the command was not sent" + ("" if self.is_open else ": the connection is not open"))
        return n

    def broadcast_cmd(self, payload: Any) -> int:
        """Broadcasts a command (5 to 1448 bytes) to 255.255.255.255 at remote_port, without waiting.

        Until the next send_cmd, command packets from any sender are accepted.
        Returns the bytes sent; raises SendError when nothing went out.
        """
        check_bytes("payload", payload, _MIN_COMMAND, _MAX_COMMAND)
        n = self._core.broadcast_cmd(payload)
        if n <= 0:
            raise SendError(n, "the broadcast was not sent" + ("" if self.is_open else ": the connection is not open"))
        return n

    def send_image_sync(self, data: Any) -> int:
        """Sends bytes unchanged on the image channel's TCP connection.

        Returns the bytes one send accepted (possibly fewer than given), or 0
        when the socket did not become writable within 100 ms (or data is
        empty). Raises SendError for a failure (no image connection, ...).
        """
        check_bytes("data", data, 0, 2**31 - 1)
        r = self._core.send_image_sync(data)
        if r < 0:
            raise SendError(r, f"send_image_sync: {r} ({IMAGE_SEND_RESULTS.get(r, 'failure')})")
        return r

    def set_log_priority(self, priority: int) -> None:
        """Sets the library's log priority (0 everything .. 4 only always-lines).

        Raises Error before the first open(), which creates the log.
        """
        check_int("priority", priority, -(2**31), 2**31 - 1)
        if self._core.set_log_priority(priority) != 0:
            raise Error("no log yet: the first open() creates it")

    # ---- receiving ----

    def _raise_kept(self) -> None:
        if self._kept.pending():
            self._kept.raise_first()

    def _ended(self) -> bool:
        """Closed (or not yet open), with nothing left to read."""
        return not self._core.active()

    def next_unit(self, timeout: Optional[float] = None) -> Optional[Unit]:
        """The next image unit as a 1-D numpy uint8 array that owns its bytes, or None.

        Waits up to timeout seconds (None: until a unit arrives or the
        connection is closed). Raises first what a callable framing or a
        callback raised since the last call.
        """
        self._raise_kept()
        return self._core.next_unit(check_timeout("timeout", timeout))

    def next_packet(self, timeout: Optional[float] = None) -> Optional[Packet]:
        """The next command-channel packet as Packet(data, sender), or None; waits as next_unit."""
        self._raise_kept()
        p = self._core.next_packet(check_timeout("timeout", timeout))
        if p is None:
            return None
        return Packet(p[0], (p[1], p[2]))

    def next_state(self, timeout: Optional[float] = None) -> Optional[StateEvent]:
        """The next StateEvent, or None; waits as next_unit. Not available with on_state."""
        if self._on_state is not None:
            raise RuntimeError("state events go to on_state on this connection")
        self._raise_kept()
        e = self._core.next_state(check_timeout("timeout", timeout))
        return None if e is None else _state_event(*e)

    def _use_frames(self, pool: int, shape: Optional[Tuple[int, ...]], dtype: "npt.DTypeLike",
                    header: int) -> "_FrameFormat":
        f = _FrameFormat.make(self._framing, pool, shape, dtype, header)
        if f != self._frame_format:
            if not self._core.enable_frames(f.demo, f.frame_bytes, f.header, f.pool):
                raise RuntimeError("the frame format cannot change now: the image dispatch waits for a buffer "
                                   "of the old pool (release the frames you hold)")
            self._frame_format = f
        return f

    def next_frame(self, timeout: Optional[float] = None, *, pool: int = 4,
                   shape: Optional[Tuple[int, ...]] = None, dtype: "npt.DTypeLike" = "<u2",
                   header: int = 0) -> Optional[Frame]:
        """The next whole frame, assembled where the units arrive; None on time-out or once closed.

        From the first call on, image units go into frames instead of the
        unit queue (units already queued are assembled first). Each frame's
        pixels are a numpy array over one of ``pool`` buffers, filled straight
        from the library's ring: the only copy. A buffer is reused only once
        its frame (and every view of it) is freed, so a frame you keep never
        changes; while all ``pool`` buffers are held, the detector is held
        back (TCP flow control), nothing is dropped.

        With DemoFraming the chunks' headers give number, size and place of
        every chunk, each chunk's CRC-32 is checked (a frame with a bad chunk
        comes with ok False and the problem), pixels are (height, width)
        little-endian uint16. With LengthPrefixed give the frame's ``shape``
        and ``dtype``: the bytes of every unit past ``header`` bytes fill the
        frames in order. Other framings: read units.
        """
        self._raise_kept()
        f = self._use_frames(pool, shape, dtype, header)
        return f.frame(self._core.next_frame(check_timeout("timeout", timeout)))

    def units(self, timeout: Optional[float] = None) -> "Units":
        """The image units, for ``for`` or ``async for``.

        Each step waits up to timeout seconds (None: no limit) and raises
        TimeoutError when none came; the iteration ends once the connection
        is closed and the queued units are read.
        """
        return Units(self, check_timeout("timeout", timeout))

    def frames(self, timeout: Optional[float] = None, *, pool: int = 4, shape: Optional[Tuple[int, ...]] = None,
               dtype: "npt.DTypeLike" = "<u2", header: int = 0) -> "Frames":
        """The frames (as next_frame() assembles them), for ``for`` or ``async for``; steps as units()."""
        self._use_frames(pool, shape, dtype, header)
        return Frames(self, check_timeout("timeout", timeout), pool, shape, dtype, header)

    async def next_unit_async(self, timeout: Optional[float] = None) -> Optional[Unit]:
        """next_unit() for asyncio: awaits without a thread (the event loop watches a descriptor)."""
        t = check_timeout("timeout", timeout)
        self._raise_kept()
        return await self._wake.take(lambda: self._core.next_unit(0.0), t)

    async def next_frame_async(self, timeout: Optional[float] = None, *, pool: int = 4,
                               shape: Optional[Tuple[int, ...]] = None, dtype: "npt.DTypeLike" = "<u2",
                               header: int = 0) -> Optional[Frame]:
        """next_frame() for asyncio: awaits without a thread."""
        t = check_timeout("timeout", timeout)
        self._raise_kept()
        f = self._use_frames(pool, shape, dtype, header)
        return await self._wake.take(lambda: f.frame(self._core.next_frame(0.0)), t)

    def on_unit(self, callback: Callable[[Unit], object], *, timeout: Optional[float] = None) -> "Receiver[Unit]":
        """Calls callback(unit) for every image unit, in order, on a thread of the package.

        The thread ends when the connection closes (after the queued units),
        on Receiver.stop(), or when no unit came for timeout seconds
        (Receiver.error is then a TimeoutError). What the callback raises is
        kept (Receiver.error, the first) and raised by the next next_*() call.
        """
        if not callable(callback):
            raise TypeError(f"callback must be callable, not {type(callback).__name__}")
        r: Receiver[Unit] = Receiver(self, lambda t: self._core.next_unit(t), callback,
                                     check_timeout("timeout", timeout), "fpdconn-on_unit")
        self._receivers.add(r)
        return r

    def on_frame(self, callback: Callable[[Frame], object], *, timeout: Optional[float] = None, pool: int = 4,
                 shape: Optional[Tuple[int, ...]] = None, dtype: "npt.DTypeLike" = "<u2",
                 header: int = 0) -> "Receiver[Frame]":
        """Calls callback(frame) for every frame (as next_frame() assembles them) on a thread of the package.

        Ends as on_unit(). A frame the callback keeps keeps its buffer.
        """
        if not callable(callback):
            raise TypeError(f"callback must be callable, not {type(callback).__name__}")
        f = self._use_frames(pool, shape, dtype, header)
        r: Receiver[Frame] = Receiver(self, lambda t: f.frame(self._core.next_frame(t)), callback,
                                      check_timeout("timeout", timeout), "fpdconn-on_frame")
        self._receivers.add(r)
        return r


class _FrameFormat(NamedTuple):
    demo: bool
    frame_bytes: int
    header: int
    pool: int
    shape: Tuple[int, ...]
    dtype: "np.dtype[Any]"

    @staticmethod
    def make(framing: Framing, pool: int, shape: Optional[Tuple[int, ...]], dtype: "npt.DTypeLike",
             header: int) -> "_FrameFormat":
        check_int("pool", pool, 1, 1024)
        check_int("header", header, 0, _fpdconn.MAX_UNIT_LENGTH)
        if isinstance(framing, DemoFraming):
            if shape is not None or header != 0:
                raise ValueError("with DemoFraming the chunks tell each frame's size: give no shape or header")
            return _FrameFormat(True, 0, 0, pool, (), np.dtype("<u2"))
        if not isinstance(framing, LengthPrefixed):
            raise TypeError("frames are assembled for DemoFraming and LengthPrefixed; with a callable framing "
                            "read units (next_unit, units(), on_unit)")
        if shape is None:
            raise ValueError("with LengthPrefixed give the frame's shape, e.g. shape=(height, width)")
        if not isinstance(shape, tuple) or not shape:
            raise TypeError(f"shape must be a tuple of ints, not {shape!r}")
        for n in shape:
            check_int("shape", n, 1, 2**31 - 1)
        try:
            dt = np.dtype(dtype)
        except TypeError as e:
            raise TypeError(f"dtype: {e}") from None
        size = math.prod(shape) * dt.itemsize
        if size < 1 or size > 2**40:
            raise ValueError(f"a frame of {size} bytes cannot be assembled")
        return _FrameFormat(False, size, header, pool, tuple(shape), dt)

    def frame(self, raw: Optional[Tuple[Unit, int, int, int, bool, str]]) -> Optional[Frame]:
        if raw is None:
            return None
        buffer, number, width, height, ok, problem = raw
        if self.demo:
            pixels = buffer.view(self.dtype).reshape(height, width)
        else:
            pixels = buffer.view(self.dtype).reshape(self.shape)
        return Frame(number, pixels, ok, problem or None)


T = TypeVar("T")


class _AsyncWake:
    """Awaiting a unit or frame without a thread: the event loop watches the core's wake descriptor."""

    def __init__(self, conn: Connection) -> None:
        self._conn = weakref.ref(conn)
        self._waiters: Dict[asyncio.AbstractEventLoop, Set["asyncio.Future[None]"]] = {}

    async def take(self, take: Callable[[], Optional[T]], timeout: Optional[float]) -> Optional[T]:
        conn = self._conn()
        assert conn is not None
        core = conn._core
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while True:
            core.arm_wake()
            item = take()
            if item is not None:
                return item
            if conn._ended():
                return None
            left = None if deadline is None else deadline - loop.time()
            if left is not None and left <= 0:
                return None
            await self._wait(loop, core, left)

    async def _wait(self, loop: asyncio.AbstractEventLoop, core: _fpdconn._Core, left: Optional[float]) -> None:
        fut: "asyncio.Future[None]" = loop.create_future()
        waiters = self._waiters.setdefault(loop, set())
        if not waiters:
            loop.add_reader(core.wake_fd(), self._fire, loop, core)
        waiters.add(fut)
        try:
            # A bounded wait even without a time-out: a wake-up that came
            # between arming and watching is never waited for long.
            await asyncio.wait({fut}, timeout=0.5 if left is None else min(left, 0.5))
        finally:
            waiters.discard(fut)
            if not waiters:
                self._waiters.pop(loop, None)
                loop.remove_reader(core.wake_fd())

    def _fire(self, loop: asyncio.AbstractEventLoop, core: _fpdconn._Core) -> None:
        core.clear_wake()
        for fut in list(self._waiters.get(loop, ())):
            if not fut.done():
                fut.set_result(None)


class _Steps(Generic[T]):
    """Steps of a receive iteration, for ``for`` and ``async for``."""

    def __init__(self, conn: Connection, timeout: Optional[float]) -> None:
        self._conn = conn
        self._timeout = timeout

    def _next(self, timeout: Optional[float]) -> Optional[T]:
        raise NotImplementedError

    async def _next_async(self, timeout: Optional[float]) -> Optional[T]:
        raise NotImplementedError

    def _none(self, end: "type[BaseException]") -> BaseException:
        if self._conn._ended():
            return end()
        return TimeoutError(f"nothing arrived within {self._timeout} s")

    def __iter__(self) -> Iterator[T]:
        return self

    def __next__(self) -> T:
        item = self._next(self._timeout)
        if item is None:
            raise self._none(StopIteration)
        return item

    def __aiter__(self) -> AsyncIterator[T]:
        return self

    async def __anext__(self) -> T:
        item = await self._next_async(self._timeout)
        if item is None:
            raise self._none(StopAsyncIteration)
        return item


class Units(_Steps[Unit]):
    """conn.units(timeout): image units for ``for`` and ``async for``."""

    def _next(self, timeout: Optional[float]) -> Optional[Unit]:
        return self._conn.next_unit(timeout)

    async def _next_async(self, timeout: Optional[float]) -> Optional[Unit]:
        return await self._conn.next_unit_async(timeout)


class Frames(_Steps[Frame]):
    """conn.frames(timeout, ...): frames for ``for`` and ``async for``."""

    def __init__(self, conn: Connection, timeout: Optional[float], pool: int, shape: Optional[Tuple[int, ...]],
                 dtype: "npt.DTypeLike", header: int) -> None:
        super().__init__(conn, timeout)
        self._format: Dict[str, Any] = {"pool": pool, "shape": shape, "dtype": dtype, "header": header}

    def _next(self, timeout: Optional[float]) -> Optional[Frame]:
        return self._conn.next_frame(timeout, **self._format)

    async def _next_async(self, timeout: Optional[float]) -> Optional[Frame]:
        return await self._conn.next_frame_async(timeout, **self._format)


class Receiver(Generic[T]):
    """A callback registration (on_unit, on_frame): its thread, its end and its errors."""

    def __init__(self, conn: Connection, take: Callable[[float], Optional[T]], callback: Callable[[T], object],
                 timeout: Optional[float], name: str) -> None:
        self._core = conn._core
        self._kept = conn._kept
        self._take = take
        self._callback = callback
        self._timeout = timeout
        self._stop = threading.Event()
        self.error: Optional[BaseException] = None
        """The first error: what the callback raised, or a TimeoutError when nothing came in time."""
        self.calls = 0
        """Calls of the callback so far."""
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        idle_since = time.monotonic()
        while not self._stop.is_set():
            item = self._take(0.1)
            if item is None:
                if not self._core.active():
                    return
                if self._timeout is not None and time.monotonic() - idle_since >= self._timeout:
                    self.error = self.error or TimeoutError(f"nothing arrived within {self._timeout} s")
                    return
                continue
            idle_since = time.monotonic()
            self.calls += 1
            try:
                self._callback(item)
            except BaseException as e:  # noqa: BLE001 - kept for the consumer
                self.error = self.error or e
                self._kept.keep(e)
            del item

    @property
    def running(self) -> bool:
        """True while the thread runs."""
        return self._thread.is_alive()

    def stop(self) -> None:
        """Ends the registration after the callback that runs now (within about 0.1 s)."""
        self._stop.set()

    def join(self, timeout: Optional[float] = None) -> bool:
        """Waits until the thread ended (close, stop, time-out); True when it did."""
        if threading.current_thread() is not self._thread:
            self._thread.join(timeout)
        return not self._thread.is_alive()
