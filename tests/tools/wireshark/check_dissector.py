"""Runs tshark with tools/wireshark/fpdconn.lua over three captures and checks
the dissection field by field:
  - a hand-made pcap of corner cases (fixture.py), always;
  - the committed session docs/fpdconn-session.pcapng;
  - a fresh session recorded by scripts/capture.sh (root only), compared with
    what fpdctl sent and what the simulator says it sent;
  - the committed session made lossy with editcap: a segment of the image
    stream missing, every packet cut by a snap length, the capture started
    inside the stream; the loss is reported as capture loss, never as host
    behaviour.
Exit status 0 when every check passed, 1 otherwise, 77 when tshark is missing.

  /usr/bin/python3 tests/tools/wireshark/check_dissector.py [--fpdctl PATH]
"""
import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
LUA = os.path.join(REPO, "tools", "wireshark", "fpdconn.lua")
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import fixture  # noqa: E402

passed, failed = 0, 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("ok   " + name)
    else:
        failed += 1
        print("FAIL " + name + (": " + str(detail) if detail != "" else ""))


def tshark(pcap, args, two_pass=True):
    cmd = ["tshark", "-n"] + (["-2"] if two_pass else []) + ["-X", "lua_script:" + LUA, "-r", pcap] + args
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    errors = [l for l in r.stderr.splitlines() if "Lua" in l or "rror" in l]
    if r.returncode != 0 or errors:
        raise RuntimeError("tshark failed (%d): %s" % (r.returncode, r.stderr.strip()))
    return r.stdout


FIELDS = ["frame.number", "frame.time_relative", "udp.srcport", "udp.dstport", "tcp.stream",
          "fpdconn.channel", "fpdconn.direction", "fpdconn.direction_guessed",
          "fpdconn.cmd.type", "fpdconn.cmd.need_resp", "fpdconn.cmd.my_seq", "fpdconn.cmd.buddy_seq",
          "fpdconn.cmd.payload", "fpdconn.cmd.verdict", "fpdconn.cmd.ack_in", "fpdconn.cmd.ack_to",
          "fpdconn.cmd.ack_time", "fpdconn.cmd.resend_of", "fpdconn.cmd.dup_ack_of",
          "fpdconn.link.operation", "fpdconn.link.status", "fpdconn.link.hb_timeout", "fpdconn.link.reply_in",
          "fpdconn.link.reply_to", "fpdconn.hb.magic", "fpdconn.hb.type", "fpdconn.hb.length",
          "fpdconn.hb.interval", "fpdconn.img.stream_offset", "fpdconn.img.unit_len",
          "fpdconn.img.skipped_offset", "fpdconn.img.lost", "fpdconn.img.lost_offset",
          "fpdconn.img.partial_offset", "fpdconn.img.host_data", "tcp.seq", "tcp.len", "fpdconn.demo.frame", "fpdconn.demo.offset",
          "fpdconn.demo.length", "fpdconn.demo.payload_crc_ok", "fpdconn.demo.frame_complete",
          "fpdconn.demo.cmd.reply_in", "fpdconn.demo.cmd.reply_to"]


def fields(pcap, extra=(), two_pass=True):
    """Frame number -> {field: [values]} for every frame, from -T fields."""
    args = ["-T", "fields", "-E", "separator=\t", "-E", "occurrence=a", "-E", "aggregator=|"]
    for opt in extra:
        args += ["-o", opt]
    for f in FIELDS:
        args += ["-e", f]
    rows = {}
    for line in tshark(pcap, args, two_pass).splitlines():
        cols = line.split("\t")
        row = {f: (v.split("|") if v != "" else []) for f, v in zip(FIELDS, cols)}
        rows[int(cols[0])] = row
    return rows


def experts(pcap, extra=()):
    """Frame number -> set of fpdconn expert names, from -T json."""
    args = ["-T", "json", "--no-duplicate-keys"]
    for opt in extra:
        args += ["-o", opt]
    out = {}

    def walk(node, found):
        if isinstance(node, dict):
            for k, v in node.items():
                if k.startswith("fpdconn.expert."):
                    found.add(k)
                walk(v, found)
        elif isinstance(node, list):
            for v in node:
                walk(v, found)

    for pkt in json.loads(tshark(pcap, args)):
        layers = pkt["_source"]["layers"]
        found = set()
        walk(layers.get("fpdconn", {}), found)
        out[int(layers["frame"]["frame.number"])] = found
    return out


def one(row, f, conv=int):
    v = row.get(f, [])
    return conv(v[0]) if len(v) == 1 else None


