-- fpdconn.lua: Wireshark/tshark dissector for the three channels of an fpdconn
-- detector link (docs/wire.md describes the formats):
--   command channel   UDP, detector port 27888 (and any port, by the first word)
--   heartbeat channel UDP, detector port 27889
--   image channel     TCP, detector port 27999: "IRSP" units, reassembled
-- plus the simulator's demo formats (image chunks "FDIM", command payloads "DC").
--
-- Load it with `tshark -X lua_script:fpdconn.lua`, or put it into a plugin
-- folder (~/.local/lib/wireshark/plugins/). The analysis (acknowledgement
-- links, resends, sequence verdicts, heartbeat gaps) is computed on the first
-- pass over a capture; tshark shows forward links (ack_in, reply_in) and
-- "no acknowledgement" items only with two passes (-2).
-- Written for Wireshark 4.0 (Lua 5.2).

local fpd = Proto("fpdconn", "fpdconn detector link")

local band, bxor, rshift = bit32.band, bit32.bxor, bit32.rshift
local sbyte, sfmt = string.byte, string.format

---------------------------------------------------------------------------
-- Wire constants

local CMD_MAGIC = 0x9DAB5F70
local LINK_MAGIC = 0x6DAB5F70
local HB_MAGIC = 0x8DAB5F70
local CMD_HEADER = 24
local MAX_DATAGRAM = 1472          -- the receive buffer of either UDP socket
local LINK_SIZE = 20
local HB_SIZE = 64
local MIN_HOST_PAYLOAD = 5
local HANDSHAKE_WAIT = 0.6         -- seconds the host waits for a handshake reply
local MARKER = "IRSP"
local MAX_UNIT = 32896             -- marker and packet: what the host reads in place
local DEMO_MAGIC = "FDIM"          -- first bytes of a demo image chunk
local DEMO_HEADER = 32
local DEMO_MAX_PAYLOAD = MAX_UNIT - 4 - DEMO_HEADER

local TO_DET, TO_HOST = 1, 2
local CH_CMD, CH_HB, CH_IMAGE = 1, 2, 3

---------------------------------------------------------------------------
-- Preferences

fpd.prefs.cmd_port = Pref.uint("Command port (UDP)", 27888, "The detector's command port")
fpd.prefs.hb_port = Pref.uint("Heartbeat port (UDP)", 27889, "The detector's heartbeat port")
fpd.prefs.image_port = Pref.uint("Image port (TCP)", 27999, "The detector's image port")
fpd.prefs.hb_timeout = Pref.uint("Heartbeat time-out (ms)", 3000,
    "Used for heartbeat gaps until a handshake in the capture carries the host's own")
fpd.prefs.demo = Pref.bool("Decode the simulator's demo formats", true,
    "Image chunks behind \"IRSP\" and \"DC\" command payloads, as fpdctl sim and demo send them")
fpd.prefs.demo_crc = Pref.bool("Verify demo payload CRC-32", true,
    "Checks every image chunk's payload, once per capture; switch it off to read large captures faster")

---------------------------------------------------------------------------
-- Fields

local vs_dir = { [TO_DET] = "host to detector", [TO_HOST] = "detector to host" }
local vs_channel = { [CH_CMD] = "command", [CH_HB] = "heartbeat", [CH_IMAGE] = "image" }
local vs_type = { [1] = "request", [2] = "response" }
local vs_need = { [0] = "no", [1] = "yes" }
local vs_op = { [0] = "handshake", [1] = "release" }
local vs_verdict = { [1] = "accepted", [2] = "accepted (unnumbered)", [3] = "repeat of the last accepted",
                     [4] = "late: dropped" }
local V_ACCEPT, V_UNNUMBERED, V_REPEAT, V_LATE = 1, 2, 3, 4
local vs_demo_code = { [0x01] = "Identify", [0x10] = "Configure", [0x20] = "StartAcquisition",
                       [0x21] = "StopAcquisition" }
local vs_demo_status = { [0] = "done", [1] = "bad arguments", [0xFF] = "unknown command" }

