"""Writes a small pcap of hand-made fpdconn traffic: the corner cases that a
live session does not produce (datagrams of every odd size and content, an
image stream with garbage, split markers, rejected and unknown units, a wrong
CRC and a chunk gap, and a link on other ports). Returns, for the test, what
each frame holds."""
import struct
import zlib

HOST, DET = bytes([127, 0, 0, 1]), bytes([127, 0, 0, 2])
CMD, LINK, HB = 0x9DAB5F70, 0x6DAB5F70, 0x8DAB5F70


def cmd(ptype, need, my, buddy, payload=b"", reserved=bytes(10)):
    return struct.pack("<IBB", CMD, ptype, need) + reserved + struct.pack("<II", my, buddy) + payload


def link(op, status=0, timeout=0):
    return struct.pack("<IBB2xI8x", LINK, op, status, timeout)


def heartbeat(padding=bytes(59)):
    return struct.pack("<IB", HB, 0xFF) + padding


def chunk(frame, offset, pixels, width, height, crc=None, header_crc=None):
    h = struct.pack("<IIIIIHHI", 0x4D494446, frame, offset, len(pixels), width * height * 2, width, height,
                    zlib.crc32(pixels) if crc is None else crc)
    h += struct.pack("<I", zlib.crc32(h) if header_crc is None else header_crc)
    return h + pixels


class Pcap:
    def __init__(self):
        self.frames = []
        self.t = 1000.0
        self.seq = {}

    def _ip(self, src, dst, proto, l4):
        hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), len(self.frames) & 0xFFFF, 0, 64, proto, 0, src, dst)
        return b"\0" * 12 + b"\x08\x00" + hdr + l4

    def udp(self, src, sport, dst, dport, payload, dt=0.01):
        self.t += dt
        self.frames.append((self.t, self._ip(src, dst, 17, struct.pack("!HHHH", sport, dport, 8 + len(payload), 0)
                                             + payload)))
        return len(self.frames)

    def tcp(self, src, sport, dst, dport, payload, flags=0x18, dt=0.001):
        key = (src, sport, dst, dport)
        seq = self.seq.setdefault(key, 1000)
        self.seq[key] = seq + len(payload) + (1 if flags & 0x03 else 0)
        self.t += dt
        hdr = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 5 << 4, flags, 65535, 0, 0)
        self.frames.append((self.t, self._ip(src, dst, 6, hdr + payload)))
        return len(self.frames)

    def write(self, path):
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
            for t, data in self.frames:
                f.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(data), len(data)) + data)


def build(path):
    """Writes the pcap; returns {name: frame number} and the image units expected."""
    p = Pcap()
    n = {}
    hp, dp = 40000, 27888
    n["handshake1"] = p.udp(HOST, hp, DET, dp, link(0, timeout=3000))
    n["occupied"] = p.udp(DET, dp, HOST, hp, link(0, status=1))
    n["handshake2"] = p.udp(HOST, hp, DET, dp, link(0, timeout=3000), dt=1.0)
    n["accepted"] = p.udp(DET, dp, HOST, hp, link(0))
    n["unanswered"] = p.udp(HOST, hp, DET, dp, cmd(1, 1, 1, 0, b"\x01\x02\x03\x04\x05"))
    n["host_short_payload"] = p.udp(HOST, hp, DET, dp, cmd(1, 0, 2, 0, b"\x01\x02\x03"))
    n["resp_payload"] = p.udp(DET, dp, HOST, hp, cmd(2, 0, 0, 2, b"\xAA\xBB"))
    n["unmatched"] = p.udp(DET, dp, HOST, hp, cmd(2, 0, 0, 77))
    n["need2"] = p.udp(DET, dp, HOST, hp, cmd(1, 2, 1, 2, b"x" * 8))
    n["reserved"] = p.udp(DET, dp, HOST, hp, cmd(1, 0, 2, 2, b"y" * 8, reserved=b"\x01" + bytes(9)))
    n["empty"] = p.udp(DET, dp, HOST, hp, b"")
    n["three"] = p.udp(DET, dp, HOST, hp, b"\x70\x5f\xab")
    n["hb_empty"] = p.udp(DET, dp + 1, HOST, hp + 1, b"")
    n["hb_dirty"] = p.udp(HOST, hp + 1, DET, dp + 1, heartbeat(b"\x01" + bytes(58)))
    n["link_op2"] = p.udp(HOST, hp, DET, dp, link(2))
    n["release"] = p.udp(HOST, hp, DET, dp, link(1))
    # A link on other ports, found by the first word alone.
    n["guessed"] = p.udp(HOST, 40100, DET, 30000, cmd(1, 0, 1, 0, b"z" * 5))
    # Another detector whose ports the preferences name (31000/31001/31999).
    n["pref_cmd"] = p.udp(HOST, 40200, DET, 31000, b"\x01\x02\x03\x04\x05\x06")
    n["pref_hb"] = p.udp(DET, 31001, HOST, 40201, b"\x01\x02\x03\x04\x05\x06")

    # Image stream, detector to host: what the units are, and where.
    px = lambda k, size: bytes((k * 7 + i) & 0xFF for i in range(size))
    a = b"IRSP" + chunk(0, 0, px(1, 100), 10, 10)
    b = b"IRSP" + chunk(0, 100, px(2, 100), 10, 10)
    bad_header = b"IRSP" + chunk(1, 0, px(3, 50), 10, 10, header_crc=0x12345678)
    c = b"IRSP" + chunk(1, 0, px(4, 200), 10, 10, crc=0xDEADBEEF)
    gap = b"IRSP" + chunk(2, 100, px(5, 100), 10, 10)
    unknown = b"IRSP" + b"opaque packet"
    last = b"IRSP" + chunk(3, 0, px(6, 200), 10, 10)
    garbage = b"\x00\x11\x22\x33\x44"
    stream = garbage + a + b + bad_header + c + gap + unknown + last
    units, off = [], len(garbage)
    for u, tag in ((a, "a"), (b, "b"), (None, "bad"), (c, "c"), (gap, "gap"), (unknown, "unknown"), (last, "last")):
        if u is None:
            off += len(bad_header)
            continue
        units.append((tag, off, len(u)))
        off += len(u)
    ip_, iport = 27999, 50000
    p.tcp(HOST, iport, DET, ip_, b"", flags=0x02)
    p.tcp(DET, ip_, HOST, iport, b"", flags=0x12)
    p.tcp(HOST, iport, DET, ip_, b"", flags=0x10)
    n["host_image_msg"] = p.tcp(HOST, iport, DET, ip_, b"\x67\xab\x01\x00")
    # Cut the stream so that the marker of b is split "IR" | "SP", and the rest in 60-byte pieces.
    b_at = len(garbage) + len(a)
    cuts = [b_at + 2] + list(range(b_at + 2 + 60, len(stream), 60)) + [len(stream)]
    prev, seg_frames = 0, []
    for cut in cuts:
        seg_frames.append(p.tcp(DET, ip_, HOST, iport, stream[prev:cut]))
        prev = cut
    # The same first unit on the image port that the preferences name.
    n["pref_image"] = p.tcp(DET, 31999, HOST, 50001, b"IRSP" + chunk(0, 0, px(7, 20), 10, 10))
    p.write(path)
    return n, units, {"skipped_at": 0, "skipped_len": len(garbage), "rejected_at": b_at + len(b),
                      "rejected_len": len(bad_header)}


if __name__ == "__main__":
    import sys
    print(build(sys.argv[1]))
