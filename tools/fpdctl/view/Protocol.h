// The messages between the view's page and fpdctl, in one place. The page's
// page/protocol.js follows this description.
//
// HTTP (every request and the WebSocket upgrade: Host must be localhost, an
// IP address or the bound address, with the server's port, and an Origin,
// when sent, must be "http://" + that Host; otherwise 403):
//   GET /                 the page (index.html); GET /<name> its other files
//   GET /stats.json       the "stats" message below, for scripts
//   GET /ws               the WebSocket (at most kMaxClients at once, else 503)
//
// WebSocket, page -> fpdctl: text messages, each one JSON object of at most
// kMaxMessageBytes, with exactly the fields listed (no others). A message
// that is not such an object, names another type or has a field of the
// wrong kind or out of range closes that client with code 1008.
//   {"type":"view", "width":W, "height":H, "zoom":Z, "x":X, "y":Y, "auto":B, "low":L, "high":H}
//        what the canvas shows: its size W x H (1..4096), Z display pixels per
//        frame pixel (0 = fit; 1/f for whole f up to 64, or a whole 1..64),
//        the frame point X, Y (0..65535) at its centre, and the window:
//        automatic (B true: percentiles 0.5 and 99.5) or L..H (0..65535)
//   {"type":"next"}
//        the page takes the next frame; fpdctl sends a frame only when
//        asked, at most kMaxFramesPerSecond a second
//   {"type":"pixel", "x":X, "y":Y}          asks the value at a frame point
//   {"type":"command", "id":N, "name":C, "args":[u32...]}
//        a demo command by name: "Identify", "Configure" (width, height
//        [, frames per second]), "StartAcquisition" (count, 0 = endless),
//        "StopAcquisition"; at most 8 arguments; N (0..2^31) comes back
//   {"type":"command", "id":N, "hex":"01 02 ..."}   raw bytes, 1..1448 of them
//   {"type":"save", "id":N}                 the frame on screen as a 16-bit PNG
//   {"type":"record", "id":N, "frames":K, "format":"png"|"tiff"}
//        the next K (1..10000) frames to a new folder, with frames.json
//   {"type":"sim", "id":N, "action":A}     with --sim only: "heartbeat-break"
//        (the detector sends no heartbeats and ignores handshakes),
//        "heartbeat-repair" (both back), "image-drop" (closes the image connection)
//
// WebSocket, fpdctl -> page: text messages (JSON) and binary frames.
//   {"type":"hello", "framing":..., "sim":B, "commands":[...], "version":...}
//   {"type":"stats", "frames":{"complete","incomplete","failed","missed","skipped"},
//    "fps", "mbps", "units", "commandPackets", "heartBeats", "heartBeatAge",
//    "commandAge", "lastFrameNo", "command":S, "image":S,
//    "timeline":[{"seq","time","channel","from","to","thread"}...] (new ones only),
//    "log":[{"level","text"}...] (the last warn and alarm lines),
//    "recording":{"folder","written","frames","done"} or null}
//        about four times a second
//   {"type":"response", "id":N, "ok":B, "text":S, "ms":T, "hex":S}
//        the outcome of a command, save, record or sim message
//   {"type":"pixel", "x", "y", "value", "frameNo"}
//   binary: one frame, little-endian:
//     0  u8  kind: 1 = 8-bit view (window applied), 2 = 16-bit tile
//     1  u8[3] 0
//     4  u32 frame number       8 u32 frame width     12 u32 frame height
//     16 u32 region x           20 u32 region y       (frame pixels shown)
//     24 u32 region width       28 u32 region height
//     32 u32 image width        36 u32 image height   (pixels that follow)
//     40 u32 factor: frame pixels per image pixel each way (1 for a tile)
//     44 u16 window low         46 u16 window high    (as applied, or auto)
//     48 u16 frame minimum      50 u16 frame maximum
//     52 u32 sequence of frame messages to this client
//     56 u32[256] histogram of the frame over minimum..maximum
//     1080 pixels, row by row: u8 (kind 1) or u16 (kind 2)
//   An 8-bit view pixel is the mean of its factor x factor box of frame
//   pixels (rounded down), mapped as (mean - low) * 255 / (high - low),
//   rounded to nearest and clamped to 0..255.
#ifndef FPDCTL_VIEW_PROTOCOL_H
#define FPDCTL_VIEW_PROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace fpdctl {
namespace view {

constexpr size_t kMaxMessageBytes = 4096;
constexpr size_t kMaxClients = 8;
constexpr uint32_t kMaxFramesPerSecond = 30;
constexpr size_t kFrameHeaderBytes = 1080;
constexpr uint32_t kMaxCanvasSide = 4096;
constexpr uint32_t kMaxZoom = 64;
constexpr size_t kMaxQueuedMessages = 32;  // text messages waiting for one client
constexpr uint32_t kMaxRecordFrames = 10000;

enum FrameKind : uint8_t { kView8 = 1, kTile16 = 2 };

}  // namespace view
}  // namespace fpdctl

#endif
