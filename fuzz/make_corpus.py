#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small, valid example of one situation the target's input
format can express; the fuzzer mutates from there. Run it again after a
change of an input format (the files are committed)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

CMD_MAGIC = 0x9DAB5F70
LINK_MAGIC = 0x6DAB5F70
HEARTBEAT_MAGIC = 0x8DAB5F70


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- fuzz_cmd_datagram: flags [N], then (control, u16 length, bytes)* ----

def header(ptype, need_resp, my_seq, buddy_seq=0, magic=CMD_MAGIC):
    return u32(magic) + bytes([ptype, need_resp]) + bytes(10) + u32(my_seq) + u32(buddy_seq)


def request(seq, need_resp=1, payload=b"\x44\x43\x01\x00\x0a\x00\x01\x00\x00\x01"):
    return header(1, need_resp, seq) + payload


def link(op, status=0, timeout=0):
    return u32(LINK_MAGIC) + bytes([op, status, 0, 0]) + u32(timeout) + bytes(8)


def dgram(data, stranger=False, heartbeat=False, awaits=False, mismatch=False, reset_asked=False):
    control = ((1 if stranger else 0) | (2 if heartbeat else 0) | (4 if awaits else 0) | (8 if mismatch else 0) |
               (16 if reset_asked else 0))
    return bytes([control]) + struct.pack("<H", len(data)) + data


def cmd_seed(name, datagrams, n=None, broadcast=False):
    flags = (1 if n is not None else 0) | (2 if broadcast else 0)
    data = bytes([flags]) + (u32(n) if n is not None else b"")
    write("fuzz_cmd_datagram", name, data + b"".join(datagrams))


cmd_seed("requests_repeat_late", [dgram(request(1)), dgram(request(2)), dgram(request(2)),
                                  dgram(request(1)), dgram(request(0, 0)), dgram(request(5, 0))], n=0)
cmd_seed("header_only_request", [dgram(request(7, 1, b""))], n=7)
cmd_seed("largest_request", [dgram(request(3, 1, bytes(range(256)) * 5 + bytes(168)))], n=3)
cmd_seed("zero_key_payloads", [dgram(request(1, 0, b"\x00\x00abc")), dgram(request(2, 0, b"\x00\x00abc"))], n=1)
cmd_seed("handshake_replies", [dgram(link(0, 0)), dgram(link(0, 1)), dgram(link(1)), dgram(link(0, 0)[:19])])
cmd_seed("responses_and_other_types", [dgram(header(2, 0, 0, 0)), dgram(header(3, 1, 1)),
                                       dgram(header(0, 0, 0))])
cmd_seed("heartbeats", [dgram(u32(HEARTBEAT_MAGIC) + b"\xff" + bytes(59), heartbeat=True),
                        dgram(u32(HEARTBEAT_MAGIC) + b"\xff" + bytes(59)),
                        dgram(b"\x01\x02\x03", heartbeat=True), dgram(b"", heartbeat=True)])
cmd_seed("short_empty_foreign", [dgram(b""), dgram(u32(CMD_MAGIC)), dgram(u32(CMD_MAGIC) + bytes(19)),
                                 dgram(b"IRSP" + bytes(40)), dgram(b"\x70\x5f")])
cmd_seed("oversize", [dgram(request(1, 1, bytes(1449))), dgram(bytes(1600), heartbeat=True),
                      dgram(request(2))], n=1)
cmd_seed("strangers", [dgram(request(4), stranger=True), dgram(link(0, 1), stranger=True),
                       dgram(bytes(64), stranger=True, heartbeat=True)], n=4)
cmd_seed("broadcast_mode", [dgram(request(4), stranger=True), dgram(request(5))], n=4, broadcast=True)
cmd_seed("acknowledgements", [dgram(header(2, 0, 0, 7), awaits=True), dgram(header(2, 0, 0, 7), awaits=True, mismatch=True),
                              dgram(header(1, 1, 9, 3), awaits=True), dgram(header(1, 1, 9, 3), awaits=True),
                              dgram(header(1, 0, 2, 5), awaits=True)], n=9)
cmd_seed("handshake_resets_n", [dgram(request(40)), dgram(link(0, 1), reset_asked=True), dgram(link(0, 0)),
                                dgram(request(1)), dgram(link(0, 0), reset_asked=True, stranger=True)], n=40)
cmd_seed("sequence_wrap", [dgram(request(0xFFFFFFFE)), dgram(request(0xFFFFFFFF)), dgram(request(0xFFFFFFFF)),
                           dgram(request(0)), dgram(request(1))], n=0xFFFFFFFD)

# ---- fuzz_recv_queue: queue selector, then operations ----

def push_short(data):  # kind 0: up to 63 bytes from "127.0.0.1"
    assert len(data) < 64
    return bytes([len(data) << 2]) + data


def push_long(sixes, address, data=b""):  # kind 1: 6 * sixes bytes, rest zeros
    return bytes([1 | (address << 2), sixes]) + data


def pop(n):  # kind 2
    assert 1 <= n <= 64
    return bytes([2 | ((n - 1) << 2)])


def special(which, operand=None):  # kind 3
    return bytes([3 | (which << 2)]) + (bytes([operand]) if operand is not None else b"")


RESET, PUSH_BEHIND, PUSH_STORED, PUSH_ZERO_KEY = 0, 1, 2, 3

write("fuzz_recv_queue", "distinct_then_pop",
      b"\x00" + b"".join(push_short(bytes([1, i, i])) for i in range(10)) + pop(10))
