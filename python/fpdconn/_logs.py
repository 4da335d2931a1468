"""The library's log for Python: the default log folder, the cause of a failed open, and Python logging.

The library writes two kinds of text: the lines of each connection's log
file ("<date> <time> [level] [thread] message") and process-wide records on
standard error ("fpdconn [2] ConnUdpTcp:148 ..."). Both reach the logger
"fpdconn": the log lines while a connection is open (read from its file by
one thread of the package, when logging has a handler), the records of an
open() (standard error is led through a pipe for that while).
"""

import logging
import os
import re
import sys
import threading
import types
from typing import Dict, List, NamedTuple, Optional, Set, Tuple, Type

logger = logging.getLogger("fpdconn")

#: The library's levels as logging levels ("alarm" lies between info and warn).
LEVELS: Dict[str, int] = {"debug": logging.DEBUG, "info": logging.INFO, "alarm": logging.INFO + 5,
                          "warn": logging.WARNING, "always": logging.INFO}
logging.addLevelName(logging.INFO + 5, "ALARM")
_RECORD_LEVEL = logging.WARNING


def default_log_dir() -> str:
    """The per-user folder of the library's logs, made (mode 0700) when missing.

    $XDG_STATE_HOME/fpdconn when that is an absolute path, else
    ~/.local/state/fpdconn: a folder of the user's own, so that nobody else
    can place a file or a link at a log's predictable name first.
    """
    state = os.environ.get("XDG_STATE_HOME", "")
    if not os.path.isabs(state):
        state = os.path.join(os.path.expanduser("~"), ".local", "state")
    path = os.path.join(state, "fpdconn")
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


class LogLine(NamedTuple):
    level: str
    message: str


def parse_line(text: str) -> Optional[LogLine]:
    """A line of the log file, or None for anything else."""
    open_ = text.find(" [")
    close = text.find("] [", open_ + 2) if open_ >= 0 else -1
    thread_end = text.find("] ", close + 3) if close >= 0 else -1
    if thread_end < 0:
        return None
    return LogLine(text[open_ + 2:close], text[thread_end + 2:])


