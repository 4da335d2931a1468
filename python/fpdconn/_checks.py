"""Argument checks shared by the package: TypeError for a wrong type, ValueError for a wrong value."""

import os
from typing import Any, Optional, Union

StrPath = Union[str, "os.PathLike[str]"]


def check_int(name: str, value: object, lo: int, hi: int) -> int:
    """value as an int in lo..hi; bool is refused (True is no port number)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not lo <= value <= hi:
        raise ValueError(f"{name} must be {lo} to {hi}, not {value}")
    return value


def check_bool(name: str, value: object) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    return value


def check_seconds(name: str, value: object) -> float:
    """A time-out in seconds: a non-negative int or float."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    if not value >= 0:  # also NaN
        raise ValueError(f"{name} must be >= 0, not {value}")
    return float(value)


def check_timeout(name: str, value: object) -> Optional[float]:
    """None (no limit) or a time-out in seconds."""
    return None if value is None else check_seconds(name, value)


def check_text(name: str, value: object, max_bytes: int = 511) -> str:
    """Text for an attribute of the library: at most max_bytes of UTF-8, no NUL."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{name} must not contain a NUL character")
    try:
        encoded = value.encode("utf-8")
    except UnicodeEncodeError as e:
        raise ValueError(f"{name} is not valid text: {e}") from None
    if len(encoded) > max_bytes:
        raise ValueError(f"{name} is {len(encoded)} bytes long; at most {max_bytes} fit")
    return value


def check_address(name: str, value: object) -> str:
    """A dotted IPv4 address ("192.168.10.40"): four decimal numbers 0..255, as the library takes it.

    Host names are refused: the library resolves nothing, and a name would
    only fail later, at open().
    """
    if not isinstance(value, str):
        raise TypeError(f"{name} must be an IPv4 address as a str, not {type(value).__name__}")
    parts = value.split(".")
    # No leading zeros: some parsers read them as octal, the library refuses them.
    if len(parts) != 4 or not all(p.isascii() and p.isdigit() and p == str(int(p)) and int(p) <= 255
                                  for p in parts):
        raise ValueError(f"{name} must be a dotted IPv4 address such as '192.168.10.40', not {value!r}")
    return value


def check_path(name: str, value: object) -> str:
    """A directory as str or os.PathLike of str, made absolute."""
    if isinstance(value, (str, os.PathLike)):
        value = os.fspath(value)
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str or os.PathLike, not {type(value).__name__}")
    return check_text(name, os.path.abspath(value))


def check_bytes(name: str, value: Any, lo: int, hi: int) -> Any:
    """A bytes-like object (bytes, bytearray, memoryview, array, numpy array) of lo..hi bytes."""
    try:
        view = memoryview(value)
    except TypeError:
        raise TypeError(f"{name} must be a bytes-like object, not {type(value).__name__}") from None
    with view:
        if not view.c_contiguous:
            raise ValueError(f"{name} must be contiguous")
        n = view.nbytes
    if not lo <= n <= hi:
        raise ValueError(f"{name} must be {lo} to {hi} bytes, not {n}")
    return value