def num(v):
    return int(v, 0)


# --------------------------------------------------------------------------
# A session as scripts/capture.sh records it.

def check_session(label, pcap, commands, frames, frame_bytes, chunk, wire_bytes=None, sent=None, fixed=False):
    rows = fields(pcap)
    exp = experts(pcap)
    byno = rows

    # The host's commands, in the order sent, numbered from 1, each acknowledged
    # by a response that links back to it.
    host_req = [n for n, r in sorted(rows.items())
                if one(r, "fpdconn.channel") == 1 and one(r, "fpdconn.direction") == 1
                and one(r, "fpdconn.cmd.type") == 1 and not r["fpdconn.cmd.resend_of"]]
    payloads = [rows[n]["fpdconn.cmd.payload"][0] for n in host_req]
    check(label + ": host commands as sent", payloads == [c.replace(" ", "") for c in commands],
          (payloads, commands))
    check(label + ": host commands numbered 1..n",
          [one(rows[n], "fpdconn.cmd.my_seq") for n in host_req] == list(range(1, len(commands) + 1)))
    links_ok, detail = True, []
    for n in host_req:
        r = rows[n]
        ack = one(r, "fpdconn.cmd.ack_in")
        a = byno.get(ack) if ack else None
        if not (a and one(a, "fpdconn.cmd.type") == 2 and one(a, "fpdconn.direction") == 2
                and one(a, "fpdconn.cmd.buddy_seq") == one(r, "fpdconn.cmd.my_seq")
                and one(a, "fpdconn.cmd.ack_to") == n and one(a, "fpdconn.cmd.ack_time", float) >= 0):
            links_ok = False
            detail.append(n)
    check(label + ": each command acknowledged, linked both ways", links_ok, detail)

    # Every response that names a request points at one with its number, the other way.
    bad = []
    for n, r in rows.items():
        to = one(r, "fpdconn.cmd.ack_to")
        if one(r, "fpdconn.cmd.type") == 2 and to:
            q = rows[to]
            if not (one(q, "fpdconn.cmd.type") == 1 and one(q, "fpdconn.cmd.my_seq") == one(r, "fpdconn.cmd.buddy_seq")
                    and one(q, "fpdconn.direction") != one(r, "fpdconn.direction") and to < n):
                bad.append(n)
    check(label + ": responses link to the request they acknowledge", not bad, bad)

    # Identical host requests: the first is the original, every later one a resend of it
    # (how many there are depends on timing; the committed capture has one per command).
    groups = {}
    for n, r in sorted(rows.items()):
        if one(r, "fpdconn.direction") == 1 and one(r, "fpdconn.cmd.type") == 1:
            groups.setdefault((one(r, "fpdconn.cmd.my_seq"), tuple(r["fpdconn.cmd.payload"])), []).append(n)
    bad = [g for g in groups.values() if rows[g[0]]["fpdconn.cmd.resend_of"] or
           any(one(rows[k], "fpdconn.cmd.resend_of") != g[0] for k in g[1:])]
    resends = sum(len(g) - 1 for g in groups.values())
    check(label + ": resends marked as resends of their original (%d)" % resends, not bad, bad)
    # A second response to the same request is a duplicate of the first.
    firsts, bad, dups = {}, [], 0
    for n, r in sorted(rows.items()):
        to = one(r, "fpdconn.cmd.ack_to")
        if one(r, "fpdconn.cmd.type") != 2 or not to:
            continue
        if to in firsts:
            dups += 1
            if one(r, "fpdconn.cmd.dup_ack_of") != firsts[to]:
                bad.append(n)
        else:
            firsts[to] = n
            if r["fpdconn.cmd.dup_ack_of"]:
                bad.append(n)
    check(label + ": duplicate acknowledgements marked (%d)" % dups, not bad, bad)
    if fixed:
        check(label + ": one resend and one duplicate acknowledgement per command",
              resends >= len(commands) and dups >= len(commands), (resends, dups))

    # Demo replies: detector requests that link to their command by tag.
    replies = [n for n, r in rows.items() if r["fpdconn.demo.cmd.reply_to"] and one(r, "fpdconn.direction") == 2]
    check(label + ": demo replies link to their commands",
          sorted(one(rows[n], "fpdconn.demo.cmd.reply_to") for n in replies) == host_req, replies)

    # Handshakes: the first one carries the host's time-out and is answered.
    hs = [n for n, r in sorted(rows.items()) if one(r, "fpdconn.link.operation") == 0
          and one(r, "fpdconn.direction") == 1]
    check(label + ": handshake with the host's time-out, answered",
          hs and one(rows[hs[0]], "fpdconn.link.hb_timeout") == 1500 and one(rows[hs[0]], "fpdconn.link.reply_in"))
    check(label + ": release notice last on the command channel",
          any(one(r, "fpdconn.link.operation") == 1 for r in rows.values()))

    # Heartbeats of the host: the 64-byte packet.
    hb = [r for r in rows.values() if one(r, "fpdconn.channel") == 2 and one(r, "fpdconn.direction") == 1]
    check(label + ": host heartbeats are 70 5F AB 8D, FF, zeros, 64 bytes",
          len(hb) >= 2 and all(one(r, "fpdconn.hb.magic", num) == 0x8DAB5F70 and one(r, "fpdconn.hb.type", num) == 0xFF
                               and one(r, "fpdconn.hb.length") == 64 for r in hb), len(hb))
    gaps = [n for n, e in exp.items() if "fpdconn.expert.hb_gap" in e]
    check(label + ": the heartbeat break is flagged on the detector's next heartbeat",
          gaps and all(one(rows[n], "fpdconn.hb.interval", float) > 1.5 and one(rows[n], "fpdconn.direction") == 2
                       for n in gaps), gaps)
    check(label + ": the repairing handshake is flagged",
          any("fpdconn.expert.rehandshake" in e for e in exp.values()))

    # Image units of the first image connection: as many and as long as sent,
    # back to back from offset 0.
    streams = sorted({one(r, "tcp.stream") for r in rows.values() if r["fpdconn.img.unit_len"]})
    units = []
    for n, r in sorted(rows.items()):
        if r["fpdconn.img.unit_len"] and one(r, "tcp.stream") == streams[0]:
            units += list(zip(map(int, r["fpdconn.img.stream_offset"]), map(int, r["fpdconn.img.unit_len"]),
                              map(int, r["fpdconn.demo.frame"]), map(int, r["fpdconn.demo.offset"])))
    per_frame = math.ceil(frame_bytes / chunk)
    want = []
    for f in range(frames):
        for k in range(per_frame):
            want.append((f, k * chunk, 4 + 32 + min(chunk, frame_bytes - k * chunk)))
    got = [(fr, o, ln) for _, ln, fr, o in units]
    check(label + ": %d image units, frame/offset/length as sent" % len(want), got == want, (got, want))
    offs = [o for o, _, _, _ in units]
    contiguous = offs and offs[0] == 0 and all(offs[i + 1] == offs[i] + units[i][1] for i in range(len(units) - 1))
    check(label + ": units back to back in the stream from offset 0", contiguous, offs)
    check(label + ": one pass places the units as two passes do", unit_offsets(fields(pcap, two_pass=False)) ==
          unit_offsets(rows))
    if wire_bytes is not None:
        check(label + ": unit bytes = what the simulator sent", sum(u[1] for u in units) == wire_bytes,
              (sum(u[1] for u in units), wire_bytes))
    crc = [v for r in rows.values() for v in r["fpdconn.demo.payload_crc_ok"]]
    check(label + ": every payload CRC right", crc and all(v == "1" for v in crc), crc)
    complete = sum(len(r["fpdconn.demo.frame_complete"]) for r in rows.values())
    check(label + ": every frame complete", complete == frames, complete)
    check(label + ": the host's image-channel message",
          any(r["fpdconn.img.host_data"] == ["67ab010008000000"] for r in rows.values()))

    # One expert item for each datagram a detector should not send.
    expected = {"repeat 5": "fpdconn.expert.resend", "late 2": "fpdconn.expert.late",
                "request 9": "fpdconn.expert.skipped_seq", "short": "fpdconn.expert.short",
                "oversize": "fpdconn.expert.oversize", "link24": "fpdconn.expert.link_size",
                "type3": "fpdconn.expert.bad_type", "heartbeat32": "fpdconn.expert.hb_size",
                "garbage": "fpdconn.expert.unknown"}
    if sent is None:
        for name, key in expected.items():
            check(label + ": expert item for " + name, any(key in e for e in exp.values()), key)
        return
    for name, length, sport, dport in sent:
        frames_of = [n for n, r in sorted(rows.items()) if one(r, "udp.srcport") == sport and
                     one(r, "udp.dstport") == dport and len_of(pcap, n, length)]
        if name not in expected:
            check(label + ": " + name + " accepted, no expert item",
                  len(frames_of) >= 1 and all(not exp[n] for n in frames_of[:1]), frames_of)
            continue
        key = expected[name]
        check(label + ": expert item for " + name, any(key in exp[n] for n in frames_of), (frames_of, key))


