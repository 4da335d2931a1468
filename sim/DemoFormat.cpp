/*
 * Writes and reads the demo protocol: frames cut into checksummed image chunks, and short commands
 * with 32-bit arguments. To send, WriteFrameUnits fills a buffer sized by FrameWireSize, and
 * RenumberFrameUnits lets that buffer serve again under another frame number. To receive,
 * CheckDemoPacket finds out which kind of packet the bytes begin with and where it ends, relying
 * on ReadImageChunkHeader and DecodeDemoCommand. Those two fill their result only once their
 * checks have passed.
 */
#include "DemoFormat.h"

#include "wire/Packets.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace fpd {
namespace sim {

using wire::GetU16;
using wire::GetU32;
using wire::PutU16;
using wire::PutU32;

// Giving the result of one call as crc to the next continues the checksum over split data. A
// length of 0 returns crc unchanged.
uint32_t Crc32(const uint8_t* data, size_t length, uint32_t crc) {
    // zlib takes at most a uInt per call.
    uLong c = crc;
    while (length > 0) {
        const uInt n = static_cast<uInt>(std::min<size_t>(length, std::numeric_limits<uInt>::max()));
        c = crc32(c, data, n);
        data += n;
        length -= n;
    }
    return static_cast<uint32_t>(c);
}

void WriteImageChunkHeader(uint8_t* out, const ImageChunkHeader& h) {
    PutU32(out + 0, kImageChunkMagic);
    PutU32(out + 4, h.uFrameNo);
    PutU32(out + 8, h.uOffset);
    PutU32(out + 12, h.uLength);
    PutU32(out + 16, h.uFrameBytes);
    PutU16(out + 20, h.uWidth);
    PutU16(out + 22, h.uHeight);
    PutU32(out + 24, h.uPayloadCrc);
    // Has to be written last, as it covers the 28 bytes before it.
    PutU32(out + 28, Crc32(out, 28));
}

// Checks the header only. The payload may not have arrived yet, so uPayloadCrc is handed on
// without being compared.
bool ReadImageChunkHeader(const uint8_t* p, size_t length, ImageChunkHeader* h) {
    if (p == nullptr || length < kImageChunkHeaderSize) return false;
    if (GetU32(p) != kImageChunkMagic) return false;
    if (GetU32(p + 28) != Crc32(p, 28)) return false;
    ImageChunkHeader r;
    r.uFrameNo = GetU32(p + 4);
    r.uOffset = GetU32(p + 8);
    r.uLength = GetU32(p + 12);
    r.uFrameBytes = GetU32(p + 16);
    r.uWidth = GetU16(p + 20);
    r.uHeight = GetU16(p + 22);
    r.uPayloadCrc = GetU32(p + 24);
    // Computed in 64 bits: 65535 x 65535 x 2 is 8589672450, which would wrap in 32 bits and might
    // then match a wrong uFrameBytes.
    const uint64_t frameBytes = uint64_t{r.uWidth} * r.uHeight * 2;
    if (frameBytes == 0 || frameBytes != r.uFrameBytes) return false;
    if (r.uLength == 0 || r.uLength > kMaxChunkPayload) return false;
    // Widened for the same reason: offset 0xFFFFFFFF plus length 2 would wrap to 1 and pass.
    if (uint64_t{r.uOffset} + r.uLength > r.uFrameBytes) return false;
    *h = r;
    return true;
}

size_t FrameWireSize(size_t frameBytes, size_t chunkPayload) {
    if (chunkPayload == 0) return 0;
    // Rounds up: 1000 bytes in chunks of 400 give 1399 / 400 = 3 chunks, each adding a marker and
    // a header.
    const size_t chunks = (frameBytes + chunkPayload - 1) / chunkPayload;
    return frameBytes + chunks * (kMarkerSize + kImageChunkHeaderSize);
}

size_t WriteFrameUnits(uint8_t* out, const uint8_t* frame, uint16_t width, uint16_t height,
                       uint32_t frameNo, size_t chunkPayload) {
    const size_t frameBytes = size_t{width} * height * 2;
    uint8_t* w = out;
    // chunkPayload must be at least 1, or offset would not advance. A frame of 1000 bytes with
    // chunks of 400 becomes units of 400, 400 and 200.
    for (size_t offset = 0; offset < frameBytes; offset += chunkPayload) {
        const size_t n = std::min(chunkPayload, frameBytes - offset);
        std::memcpy(w, wire::kImageMarker, kMarkerSize);
        ImageChunkHeader h;
        h.uFrameNo = frameNo;
        h.uOffset = static_cast<uint32_t>(offset);
        h.uLength = static_cast<uint32_t>(n);
        h.uFrameBytes = static_cast<uint32_t>(frameBytes);
        h.uWidth = width;
        h.uHeight = height;
        h.uPayloadCrc = Crc32(frame + offset, n);
        WriteImageChunkHeader(w + kMarkerSize, h);
        std::memcpy(w + kMarkerSize + kImageChunkHeaderSize, frame + offset, n);
        w += kMarkerSize + kImageChunkHeaderSize + n;
    }
    return static_cast<size_t>(w - out);
}

// Changes only the frame number and the header checksum that covers it; payloads and their
// checksums do not depend on the number. The buffer must hold units as WriteFrameUnits lays them
// out, because each header's length leads to the next unit.
void RenumberFrameUnits(uint8_t* units, size_t length, uint32_t frameNo) {
    size_t pos = 0;
    while (pos + kMarkerSize + kImageChunkHeaderSize <= length) {
        uint8_t* h = units + pos + kMarkerSize;
        PutU32(h + 4, frameNo);
        PutU32(h + 28, Crc32(h, 28));
        pos += kMarkerSize + kImageChunkHeaderSize + GetU32(h + 12);
    }
}

std::vector<uint8_t> EncodeDemoCommand(const DemoCommand& c) {
    const size_t maxArgs = (kMaxCmdPayload - kCmdPayloadHeaderSize) / 4;
    // Arguments beyond what fits the payload limit are left out without notice.
    const size_t nArgs = std::min(c.args.size(), maxArgs);
    std::vector<uint8_t> out(kCmdPayloadHeaderSize + 4 * nArgs, 0);
    out[0] = kCmdMarker0;
    out[1] = kCmdMarker1;
    out[2] = kCmdVersion;
    PutU16(&out[4], static_cast<uint16_t>(out.size()));
    PutU16(&out[6], c.tag);
    out[8] = c.status;
    out[9] = c.code;
    for (size_t i = 0; i < nArgs; ++i) PutU32(&out[kCmdPayloadHeaderSize + 4 * i], c.args[i]);
    return out;
}

// Returns the length field as it stands, which may exceed the bytes given; 0 means no command
// begins here.
size_t DemoCommandLength(const uint8_t* p, size_t length) {
    if (p == nullptr || length < 6 || p[0] != kCmdMarker0 || p[1] != kCmdMarker1) return 0;
    return GetU16(p + 4);
}

bool DecodeDemoCommand(const uint8_t* p, size_t length, DemoCommand* c) {
    if (p == nullptr || length < kCmdPayloadHeaderSize) return false;
    if (p[0] != kCmdMarker0 || p[1] != kCmdMarker1 || p[2] != kCmdVersion) return false;
    const size_t total = GetU16(p + 4);
    // These bounds keep the argument loop inside the buffer; bytes after total are ignored.
    if (total < kCmdPayloadHeaderSize || total > length || total > kMaxCmdPayload) return false;
    if ((total - kCmdPayloadHeaderSize) % 4 != 0) return false;
    DemoCommand r;
    r.tag = GetU16(p + 6);
    r.status = p[8];
    r.code = p[9];
    for (size_t off = kCmdPayloadHeaderSize; off < total; off += 4) r.args.push_back(GetU32(p + off));
    *c = std::move(r);
    return true;
}

const char* DemoCommandName(uint8_t code) {
    // Clearing the reply flag gives a command and its reply the same name.
    switch (code & static_cast<uint8_t>(~kReplyFlag)) {
    case kCmdIdentify: return "Identify";
    case kCmdConfigure: return "Configure";
    case kCmdStartAcquisition: return "StartAcquisition";
    case kCmdStopAcquisition: return "StopAcquisition";
    default: return "Unknown";
    }
}

DemoPacketKind CheckDemoPacket(const uint8_t* data, size_t length, bool* complete,
                               size_t* packetLength) {
    *complete = false;
    *packetLength = 0;
    if (data == nullptr || length == 0) return DemoPacketKind::None;

    // Image chunk, possibly still arriving: compare the magic as far as it goes.
    uint8_t magic[4];
    PutU32(magic, kImageChunkMagic);
    if (std::memcmp(data, magic, std::min<size_t>(length, 4)) == 0) {
        if (length < kImageChunkHeaderSize) return DemoPacketKind::ImageChunk;
        ImageChunkHeader h;
        // A full header that fails its checks is refused, since more bytes could not mend it.
        if (!ReadImageChunkHeader(data, length, &h)) return DemoPacketKind::None;
        *packetLength = kImageChunkHeaderSize + h.uLength;
        *complete = length >= *packetLength;
        return DemoPacketKind::ImageChunk;
    }

    // From here on nothing is reported as partial: a heartbeat or command cut short ends as None.
    if (length >= wire::kHeartBeatSize && GetU32(data) == wire::kHeartBeatMagic &&
        data[4] == wire::kHeartBeatType) {
        *packetLength = wire::kHeartBeatSize;
        *complete = true;
        return DemoPacketKind::HeartBeat;
    }

    DemoCommand c;
    if (DecodeDemoCommand(data, length, &c)) {
        *packetLength = DemoCommandLength(data, length);
        *complete = true;
        return DemoPacketKind::Command;
    }
    return DemoPacketKind::None;
}

}  // namespace sim
}  // namespace fpd
