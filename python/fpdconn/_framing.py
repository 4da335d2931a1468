"""Framing: how the package answers the library's question "where does a packet end?"."""

from . import _fpdconn
from ._checks import check_int

#: The longest packet the library can deliver: a unit of 32896 bytes less its 4-byte marker.
MAX_UNIT_LENGTH = _fpdconn.MAX_UNIT_LENGTH


class LengthPrefixed:
    """A packet that carries its own length in a field at a fixed offset.

    The packet is ``field + adjust`` bytes long; it must be long enough to
    hold the field itself and at most ``max_length`` bytes. Until the field
    has arrived the bytes count as a valid, incomplete packet. The decision
    is made in C++ on the library's threads, without the GIL, at full speed.

    ``LengthPrefixed(offset=12, size=4, adjust=32)`` frames the simulator's
    image chunks (``uLength`` at offset 12, payload behind a 32-byte header);
    ``LengthPrefixed(offset=4, size=2)`` its command payloads.

    Args:
        offset: byte offset of the length field in the packet (>= 0).
        size: width of the field in bytes, 1 to 8.
        byteorder: ``"little"`` or ``"big"``.
        adjust: added to the field's value to give the packet's length
            (for a field that counts only what follows a header, the
            header's size).
        max_length: the longest acceptable packet, 1 to ``MAX_UNIT_LENGTH``;
            longer lengths make the bytes invalid.
    """

    __slots__ = ("_offset", "_size", "_byteorder", "_adjust", "_max_length")

    def __init__(self, offset, size, byteorder="little", adjust=0, max_length=MAX_UNIT_LENGTH):
        self._offset = check_int("offset", offset, 0, MAX_UNIT_LENGTH - 1)
        self._size = check_int("size", size, 1, 8)
        if not isinstance(byteorder, str):
            raise TypeError(f"byteorder must be 'little' or 'big', not {type(byteorder).__name__}")
        if byteorder not in ("little", "big"):
            raise ValueError(f"byteorder must be 'little' or 'big', not {byteorder!r}")
        self._byteorder = byteorder
        self._adjust = check_int("adjust", adjust, -(2**31), 2**31 - 1)
        self._max_length = check_int("max_length", max_length, 1, MAX_UNIT_LENGTH)
        if self._offset + self._size > self._max_length:
            raise ValueError(
                f"offset + size ({self._offset + self._size}) exceeds max_length ({self._max_length}): "
                "no packet could hold its length field")

    offset = property(lambda self: self._offset, doc="Byte offset of the length field.")
    size = property(lambda self: self._size, doc="Width of the length field in bytes.")
    byteorder = property(lambda self: self._byteorder, doc="'little' or 'big'.")
    adjust = property(lambda self: self._adjust, doc="Added to the field's value to give the length.")
    max_length = property(lambda self: self._max_length, doc="The longest acceptable packet in bytes.")

    def __repr__(self):
        return (f"LengthPrefixed(offset={self._offset}, size={self._size}, byteorder={self._byteorder!r}, "
                f"adjust={self._adjust}, max_length={self._max_length})")

    def __eq__(self, other):
        if not isinstance(other, LengthPrefixed):
            return NotImplemented
        return repr(self) == repr(other)

    def __hash__(self):
        return hash(repr(self))

    def _core_args(self):
        return ("length", (self._offset, self._size, self._byteorder == "big", self._adjust, self._max_length))


class DemoFraming:
    """The simulator's demo formats: image chunks, demo commands and heartbeats.

    Decided in C++ without the GIL, exactly as the simulator's own sink does
    (see sim/README.md for the layouts).
    """

    __slots__ = ()

    def __repr__(self):
        return "DemoFraming()"

    def __eq__(self, other):
        return isinstance(other, DemoFraming) or NotImplemented

    def __hash__(self):
        return hash("DemoFraming")

    def _core_args(self):
        return ("demo", None)


def framing_core_args(framing):
    """(kind, args) for the C++ core; TypeError for anything that is no framing."""
    if isinstance(framing, (LengthPrefixed, DemoFraming)):
        return framing._core_args()
    if callable(framing):
        return ("callable", framing)
    raise TypeError(
        "framing must be fpdconn.LengthPrefixed(...), fpdconn.DemoFraming() or a callable "
        f"(memoryview) -> (valid, complete, length), not {type(framing).__name__}")