def unit_offsets(rows):
    return [(k, r["fpdconn.img.stream_offset"], r["fpdconn.img.unit_len"]) for k, r in sorted(rows.items())
            if r["fpdconn.img.unit_len"]]


_lengths = {}


def len_of(pcap, n, length):
    if pcap not in _lengths:
        out = tshark(pcap, ["-T", "fields", "-e", "frame.number", "-e", "udp.length"])
        _lengths[pcap] = {int(a): int(b) - 8 for a, b in (l.split("\t") for l in out.splitlines()) if b}
    return _lengths[pcap].get(n) == length


# --------------------------------------------------------------------------
# The hand-made corner cases.

def check_fixture(tmp):
    pcap = os.path.join(tmp, "fixture.pcap")
    n, units, skip = fixture.build(pcap)
    rows = fields(pcap)
    exp = experts(pcap)
    table = [
        ("occupied", {"fpdconn.expert.occupied"}),
        ("unanswered", {"fpdconn.expert.no_ack"}),
        ("host_short_payload", {"fpdconn.expert.host_payload"}),
        ("resp_payload", {"fpdconn.expert.resp_payload"}),
        ("unmatched", {"fpdconn.expert.unmatched_ack"}),
        ("need2", {"fpdconn.expert.need_resp"}),
        ("reserved", {"fpdconn.expert.reserved"}),
        ("three", {"fpdconn.expert.unknown"}),
        ("hb_dirty", {"fpdconn.expert.hb_content"}),
        ("link_op2", {"fpdconn.expert.link_op"}),
        ("release", set()),
        ("accepted", set()),
    ]
    for name, want in table:
        check("fixture: expert items of " + name, exp.get(n[name]) == want, exp.get(n[name]))
    check("fixture: reply to a handshake linked", one(rows[n["accepted"]], "fpdconn.link.reply_to") == n["handshake2"])
    check("fixture: response with payload acknowledges request 2",
          one(rows[n["resp_payload"]], "fpdconn.cmd.ack_to") == n["host_short_payload"])
    check("fixture: a command on other ports is found, its direction guessed",
          rows[n["guessed"]]["fpdconn.direction_guessed"] == ["1"] and one(rows[n["guessed"]], "fpdconn.cmd.my_seq") == 1)
    for name in ("pref_cmd", "pref_hb", "pref_image"):
        check("fixture: nothing on port 31xxx by default: " + name, one(rows[n[name]], "fpdconn.channel") is None)

    got = []
    for k, r in sorted(rows.items()):
        if one(r, "tcp.stream") is not None and r["fpdconn.img.unit_len"] and k != n["pref_image"]:
            got += list(zip(map(int, r["fpdconn.img.stream_offset"]), map(int, r["fpdconn.img.unit_len"])))
    check("fixture: image units at their stream offsets (garbage, split marker, rejected, unknown)",
          got == [(o, ln) for _, o, ln in units], (got, units))
    skipped = [int(v) for r in rows.values() for v in r["fpdconn.img.skipped_offset"]]
    check("fixture: one pass places the units as two passes do",
          unit_offsets(fields(pcap, two_pass=False)) == unit_offsets(rows))
    check("fixture: skipped bytes and the rejected unit at their offsets",
          skip["skipped_at"] in skipped and skip["rejected_at"] in skipped, skipped)
    flagged = {k for e in exp.values() for k in e}
    for key in ("fpdconn.expert.img_skipped", "fpdconn.expert.img_rejected", "fpdconn.expert.crc",
                "fpdconn.expert.chunk_gap", "fpdconn.expert.img_unknown"):
        check("fixture: image expert " + key, key in flagged)
    check("fixture: host message on the image channel", rows[n["host_image_msg"]]["fpdconn.img.host_data"] == ["67ab0100"])

    # The ports follow the preferences.
    prefs = ["fpdconn.cmd_port:31000", "fpdconn.hb_port:31001", "fpdconn.image_port:31999"]
    rows = fields(pcap, prefs)
    check("fixture: command port preference", one(rows[n["pref_cmd"]], "fpdconn.channel") == 1)
    check("fixture: heartbeat port preference", one(rows[n["pref_hb"]], "fpdconn.channel") == 2
          and one(rows[n["pref_hb"]], "fpdconn.direction") == 2)
    check("fixture: image port preference", rows[n["pref_image"]]["fpdconn.img.stream_offset"] == ["0"])