local F = {
    channel = ProtoField.uint8("fpdconn.channel", "Channel", base.DEC, vs_channel),
    direction = ProtoField.uint8("fpdconn.direction", "Direction", base.DEC, vs_dir),
    direction_guessed = ProtoField.bool("fpdconn.direction_guessed", "Direction guessed",
        base.NONE, nil, nil, "Neither port is the detector's and no handshake named the host"),

    cmd_magic = ProtoField.uint32("fpdconn.cmd.magic", "uMagic", base.HEX),
    cmd_type = ProtoField.uint8("fpdconn.cmd.type", "byPacketType", base.DEC, vs_type),
    cmd_need_resp = ProtoField.uint8("fpdconn.cmd.need_resp", "byNeedResp", base.DEC, vs_need),
    cmd_reserved = ProtoField.bytes("fpdconn.cmd.reserved", "byReserved"),
    cmd_my_seq = ProtoField.uint32("fpdconn.cmd.my_seq", "uMySeqNo", base.DEC),
    cmd_buddy_seq = ProtoField.uint32("fpdconn.cmd.buddy_seq", "uBuddySeqNo", base.DEC),
    cmd_payload = ProtoField.bytes("fpdconn.cmd.payload", "Payload"),
    cmd_payload_len = ProtoField.uint32("fpdconn.cmd.payload_len", "Payload length", base.DEC),
    cmd_code = ProtoField.uint8("fpdconn.cmd.code", "Command code (payload byte 9)", base.HEX),
    cmd_verdict = ProtoField.uint8("fpdconn.cmd.verdict", "Sequence verdict", base.DEC, vs_verdict),
    cmd_expected = ProtoField.uint32("fpdconn.cmd.expected_seq", "Next number the receiver expects", base.DEC),
    cmd_skipped = ProtoField.uint32("fpdconn.cmd.skipped", "Numbers skipped", base.DEC),
    cmd_ack_in = ProtoField.framenum("fpdconn.cmd.ack_in", "Acknowledged in", base.NONE, frametype.RESPONSE),
    cmd_ack_to = ProtoField.framenum("fpdconn.cmd.ack_to", "Acknowledges the request in", base.NONE,
        frametype.REQUEST),
    cmd_ack_time = ProtoField.relative_time("fpdconn.cmd.ack_time", "Time since the request"),
    cmd_ack_by_request = ProtoField.bool("fpdconn.cmd.ack_by_request", "Acknowledged by a request"),
    cmd_resend_of = ProtoField.framenum("fpdconn.cmd.resend_of", "Resend of", base.NONE, frametype.REQUEST),
    cmd_dup_ack_of = ProtoField.framenum("fpdconn.cmd.dup_ack_of", "Duplicate of the acknowledgement in",
        base.NONE, frametype.DUP_ACK),

    link_magic = ProtoField.uint32("fpdconn.link.magic", "uMagic", base.HEX),
    link_op = ProtoField.uint8("fpdconn.link.operation", "byOperation", base.DEC, vs_op),
    link_status = ProtoField.uint8("fpdconn.link.status", "byStatus", base.DEC),
    link_reserved = ProtoField.bytes("fpdconn.link.reserved", "byReserved"),
    link_hb_timeout = ProtoField.uint32("fpdconn.link.hb_timeout", "uHeartBeatTimeoutDuration (ms)", base.DEC),
    link_kind = ProtoField.string("fpdconn.link.kind", "Link-control packet"),
    link_reply_in = ProtoField.framenum("fpdconn.link.reply_in", "Reply in", base.NONE, frametype.RESPONSE),
    link_reply_to = ProtoField.framenum("fpdconn.link.reply_to", "Reply to the handshake in", base.NONE,
        frametype.REQUEST),
    link_reply_time = ProtoField.relative_time("fpdconn.link.reply_time", "Time since the handshake"),

    hb_magic = ProtoField.uint32("fpdconn.hb.magic", "uMagic", base.HEX),
    hb_type = ProtoField.uint8("fpdconn.hb.type", "byPacketType", base.HEX),
    hb_padding = ProtoField.bytes("fpdconn.hb.padding", "Padding"),
    hb_data = ProtoField.bytes("fpdconn.hb.data", "Datagram"),
    hb_length = ProtoField.uint32("fpdconn.hb.length", "Length", base.DEC),
    hb_interval = ProtoField.relative_time("fpdconn.hb.interval", "Time since the previous heartbeat"),

    img_unit = ProtoField.none("fpdconn.img.unit", "IRSP unit"),
    img_marker = ProtoField.string("fpdconn.img.marker", "Marker"),
    img_stream_offset = ProtoField.uint64("fpdconn.img.stream_offset", "Offset in the stream", base.DEC),
    img_unit_len = ProtoField.uint32("fpdconn.img.unit_len", "Unit length (marker included)", base.DEC),
    img_packet_len = ProtoField.uint32("fpdconn.img.packet_len", "Packet length", base.DEC),
    img_packet = ProtoField.bytes("fpdconn.img.packet", "Packet"),
    img_skipped = ProtoField.bytes("fpdconn.img.skipped", "Bytes skipped"),
    img_skipped_offset = ProtoField.uint64("fpdconn.img.skipped_offset", "Offset in the stream", base.DEC),
    img_lost = ProtoField.uint32("fpdconn.img.lost", "Stream bytes not captured", base.DEC),
    img_lost_offset = ProtoField.uint64("fpdconn.img.lost_offset", "Offset in the stream", base.DEC),
    img_partial = ProtoField.bytes("fpdconn.img.partial", "Rest of a unit whose start is not captured"),
    img_partial_offset = ProtoField.uint64("fpdconn.img.partial_offset", "Offset in the stream", base.DEC),
    img_host_data = ProtoField.bytes("fpdconn.img.host_data", "Host message (unframed)"),
    img_host_offset = ProtoField.uint64("fpdconn.img.host_offset", "Offset in the host's stream", base.DEC),

    demo_magic = ProtoField.uint32("fpdconn.demo.magic", "uMagic", base.HEX),
    demo_frame = ProtoField.uint32("fpdconn.demo.frame", "uFrameNo", base.DEC),
    demo_offset = ProtoField.uint32("fpdconn.demo.offset", "uOffset", base.DEC),
    demo_length = ProtoField.uint32("fpdconn.demo.length", "uLength", base.DEC),
    demo_frame_bytes = ProtoField.uint32("fpdconn.demo.frame_bytes", "uFrameBytes", base.DEC),
    demo_width = ProtoField.uint16("fpdconn.demo.width", "uWidth", base.DEC),
    demo_height = ProtoField.uint16("fpdconn.demo.height", "uHeight", base.DEC),
    demo_payload_crc = ProtoField.uint32("fpdconn.demo.payload_crc", "uPayloadCrc", base.HEX),
    demo_payload_crc_ok = ProtoField.bool("fpdconn.demo.payload_crc_ok", "Payload CRC-32 right"),
    demo_header_crc = ProtoField.uint32("fpdconn.demo.header_crc", "uHeaderCrc", base.HEX),
    demo_pixels = ProtoField.bytes("fpdconn.demo.pixels", "Pixels (16-bit little-endian)"),
    demo_frame_complete = ProtoField.bool("fpdconn.demo.frame_complete", "Frame complete"),

    dc_marker = ProtoField.string("fpdconn.demo.cmd.marker", "Marker"),
    dc_version = ProtoField.uint8("fpdconn.demo.cmd.version", "Version", base.DEC),
    dc_reserved = ProtoField.uint8("fpdconn.demo.cmd.reserved", "Reserved", base.DEC),
    dc_length = ProtoField.uint16("fpdconn.demo.cmd.length", "Total length", base.DEC),
    dc_tag = ProtoField.uint16("fpdconn.demo.cmd.tag", "Tag", base.DEC),
    dc_status = ProtoField.uint8("fpdconn.demo.cmd.status", "Status", base.DEC, vs_demo_status),
    dc_code = ProtoField.uint8("fpdconn.demo.cmd.code", "Command code", base.HEX, vs_demo_code, 0x7F),
    dc_reply = ProtoField.bool("fpdconn.demo.cmd.reply", "Reply", 8, nil, 0x80),
    dc_arg = ProtoField.uint32("fpdconn.demo.cmd.arg", "Argument", base.DEC),
    dc_reply_in = ProtoField.framenum("fpdconn.demo.cmd.reply_in", "Reply in", base.NONE, frametype.RESPONSE),
    dc_reply_to = ProtoField.framenum("fpdconn.demo.cmd.reply_to", "Reply to the command in", base.NONE,
        frametype.REQUEST),
}
local flist = {}
for _, f in pairs(F) do flist[#flist + 1] = f end
fpd.fields = flist

---------------------------------------------------------------------------
-- Expert items

local G, S = expert.group, expert.severity
local E = {
    short = ProtoExpert.new("fpdconn.expert.short", "Command datagram shorter than its 24-byte header",
        G.MALFORMED, S.ERROR),
    oversize = ProtoExpert.new("fpdconn.expert.oversize",
        "Datagram longer than 1472 bytes: the receiver's buffer is 1472 bytes, the datagram is lost",
        G.MALFORMED, S.ERROR),
    bad_type = ProtoExpert.new("fpdconn.expert.bad_type",
        "byPacketType is neither request (1) nor response (2): dropped", G.MALFORMED, S.ERROR),
    link_size = ProtoExpert.new("fpdconn.expert.link_size",
        "Link-control first word, but not 20 bytes: ignored", G.MALFORMED, S.WARN),
    unknown = ProtoExpert.new("fpdconn.expert.unknown",
        "Neither a command nor a link-control packet: ignored", G.PROTOCOL, S.WARN),
    host_payload = ProtoExpert.new("fpdconn.expert.host_payload",
        "Request with fewer than 5 payload bytes: the host never sends one", G.PROTOCOL, S.WARN),
    need_resp = ProtoExpert.new("fpdconn.expert.need_resp",
        "byNeedResp is neither 0 nor 1: only 1 asks for a response", G.PROTOCOL, S.NOTE),
    reserved = ProtoExpert.new("fpdconn.expert.reserved", "Reserved bytes are not zero", G.PROTOCOL, S.NOTE),
    resp_payload = ProtoExpert.new("fpdconn.expert.resp_payload",
        "Response with a payload: the payload is not delivered", G.PROTOCOL, S.NOTE),
    late = ProtoExpert.new("fpdconn.expert.late",
        "Late request: its number is below the last accepted one; dropped without a response",
        G.SEQUENCE, S.WARN),
    skipped = ProtoExpert.new("fpdconn.expert.skipped_seq",
        "Sequence numbers skipped: accepted, but out of order", G.SEQUENCE, S.NOTE),
    repeat_ = ProtoExpert.new("fpdconn.expert.repeat",
        "Repeat of the last accepted request: answered again if asked, not delivered", G.SEQUENCE, S.NOTE),
    resend = ProtoExpert.new("fpdconn.expert.resend", "Resend of an unacknowledged request", G.SEQUENCE, S.NOTE),
    no_ack = ProtoExpert.new("fpdconn.expert.no_ack", "Request asked for a response; none in the capture",
        G.SEQUENCE, S.WARN),
    dup_ack = ProtoExpert.new("fpdconn.expert.dup_ack", "Duplicate acknowledgement", G.SEQUENCE, S.NOTE),
    unmatched_ack = ProtoExpert.new("fpdconn.expert.unmatched_ack",
        "Response to a request that is not in the capture", G.SEQUENCE, S.NOTE),
    occupied = ProtoExpert.new("fpdconn.expert.occupied", "Handshake refused: the detector is occupied",
        G.RESPONSE_CODE, S.WARN),
    link_op = ProtoExpert.new("fpdconn.expert.link_op", "Unknown link-control operation: ignored",
        G.PROTOCOL, S.NOTE),
    hs_unanswered = ProtoExpert.new("fpdconn.expert.hs_unanswered",
        "Handshake without a reply within 600 ms", G.SEQUENCE, S.WARN),
    hs_late_reply = ProtoExpert.new("fpdconn.expert.hs_late_reply",
        "Handshake reply after the host's 600 ms wait, or a second reply: the host does not count it",
        G.SEQUENCE, S.NOTE),
    rehandshake = ProtoExpert.new("fpdconn.expert.rehandshake",
        "Repeated handshake: the host repairs a broken link", G.SEQUENCE, S.NOTE),
    hb_size = ProtoExpert.new("fpdconn.expert.hb_size", "Heartbeat is not 64 bytes", G.MALFORMED, S.WARN),
    hb_content = ProtoExpert.new("fpdconn.expert.hb_content",
        "Not the heartbeat packet (magic, 0xFF, zeros)", G.PROTOCOL, S.NOTE),
    hb_gap = ProtoExpert.new("fpdconn.expert.hb_gap",
        "Heartbeat gap longer than the host's time-out: the host breaks the link", G.SEQUENCE, S.WARN),
    img_skipped = ProtoExpert.new("fpdconn.expert.img_skipped",
        "Stream bytes not behind a marker: the host skips them", G.MALFORMED, S.WARN),
    img_rejected = ProtoExpert.new("fpdconn.expert.img_rejected",
        "Marker followed by an invalid demo chunk header: rejected, the host skips on", G.MALFORMED, S.WARN),
    img_unknown = ProtoExpert.new("fpdconn.expert.img_unknown",
        "Packet in no known format: the unit is taken to end at the next marker", G.UNDECODED, S.NOTE),
    img_too_long = ProtoExpert.new("fpdconn.expert.img_too_long",
        "No marker within 32896 bytes: the unit is cut at the host's largest unit", G.MALFORMED, S.WARN),
    crc = ProtoExpert.new("fpdconn.expert.crc", "Demo chunk payload CRC-32 wrong", G.CHECKSUM, S.ERROR),
    capture_loss = ProtoExpert.new("fpdconn.expert.capture_loss",
        "Stream bytes missing from the capture (lost by the capture, not skipped by the host)", G.SEQUENCE, S.WARN),
    img_partial = ProtoExpert.new("fpdconn.expert.img_partial",
        "Rest of a unit whose start the capture lacks: the host read it in that unit", G.SEQUENCE, S.NOTE),
    chunk_gap = ProtoExpert.new("fpdconn.expert.chunk_gap",
        "Demo chunk does not continue where the previous one ended", G.SEQUENCE, S.WARN),
}
local elist = {}
for _, e in pairs(E) do elist[#elist + 1] = e end
fpd.experts = elist

---------------------------------------------------------------------------
-- Helpers

local function u32(tvb, off) return tvb(off, 4):le_uint() end

local function nstime(d)
    if d < 0 then d = 0 end
    local s = math.floor(d)
    local ns = math.floor((d - s) * 1e9 + 0.5)
    if ns >= 1e9 then s, ns = s + 1, ns - 1e9 end
    return NSTime.new(s, ns)
end

local function ms(d) return sfmt("%.1f ms", d * 1000) end

-- CRC-32 (IEEE 802.3, as zlib), sliced by 16: 16 tables, T[k][i] the CRC of
-- byte i followed by k zero bytes, so that each 16-byte step costs two calls
-- of bit32.bxor and 16 table reads (about six times faster than a byte at a
-- time in Lua 5.2, whose bit operations are calls).
local T = { [0] = {} }
for i = 0, 255 do
    local c = i
    for _ = 1, 8 do
        if band(c, 1) ~= 0 then c = bxor(rshift(c, 1), 0xEDB88320) else c = rshift(c, 1) end
    end
    T[0][i] = c
end
for k = 1, 15 do
    local prev, t = T[k - 1], {}
    for i = 0, 255 do t[i] = bxor(rshift(prev[i], 8), T[0][band(prev[i], 0xFF)]) end
    T[k] = t
end
local T0, T1, T2, T3, T4, T5, T6, T7 = T[0], T[1], T[2], T[3], T[4], T[5], T[6], T[7]
local T8, T9, T10, T11, T12, T13, T14, T15 = T[8], T[9], T[10], T[11], T[12], T[13], T[14], T[15]

-- CRC-32 of the bytes of a Lua string, in one pass. The bytes are numbers
-- below 2^32 throughout, so % and / do the shifts and masks.
local function crc32(s)
    local c = 0xFFFFFFFF
    local n = #s
    local p = 1
    while p + 15 <= n do
        local b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, b16 = sbyte(s, p, p + 15)
        local x = bxor(c, b1 + b2 * 256 + b3 * 65536 + b4 * 16777216)
        local x0 = x % 256
        x = (x - x0) / 256
        local x1 = x % 256
        x = (x - x1) / 256
        local x2 = x % 256
        c = bxor(T15[x0], T14[x1], T13[x2], T12[(x - x2) / 256], T11[b5], T10[b6], T9[b7], T8[b8],
                 T7[b9], T6[b10], T5[b11], T4[b12], T3[b13], T2[b14], T1[b15], T0[b16])
        p = p + 16
    end
    while p <= n do
        c = bxor(T0[bxor(c, sbyte(s, p)) % 256], (c - c % 256) / 256)
        p = p + 1
    end
    return bxor(c, 0xFFFFFFFF)
end

local function all_zero(s)
    return s:find("[^\0]") == nil
end

---------------------------------------------------------------------------
-- Analysis state, rebuilt on every (re)load of a capture

local st
local function reset_state()
    st = {
        rec = {},      -- frame number -> analysis record of a UDP datagram
        links = {},    -- "host ip:port|detector ip" -> link state
        hosts = {},    -- "ip:port" -> true for every endpoint that sent a handshake
        units = {},    -- image stream key -> stream offset -> unit analysis
        chunks = {},   -- image stream key -> last demo chunk seen
        seg = {},      -- frame number -> where its image segment ended, where its reassembled data began
        cursor = {},   -- image stream key -> stream offset of the next byte, on the first pass
        first = {},    -- image stream key -> stream offset of the first byte captured
        last = {},     -- image stream key -> { frame, segEnd } of the last segment, on the first pass
        pending = {},  -- image stream key -> true while the first pass waits for the rest of a unit
        resync = {},   -- image stream key -> true when the next bytes follow capture loss
        lastTrue = {}, -- image stream key -> { frame, at, segEnd } true end of the last segment on a later pass
        carry = {},    -- image stream key -> frame of a later pass's segment that ended inside a lost unit
        restart = {},  -- image stream key -> true: a later pass found loss, the next chunk starts the reckoning
    }
end
reset_state()
fpd.init = reset_state

local function link_state(key)
    local L = st.links[key]
    if not L then
        L = { dir = { [TO_DET] = { N = 0, reqs = {} }, [TO_HOST] = { N = 0, reqs = {} } },
              handshakes = 0, tags = {} }
        st.links[key] = L
    end
    return L
end

-- Which side is the host: the side that is not the detector's port, else an
-- endpoint known from a handshake, else the higher port (a guess).
-- Returns direction, host endpoint "ip:port" (command port), detector ip, guessed.
local function locate(pinfo, det_port, host_port_delta)
    local src, dst = tostring(pinfo.src), tostring(pinfo.dst)
    local sp, dp = pinfo.src_port, pinfo.dst_port
    local function host_ep(ip, port) return ip .. ":" .. (port - host_port_delta) end
    if dp == det_port and sp ~= det_port then return TO_DET, host_ep(src, sp), dst, false end
    if sp == det_port and dp ~= det_port then return TO_HOST, host_ep(dst, dp), src, false end
    if st.hosts[host_ep(dst, dp)] then return TO_HOST, host_ep(dst, dp), src, false end
    if st.hosts[host_ep(src, sp)] then return TO_DET, host_ep(src, sp), dst, false end
    if dp > sp then return TO_HOST, host_ep(dst, dp), src, true end
    return TO_DET, host_ep(src, sp), dst, true
end

local function other(d) return d == TO_DET and TO_HOST or TO_DET end

---------------------------------------------------------------------------
-- Demo command payloads ("DC")

-- Returns the decoded payload or nil: marker, version 1, total length >= 10,
-- a whole number of arguments, within the payload.
local function demo_cmd_parse(tvb, off, len)
    if len < 10 or tvb(off, 2):string() ~= "DC" or tvb(off + 2, 1):uint() ~= 1 then return nil end
    local total = tvb(off + 4, 2):le_uint()
    if total < 10 or total > len or (total - 10) % 4 ~= 0 then return nil end
    return { total = total, tag = tvb(off + 6, 2):le_uint(), status = tvb(off + 8, 1):uint(),
             code = tvb(off + 9, 1):uint() }
end

local function demo_cmd_tree(tree, tvb, off, dc, rec)
    local isReply = band(dc.code, 0x80) ~= 0
    local name = vs_demo_code[band(dc.code, 0x7F)] or "unknown"
    local t = tree:add(fpd, tvb(off, dc.total), (isReply and "Demo reply: " or "Demo command: ") .. name ..
        ", tag " .. dc.tag)
    t:add(F.dc_marker, tvb(off, 2))
    t:add(F.dc_version, tvb(off + 2, 1))
    t:add(F.dc_reserved, tvb(off + 3, 1))
    t:add_le(F.dc_length, tvb(off + 4, 2))
    t:add_le(F.dc_tag, tvb(off + 6, 2))
    t:add(F.dc_status, tvb(off + 8, 1))
    t:add(F.dc_code, tvb(off + 9, 1))
    t:add(F.dc_reply, tvb(off + 9, 1))
    for a = off + 10, off + dc.total - 4, 4 do t:add_le(F.dc_arg, tvb(a, 4)) end
    if rec and rec.dc_group then
        local g = rec.dc_group
        if not isReply and g.reply then t:add(F.dc_reply_in, tvb(off, 0), g.reply):set_generated() end
        if isReply then t:add(F.dc_reply_to, tvb(off, 0), g.command):set_generated() end
    end
    return name, isReply
end

---------------------------------------------------------------------------
-- Command channel

-- First-pass analysis of a command packet (type 1 or 2); the record is kept per frame.
local function analyse_cmd(tvb, pinfo, rec, L, d)
    local t = pinfo.abs_ts
    local ptype, need = tvb(4, 1):uint(), tvb(5, 1):uint()
    local my, buddy = u32(tvb, 16), u32(tvb, 20)
    local D, O = L.dir[d], L.dir[other(d)]
    local bytes = tvb:raw()
    if ptype == 2 then
        local g = O.reqs[buddy]
        if g then
            rec.ack_to = g.first
            rec.ack_time = t - g.time
            if g.ack_frame then rec.dup_ack_of = g.ack_frame else g.ack_frame = pinfo.number end
        else
            rec.unmatched_ack = true
        end
        return
    end
    if ptype ~= 1 then return end
    -- The receiver's sequence filter (unsigned comparisons, 0 first).
    rec.expected = D.N
    local g
    if my == 0 then
        rec.verdict = V_UNNUMBERED
        D.N = 1
        if D.last and D.last.bytes == bytes and not D.last.ack_frame then g = D.last; rec.resend_of = g.first end
    elseif my >= D.N then
        rec.verdict = V_ACCEPT
        if D.N > 0 and my > D.N then rec.skipped = my - D.N end
        D.N = my + 1
    elseif my == D.N - 1 then
        rec.verdict = V_REPEAT
        g = D.reqs[my]
        if g and g.bytes == bytes then rec.resend_of = g.first end
    else
        rec.verdict = V_LATE
    end
    if not g and rec.verdict ~= V_LATE then
        g = { first = pinfo.number, time = t, bytes = bytes, need = need == 1 }
        if rec.verdict ~= V_REPEAT or not D.reqs[my] then D.reqs[my] = g end
        D.last = g
    end
    rec.group = g
    -- An accepted request acknowledges the peer's pending request with its uBuddySeqNo.
    if rec.verdict ~= V_LATE and rec.verdict ~= V_REPEAT and O.last and O.last.need and
            not O.last.ack_frame and O.reqs[buddy] == O.last then
        O.last.ack_frame = pinfo.number
        O.last.ack_by_request = true
        rec.ack_to = O.last.first
        rec.ack_time = t - O.last.time
    end
    -- Demo command and its reply, linked by tag.
    if fpd.prefs.demo and rec.verdict ~= V_REPEAT and rec.verdict ~= V_LATE and not rec.resend_of then
        local dc = demo_cmd_parse(tvb, CMD_HEADER, tvb:len() - CMD_HEADER)
        if dc then
            if band(dc.code, 0x80) == 0 then
                rec.dc_group = { command = pinfo.number }
                L.tags[d .. ":" .. dc.tag] = rec.dc_group
            else
                local cg = L.tags[other(d) .. ":" .. dc.tag]
                if cg and not cg.reply then cg.reply = pinfo.number; rec.dc_group = cg end
            end
        end
    end
end

local function analyse_link(tvb, pinfo, rec, L, d)
    local t = pinfo.abs_ts
    local op = tvb(4, 1):uint()
    if op == 1 and d == TO_DET then
        -- The host gives the link up: what follows is a new link.
        L.handshakes, L.had_reply = 0, false
        L["hb" .. TO_DET], L["hb" .. TO_HOST], L.hb_ref = nil, nil, nil
    end
    if op ~= 0 then return end
    if d == TO_DET then
        L.handshakes = L.handshakes + 1
        rec.rehandshake = L.handshakes > 1 and L.had_reply
        rec.hs = { frame = pinfo.number, time = t }
        L.last_hs = rec.hs
        L.hb_timeout = u32(tvb, 8)
    else
        local hs = L.last_hs
        if hs then
            rec.reply_to = hs.frame
            rec.reply_time = t - hs.time
            if hs.reply then
                rec.late_reply = sfmt("Second reply to the handshake in frame %d: the host does not count it", hs.frame)
            elseif t - hs.time > HANDSHAKE_WAIT then
                rec.late_reply = sfmt("Reply %s after the handshake, later than the host waits (600 ms): " ..
                    "the host does not count it", ms(t - hs.time))
            else
                hs.reply = pinfo.number
            end
        end
        if tvb(5, 1):uint() == 0 then
            -- Accepted: both sides number afresh.
            L.dir[TO_DET].N, L.dir[TO_HOST].N = 0, 0
            L.had_reply = true
            L.hb_ref = t
        end
    end
end

local function record_for(pinfo, build)
    local rec = st.rec[pinfo.number]
    if not rec or not pinfo.visited then
        rec = {}
        build(rec)
        st.rec[pinfo.number] = rec
    end
    return rec
end

local function add_direction(tree, tvb, d, guessed)
    tree:add(F.direction, tvb(0, 0), d):set_generated()
    if guessed then tree:add(F.direction_guessed, tvb(0, 0), true):set_generated() end
end

local dissect_heartbeat_body

local function dissect_link(tvb, pinfo, tree, rec, d)
    local op, status = tvb(4, 1):uint(), tvb(5, 1):uint()
    local kind
    if op == 1 then kind = "Release notice"
    elseif op == 0 and d == TO_HOST then kind = "Handshake reply"
    elseif op == 0 then kind = "Handshake"
    else kind = "Link-control packet, operation " .. op end
    local t = tree:add(fpd, tvb(), "fpdconn link control: " .. kind)
    t:add(F.channel, tvb(0, 0), CH_CMD):set_generated()
    add_direction(t, tvb, d, rec.guessed)
    t:add(F.link_kind, tvb(0, 0), kind):set_generated()
    t:add_le(F.link_magic, tvb(0, 4))
    local opi = t:add(F.link_op, tvb(4, 1))
    local sti = t:add(F.link_status, tvb(5, 1))
    if op == 0 and d == TO_HOST then sti:append_text(status == 0 and " (accepted)" or " (occupied)") end
    t:add(F.link_reserved, tvb(6, 2))
    t:add_le(F.link_hb_timeout, tvb(8, 4))
    t:add(F.link_reserved, tvb(12, 8))
    local info = kind
    if op > 1 then opi:add_proto_expert_info(E.link_op) end
    if op == 0 and d == TO_DET then
        info = info .. sfmt(", heartbeat time-out %d ms", u32(tvb, 8))
        if rec.hs and rec.hs.reply then
            t:add(F.link_reply_in, tvb(0, 0), rec.hs.reply):set_generated()
        elseif pinfo.visited then
            t:add_proto_expert_info(E.hs_unanswered)
        end
        if rec.rehandshake then t:add_proto_expert_info(E.rehandshake); info = "[Repair] " .. info end
    elseif op == 0 then
        info = info .. (status == 0 and ": accepted" or sfmt(": occupied (status %d)", status))
        if status ~= 0 then t:add_proto_expert_info(E.occupied) end
        if rec.reply_to then
            t:add(F.link_reply_to, tvb(0, 0), rec.reply_to):set_generated()
            t:add(F.link_reply_time, tvb(0, 0), nstime(rec.reply_time)):set_generated()
        end
        if rec.late_reply then
            t:add_proto_expert_info(E.hs_late_reply, rec.late_reply)
            info = "[Late] " .. info
        end
    end
    if (op == 1 or d == TO_DET) and not all_zero(tvb:raw(6, 2) .. (op == 1 and tvb:raw(8, 4) or "") ..
            tvb:raw(12, 8)) then
        t:add_proto_expert_info(E.reserved)
    end
    pinfo.cols.info:set(info)
end

local function dissect_command(tvb, pinfo, tree, rec, d)
    local len = tvb:len()
    local ptype, need = tvb(4, 1):uint(), tvb(5, 1):uint()
    local my, buddy = u32(tvb, 16), u32(tvb, 20)
    local t = tree:add(fpd, tvb(), "fpdconn command packet: " .. (vs_type[ptype] or "type " .. ptype))
    t:add(F.channel, tvb(0, 0), CH_CMD):set_generated()
    add_direction(t, tvb, d, rec.guessed)
    t:add_le(F.cmd_magic, tvb(0, 4))
    local ti = t:add(F.cmd_type, tvb(4, 1))
    local ni = t:add(F.cmd_need_resp, tvb(5, 1))
    local ri = t:add(F.cmd_reserved, tvb(6, 10))
    local si = t:add_le(F.cmd_my_seq, tvb(16, 4))
    t:add_le(F.cmd_buddy_seq, tvb(20, 4))
    local plen = len - CMD_HEADER
    t:add(F.cmd_payload_len, tvb(0, 0), plen):set_generated()
    local prefix, info = "", nil
    if not all_zero(tvb:raw(6, 10)) then ri:add_proto_expert_info(E.reserved) end
    if need > 1 then ni:add_proto_expert_info(E.need_resp) end
    if ptype == 1 then
        info = sfmt("Request seq=%d ack=%d%s", my, buddy, need == 1 and " need_resp" or "")
        if d == TO_DET and plen < MIN_HOST_PAYLOAD and not rec.guessed then t:add_proto_expert_info(E.host_payload) end
        if rec.verdict then
            t:add(F.cmd_verdict, tvb(16, 4), rec.verdict):set_generated()
            if rec.expected > 0 then t:add(F.cmd_expected, tvb(16, 4), rec.expected):set_generated() end
        end
        if rec.verdict == V_LATE then
            si:add_proto_expert_info(E.late, sfmt("Late request: number %d, the receiver expects %d or more; " ..
                "dropped without a response", my, rec.expected))
            prefix = "[Late] "
        elseif rec.verdict == V_REPEAT and not rec.resend_of then
            si:add_proto_expert_info(E.repeat_)
            prefix = "[Repeat] "
        end
        if rec.skipped then
            t:add(F.cmd_skipped, tvb(16, 4), rec.skipped):set_generated()
            si:add_proto_expert_info(E.skipped, sfmt("Sequence numbers skipped: expected %d, got %d",
                rec.expected, my))
            prefix = "[Out of order] "
        end
        if rec.resend_of then
            t:add(F.cmd_resend_of, tvb(0, 0), rec.resend_of):set_generated()
            t:add_proto_expert_info(E.resend, sfmt("Resend of frame %d", rec.resend_of))
            prefix = "[Resend] "
        end
        local g = rec.group
        if g and g.ack_frame then
            t:add(F.cmd_ack_in, tvb(0, 0), g.ack_frame):set_generated()
            if g.ack_by_request then t:add(F.cmd_ack_by_request, tvb(0, 0), true):set_generated() end
        elseif g and need == 1 and pinfo.visited and rec.verdict ~= V_REPEAT then
            t:add_proto_expert_info(E.no_ack)
        end
        if rec.ack_to then
            t:add(F.cmd_ack_to, tvb(0, 0), rec.ack_to):set_generated()
            t:add(F.cmd_ack_time, tvb(0, 0), nstime(rec.ack_time)):set_generated()
        end
    elseif ptype == 2 then
        info = sfmt("Response seq=%d ack=%d", my, buddy)
        if plen > 0 then t:add_proto_expert_info(E.resp_payload) end
        if rec.ack_to then
            t:add(F.cmd_ack_to, tvb(0, 0), rec.ack_to):set_generated()
            t:add(F.cmd_ack_time, tvb(0, 0), nstime(rec.ack_time)):set_generated()
        elseif rec.unmatched_ack then
            t:add_proto_expert_info(E.unmatched_ack)
        end
        if rec.dup_ack_of then
            t:add(F.cmd_dup_ack_of, tvb(0, 0), rec.dup_ack_of):set_generated()
            t:add_proto_expert_info(E.dup_ack, sfmt("Duplicate acknowledgement (first in frame %d)", rec.dup_ack_of))
            prefix = "[Dup ACK] "
        end
    else
        ti:add_proto_expert_info(E.bad_type)
        info = sfmt("Packet type %d", ptype)
        prefix = "[Malformed] "
    end
    if plen > 0 then
        local pr = tvb(CMD_HEADER, plen)
        t:add(F.cmd_payload, pr)
        if plen >= 10 then t:add(F.cmd_code, tvb(CMD_HEADER + 9, 1)) end
        local dc = fpd.prefs.demo and demo_cmd_parse(tvb, CMD_HEADER, plen)
        if dc then
            local name, isReply = demo_cmd_tree(t, tvb, CMD_HEADER, dc, rec)
            info = info .. sfmt(": %s%s (tag %d)", isReply and "reply to " or "", name, dc.tag)
        else
            info = info .. sfmt(", %d payload bytes", plen)
        end
    end
    pinfo.cols.info:set(prefix .. info)
end

-- Everything on the command channel, classified as the host classifies it.
local function dissect_cmd_channel(tvb, pinfo, tree)
    local len = tvb:len()
    pinfo.cols.protocol:set("FPDCONN")
    local d, host, det, guessed = locate(pinfo, fpd.prefs.cmd_port, 0)
    local magic = len >= 4 and u32(tvb, 0) or nil
    -- A handshake names the host, whatever the ports.
    if len == LINK_SIZE and magic == LINK_MAGIC and tvb(4, 1):uint() == 0 and guessed then
        d, host, det, guessed = TO_DET, tostring(pinfo.src) .. ":" .. pinfo.src_port, tostring(pinfo.dst), false
    end
    local L = link_state(host .. "|" .. det)
    if len > MAX_DATAGRAM then
        local t = tree:add(fpd, tvb(), "fpdconn datagram")
        t:add(F.channel, tvb(0, 0), CH_CMD):set_generated()
        add_direction(t, tvb, d, guessed)
        t:add_proto_expert_info(E.oversize, sfmt("Datagram of %d bytes, longer than 1472: the receiver's " ..
            "buffer is 1472 bytes, the datagram is lost", len))
        if magic == CMD_MAGIC and len >= CMD_HEADER then
            t:add_le(F.cmd_magic, tvb(0, 4))
            t:add(F.cmd_type, tvb(4, 1))
            t:add_le(F.cmd_my_seq, tvb(16, 4))
            t:add_le(F.cmd_buddy_seq, tvb(20, 4))
        end
        pinfo.cols.info:set(sfmt("[Oversize] Datagram of %d bytes", len))
        return len
    end
    if len == LINK_SIZE and magic == LINK_MAGIC then
        local rec = record_for(pinfo, function(r)
            r.guessed = guessed
            if d == TO_DET and tvb(4, 1):uint() == 0 then st.hosts[host] = true end
            analyse_link(tvb, pinfo, r, L, d)
        end)
        dissect_link(tvb, pinfo, tree, rec, d)
        return len
    end
    if magic == CMD_MAGIC and len >= CMD_HEADER then
        local rec = record_for(pinfo, function(r)
            r.guessed = guessed
            analyse_cmd(tvb, pinfo, r, L, d)
        end)
        dissect_command(tvb, pinfo, tree, rec, d)
        return len
    end
    local t = tree:add(fpd, tvb(), "fpdconn datagram")
    t:add(F.channel, tvb(0, 0), CH_CMD):set_generated()
    add_direction(t, tvb, d, guessed)
    if magic == CMD_MAGIC then
        t:add_le(F.cmd_magic, tvb(0, 4))
        t:add_proto_expert_info(E.short, sfmt("Command datagram of %d bytes, shorter than its 24-byte header", len))
        pinfo.cols.info:set(sfmt("[Short] Command datagram of %d bytes", len))
    elseif magic == LINK_MAGIC then
        t:add_le(F.link_magic, tvb(0, 4))
        t:add_proto_expert_info(E.link_size, sfmt("Link-control first word in %d bytes, not 20: ignored", len))
        pinfo.cols.info:set(sfmt("[Malformed] Link-control datagram of %d bytes", len))
    elseif magic == HB_MAGIC then
        dissect_heartbeat_body(tvb, t)
        t:add_proto_expert_info(E.unknown, "Heartbeat packet on the command channel: ignored")
        pinfo.cols.info:set("[Ignored] Heartbeat packet on the command channel")
    else
        t:add(F.hb_data, tvb())
        t:add_proto_expert_info(E.unknown)
        pinfo.cols.info:set(sfmt("[Ignored] Unknown datagram of %d bytes", len))
    end
    return len
end

---------------------------------------------------------------------------
-- Heartbeat channel

-- Fields of a heartbeat packet; true when it is exactly the 64-byte packet.
dissect_heartbeat_body = function(tvb, t)
    local len = tvb:len()
    t:add(F.hb_length, tvb(0, 0), len):set_generated()
    if len >= 4 then t:add_le(F.hb_magic, tvb(0, 4)) end
    if len >= 5 then t:add(F.hb_type, tvb(4, 1)) end
    if len > 5 then t:add(F.hb_padding, tvb(5, len - 5)) end
    return len == HB_SIZE and u32(tvb, 0) == HB_MAGIC and tvb(4, 1):uint() == 0xFF and all_zero(tvb:raw(5, len - 5))
end

local function dissect_hb_channel(tvb, pinfo, tree)
    local len = tvb:len()
    pinfo.cols.protocol:set("FPDCONN")
    local d, host, det, guessed = locate(pinfo, fpd.prefs.hb_port, 1)
    local L = link_state(host .. "|" .. det)
    local rec = record_for(pinfo, function(r)
        r.guessed = guessed
        local t = pinfo.abs_ts
        local last = L["hb" .. d]
        if last then r.interval = t - last end
        L["hb" .. d] = t
        -- The host breaks the link when the detector's last heartbeat (or its last
        -- accepted handshake) is older than its time-out.
        local timeout = (L.hb_timeout or fpd.prefs.hb_timeout) / 1000
        local ref = last and math.max(last, L.hb_ref or last)
        if d == TO_HOST and ref and t - ref > timeout then
            r.gap, r.timeout = t - ref, timeout
        end
    end)
    local t = tree:add(fpd, tvb(), "fpdconn heartbeat")
    t:add(F.channel, tvb(0, 0), CH_HB):set_generated()
    add_direction(t, tvb, d, guessed)
    if len > MAX_DATAGRAM then
        t:add(F.hb_length, tvb(0, 0), len):set_generated()
        t:add_proto_expert_info(E.oversize, sfmt("Datagram of %d bytes, longer than 1472: the receiver's " ..
            "buffer is 1472 bytes, the datagram is lost", len))
        pinfo.cols.info:set(sfmt("[Oversize] Datagram of %d bytes on the heartbeat channel", len))
        return len
    end
    local exact = false
    if len >= 4 and u32(tvb, 0) == HB_MAGIC then
        exact = dissect_heartbeat_body(tvb, t)
        if len ~= HB_SIZE then
            t:add_proto_expert_info(E.hb_size, sfmt("Heartbeat of %d bytes, not 64%s", len,
                d == TO_HOST and " (the host counts any datagram from the detector as its heartbeat)" or ""))
        elseif not exact then
            t:add_proto_expert_info(E.hb_content)
        end
    else
        t:add(F.hb_length, tvb(0, 0), len):set_generated()
        if len > 0 then t:add(F.hb_data, tvb()) end
        t:add_proto_expert_info(E.hb_content, d == TO_HOST and
            "Not the heartbeat packet; the host counts any datagram from the detector as its heartbeat" or nil)
    end
    if rec.interval then t:add(F.hb_interval, tvb(0, 0), nstime(rec.interval)):set_generated() end
    local malformed = len ~= HB_SIZE and (d == TO_DET or (len >= 4 and u32(tvb, 0) == HB_MAGIC))
    local info = (malformed and "[Malformed] " or "") .. "Heartbeat" .. (exact and "" or sfmt(", %d bytes", len))
    if rec.gap then
        t:add_proto_expert_info(E.hb_gap, sfmt("No heartbeat from the detector for %s, longer than the host's " ..
            "time-out of %d ms: the host breaks the link", ms(rec.gap), rec.timeout * 1000 + 0.5))
        info = "[Gap] " .. info .. sfmt(" after %s", ms(rec.gap))
    end
    pinfo.cols.info:set(info)
    return len
end

---------------------------------------------------------------------------
-- Image channel

local f_tcp_seq = Field.new("tcp.seq")
local f_tcp_len = Field.new("tcp.len")
local f_tcp_completeness = Field.new("tcp.completeness")

-- Where tvb lies in the stream. On the first pass the segments come in order
-- and each call's data ends with its segment (tvb:reported_len() counts what
-- a snap length cut off): its start follows from the relative sequence
-- number where the TCP fields are at hand (they are not on the first of
-- tshark's two passes), else from the stream's cursor. Later passes hand a
-- reassembled unit alone and then the rest of its segment, so the first pass
-- keeps, per frame, where the segment ended and where its reassembled data
-- began.
--
-- Capture loss: a segment after a hole in the sequence numbers, or one
-- handed over fresh while the first pass waited for the rest of a unit (TCP
-- gives up a unit whose next segment is missing), follows bytes the capture
-- lacks; a segment shorter than it was on the wire was cut by the snap length.
-- Without the TCP fields the first pass cannot tell how much is missing; a
-- later pass measures it and shifts the offsets after it.
--
-- Returns the offset of tvb's first byte as the first pass reckoned it (the
-- key of the stream's analysis), what to add to it for the true offset, and
-- the frame's record: segEnd, rbase, and
--   gap = { at, count (nil: not known yet), frame }  bytes missing before this segment
--   cut = { at, count }                              bytes of this segment the capture cut off
--   resync = true                                    this segment follows capture loss
local function stream_base(tvb, pinfo, skey)
    local len, reported = tvb:len(), tvb:reported_len()
    local reassembled = tvb:offset() == 0
    local seq, seglen = f_tcp_seq(), f_tcp_len()
    local trueEnd = seq and seglen and seq.value - 1 + seglen.value or nil
    local r = st.seg[pinfo.number]
    if pinfo.visited and r then
        local shift = trueEnd and trueEnd - r.segEnd or 0
        local lt = st.lastTrue[skey]
        if trueEnd and lt and not reassembled and lt.frame ~= pinfo.number then
            local start = trueEnd - reported
            if r.gap and not r.gap.count then
                -- The first pass's reckoning was off by the last segment's shift up to the loss.
                local at = r.gap.at + lt.at - lt.segEnd
                r.gap.at, r.gap.count = at, start - at
            elseif not r.gap and start > lt.at then
                -- A hole the first pass could not see: the segment before it ended with a unit.
                r.gap = { at = lt.at, count = start - lt.at, frame = lt.frame }
                r.resync = true
                st.restart[skey] = true
            end
        end
        -- A segment of a unit lost in such a hole, without a marker, goes on with it.
        if st.carry[skey] and st.carry[skey] < pinfo.number and not reassembled then r.resync = true end
        -- The furthest end so far: a retransmission does not move it back.
        if trueEnd and not (lt and lt.at >= trueEnd) then
            st.lastTrue[skey] = { frame = pinfo.number, at = trueEnd, segEnd = r.segEnd }
        end
        if reassembled and r.rbase then return r.rbase, shift, r end
        return r.segEnd - reported, shift, r
    end
    local last = st.last[skey]
    local base, gap
    if trueEnd then
        base = trueEnd - reported
        if last and base > last.segEnd and not reassembled then
            gap = { at = last.segEnd, count = base - last.segEnd, frame = last.frame }
        end
    else
        base = st.cursor[skey] or 0
        if last and st.pending[skey] and not reassembled then
            base = last.segEnd
            gap = { at = last.segEnd, frame = last.frame }
        end
    end
    if st.first[skey] == nil then st.first[skey] = base end
    r = { segEnd = base + reported, rbase = reassembled and base or nil, gap = gap }
    if reported > len then r.cut = { at = base + len, count = reported - len } end
    r.resync = gap ~= nil or st.resync[skey]
    st.seg[pinfo.number] = r
    st.last[skey] = { frame = pinfo.number, segEnd = base + reported }
    return base, 0, r
end

local function stream_key(pinfo)
    return tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port
end

-- Looks at the packet behind a marker at off (the marker's offset). Returns
-- "unit", packet length | "more" | "reject".
local function demo_chunk_at(tvb, off)
    local avail = tvb:len() - off - 4
    local p = off + 4
    local n = math.min(avail, 4)
    if tvb:raw(p, n) ~= DEMO_MAGIC:sub(1, n) then return nil end
    if avail < DEMO_HEADER then return "more" end
    local hdr = tvb:raw(p, 28)
    if crc32(hdr) ~= u32(tvb, p + 28) then return "reject" end
    local frameBytes, w, h = u32(tvb, p + 16), tvb(p + 20, 2):le_uint(), tvb(p + 22, 2):le_uint()
    local offset, length = u32(tvb, p + 8), u32(tvb, p + 12)
    if frameBytes == 0 or frameBytes ~= w * h * 2 then return "reject" end
    if length == 0 or length > DEMO_MAX_PAYLOAD or offset + length > frameBytes then return "reject" end
    return "unit", DEMO_HEADER + length
end

local function find_marker(tvb, from)
    local s = tvb:raw(from, tvb:len() - from)
    local i = s:find(MARKER, 1, true)
    return i and from + i - 1 or nil
end

-- Length of a trailing prefix of the marker at the end of tvb (0 to 4).
local function marker_prefix_at_end(tvb, from)
    local len = tvb:len()
    for k = math.min(4, len - from), 1, -1 do
        if tvb:raw(len - k, k) == MARKER:sub(1, k) then return k end
    end
    return 0
end

local function demo_chunk_tree(ut, tvb, p, plen, skey, soff)
    local frame, offset, length = u32(tvb, p + 4), u32(tvb, p + 8), u32(tvb, p + 12)
    local frameBytes = u32(tvb, p + 16)
    local t = ut:add(fpd, tvb(p, plen), sfmt("Demo image chunk: frame %d, offset %d, %d bytes", frame, offset, length))
    t:add_le(F.demo_magic, tvb(p, 4))
    t:add_le(F.demo_frame, tvb(p + 4, 4))
    t:add_le(F.demo_offset, tvb(p + 8, 4))
    t:add_le(F.demo_length, tvb(p + 12, 4))
    t:add_le(F.demo_frame_bytes, tvb(p + 16, 4))
    t:add_le(F.demo_width, tvb(p + 20, 2))
    t:add_le(F.demo_height, tvb(p + 22, 2))
    local ci = t:add_le(F.demo_payload_crc, tvb(p + 24, 4))
    t:add_le(F.demo_header_crc, tvb(p + 28, 4)):append_text(" [right]")
    t:add(F.demo_pixels, tvb(p + DEMO_HEADER, length))
    -- Continuity of the chunks, from the first pass.
    local units = st.units[skey]
    if not units then units = {}; st.units[skey] = units end
    local a = units[soff]
    if not a then
        a = {}
        -- The first chunk of a stream, or the first after capture loss, starts the reckoning.
        local last = st.chunks[skey]
        local expect = (last and last.frame == frame) and last.next or 0
        if last and offset ~= expect and not (offset == 0 and frame ~= last.frame) then
            a.gap = sfmt("expected offset %d of frame %d", expect, frame)
        end
        a.complete = offset + length == frameBytes and not a.gap and (offset == 0 or (last and last.frame == frame
            and last.contiguous))
        st.chunks[skey] = { frame = frame, next = offset + length,
                            contiguous = not a.gap and (offset == 0 or (last and last.contiguous)) }
        units[soff] = a
    end
    if fpd.prefs.demo_crc then
        -- Once per unit: later passes show the first one's verdict.
        if a.crc_ok == nil then a.crc_ok = crc32(tvb:raw(p + DEMO_HEADER, length)) == u32(tvb, p + 24) end
        t:add(F.demo_payload_crc_ok, tvb(p + 24, 4), a.crc_ok):set_generated()
        if not a.crc_ok then ci:add_proto_expert_info(E.crc) end
    end
    if st.restart[skey] then a.gap, st.restart[skey] = nil, nil end
    if a.gap then t:add_proto_expert_info(E.chunk_gap, "Demo chunk out of order: " .. a.gap) end
    if a.complete then t:add(F.demo_frame_complete, tvb(p, 0), true):set_generated() end
    return sfmt("frame %d, offset %d", frame, offset)
end

local function add_unit(tree, tvb, off, ulen, soff, shift, skey, kind)
    local ut = tree:add(F.img_unit, tvb(off, ulen))
    ut:set_text(sfmt("IRSP unit at stream offset %d, %d bytes", soff + shift, ulen))
    ut:add(F.img_marker, tvb(off, 4))
    ut:add(F.img_stream_offset, tvb(off, 4), UInt64(soff + shift)):set_generated()
    ut:add(F.img_unit_len, tvb(off, ulen), ulen):set_generated()
    ut:add(F.img_packet_len, tvb(off + 4, ulen - 4), ulen - 4):set_generated()
    if kind == "demo" then
        return demo_chunk_tree(ut, tvb, off + 4, ulen - 4, skey, soff)
    end
    ut:add(F.img_packet, tvb(off + 4, ulen - 4))
    if kind == "cut" then ut:add_proto_expert_info(E.img_too_long) else ut:add_proto_expert_info(E.img_unknown) end
    return sfmt("%d bytes", ulen - 4)
end

local function add_skipped(tree, tvb, off, n, base, rejected)
    local it = tree:add(F.img_skipped, tvb(off, n))
    it:add(F.img_skipped_offset, tvb(off, n), UInt64(base + off)):set_generated()
    if rejected then
        it:add_proto_expert_info(E.img_rejected)
    else
        it:add_proto_expert_info(E.img_skipped, sfmt("%d stream bytes not behind a marker: the host skips them", n))
    end
end

-- Bytes before the first marker after capture loss or at the capture's start.
local function add_partial(tree, tvb, off, n, base, first)
    local it = tree:add(F.img_partial, tvb(off, n))
    it:add(F.img_partial_offset, tvb(off, n), UInt64(base + off)):set_generated()
    it:add_proto_expert_info(E.img_partial, sfmt("%d stream bytes before the first marker %s: the rest of a " ..
        "unit whose start is not captured", n, first and "of the capture" or "after capture loss"))
end

local function add_loss(tree, tvb, at, count, why)
    local it = tree:add(F.img_lost, tvb(0, 0), count or 0):set_generated()
    if count then
        it:add(F.img_lost_offset, tvb(0, 0), UInt64(at)):set_generated()
        it:add_proto_expert_info(E.capture_loss, sfmt("Capture loss: %d stream bytes at offset %d are not in " ..
            "the capture (%s)", count, at, why))
    else
        it:add_proto_expert_info(E.capture_loss, sfmt("Capture loss: stream bytes after offset %d are not in the " ..
            "capture (%s; two passes tell how many)", at, why))
    end
end

-- A unit that runs past the end of a segment the snap length cut: what was
-- captured of it. plen is its packet length when its header tells it.
local function add_cut_unit(tree, tvb, off, plen, soff, shift)
    local have = tvb:len() - off
    local ut = tree:add(F.img_unit, tvb(off, have))
    ut:set_text(sfmt("IRSP unit at stream offset %d, %s bytes, %d of them captured", soff + shift,
        plen and tostring(4 + plen) or "?", have))
    ut:add(F.img_marker, tvb(off, math.min(4, have)))
    ut:add(F.img_stream_offset, tvb(off, math.min(4, have)), UInt64(soff + shift)):set_generated()
    if plen then ut:add(F.img_unit_len, tvb(off, have), 4 + plen):set_generated() end
    if plen and have >= 4 + DEMO_HEADER then
        ut:add_le(F.demo_frame, tvb(off + 8, 4))
        ut:add_le(F.demo_offset, tvb(off + 12, 4))
        ut:add_le(F.demo_length, tvb(off + 16, 4))
    end
    return sfmt("%s bytes, cut by the capture", plen and tostring(plen) or "?")
end

-- Detector to host: "IRSP" units, as the host frames them.
local function dissect_image_stream(tvb, pinfo, tree)
    local len = tvb:len()
    local skey = stream_key(pinfo)
    local base, shift, r = stream_base(tvb, pinfo, skey)
    local reassembled = tvb:offset() == 0
    local consumed = len
    local t = tree:add(fpd, tvb(), "fpdconn image stream")
    t:add(F.channel, tvb(0, 0), CH_IMAGE):set_generated()
    t:add(F.direction, tvb(0, 0), TO_HOST):set_generated()
    local shown = base + shift
    local parts, units, notes = {}, 0, {}
    -- Capture loss before this segment: the unit in progress is lost with it,
    -- so the bytes up to the next marker are its rest and the chunks start
    -- their reckoning again.
    if r.gap and not reassembled and r.gap.count ~= 0 then
        add_loss(t, tvb, r.gap.count and r.gap.at or r.gap.at + shift, r.gap.count, "a segment is missing")
        notes[#notes + 1] = "bytes missing before it"
        if not pinfo.visited then st.chunks[skey] = nil end
    end
    -- The stream's first captured bytes, when the capture lacks the connection's
    -- start (no SYN in it; without the TCP fields it cannot tell, and has no
    -- tree to show anyway), are the rest of a unit as well.
    local first = st.first[skey] == base and not reassembled
    if first then
        local c = f_tcp_completeness()
        first = not (c and band(c.value, 3) ~= 0)
    end
    local resync = (r.resync or first) and not reassembled
    local cut = r.cut ~= nil  -- the capture holds only part of this segment: nothing more will come
    local off, skip_from = 0, nil
    local function flush_skipped(to, rejected)
        if skip_from and to > skip_from then
            if resync then
                add_partial(t, tvb, skip_from, to - skip_from, shown, first)
            else
                add_skipped(t, tvb, skip_from, to - skip_from, shown, rejected)
            end
        end
        skip_from = nil
    end
    local function need_more(at)
        flush_skipped(at, false)
        if cut then
            -- Part of a unit, or a marker's first bytes, at the end of a cut segment.
            if at < len then
                parts[#parts + 1] = sfmt("at %d: ", shown + at) .. add_cut_unit(t, tvb, at, nil, base + at, shift)
            end
            return
        end
        pinfo.desegment_offset = at
        pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
        consumed = at
    end
    while off < len do
        local m = find_marker(tvb, off)
        if m ~= off then
            -- Bytes before the next marker (or before a marker prefix at the end).
            local stop = m or (len - marker_prefix_at_end(tvb, off))
            if stop > off then
                skip_from = skip_from or off
                off = stop
            end
            if not m then
                if off < len then need_more(off); break end
                flush_skipped(off, false)
                break
            end
        end
        flush_skipped(off, false)
        resync = false
        -- A marker at off; the host looks only when a byte follows it.
        if len - off <= 4 then need_more(off); break end
        local kind, plen
        local rr, n
        if fpd.prefs.demo then rr, n = demo_chunk_at(tvb, off) end
        if rr == "more" then need_more(off); break end
        if rr == "reject" then
            -- The host skips on byte by byte: up to the next marker.
            local nxt = find_marker(tvb, off + 1)
            local stop = nxt or (len - marker_prefix_at_end(tvb, off + 1))
            add_skipped(t, tvb, off, stop - off, shown, true)
            off = stop
            if not nxt then
                if off < len then need_more(off) end
                break
            end
        else
            if rr == "unit" then
                kind, plen = "demo", n
                if off + 4 + plen > len then
                    if cut then
                        parts[#parts + 1] = sfmt("at %d: ", shown + off) ..
                            add_cut_unit(t, tvb, off, plen, base + off, shift)
                        break
                    end
                    need_more(off); break
                end
            else
                -- Unknown format: the unit ends at the next marker.
                local nxt = find_marker(tvb, off + 4)
                if not nxt and (pinfo.visited or cut) and len - off <= MAX_UNIT then
                    -- Later passes hand the data up to where the first pass found the next marker.
                    nxt, kind = len, "unknown"
                elseif not nxt then
                    if len - off < MAX_UNIT then need_more(off); break end
                    nxt = off + MAX_UNIT
                    kind = "cut"
                elseif nxt - off > MAX_UNIT then
                    nxt = off + MAX_UNIT
                    kind = "cut"
                else
                    kind = "unknown"
                end
                plen = nxt - off - 4
            end
            parts[#parts + 1] = sfmt("at %d: ", shown + off) ..
                add_unit(t, tvb, off, 4 + plen, base + off, shift, skey, kind)
            units = units + 1
            off = off + 4 + plen
        end
    end
    if r.cut then
        add_loss(t, tvb, r.cut.at + shift, r.cut.count, "the snap length cut the segment")
        notes[#notes + 1] = sfmt("%d bytes of it not captured", r.cut.count)
    end
    pinfo.cols.protocol:set("FPDCONN")
    -- Several calls in one frame (a reassembled unit, then the rest of the segment) add up.
    local info = units > 1 and sfmt("%d units: %s", units, table.concat(parts, "; "))
        or units == 1 and "unit " .. table.concat(parts, "; ") or #parts > 0 and table.concat(parts, "; ")
        or "stream data"
    if #notes > 0 then info = "[Capture loss] " .. info .. "; " .. table.concat(notes, "; ") end
    if tostring(pinfo.cols.info):sub(1, 7) == "Image: " then
        pinfo.cols.info:append("; " .. info)
    else
        pinfo.cols.info:set("Image: " .. info)
    end
    if units > 0 then t:append_text(sfmt(", %d unit%s", units, units > 1 and "s" or "")) end
    if pinfo.visited and not reassembled then st.carry[skey] = (resync or cut) and pinfo.number or nil end
    if not pinfo.visited then
        st.cursor[skey] = cut and r.segEnd or base + consumed
        st.pending[skey] = consumed < len
        -- After loss (a cut segment, or a segment without a marker after loss)
        -- the next segment goes on with the lost unit.
        st.resync[skey] = cut or resync or nil
        if cut then st.chunks[skey] = nil end
    end
    return len
end

-- Host to detector: messages that the host sends as they are.
local function dissect_image_host(tvb, pinfo, tree)
    pinfo.cols.protocol:set("FPDCONN")
    local t = tree:add(fpd, tvb(), "fpdconn image channel, host to detector")
    t:add(F.channel, tvb(0, 0), CH_IMAGE):set_generated()
    t:add(F.direction, tvb(0, 0), TO_DET):set_generated()
    local skey = stream_key(pinfo)
    local base = stream_base(tvb, pinfo, skey)
    if not pinfo.visited then st.cursor[skey] = base + tvb:len() end
    t:add(F.img_host_data, tvb()):add(F.img_host_offset, tvb(), UInt64(base)):set_generated()
    pinfo.cols.info:set(sfmt("Image channel, host to detector: %d bytes", tvb:len()))
    return tvb:len()
end

---------------------------------------------------------------------------
-- Entry points

function fpd.dissector(tvb, pinfo, tree)
    if pinfo.port_type == 2 then -- PT_TCP
        if pinfo.src_port == fpd.prefs.image_port then return dissect_image_stream(tvb, pinfo, tree) end
        return dissect_image_host(tvb, pinfo, tree)
    end
    if pinfo.src_port == fpd.prefs.hb_port or pinfo.dst_port == fpd.prefs.hb_port then
        return dissect_hb_channel(tvb, pinfo, tree)
    end
    return dissect_cmd_channel(tvb, pinfo, tree)
end

-- Any UDP port: the three first words of the family (70 5F AB 9D / 6D / 8D).
local function heuristic(tvb, pinfo, tree)
    if tvb:len() < 4 then return false end
    local magic = u32(tvb, 0)
    if magic == HB_MAGIC then
        dissect_hb_channel(tvb, pinfo, tree)
        return true
    end
    if magic == CMD_MAGIC or magic == LINK_MAGIC then
        dissect_cmd_channel(tvb, pinfo, tree)
        return true
    end
    return false
end
fpd:register_heuristic("udp", heuristic)

local registered = {}
local function register_ports()
    local udp, tcp = DissectorTable.get("udp.port"), DissectorTable.get("tcp.port")
    if registered.cmd then udp:remove(registered.cmd, fpd) end
    if registered.hb then udp:remove(registered.hb, fpd) end
    if registered.image then tcp:remove(registered.image, fpd) end
    registered = { cmd = fpd.prefs.cmd_port, hb = fpd.prefs.hb_port, image = fpd.prefs.image_port }
    udp:add(registered.cmd, fpd)
    udp:add(registered.hb, fpd)
    tcp:add(registered.image, fpd)
end
register_ports()
fpd.prefs_changed = register_ports
