/* A framing for `fpdctl view`: tells the view where the frames are in what
 * a detector sends. This one reads the image units of the simulated detector
 * (a 32-byte header behind each "IRSP" marker, then 16-bit pixels), as a
 * framing for a detector of your own would read that detector's units.
 *
 *   fpdctl view --sim --framing ./libexample_framing.so
 *
 * The whole plug-in is the table below and the one function that returns it;
 * fpdconn/FpdViewFraming.h says which thread calls what. */
#include <fpdconn/FpdViewFraming.h>

#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

/* The unit header, little-endian: magic "FDIM", frame number, byte offset of
 * the payload in the frame, payload length, frame bytes, width, height,
 * payload CRC, header CRC. */
enum { kHeader = 32, kMaxUnit = 32892 };

static uint32_t u32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint32_t u16(const unsigned char* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

static int is_unit(const unsigned char* d, int32_t n) {
    static const unsigned char magic[4] = {'F', 'D', 'I', 'M'};
    return n > 0 && memcmp(d, magic, n < 4 ? (size_t)n : 4) == 0;
}

/* Both channels: a unit is complete with its header and payload; anything
 * else (commands, heartbeats) is taken whole. No state, as both dispatch
 * threads call it at once. */
static int32_t check(const unsigned char* d, int32_t n, int32_t* completed, int32_t* length) {
    if (n <= 0) return 0;
    if (!is_unit(d, n)) {
        *completed = 1;
        *length = n;
        return 1;
    }
    if (n < kHeader) {
        *completed = 0;
        return 1;
    }
    const uint32_t payload = u32(d + 12);
    if (payload == 0 || payload > kMaxUnit - kHeader) return 0;
    *completed = (uint32_t)n >= kHeader + payload;
    *length = (int32_t)(kHeader + payload);
    return 1;
}

/* Where the frame being placed stands. */
struct state {
    uint32_t next_offset;
    int bad;
};

static void* open_state(void) { return calloc(1, sizeof(struct state)); }
static void close_state(void* s) { free(s); }

static int32_t identify(void* s, const unsigned char* d, int32_t n, FpdViewUnit* unit) {
    (void)s;
    if (n < kHeader || !is_unit(d, n)) return 0;
    unit->frameNo = u32(d + 4);
    unit->width = u16(d + 20);
    unit->height = u16(d + 22);
    return u32(d + 16) == unit->width * unit->height * 2;
}

static uint32_t place(void* sp, const unsigned char* d, int32_t n, uint16_t* pixels, uint32_t width, uint32_t height) {
    struct state* s = (struct state*)sp;
    const uint32_t offset = u32(d + 8), length = u32(d + 12), frame_bytes = width * height * 2;
    uint32_t flags = 0, i;
    if (offset == 0) s->next_offset = 0;
    if (offset % 2 || length % 2 || offset + length > frame_bytes || (uint32_t)n < kHeader + length)
        return FPD_VIEW_CHECK_FAILED;
    if (offset != s->next_offset) flags |= FPD_VIEW_CHECK_FAILED; /* a unit went missing */
    /* A real framing checks what its format carries here (this one has a CRC
     * of the payload at byte 24). */
    for (i = 0; i < length / 2; ++i) pixels[offset / 2 + i] = (uint16_t)u16(d + kHeader + 2 * i);
    s->next_offset = offset + length;
    flags |= FPD_VIEW_PLACED;
    if (s->next_offset == frame_bytes) flags |= FPD_VIEW_FRAME_COMPLETE;
    return flags;
}

static const FpdViewFraming kTable = {
    FPD_VIEW_FRAMING_VERSION, sizeof(FpdViewFraming), "example", open_state, close_state, check, identify, place,
};

EXPORT const FpdViewFraming* FpdViewFramingTable(uint32_t hostVersion) {
    return hostVersion == FPD_VIEW_FRAMING_VERSION ? &kTable : NULL;
}