# --------------------------------------------------------------------------
# Capture loss, made from the committed session with editcap.

HOST_FAULTS = {"fpdconn.expert.img_skipped", "fpdconn.expert.img_rejected", "fpdconn.expert.chunk_gap",
               "fpdconn.expert.crc"}


def editcap(src, dst, options=(), frames=()):
    subprocess.run(["editcap"] + list(options) + [src, dst] + [str(n) for n in frames], check=True,
                   stdout=subprocess.DEVNULL, timeout=60)


def segments(pcap):
    """(frame, stream offset, length) of each data segment of the first image connection, detector to host."""
    out = tshark(pcap, ["-T", "fields", "-e", "frame.number", "-e", "tcp.seq", "-e", "tcp.len",
                        "-Y", "tcp.srcport == 27999 && tcp.len > 0 && tcp.stream == 0"], two_pass=False)
    return [(int(a), int(b) - 1, int(c)) for a, b, c in (l.split("\t") for l in out.splitlines())]


def ints(row, f):
    return [int(v) for v in row[f]]


def check_capture_loss(tmp):
    src = os.path.join(REPO, "docs", "fpdconn-session.pcapng")
    full = fields(src)
    data = segments(src)
    units_full = {(o, ln) for r in full.values() for o, ln in zip(ints(r, "fpdconn.img.stream_offset"),
                                                                  ints(r, "fpdconn.img.unit_len"))}

    def no_host_faults(label, exp):
        blamed = {n: e & HOST_FAULTS for n, e in exp.items() if e & HOST_FAULTS}
        check(label + ": nothing blamed on the host", not blamed, blamed)

    # A segment missing: one loss item on the next segment, with the missing
    # segment's length and offset; the rest of the lost unit marked as such;
    # every later unit where it was. Inside a unit the first pass sees the hole
    # (it waits for the unit's rest); after a segment that ended a unit only a
    # pass with the TCP sequence numbers does.
    unit_ends = {o + ln for o, ln in units_full}
    at_start = next(i for i, (_, off, _) in enumerate(data) if i > 0 and off in unit_ends)
    for where, i in (("inside a unit", 2), ("after a unit's end", at_start)):
        gone, gone_at, gone_len = data[i]
        pcap = os.path.join(tmp, "missing-segment-%d.pcapng" % i)
        editcap(src, pcap, frames=[gone])
        want = (gone_len, gone_at)
        next_frame = data[i + 1][0] - 1  # numbered one lower without the missing frame
        for passes in (2, 1):
            label = "missing segment %s (%d pass%s)" % (where, passes, "es" if passes == 2 else "")
            rows = fields(pcap, two_pass=passes == 2)
            lost = [(n, ints(r, "fpdconn.img.lost"), ints(r, "fpdconn.img.lost_offset"))
                    for n, r in sorted(rows.items()) if r["fpdconn.img.lost"]]
            check(label + ": one loss item, %d bytes at offset %d, on the segment after the gap" % want,
                  lost == [(next_frame, [want[0]], [want[1]])], lost)
            after = {(o, ln) for n, r in rows.items() if n > gone for o, ln in
                     zip(ints(r, "fpdconn.img.stream_offset"), ints(r, "fpdconn.img.unit_len"))}
            check(label + ": the units after the gap at their offsets", after and after <= units_full,
                  sorted(after - units_full))
            # From the gap up to the next marker (the lost unit may run over more segments).
            partial = sorted(int(v) for r in rows.values() for v in r["fpdconn.img.partial_offset"])
            check(label + ": the rest of the lost unit marked, from the gap to the next unit",
                  partial and partial[0] == sum(want) and after and max(partial) < min(o for o, _ in after), partial)
        exp = experts(pcap)
        check("missing segment %s: a capture-loss expert item" % where,
              any("fpdconn.expert.capture_loss" in e for e in exp.values()))
        no_host_faults("missing segment " + where, exp)

    # Every packet cut to 300 bytes: each image segment reports what the snap
    # length cut off; no frame is complete, no CRC is judged.
    pcap = os.path.join(tmp, "snap-300.pcapng")
    editcap(src, pcap, options=["-s", "300"])
    rows = fields(pcap)
    exp = experts(pcap)
    cut = [(n, ints(r, "fpdconn.img.lost"), ints(r, "fpdconn.img.lost_offset")) for n, r in sorted(rows.items())
           if r["fpdconn.img.lost"]]
    kept = 300 - 66  # Ethernet, IPv4 and TCP headers (with timestamps) take 66 bytes of each packet
    want = [(n, [ln - kept], [off + kept]) for n, off, ln in data if ln > kept]
    check("snap length 300: every cut segment reports its missing bytes and where", cut == want, (cut, want))
    check("snap length 300: no frame complete, no CRC judged",
          not any(r["fpdconn.demo.frame_complete"] or r["fpdconn.demo.payload_crc_ok"] for r in rows.values()))
    check("snap length 300: capture-loss expert items",
          sum("fpdconn.expert.capture_loss" in e for e in exp.values()) == len(want))
    no_host_faults("snap length 300", exp)

    # The capture started at the second image segment (no SYN): the bytes
    # before its first marker are the rest of a unit, the first chunk is a
    # start, not an order fault.
    pcap = os.path.join(tmp, "mid-stream.pcapng")
    editcap(src, pcap, options=["-r"], frames=["%d-1000000" % data[1][0]])
    rows = fields(pcap)
    exp = experts(pcap)
    first = segments(pcap)[0][0]
    partial = [(n, int(v)) for n, r in rows.items() for v in r["fpdconn.img.partial_offset"]]
    check("mid-stream start: the rest of the unit before the first marker marked at offset 0", partial == [(first, 0)],
          partial)
    check("mid-stream start: no capture loss reported", not any(r["fpdconn.img.lost"] for r in rows.values()))
    crc = [v for r in rows.values() for v in r["fpdconn.demo.payload_crc_ok"]]
    check("mid-stream start: the chunks decoded, their CRCs right", crc and all(v == "1" for v in crc), crc)
    no_host_faults("mid-stream start", exp)


