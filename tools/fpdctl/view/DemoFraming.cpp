// The demo framing as a framing table: image chunks of the demo format
// (DemoFormat.h) carry a frame's pixels in order; commands and heartbeats
// on the command channel are accepted whole.
#include "Framing.h"

#include "DemoFormat.h"

#include <cstring>
#include <new>

namespace fpdctl {
namespace view {

namespace {

using namespace fpd::sim;

// Where the frame being placed stands: its number and the next byte due.
struct DemoState {
    bool started = false;
    uint32_t frameNo = 0;
    uint32_t nextOffset = 0;
};

int32_t Check(const unsigned char* data, int32_t length, int32_t* completed, int32_t* packetLength) {
    if (length <= 0) return 0;
    bool complete = false;
    size_t len = 0;
    if (CheckDemoPacket(data, static_cast<size_t>(length), &complete, &len) == DemoPacketKind::None) return 0;
    *completed = complete ? 1 : 0;
    *packetLength = static_cast<int32_t>(len);
    return 1;
}

void* Open() { return new (std::nothrow) DemoState(); }
void Close(void* state) { delete static_cast<DemoState*>(state); }

int32_t Identify(void*, const unsigned char* data, int32_t length, FpdViewUnit* unit) {
    ImageChunkHeader h;
    if (length <= 0 || !ReadImageChunkHeader(data, static_cast<size_t>(length), &h)) return 0;
    unit->frameNo = h.uFrameNo;
    unit->width = h.uWidth;
    unit->height = h.uHeight;
    return 1;
}

uint32_t Place(void* state, const unsigned char* data, int32_t length, uint16_t* pixels, uint32_t width,
               uint32_t height) {
    auto* s = static_cast<DemoState*>(state);
    ImageChunkHeader h;
    if (s == nullptr || length <= 0 || !ReadImageChunkHeader(data, static_cast<size_t>(length), &h)) return 0;
    if (h.uWidth != width || h.uHeight != height) return FPD_VIEW_CHECK_FAILED;
    uint32_t flags = 0;
    if (!s->started || s->frameNo != h.uFrameNo) {
        s->started = true;
        s->frameNo = h.uFrameNo;
        s->nextOffset = 0;
    }
    const unsigned char* payload = data + kImageChunkHeaderSize;
    const bool whole = static_cast<size_t>(length) >= kImageChunkHeaderSize + h.uLength;
    if (!whole || h.uOffset != s->nextOffset || Crc32(payload, h.uLength) != h.uPayloadCrc)
        flags |= FPD_VIEW_CHECK_FAILED;
    if (whole) {
        // Pixels are 16-bit little-endian on the wire.
        uint8_t* bytes = reinterpret_cast<uint8_t*>(pixels);
        const uint16_t probe = 1;
        uint8_t first = 0;
        std::memcpy(&first, &probe, 1);
        if (first == 1) {
            std::memcpy(bytes + h.uOffset, payload, h.uLength);
        } else {
            for (uint32_t i = 0; i < h.uLength; ++i) {
                const uint32_t at = h.uOffset + i;
                uint16_t& p = pixels[at / 2];
                p = (at & 1) ? static_cast<uint16_t>((p & 0x00FF) | (payload[i] << 8))
                             : static_cast<uint16_t>((p & 0xFF00) | payload[i]);
            }
        }
        flags |= FPD_VIEW_PLACED;
    }
    s->nextOffset = h.uOffset + h.uLength;
    if (uint64_t{h.uOffset} + h.uLength == h.uFrameBytes) {
        flags |= FPD_VIEW_FRAME_COMPLETE;
        s->started = false;
    }
    return flags;
}

const FpdViewFraming kDemoTable = {
    FPD_VIEW_FRAMING_VERSION, sizeof(FpdViewFraming), "demo", Open, Close, Check, Identify, Place,
};

}  // namespace

const FpdViewFraming* DemoFramingTable(uint32_t hostVersion) {
    return hostVersion == FPD_VIEW_FRAMING_VERSION ? &kDemoTable : nullptr;
}

}  // namespace view
}  // namespace fpdctl
