"""fpdconn.Simulator: the detector simulator, to try the package without hardware."""

import os
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _fpdconn
from ._checks import check_address, check_bool, check_bytes, check_int, check_seconds
from ._connection import _live

class HostPacket(NamedTuple):
    """A datagram the host sent, as the simulator recorded it."""

    data: bytes
    """The whole datagram."""
    sender: Tuple[str, int]
    """(ip, port)."""
    seq: int
    """uMySeqNo of a request, uBuddySeqNo of a response (else 0)."""
    need_resp: bool
    """A request that asks for an acknowledgement."""
    repeat: bool
    """A request with the previous number."""
    heartbeat_timeout_ms: int
    """Of a handshake."""

#: Kinds of host datagrams the simulator records (count(), wait_for(), packets()).
PACKET_KINDS: Tuple[str, ...] = ("handshake", "release_notice", "other_link", "request", "response", "other_command",
                "heartbeat", "unknown")

_HANDSHAKE_MODES = ("accept", "occupied", "ignore")
_IMAGE_MODES = ("accept", "refuse", "drop")
_MAX_CHUNK = _fpdconn.MAX_DEMO_CHUNK_PAYLOAD


def _check_choice(name: str, value: object, choices: Sequence[str]) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))}, not {value!r}")
    return value


def _check_kind(kind: object) -> str:
    return _check_choice("kind", kind, PACKET_KINDS)


