"""The simulator's demo formats in Python: commands, image chunks, and frames assembled as numpy arrays.

The layouts are those of sim/README.md. A command payload::

    0 "DC"  2 version 1  3 reserved  4 u16 total length  6 u16 tag  8 status  9 code  10.. u32 arguments

An image chunk (the packet behind each "IRSP" marker)::

    0 u32 magic "FDIM"  4 u32 frame number  8 u32 offset  12 u32 length  16 u32 frame bytes
    20 u16 width  22 u16 height  24 u32 payload CRC-32  28 u32 header CRC-32  32.. payload

All fields are little-endian; pixels are 16-bit little-endian, row by row.
"""

import struct
import zlib
from typing import Any, Iterable, List, NamedTuple, Optional, Tuple

import numpy as np
import numpy.typing as npt

IDENTIFY = 0x01
CONFIGURE = 0x10
START_ACQUISITION = 0x20
STOP_ACQUISITION = 0x21
REPLY_FLAG = 0x80
STATUS_DONE = 0

CHUNK_MAGIC = 0x4D494446
CHUNK_HEADER_SIZE = 32

_CMD_HEADER = struct.Struct("<2sBBHHBB")
_CHUNK_HEADER = struct.Struct("<IIIIIHHII")

class DemoCommand(NamedTuple):
    """A demo command or reply: code (a reply has REPLY_FLAG set), tag, status, args (tuple of u32)."""

    code: int
    tag: int
    status: int
    args: Tuple[int, ...]


class ChunkHeader(NamedTuple):
    """The header of an image chunk."""

    frame_no: int
    offset: int
    length: int
    frame_bytes: int
    width: int
    height: int
    payload_crc: int


def encode_command(code: int, tag: int, args: Iterable[int] = (), status: int = 0) -> bytes:
    """The payload of a demo command: bytes to give send_cmd."""
    args = tuple(args)
    total = 10 + 4 * len(args)
    return _CMD_HEADER.pack(b"DC", 1, 0, total, tag, status, code) + struct.pack(f"<{len(args)}I", *args)


def decode_command(data: Any) -> Optional[DemoCommand]:
    """A DemoCommand from a payload, or None when it is none."""
    data = bytes(data)
    if len(data) < 10:
        return None
    marker, version, _, total, tag, status, code = _CMD_HEADER.unpack_from(data)
    if marker != b"DC" or version != 1 or total < 10 or total > len(data) or (total - 10) % 4:
        return None
    args = struct.unpack_from(f"<{(total - 10) // 4}I", data, 10)
    return DemoCommand(code, tag, status, args)


def read_chunk_header(unit: Any) -> Optional[ChunkHeader]:
    """The ChunkHeader of an image chunk, or None when its magic, header CRC or fields are wrong."""
    if len(unit) < CHUNK_HEADER_SIZE:
        return None
    magic, frame_no, offset, length, frame_bytes, width, height, payload_crc, header_crc = \
        _CHUNK_HEADER.unpack_from(unit)
    if magic != CHUNK_MAGIC or zlib.crc32(memoryview(unit)[:28]) != header_crc:
        return None
    if frame_bytes == 0 or frame_bytes != width * height * 2 or length == 0 or offset + length > frame_bytes:
        return None
    return ChunkHeader(frame_no, offset, length, frame_bytes, width, height, payload_crc)


class Frame(NamedTuple):
    """A frame: FrameAssembler's, or one of Connection.frames()."""

    number: int
    """The frame number (with LengthPrefixed frames: counted from 0)."""
    pixels: "npt.NDArray[Any]"
    """(height, width) uint16 array (or the shape and dtype asked for), owned by the frame."""
    ok: bool
    """Every chunk's CRC right, chunks in order from offset 0 without gaps."""
    problem: Optional[str]
    """What went wrong, or None."""


class FrameAssembler:
    """Assembles image chunks (units) into frames, verifying each chunk.

    add(unit) returns the Frame that the unit completes, else None. A frame
    that the next frame interrupts counts as incomplete; skipped frame
    numbers count as missed.

    Attributes: verified, failed, incomplete, missed (frame counts), chunks,
    image_bytes (payload bytes of all chunks), problems (the first 20, as text).
    """

    def __init__(self) -> None:
        self.verified = 0
        self.failed = 0
        self.incomplete = 0
        self.missed = 0
        self.chunks = 0
        self.image_bytes = 0
        self.problems: List[str] = []
        self._frame: Optional[List[Any]] = None  # [number, pixels, bytes view, received, ok, problem]
        self._last_no: Optional[int] = None

    def _problem(self, text: str) -> None:
        if len(self.problems) < 20:
            self.problems.append(text)

    def add(self, unit: Any) -> Optional[Frame]:
        """Takes one image unit (bytes-like); returns the Frame it completes, or None."""
        h = read_chunk_header(unit)
        if h is None:
            self._problem(f"a unit of {len(unit)} bytes that is no image chunk")
            return None
        self.chunks += 1
        self.image_bytes += h.length
        payload = memoryview(unit)[CHUNK_HEADER_SIZE:CHUNK_HEADER_SIZE + h.length]
        f = self._frame
        if f is None or f[0] != h.frame_no:
            if f is not None:
                self.incomplete += 1
                self._problem(f"frame {f[0]}: incomplete, {f[3]} of {f[2].nbytes} bytes")
            if self._last_no is not None and h.frame_no > self._last_no + 1:
                self.missed += h.frame_no - self._last_no - 1
            self._last_no = h.frame_no
            pixels = np.empty((h.height, h.width), dtype="<u2")
            f = self._frame = [h.frame_no, pixels, pixels.reshape(-1).view(np.uint8), 0, True, None]
        if h.offset != f[3] or h.frame_bytes != f[2].nbytes:
            f[4] = False
            f[5] = f[5] or f"frame {h.frame_no}: chunk at offset {h.offset} where {f[3]} was due"
        elif len(payload) != h.length or zlib.crc32(payload) != h.payload_crc:
            f[4] = False
            f[5] = f[5] or f"frame {h.frame_no}: CRC error in the chunk at offset {h.offset}"
        else:
            f[2][h.offset:h.offset + h.length] = payload
            f[3] += h.length
        if h.offset + h.length != h.frame_bytes:
            return None
        self._frame = None
        ok = f[4] and f[3] == f[2].nbytes
        if ok:
            self.verified += 1
        else:
            self.failed += 1
            self._problem(f[5] or f"frame {f[0]}: bytes missing")
        return Frame(f[0], f[1], ok, None if ok else f[5])