write("fuzz_recv_queue", "zero_key_duplicates",
      b"\x00" + push_short(b"\x00\x00abc") + push_short(b"\x00\x00abc") + push_short(b"\x01\x00abc") +
      push_short(b"\x01\x00abc") + push_short(b"\x00") + pop(4))
write("fuzz_recv_queue", "zero_payload_on_fresh_queue", b"\x00" + push_short(bytes(12)) + push_short(b"\x00"))
write("fuzz_recv_queue", "duplicate_window_edge",
      b"\x00" + b"".join(push_short(b"\x00\x00" + bytes([i])) for i in range(9)) + pop(9) +
      special(PUSH_BEHIND, 7) + special(PUSH_BEHIND, 8) + special(PUSH_STORED, 0))
write("fuzz_recv_queue", "lengths_and_addresses",
      b"\x00" + push_long(245, 0, b"\x07") + push_long(246, 1, b"\x07") + push_long(1, 2, b"\x05") +
      push_long(2, 3, b"\x09") + push_long(3, 4, b"\x0b") + push_long(4, 6, b"\x0d") + pop(6))
write("fuzz_recv_queue", "small_fill_and_wrap",
      b"\x01" + b"".join(push_short(bytes([2, i])) for i in range(13)) + pop(5) +
      b"".join(push_short(bytes([3, i])) for i in range(6)) + pop(20))
write("fuzz_recv_queue", "small_near_full_duplicates",
      b"\x01" + b"".join(push_short(b"\x00\x00" + bytes([i])) for i in range(6)) +
      special(PUSH_ZERO_KEY, 1) + b"\x00" + special(PUSH_STORED, 0) + pop(3) + special(PUSH_BEHIND, 2))
write("fuzz_recv_queue", "reset_keeps_contents",
      b"\x00" + push_short(b"\x00\x00xyz") + special(RESET) + push_short(b"\x00\x00xyz") +
      push_short(b"\x00\x00xy"))

# ---- fuzz_image_framing: flags, position, totals, answers, operations ----

def image_seed(name, ops, answers=b"", near_end=False, position=0, below_wrap=False, total=0, debug=False):
    flags = (1 if near_end else 0) | (2 if below_wrap else 0) | (0 if debug else 4)
    data = bytes([flags]) + u32(position) + u32(total) + struct.pack("<H", len(answers)) + answers
    write("fuzz_image_framing", name, data + b"".join(ops))


def unit(length, fill=0x5A):  # "IRSP" and a packet of `length` bytes the parsing sink frames
    return b"IRSP" + struct.pack("<H", length - 2) + bytes([fill]) * (length - 2)


def put(data):  # write bytes: short form up to 64, long form up to 8191
    if 1 <= len(data) <= 64:
        return bytes([(len(data) - 1) << 2]) + data
    assert len(data) < 8192
    return b"\x01" + struct.pack("<H", len(data)) + data


def big_unit(length, fill=0x33):  # write op 2: marker, length field, filler
    return b"\x02" + struct.pack("<HH", length - 2, length - 2) + bytes([fill])


PASS = b"\x03"
# Answers: mode byte (bit 7: throw on delivery), then its operands.
PARSE, REJECT, WAIT, ANY_LENGTH, ALL_SHOWN, SHOWN_PLUS_1, WITHIN, UNTOUCHED, WAIT_WITH_LENGTH, THROW = range(10)

stream = unit(20) + unit(100) + unit(3)
image_seed("units_in_one_chunk", [put(stream), PASS])
image_seed("units_cut_anywhere", [put(stream[:3]), PASS, put(stream[3:5]), PASS, put(stream[5:60]), PASS,
                                  put(stream[60:]), PASS])
image_seed("garbage_and_partial_markers", [put(b"xIRSIR\x00IRS" + unit(30) + b"IRSPIR"), PASS, put(b"SP\x10\x00"), PASS])
image_seed("largest_unit", [big_unit(32892), PASS, big_unit(32893), PASS, put(unit(16)), PASS])
image_seed("across_the_ring_end", [put(unit(200) + unit(5000)[:3000]), PASS, put(unit(5000)[3000:]), PASS],
           near_end=True, position=150)
image_seed("totals_wrap", [big_unit(30000), big_unit(30000), big_unit(30000), PASS], below_wrap=True, total=40000)
image_seed("sink_answers_out_of_range",
           [put(unit(40) * 6), PASS],
           answers=bytes([ANY_LENGTH]) + u32(0) + bytes([ANY_LENGTH]) + u32(-5) + bytes([SHOWN_PLUS_1]) +
           bytes([ANY_LENGTH]) + u32(0x7FFFFFFF) + bytes([ALL_SHOWN]) + bytes([WITHIN]) + struct.pack("<H", 7))
image_seed("sink_waits_rejects_throws",
           [put(unit(60) * 4), PASS, PASS, put(unit(16)), PASS],
           answers=bytes([WAIT, WAIT_WITH_LENGTH]) + u32(12) + bytes([REJECT, THROW, UNTOUCHED, PARSE | 0x80]))
image_seed("wait_with_a_full_slot_shown", [big_unit(33000), PASS, put(unit(16)), PASS], answers=bytes([WAIT]))
image_seed("traced_packet_word", [put(b"IRSP\x67\xab" + bytes(40)), PASS], answers=bytes([ALL_SHOWN]), debug=True)
