// The demo formats that the simulated detector speaks and the demo sink
// understands. They belong to the detector-control layer, not to the
// transport: the library only frames image units behind "IRSP" and carries
// command payloads opaquely. sim/README.md shows the same layouts.
//
// Image chunk (the packet behind each "IRSP" marker), 32-byte header:
//   0  u32 uMagic       0x4D494446, the bytes "FDIM"
//   4  u32 uFrameNo     frame number, counting from 0 per stream
//   8  u32 uOffset      byte offset of this chunk's payload in the frame
//   12 u32 uLength      payload bytes behind the header (1 .. kMaxChunkPayload)
//   16 u32 uFrameBytes  size of the whole frame: width * height * 2
//   20 u16 uWidth       pixels per row
//   22 u16 uHeight      rows
//   24 u32 uPayloadCrc  CRC-32 (IEEE, as zlib) of the payload
//   28 u32 uHeaderCrc   CRC-32 of header bytes 0..27
//   32 ...              payload: pixels, 16-bit little-endian, row by row
// A frame is its chunks in order of offset, without gaps, sent back to back.
//
// Command payload (the payload of a command packet, either direction):
//   0  u8  'D'  1 u8 'C'   marker
//   2  u8  version (1)
//   3  u8  reserved (0)
//   4  u16 total payload length, header included (10 .. 1448)
//   6  u16 tag: chosen by the requester, echoed in the reply
//   8  u8  status: 0 in commands; the result in replies (0 = done)
//   9  u8  command code; a reply carries the code | 0x80
//   10 ... arguments, u32 each
// The host's commands travel as host requests; the detector answers each
// accepted command with a reply that travels as a numbered detector request.
#ifndef FPDSIM_DEMOFORMAT_H
#define FPDSIM_DEMOFORMAT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fpd {
namespace sim {

// CRC-32 (IEEE 802.3, reflected, as zlib's crc32). Pass the previous value
// to continue a running CRC; start from 0.
uint32_t Crc32(const uint8_t* data, size_t length, uint32_t crc = 0);

// ---- image chunks ------------------------------------------------------

constexpr uint32_t kImageChunkMagic = 0x4D494446u;  // "FDIM" on the wire
constexpr size_t kImageChunkHeaderSize = 32;
constexpr size_t kMarkerSize = 4;
// A unit (marker, header and payload) must fit the host's read-in-place
// window of 32896 bytes.
constexpr size_t kMaxUnitSize = 32896;
constexpr size_t kMaxChunkPayload = kMaxUnitSize - kMarkerSize - kImageChunkHeaderSize;  // 32860
constexpr size_t kDefaultChunkPayload = 32768;

struct ImageChunkHeader {
    uint32_t uFrameNo = 0;
    uint32_t uOffset = 0;
    uint32_t uLength = 0;
    uint32_t uFrameBytes = 0;
    uint16_t uWidth = 0;
    uint16_t uHeight = 0;
    uint32_t uPayloadCrc = 0;
};

// Writes the 32 header bytes, the header CRC included.
void WriteImageChunkHeader(uint8_t* out, const ImageChunkHeader& h);
// Reads and checks a header: magic, header CRC, and consistent fields
// (frame size = width * height * 2, 1 <= length <= kMaxChunkPayload, chunk
// inside the frame). False for anything else or fewer than 32 bytes.
bool ReadImageChunkHeader(const uint8_t* p, size_t length, ImageChunkHeader* h);

// Size of the wire image of one frame cut into chunks of chunkPayload bytes:
// marker, header and payload for every chunk.
size_t FrameWireSize(size_t frameBytes, size_t chunkPayload);
// Writes the wire image of one frame (its pixel bytes in `frame`) to `out`,
// which must hold FrameWireSize bytes. Returns the bytes written.
size_t WriteFrameUnits(uint8_t* out, const uint8_t* frame, uint16_t width, uint16_t height,
                       uint32_t frameNo, size_t chunkPayload);
// Gives every unit of a frame's wire image a new frame number (and header CRC).
void RenumberFrameUnits(uint8_t* units, size_t length, uint32_t frameNo);

// ---- command payloads --------------------------------------------------

constexpr uint8_t kCmdMarker0 = 'D';
constexpr uint8_t kCmdMarker1 = 'C';
constexpr uint8_t kCmdVersion = 1;
constexpr size_t kCmdPayloadHeaderSize = 10;
constexpr size_t kMaxCmdPayload = 1448;
constexpr uint8_t kReplyFlag = 0x80;

enum DemoCommandCode : uint8_t {
    kCmdIdentify = 0x01,      // reply args: width, height, bits per pixel, serial number
    kCmdConfigure = 0x10,     // args: width, height [, frames per second (0 = as fast as possible)]
    kCmdStartAcquisition = 0x20,  // args: frame count; the stream starts after the reply
    kCmdStopAcquisition = 0x21,   // no args
};

constexpr uint8_t kStatusDone = 0;
constexpr uint8_t kStatusBadArgs = 1;
constexpr uint8_t kStatusUnknownCommand = 0xFF;

struct DemoCommand {
    uint16_t tag = 0;
    uint8_t status = 0;
    uint8_t code = 0;
    std::vector<uint32_t> args;
};

// Encodes a command or reply; at most (1448 - 10) / 4 arguments fit.
std::vector<uint8_t> EncodeDemoCommand(const DemoCommand& c);
// Decodes one: marker, version, and a total length that is at least 10,
// a multiple of 4 past the header, and no more than `length`.
bool DecodeDemoCommand(const uint8_t* p, size_t length, DemoCommand* c);
// Total length field of a payload that begins with the marker, 0 otherwise.
size_t DemoCommandLength(const uint8_t* p, size_t length);

const char* DemoCommandName(uint8_t code);

// ---- packet recognition for the sink ------------------------------------

enum class DemoPacketKind { None, ImageChunk, Command, HeartBeat };

// The recognition that a sink's CheckPacketFormat performs for the demo
// formats. Returns the kind of packet `data` begins with (None: not a valid
// packet). For a kind other than None, *complete tells whether all of it is
// present and *packetLength is its length (valid when complete).
// A prefix that could still grow into an image chunk (shorter than the
// header but matching the magic so far) counts as an incomplete chunk.
DemoPacketKind CheckDemoPacket(const uint8_t* data, size_t length, bool* complete,
                               size_t* packetLength);

}  // namespace sim
}  // namespace fpd

#endif
