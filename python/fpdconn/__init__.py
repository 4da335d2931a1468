"""fpdconn for Python: connections to flat-panel detectors, commands, and image units as numpy arrays.

A Connection opens the detector's command, heartbeat and image channels
through libfpdconn, sends commands, and hands over what the detector sends:
command-channel packets (next_packet), image units as numpy arrays
(next_unit) and channel-state changes (next_state or on_state). A Simulator
plays the detector on loopback, so everything can be tried without hardware::

    import fpdconn
    with fpdconn.Simulator("127.0.0.2") as sim, \\
         fpdconn.Connection("127.0.0.1", "127.0.0.2", local_port=47000,
                            framing=fpdconn.DemoFraming()) as conn:
        conn.send_cmd(fpdconn.demoformat.encode_command(fpdconn.demoformat.IDENTIFY, tag=1))
        print(conn.next_packet(timeout=1.0))

``python3 -m fpdconn demo`` streams frames from an embedded simulator;
``python3 -m fpdconn sim`` and ``connect`` mirror fpdctl's.

Threads: the library calls the package on threads of its own; the package
copies what it is given into queues there and never runs user code there
(only a callable framing, which is documented as the slow path). Every
blocking call releases the GIL.
"""

from . import demoformat
from ._connection import (
    IMAGE_SEND_RESULTS,
    OPEN_RESULTS,
    ChannelState,
    Connection,
    Error,
    Frames,
    OpenError,
    Packet,
    Receiver,
    SendError,
    StateEvent,
    Stats,
    Unit,
    Units,
)
from ._framing import MAX_UNIT_LENGTH, DemoFraming, Framing, FramingCallable, LengthPrefixed
from ._fpdconn import __version__
from ._simulator import PACKET_KINDS, HostPacket, Simulator
from .demoformat import Frame

__all__ = [
    "ChannelState",
    "Connection",
    "DemoFraming",
    "Error",
    "Frame",
    "Frames",
    "Framing",
    "FramingCallable",
    "HostPacket",
    "IMAGE_SEND_RESULTS",
    "LengthPrefixed",
    "MAX_UNIT_LENGTH",
    "OPEN_RESULTS",
    "OpenError",
    "PACKET_KINDS",
    "Packet",
    "Receiver",
    "SendError",
    "Simulator",
    "StateEvent",
    "Stats",
    "Unit",
    "Units",
    "__version__",
    "demoformat",
]
