// A framing for `fpdctl view`: how the view finds frames in what a detector
// sends. A framing is a shared object (.so, .dll) that exports one C
// function, FpdViewFramingTable, returning a versioned table of callbacks;
// `fpdctl view --framing PATH` loads it. The view's own demo framing is such
// a table too.
//
// The view calls the table from the connection's threads:
//   - check            from both dispatch threads at once: it keeps no state;
//   - identify, place  from the image dispatch thread only, one call at a time,
//                      with the state that open returned;
//   - open, close      from the thread that runs the view, before Open and
//                      after Close.
// No call may block; every pointer handed in is valid only during the call.
#ifndef FPDCONN_FPDVIEWFRAMING_H
#define FPDCONN_FPDVIEWFRAMING_H

#include <stdint.h>

#define FPD_VIEW_FRAMING_VERSION 1u

// Flags that place returns.
#define FPD_VIEW_PLACED 1u          // the unit's pixels are in the frame
#define FPD_VIEW_FRAME_COMPLETE 2u  // this unit was the frame's last one
#define FPD_VIEW_CHECK_FAILED 4u    // the unit failed a check (CRC, order, ...): the frame is bad

#ifdef __cplusplus
extern "C" {
#endif

// What identify tells of an image unit: the frame it belongs to.
typedef struct FpdViewUnit {
    uint32_t frameNo;  // frames count up; a gap is frames missed
    uint32_t width;    // pixels per row, 1 .. 65535
    uint32_t height;   // rows, 1 .. 65535
} FpdViewUnit;

typedef struct FpdViewFraming {
    uint32_t version;   // FPD_VIEW_FRAMING_VERSION
    uint32_t size;      // sizeof(FpdViewFraming) as the framing was built
    const char* name;   // shown on the page, e.g. "demo"

    // State for one connection (may be null when the framing needs none);
    // close gets it back. Either pointer may be null.
    void* (*open)(void);
    void (*close)(void* state);

    // As IFpdConnectionSink::CheckPacketFormat, for both channels: does data
    // begin with a valid packet, is it complete (*completed 1 or 0), and how
    // long is it (*packetLength, when complete). Returns 1 when valid, 0 not.
    int32_t (*check)(const unsigned char* data, int32_t length, int32_t* completed, int32_t* packetLength);

    // A complete image-channel packet: 1 with *unit filled when it carries
    // pixels, 0 when it is something else (then place is not called).
    int32_t (*identify)(void* state, const unsigned char* data, int32_t length, FpdViewUnit* unit);

    // Places the unit's pixels into the frame that identify named: `pixels`
    // holds width * height 16-bit values in host order, row by row, kept
    // between the calls of one frame. Returns FPD_VIEW_* flags.
    uint32_t (*place)(void* state, const unsigned char* data, int32_t length, uint16_t* pixels, uint32_t width,
                      uint32_t height);
} FpdViewFraming;

// The one function a framing exports. hostVersion is the FPD_VIEW_FRAMING_VERSION
// the view was built with; return null when the framing cannot serve it.
typedef const FpdViewFraming* (*FpdViewFramingTableFn)(uint32_t hostVersion);

#ifdef __cplusplus
}
#endif

#endif