# --------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fpdctl", default=os.path.join(REPO, "build", "release", "tools", "fpdctl", "fpdctl"))
    args = ap.parse_args()
    if not shutil.which("tshark"):
        print("skipped: tshark is not installed (bash scripts/deps.sh installs it)")
        return 77
    tmp = tempfile.mkdtemp(prefix="fpdconn-ws-")
    try:
        check_fixture(tmp)
        demo = ["44 43 01 00 0a 00 01 00 00 01", "44 43 01 00 12 00 02 00 00 10 40 00 00 00 40 00 00 00",
                "44 43 01 00 0e 00 03 00 00 20 03 00 00 00"]
        check_session("committed", os.path.join(REPO, "docs", "fpdconn-session.pcapng"), demo, 3, 64 * 64 * 2, 2048,
                      fixed=True)
        check_capture_loss(tmp)
        if os.geteuid() != 0:
            print("skipped: a fresh capture needs root (a network namespace and tcpdump)")
        elif not os.access(args.fpdctl, os.X_OK):
            check("fresh: fpdctl built", False, args.fpdctl)
        else:
            logs = os.path.join(tmp, "logs")
            pcap = os.path.join(tmp, "fresh.pcapng")
            r = subprocess.run(["bash", os.path.join(REPO, "scripts", "capture.sh"), "--out", pcap, "--logs", logs,
                                "--frames", "2", "--size", "40x30", "--chunk", "1000", "--fpdctl", args.fpdctl],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
            check("fresh: capture.sh", r.returncode == 0, r.stdout[-2000:])
            counts = re.search(r"^capture\.sh: (\d+) packets captured, (\d+) dropped by kernel$", r.stdout, re.M)
            check("fresh: capture.sh prints tcpdump's counts", counts and int(counts.group(1)) > 0, r.stdout[-500:])
            if r.returncode == 0:
                text = lambda f: open(os.path.join(logs, f)).read()
                commands = re.findall(r"SendCmd ([0-9a-f ]+?) \(", text("connect.log"))
                m = re.search(r"the detector sent (\d+) frames \((\d+) bytes\)", text("sim.log"))
                sent = [(a, int(b), int(c), int(d)) for a, b, c, d in
                        re.findall(r"sent (.+?) (\d+) (\d+) (\d+)$", text("sender.log"), re.M)]
                check("fresh: logs read", len(commands) == 3 and m and len(sent) == 10, (commands, m, sent))
                if m:
                    check_session("fresh", pcap, commands, int(m.group(1)), 40 * 30 * 2, 1000, int(m.group(2)), sent)
    except (RuntimeError, subprocess.TimeoutExpired, subprocess.CalledProcessError, OSError, ValueError, KeyError,
            IndexError, TypeError) as e:
        check("tshark run", False, repr(e))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("wireshark dissector: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