class LogFollower:
    """Reads the lines a log file gets from a point on (a rotated file is read from its start)."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._offset = 0
        self._partial = b""
        self.read = False  # the file could be read at all

    def start(self) -> None:
        """From the file's end as it is now."""
        try:
            self._offset = os.path.getsize(self.path)
        except OSError:
            self._offset = 0
        self._partial = b""

    def new_lines(self) -> List[LogLine]:
        try:
            with open(self.path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                self.read = True
                if size < self._offset:
                    self._offset, self._partial = 0, b""
                f.seek(self._offset)
                chunk = f.read(size - self._offset)
        except OSError:
            return []
        self._offset += len(chunk)
        *complete, self._partial = (self._partial + chunk).split(b"\n")
        lines = (parse_line(c.decode("utf-8", "replace").rstrip("\r")) for c in complete)
        return [line for line in lines if line is not None]


class OpenCause(NamedTuple):
    """What the log told of a failed open, as fpdctl reports it."""

    reason: Optional[str]
    """"port_in_use", "address_unavailable", "bind_failed", "occupied", "handshake_unanswered",
    "image_refused", "image_timeout", or None when the log does not tell."""
    cause: Optional[str]
    """The cause in a sentence."""
    port: Optional[int]
    """The local port that could not be bound (port_in_use, address_unavailable)."""
    lines: Tuple[str, ...]
    """The log's lines of that open that name the cause, "[level] message"."""


_PORT = re.compile(r"Src(?:HeartBeat)?Port = (\d+)")


def _names_the_cause(line: LogLine) -> bool:
    m = line.message
    return line.level in ("warn", "always") or "andshake" in m or "Tcp connect" in m or "tcp_connect" in m


def open_cause(lines: List[LogLine], records: List[str], code: int) -> OpenCause:
    """The cause of a failed open from its log lines (and the records written meanwhile)."""
    handshake_failures = connect_failures = 0
    refused = occupied = False
    bind: Optional[Tuple[str, int]] = None
    for line in lines:
        m = line.message
        if "Handshake timeout!" in m:
            handshake_failures += 1
        elif "Handshake failed(FPD occupied)!" in m:
            occupied = True
        elif "Setup Tcp connection failed!" in m:
            connect_failures += 1
        elif "tcp_connect_handler code:111" in m:
            refused = True
        elif "Setup Cmd connection failed!" in m or "Setup HeartBeat Connection failed!" in m:
            found = _PORT.search(m)
            which = "command" if "Cmd" in m else "heartbeat"
            bind = (which, int(found.group(1)) if found else 0)
    shown = tuple(f"[{line.level}] {line.message}" for line in lines if _names_the_cause(line))
    if bind is not None:
        which, port = bind
        if code == 45:
            return OpenCause("port_in_use", f"the {which} port {port} is in use (another connection or program "
                             "holds it)", port, shown)
        if any("Not available" in r for r in records):
            return OpenCause("address_unavailable", f"the {which} port {port} could not be bound: the local "
                             "address is not one of this host's", port, shown)
        return OpenCause("bind_failed", f"the {which} port {port} could not be bound (the log lines name the "
                         "reason)", port, shown)
    if occupied:
        return OpenCause("occupied", "the detector answered that it serves another host", None, shown)
    if handshake_failures >= 3:
        return OpenCause("handshake_unanswered", "nothing answered the handshake (3 attempts): no detector at "
                         "that address and port, or it ignores handshakes", None, shown)
    if connect_failures >= 3:
        if refused:
            return OpenCause("image_refused", "the detector answered the handshake, but refused the image "
                             "connection 3 times (nothing listens at its image port)", None, shown)
        return OpenCause("image_timeout", "the detector answered the handshake, but the image connection did "
                         "not complete 3 times (timed out, or dropped at once)", None, shown)
    return OpenCause(None, None, None, shown)


def forward(lines: List[LogLine], path: str) -> None:
    """Log lines to the logger "fpdconn" at their mapped levels."""
    for line in lines:
        level = LEVELS.get(line.level, logging.INFO)
        if logger.isEnabledFor(level):
            logger.log(level, "%s", line.message, extra={"fpdconn_level": line.level, "fpdconn_log": path})


class _Pump:
    """One thread of the package that forwards the log files of open connections, every 0.25 s."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._followers: Set[LogFollower] = set()
        self._wake = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def add(self, follower: LogFollower) -> None:
        with self._lock:
            self._followers.add(follower)
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="fpdconn-log", daemon=True)
                self._thread.start()

    def remove(self, follower: LogFollower) -> None:
        """Stops following; the lines written up to now are forwarded first."""
        with self._lock:
            self._followers.discard(follower)
            forward(follower.new_lines(), follower.path)

    def _run(self) -> None:
        while True:
            self._wake.wait(0.25)
            with self._lock:
                if not self._followers:
                    self._thread = None
                    return
                for f in list(self._followers):
                    forward(f.new_lines(), f.path)


pump = _Pump()


def forwarding_wanted() -> bool:
    """Whether anything would show the log lines: logging has a handler for "fpdconn"."""
    return logger.hasHandlers() and logger.isEnabledFor(logging.DEBUG if logger.level == 0 else logger.level)


_RECORD = re.compile(rb"^fpdconn \[(\d+)\] (.*)$")


class RecordCapture:
    """Leads standard error through a pipe while in use: the library's records go to logging, the rest on.

    Process-wide and counted, so that opens of several connections at once
    share one pipe. Used around open() only: that is where the records come
    from once the arguments are checked; lasting longer, it would take away
    what a crash writes to standard error.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._users = 0
        self._saved = -1
        self._thread: Optional[threading.Thread] = None
        self.records: List[str] = []  # of the current users, for open_cause

    def __enter__(self) -> "RecordCapture":
        with self._lock:
            if self._users == 0:
                try:
                    read_end, write_end = os.pipe()
                    sys.stderr.flush()
                    self._saved = os.dup(2)
                    os.dup2(write_end, 2)
                    os.close(write_end)
                except OSError:  # no standard error to lead: records stay where they are
                    return self
                self.records = []
                self._thread = threading.Thread(target=self._read, args=(read_end, self._saved),
                                                name="fpdconn-records", daemon=True)
                self._thread.start()
            self._users += 1
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[types.TracebackType]) -> None:
        with self._lock:
            if self._users == 0:
                return
            self._users -= 1
            if self._users > 0:
                return
            sys.stderr.flush()
            os.dup2(self._saved, 2)  # the pipe's last write end: the reader sees its end
            thread, self._thread = self._thread, None
            saved, self._saved = self._saved, -1
        if thread is not None:
            thread.join(5.0)
        os.close(saved)

    def _read(self, read_end: int, out: int) -> None:
        rest = b""
        with os.fdopen(read_end, "rb", buffering=0) as pipe:
            while True:
                chunk = pipe.read(65536)
                if not chunk:
                    break
                *lines, rest = (rest + chunk).split(b"\n")
                for line in lines:
                    self._line(line, out)
        if rest:
            os.write(out, rest)

    def _line(self, line: bytes, out: int) -> None:
        m = _RECORD.match(line)
        if m is None:
            os.write(out, line + b"\n")
            return
        text = m.group(2).decode("utf-8", "replace")
        self.records.append(text)
        logger.log(_RECORD_LEVEL, "%s", text, extra={"fpdconn_level": f"record {int(m.group(1))}"})


records = RecordCapture()
