"""A picture of a frame: box-averaged down to 8-bit grey and written as PNG.

Written with the standard library's zlib rather than an imaging library:
one 8-bit grey image is all the demo writes, and the package then needs
nothing beyond numpy.
"""

import struct
import zlib
from typing import Any

import numpy as np
import numpy.typing as npt


def downscale_to_8bit(pixels: "npt.NDArray[Any]", max_side: int) -> "npt.NDArray[np.uint8]":
    """A (h, w) uint16 frame box-averaged so that neither side exceeds max_side, as uint8 (top 8 bits)."""
    h, w = pixels.shape
    f = max(1, -(-max(w, h) // max(1, max_side)))
    oh, ow = max(1, h // f), max(1, w // f)
    if h < f or w < f:  # a side shorter than one box: average what there is
        f_h, f_w = min(f, h), min(f, w)
    else:
        f_h = f_w = f
    boxes = pixels[:oh * f_h, :ow * f_w].astype(np.uint64).reshape(oh, f_h, ow, f_w)
    small: "npt.NDArray[np.uint8]" = (boxes.mean(axis=(1, 3)).astype(np.uint64) >> 8).astype(np.uint8)
    return small


def write_png_gray8(path: str, image: "npt.NDArray[Any]") -> None:
    """Writes a (h, w) uint8 array as an 8-bit greyscale PNG."""
    image = np.ascontiguousarray(image, dtype=np.uint8)
    h, w = image.shape

    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    # Each row behind filter byte 0 (none).
    rows = np.zeros((h, w + 1), dtype=np.uint8)
    rows[:, 1:] = image
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)))
        out.write(chunk(b"IEND", b""))
