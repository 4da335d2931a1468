"""fpdconn.Connection: one connection to a detector, through libfpdconn's public interface."""

import atexit
import collections
import enum
import os
import tempfile
import threading
import time
import weakref

from . import _fpdconn
from ._checks import check_address, check_bool, check_bytes, check_int, check_path
from ._framing import framing_core_args

#: The meaning of each code that opening can fail with.
OPEN_RESULTS = {
    20: "invalid IP address: the local or the remote address is not a valid IP address",
    32: ("general failure: a socket could not be bound, the detector did not answer the handshake, "
         "or the image connection could not be made"),
    45: "local port in use: the command port or the heartbeat port (port + 1) is taken",
    1008: "detector occupied: it serves another host",
}

#: The meaning of each negative result of send_image_sync.
IMAGE_SEND_RESULTS = {
    -1: "the send failed",
    -3: "the wait for the socket to become writable failed",
    -4: "no image connection",
    -5: "the wait reported another socket ready",
}

_MAX_COMMAND = _fpdconn.MAX_COMMAND_PAYLOAD
_MIN_COMMAND = _fpdconn.MIN_COMMAND_PAYLOAD


class Error(Exception):
    """Base class of the package's own errors."""


class OpenError(Error):
    """Opening failed.

    Attributes:
        code: the library's result code (20, 32, 45 or 1008).
        meaning: what the code means.
        log_path: the library's log file for this connection, which tells more.
    """

    def __init__(self, code, meaning, log_path):
        self.code = code
        self.meaning = meaning
        self.log_path = log_path
        super().__init__(f"Open failed: {code} ({meaning}); log: {log_path}")


class SendError(Error):
    """A send operation did not get its data out.

    Attributes:
        code: the library's result (0 for the command sends, negative for send_image_sync).
    """

    def __init__(self, code, message):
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


Packet = collections.namedtuple("Packet", "data sender")
Packet.__doc__ = """A packet the detector sent on the command channel.

data: the packet's bytes, as the framing measured them.
sender: (ip, port) of the sender."""

StateEvent = collections.namedtuple("StateEvent", "channel value ok time")
StateEvent.__doc__ = """A change of a channel's state, in the order the library reported them.

channel: "command" or "image".
value: for the command channel True (usable) or False; for the image channel a ChannelState.
ok: the channel is usable.
time: time.monotonic() when the library reported it."""

_STAT_FIELDS = (
    "units unit_bytes packets packet_bytes heartbeats state_changes command_breaks command_repairs "
    "image_breaks image_repairs unit_waits packet_waits units_dropped packets_dropped state_events_dropped "
    "framing_errors callback_errors")
Stats = collections.namedtuple("Stats", _STAT_FIELDS)
Stats.__doc__ = """What the package's sink has seen since the Connection was made.

units, unit_bytes: image units delivered and their bytes.
packets, packet_bytes: command-channel packets delivered and their bytes.
heartbeats: heartbeat datagrams of the detector.
state_changes: channel-state changes reported.
command_breaks, image_breaks: a usable channel lost while open; command_repairs,
image_repairs: a broken channel usable again.
unit_waits, packet_waits: deliveries that waited for room in a full queue (back-pressure).
units_dropped, packets_dropped: deliveries without room while closing.
state_events_dropped: old state events that made room in a full state queue.
framing_errors: calls of a callable framing that raised or answered wrongly.
callback_errors: calls of on_state that raised."""


def _state_event(channel, value, when):
    if channel == 0:
        return StateEvent("command", bool(value), bool(value), when)
    try:
        state = ChannelState(value)
    except ValueError:
        state = value
    return StateEvent("image", state, state == ChannelState.Ok, when)


# Open connections and running simulators, closed before the interpreter
# shuts down: the library's threads must not meet a finalizing interpreter.
_live = weakref.WeakSet()


@atexit.register
def _close_all():
    for obj in list(_live):
        try:
            obj._shutdown()
        except Exception:  # noqa: BLE001 - nothing to report to at exit
            pass


class _Kept:
    """Errors raised by user callables on the package's threads, raised again by the next consumer call."""

    def __init__(self):
        self._lock = threading.Lock()
        self._first = None
        self.count = 0

    def keep(self, exc):
        with self._lock:
            self.count += 1
            if self._first is None:
                self._first = exc

    def pending(self):
        return self._first is not None

    def raise_first(self):
        with self._lock:
            exc, self._first = self._first, None
        if exc is not None:
            raise exc


