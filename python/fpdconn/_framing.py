"""Framing: how the package answers the library's question "where does a packet end?"."""

from typing import Callable, Optional, Tuple, Union

from . import _fpdconn
from ._checks import check_int

#: The longest packet the library can deliver: a unit of 32896 bytes less its 4-byte marker.
MAX_UNIT_LENGTH: int = _fpdconn.MAX_UNIT_LENGTH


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

    def __init__(self, offset: int, size: int, byteorder: str = "little", adjust: int = 0,
                 max_length: int = MAX_UNIT_LENGTH) -> None:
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

    @property
    def offset(self) -> int:
        """Byte offset of the length field."""
        return self._offset

    @property
    def size(self) -> int:
        """Width of the length field in bytes."""
        return self._size

    @property
    def byteorder(self) -> str:
        """'little' or 'big'."""
        return self._byteorder

    @property
    def adjust(self) -> int:
        """Added to the field's value to give the length."""
        return self._adjust

    @property
    def max_length(self) -> int:
        """The longest acceptable packet in bytes."""
        return self._max_length

    def __repr__(self) -> str:
        return (f"LengthPrefixed(offset={self._offset}, size={self._size}, byteorder={self._byteorder!r}, "
                f"adjust={self._adjust}, max_length={self._max_length})")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, LengthPrefixed):
            return NotImplemented
        return repr(self) == repr(other)

    def __hash__(self) -> int:
        return hash(repr(self))

    def _core_args(self) -> Tuple[str, object]:
        return ("length", (self._offset, self._size, self._byteorder == "big", self._adjust, self._max_length))


class DemoFraming:
    """The simulator's demo formats: image chunks, demo commands and heartbeats.

    Decided in C++ without the GIL, exactly as the simulator's own sink does
    (see sim/README.md for the layouts).
    """

    __slots__ = ()

    def __repr__(self) -> str:
        return "DemoFraming()"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, DemoFraming):
            return NotImplemented
        return True

    def __hash__(self) -> int:
        return hash("DemoFraming")

    def _core_args(self) -> Tuple[str, object]:
        return ("demo", None)


#: A framing callable: (memoryview of the bytes offered) -> (valid, complete, length).
FramingCallable = Callable[[memoryview], Tuple[bool, bool, int]]
#: What a Connection takes as its framing.
Framing = Union[LengthPrefixed, DemoFraming, FramingCallable]


def framing_core_args(framing: object) -> Tuple[str, Optional[object]]:
    """(kind, args) for the C++ core; TypeError for anything that is no framing."""
    if isinstance(framing, (LengthPrefixed, DemoFraming)):
        return framing._core_args()
    if callable(framing):
        return ("callable", framing)
    raise TypeError(
        "framing must be fpdconn.LengthPrefixed(...), fpdconn.DemoFraming() or a callable "
        f"(memoryview) -> (valid, complete, length), not {type(framing).__name__}")