class Simulator:
    """A simulated detector on loopback (or any local address), with the knobs of ``fpdctl sim``.

    Every socket binds to ``ip``: command port ``cmd_port``, heartbeat port
    ``cmd_port + 1``, image listener ``image_port``. It answers handshakes,
    acknowledges requests, answers the demo commands (Identify, Configure,
    StartAcquisition, StopAcquisition) with numbered replies, sends
    heartbeats and streams frames of a test pattern in the demo format
    (sim/README.md). Use it as a context manager, or start() and stop().

    Args:
        ip: the address every socket binds to.
        cmd_port: command port, 1 to 65534.
        image_port: image port.
        heartbeat_ms: interval of the detector's heartbeats.
        heartbeats: send heartbeats at all.
        handshake: "accept", "occupied" (answer: another host holds it) or "ignore" (no answer).
        ack: acknowledge the host's requests.
        delay_ms: delay of handshake answers, acknowledgements and replies.
        image: "accept", "refuse" (no listener) or "drop" (accept, then close at once).
        width, height: frame size until a Configure command.
        fps: frame rate until a Configure command; 0 as fast as the host takes them.
        chunk: payload bytes of each image chunk, 1 to 32860.
        repeat_frames: 0 renders every frame; K renders K frames once and sends them again
            under new numbers (the sender then costs only a copy).
        serial_number: what Identify answers.
        demo_commands: act on demo command payloads.
        replay: a capture file (pcap or pcapng): play the detector recorded in it instead, as
            ``fpdctl sim --replay`` does, on ``ip`` and ``cmd_port``; the recorded answers
            replace the knobs for handshakes and acknowledgements. A capture that cannot be
            replayed makes start() raise OSError with the reason.

    The knobs are also properties that change a running simulator at once.
    Start failure raises OSError naming the socket and the reason. Calls may
    come from several threads, but start() must not overlap any other call.
    """

    def __init__(self, ip: str = "127.0.0.2", *, cmd_port: int = 27888, image_port: int = 27999,
                 heartbeat_ms: int = 500, heartbeats: bool = True, handshake: str = "accept", ack: bool = True,
                 delay_ms: int = 0, image: str = "accept", width: int = 3072, height: int = 3072, fps: int = 0,
                 chunk: int = 32768, repeat_frames: int = 0, serial_number: int = 20240001,
                 demo_commands: bool = True, replay: "Optional[Union[str, os.PathLike[str]]]" = None) -> None:
        check_address("ip", ip)
        check_int("cmd_port", cmd_port, 1, 65534)
        check_int("image_port", image_port, 1, 65535)
        check_int("heartbeat_ms", heartbeat_ms, 1, 600000)
        check_bool("heartbeats", heartbeats)
        _check_choice("handshake", handshake, _HANDSHAKE_MODES)
        check_bool("ack", ack)
        check_int("delay_ms", delay_ms, 0, 60000)
        _check_choice("image", image, _IMAGE_MODES)
        check_int("width", width, 1, 65535)
        check_int("height", height, 1, 65535)
        check_int("fps", fps, 0, 100000)
        check_int("chunk", chunk, 1, _MAX_CHUNK)
        check_int("repeat_frames", repeat_frames, 0, 10000)
        check_int("serial_number", serial_number, 0, 2**32 - 1)
        check_bool("demo_commands", demo_commands)
        if replay is not None and not isinstance(replay, (str, os.PathLike)):
            raise TypeError(f"replay must be a path, not {type(replay).__name__}")
        self._ip = ip
        self._cmd_port = cmd_port
        self._image_port = image_port
        self._knobs: Dict[str, Any] = {"heartbeats": heartbeats, "heartbeat_ms": heartbeat_ms, "handshake": handshake, "ack": ack,
                       "delay_ms": delay_ms, "image": image}
        self._width = width
        self._height = height
        self._fps = fps
        self._sim = _fpdconn._Simulator(ip, cmd_port, image_port, heartbeat_ms, heartbeats, handshake, ack, delay_ms,
                                        image, width, height, fps, chunk, repeat_frames, serial_number, demo_commands,
                                        os.fspath(replay) if replay is not None else "")

    # ---- running ----

    def start(self) -> None:
        """Binds every socket and starts the simulator (a stopped one starts afresh, records cleared)."""
        if self._sim.running():
            raise RuntimeError("the simulator is running already")
        self._sim.start()
        _live.add(self)

    def stop(self) -> None:
        """Stops the simulator and closes its sockets; its records stay readable."""
        self._sim.stop()
        _live.discard(self)

    def _shutdown(self) -> None:
        self.stop()

    def __enter__(self) -> "Simulator":
        if not self._sim.running():
            self.start()
        return self

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        self.stop()

    @property
    def running(self) -> bool:
        """True between start() and stop()."""
        return self._sim.running()

    @property
    def ip(self) -> str:
        """The address every socket is bound to."""
        return self._ip

    @property
    def cmd_port(self) -> int:
        """The command port."""
        return self._cmd_port

    @property
    def heartbeat_port(self) -> int:
        """The heartbeat port (cmd_port + 1)."""
        return self._cmd_port + 1

    @property
    def image_port(self) -> int:
        """The image port."""
        return self._image_port

    def __repr__(self) -> str:
        return (f"<fpdconn.Simulator {self._ip} cmd {self._cmd_port} image {self._image_port} "
                f"{'running' if self.running else 'stopped'}>")

    # ---- knobs ----

    def _knob(name: str, check: Callable[[Any], Any], setter: str, doc: str) -> Any:  # type: ignore[misc] # noqa: N805 - builds a property
        def get(self: "Simulator") -> Any:
            return self._knobs[name]

        def put(self: "Simulator", value: Any) -> Any:
            value = check(value)
            r = getattr(self._sim, setter)(value)
            self._knobs[name] = value
            return r

        return property(get, put, doc=doc)

    heartbeats = _knob("heartbeats", lambda v: check_bool("heartbeats", v), "set_heartbeats",
                       "Send heartbeats (False stops them, True resumes).")
    heartbeat_ms = _knob("heartbeat_ms", lambda v: check_int("heartbeat_ms", v, 1, 600000), "set_heartbeat_ms",
                         "Interval of the heartbeats in ms; a new value takes effect at once.")
    handshake = _knob("handshake", lambda v: _check_choice("handshake", v, _HANDSHAKE_MODES), "set_handshake",
                      "How handshakes are answered: 'accept', 'occupied' or 'ignore'.")
    ack = _knob("ack", lambda v: check_bool("ack", v), "set_ack", "Acknowledge the host's requests.")
    delay_ms = _knob("delay_ms", lambda v: check_int("delay_ms", v, 0, 60000), "set_delay_ms",
                     "Delay of handshake answers, acknowledgements and replies in ms.")
    image = _knob("image", lambda v: _check_choice("image", v, _IMAGE_MODES), "set_image",
                  "The image listener: 'accept', 'refuse' (closed) or 'drop' (accept and close at once). "
                  "Setting it returns when the listener is in the new state.")
    del _knob

    def drop_image_connection(self) -> bool:
        """Closes the image connection gracefully (FIN); False when there is none."""
        return self._sim.drop_image_connection()

    def reset_image_connection(self) -> bool:
        """Closes the image connection with a reset (RST); False when there is none."""
        return self._sim.reset_image_connection()

    # ---- image stream ----

    def start_stream(self, frames: int = 0, width: Optional[int] = None, height: Optional[int] = None,
                     fps: Optional[int] = None) -> None:
        """Streams `frames` frames of the test pattern (0: until stop_stream), numbered from 0.

        width, height and fps default to the constructor's values; frames go
        out while an image connection exists, at most two ahead of the socket.
        """
        check_int("frames", frames, 0, 2**32 - 1)
        width = self._width if width is None else check_int("width", width, 1, 65535)
        height = self._height if height is None else check_int("height", height, 1, 65535)
        fps = self._fps if fps is None else check_int("fps", fps, 0, 100000)
        self._sim.start_stream(frames, width, height, fps)

    def stop_stream(self) -> None:
        """No further frames."""
        self._sim.stop_stream()

    @property
    def streaming(self) -> bool:
        """True while a stream is active."""
        return self._sim.streaming()

    def wait_stream_done(self, timeout: float) -> bool:
        """True when every frame of the current stream has been written within timeout seconds."""
        return self._sim.wait_stream_done(check_seconds("timeout", timeout))

    @staticmethod
    def render_frame(frame_no: int, width: int, height: int) -> "npt.NDArray[np.uint16]":
        """The test pattern's frame `frame_no` as a (height, width) uint16 array: what the stream carries."""
        check_int("frame_no", frame_no, 0, 2**32 - 1)
        check_int("width", width, 1, 65535)
        check_int("height", height, 1, 65535)
        return _fpdconn._Simulator.render_frame(frame_no, width, height)

    # ---- the detector's own traffic ----

    def send_request(self, payload: Any, need_resp: bool = False, seq: Optional[int] = None) -> Optional[int]:
        """Sends a detector request to the known host; returns its number, or None without a host.

        seq None numbers it next (1, 2, ... after each handshake), 0 sends it
        unnumbered, any other value uses that number (late or repeated).
        """
        check_bytes("payload", payload, 1, _fpdconn.MAX_COMMAND_PAYLOAD)
        check_bool("need_resp", need_resp)
        if seq is not None:
            check_int("seq", seq, 0, 2**32 - 1)
        return self._sim.send_request(bytes(payload), need_resp, seq)

    def send_garbage(self, channel: str, data: Any) -> bool:
        """Sends bytes as they are: a datagram on "command" or "heartbeat", or bytes between units on "image"."""
        _check_choice("channel", channel, ("command", "heartbeat", "image"))
        check_bytes("data", data, 1, 1 << 24)
        return self._sim.send_garbage(channel, bytes(data))

    # ---- records ----

    def count(self, kind: str) -> int:
        """How many datagrams of a kind (PACKET_KINDS) the host sent since start()."""
        return self._sim.count(_check_kind(kind))

    def wait_for(self, kind: str, n: int, timeout: float) -> bool:
        """True when at least n datagrams of the kind have arrived within timeout seconds."""
        _check_kind(kind)
        check_int("n", n, 0, 2**62)
        return self._sim.wait_for(kind, n, check_seconds("timeout", timeout))

    def packets(self, kind: str) -> List[HostPacket]:
        """The last (up to 10000) datagrams of a kind as HostPacket tuples."""
        return [HostPacket(*p) for p in self._sim.packets(_check_kind(kind))]

    def clear_records(self) -> None:
        """Forgets the recorded datagrams and counts."""
        self._sim.clear_records()

    def image_bytes(self) -> bytes:
        """What the host sent on the image channel (the first 16 MiB)."""
        return self._sim.image_bytes()

    def wait_image_bytes(self, n: int, timeout: float) -> bool:
        """True when the host sent at least n bytes on the image channel within timeout seconds."""
        check_int("n", n, 0, 2**62)
        return self._sim.wait_image_bytes(n, check_seconds("timeout", timeout))

    @property
    def image_connections(self) -> int:
        """Image connections accepted since start()."""
        return self._sim.image_connections()

    @property
    def image_connected(self) -> bool:
        """True while an image connection exists."""
        return self._sim.image_connected()

    def wait_image_connections(self, n: int, timeout: float) -> bool:
        """True when at least n image connections were accepted within timeout seconds."""
        check_int("n", n, 0, 2**62)
        return self._sim.wait_image_connections(n, check_seconds("timeout", timeout))

    @property
    def frames_sent(self) -> int:
        """Frames written whole to the image connection."""
        return self._sim.frames_sent()

    @property
    def image_bytes_sent(self) -> int:
        """Bytes written to the image connection."""
        return self._sim.image_bytes_sent()

    def wait_frames_sent(self, n: int, timeout: float) -> bool:
        """True when at least n frames were sent within timeout seconds."""
        check_int("n", n, 0, 2**62)
        return self._sim.wait_frames_sent(n, check_seconds("timeout", timeout))

    @property
    def host(self) -> Optional[Tuple[str, int]]:
        """(ip, port) of the host whose handshake was accepted last, or None."""
        return self._sim.host()

    def take_events(self) -> List[Tuple[float, str]]:
        """The simulator's events since the last call: (time.monotonic(), "handshake from ... accepted") pairs."""
        return self._sim.take_events()