class _StateCallbackRunner:
    """Runs on_state for each state event, on a thread of the package (never a library thread).

    It holds the core and the callback, not the Connection, so that a Connection
    that is dropped without close() can still be collected and closed.
    """

    def __init__(self, core, callback, kept):
        self._core = core
        self._callback = callback
        self._kept = kept
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="fpdconn-on_state", daemon=True)
        self._thread.start()

    def _run(self):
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

    def stop(self, timeout=5.0):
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
        log_dir: directory of the library's log file (default: the system's
            temporary directory); see log_path.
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

    Example::

        with fpdconn.Connection("127.0.0.1", "127.0.0.2", local_port=47000,
                                framing=fpdconn.DemoFraming()) as conn:
            conn.send_cmd(b"DC\\x01\\x00\\x0a\\x00\\x01\\x00\\x00\\x01", wait=True)
            pkt = conn.next_packet(timeout=1.0)   # Packet(data=bytes, sender=(ip, port))
            unit = conn.next_unit(timeout=1.0)    # numpy.ndarray of uint8, a copy it owns
    """

    def __init__(self, local_ip, remote_ip, *, local_port, remote_port=27888, heartbeat_timeout_ms=3000,
                 log_dir=None, log_priority=2, framing, on_state=None, unit_queue=1024, packet_queue=1024,
                 state_queue=1024):
        check_address("local_ip", local_ip)
        check_address("remote_ip", remote_ip)
        check_int("local_port", local_port, 1, 65534)
        check_int("remote_port", remote_port, 1, 65534)
        check_int("heartbeat_timeout_ms", heartbeat_timeout_ms, 1, 2**31 - 1)
        log_dir = check_path("log_dir", tempfile.gettempdir() if log_dir is None else log_dir)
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
        self._runner = None
        self._lifecycle = threading.Lock()
        self._core = _fpdconn._Core(local_ip, remote_ip, local_port, remote_port, heartbeat_timeout_ms, log_dir,
                                    log_priority, unit_queue, packet_queue, state_queue, kind, args)

    # ---- opening and closing ----

    def open(self):
        """Opens the connection: binds, makes the handshake, connects the image channel.

        Blocks until the connection is open or has failed (a detector that
        does not answer costs about 1.8 s, a refused image channel about 2 s
        more). Raises OpenError with the code, its meaning and the log path;
        the connection is closed again then and may be opened again.
        RuntimeError when it is open already.
        """
        with self._lifecycle:
            if self._core.active():
                raise RuntimeError("the connection is open already")
            if self._on_state is not None:
                self._runner = _StateCallbackRunner(self._core, self._on_state, self._kept)
            try:
                code = self._core.open()
            except BaseException:
                self._runner, runner = None, self._runner
                if runner is not None:
                    runner.stop()
                raise
            runner = None
            if code != 0:
                runner, self._runner = self._runner, None
            else:
                _live.add(self)
        if runner is not None:
            runner.stop()
        if code != 0:
            raise OpenError(code, OPEN_RESULTS.get(code, "unknown result code"), self._log_path)

    def close(self):
        """Closes every channel; the sink's last state events say so. Safe to call at any time, repeatedly.

        Units and packets still queued stay readable. Must not be called from
        inside a callable framing (it runs on a library thread); from on_state
        it may.
        """
        with self._lifecycle:
            self._core.close()
            runner, self._runner = self._runner, None
            _live.discard(self)
        # Outside the lock: on_state may be calling close() itself.
        if runner is not None:
            runner.stop()

    def _shutdown(self):
        # At interpreter exit: a callable framing must not be called any more.
        self._core.disable_callable()
        self.close()

    def __enter__(self):
        if not self._core.active():
            self.open()
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()
        return False

    def __del__(self):
        core = getattr(self, "_core", None)
        if core is not None and getattr(self, "_runner", None) is not None:
            self._runner.stop()

    # ---- state ----

    @property
    def is_open(self):
        """True while the command socket is held (from a successful open() until close())."""
        return self._core.is_open()

    @property
    def image_state(self):
        """The image channel's ChannelState as the library holds it now."""
        value = self._core.image_state()
        try:
            return ChannelState(value)
        except ValueError:
            return value

    @property
    def command_ok(self):
        """True when the last command-channel state the library reported was "usable"."""
        return self._core.command_ok()

    @property
    def log_path(self):
        """The library's log file for this connection (created by the first open())."""
        return self._log_path

    @property
    def local_port(self):
        """The host's command port."""
        return self._local_port

    @property
    def framing(self):
        """The framing given to the constructor."""
        return self._framing

    @property
    def stats(self):
        """A Stats with the counts the package's sink has seen."""
        d = self._core.stats()
        d["callback_errors"] = self._kept.count
        return Stats(**d)

    def __repr__(self):
        state = "open" if self.is_open else "closed"
        return (f"<fpdconn.Connection {self._local_ip}:{self._local_port} -> "
                f"{self._remote_ip}:{self._remote_port} {state}>")

    # ---- sending ----

    def send_cmd(self, payload, wait=True):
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

    def broadcast_cmd(self, payload):
        """Broadcasts a command (5 to 1448 bytes) to 255.255.255.255 at remote_port, without waiting.

        Until the next send_cmd, command packets from any sender are accepted.
        Returns the bytes sent; raises SendError when nothing went out.
        """
        check_bytes("payload", payload, _MIN_COMMAND, _MAX_COMMAND)
        n = self._core.broadcast_cmd(payload)
        if n <= 0:
            raise SendError(n, "the broadcast was not sent" + ("" if self.is_open else ": the connection is not open"))
        return n

    def send_image_sync(self, data):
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

    def set_log_priority(self, priority):
        """Sets the library's log priority (0 everything .. 4 only always-lines).

        Raises Error before the first open(), which creates the log.
        """
        check_int("priority", priority, -(2**31), 2**31 - 1)
        if self._core.set_log_priority(priority) != 0:
            raise Error("no log yet: the first open() creates it")

    # ---- receiving ----

    def next_unit(self, timeout=None):
        """The next image unit as a 1-D numpy uint8 array that owns its bytes, or None.

        Waits up to timeout seconds (None: until a unit arrives or the
        connection is closed). Raises first what a callable framing or
        on_state raised since the last call.
        """
        if self._kept.pending():
            self._kept.raise_first()
        return self._core.next_unit(timeout)

    def next_packet(self, timeout=None):
        """The next command-channel packet as Packet(data, sender), or None; waits as next_unit."""
        if self._kept.pending():
            self._kept.raise_first()
        p = self._core.next_packet(timeout)
        if p is None:
            return None
        return Packet(p[0], (p[1], p[2]))

    def next_state(self, timeout=None):
        """The next StateEvent, or None; waits as next_unit. Not available with on_state."""
        if self._on_state is not None:
            raise RuntimeError("state events go to on_state on this connection")
        if self._kept.pending():
            self._kept.raise_first()
        e = self._core.next_state(timeout)
        return None if e is None else _state_event(*e)
