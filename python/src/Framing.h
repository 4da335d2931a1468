// The answer to the library's CheckPacketFormat: where a packet of the
// caller's protocol ends. The library asks on its dispatch threads, for the
// bytes behind each image marker and for each command-channel datagram, and
// delivers what a framing calls valid and complete.
//
// LengthPrefixed and Demo decide in C++ without the GIL; CallableFraming
// (CallableFraming.h) asks a Python callable.
#ifndef FPDCONN_PY_FRAMING_H
#define FPDCONN_PY_FRAMING_H

#include <cstddef>
#include <cstdint>

namespace fpdpy {

struct FramingAnswer {
    bool valid = false;
    bool complete = false;
    int32_t length = 0;  // meaningful when valid and complete
};

class IFraming {
public:
    virtual ~IFraming() = default;
    // Called on a library thread, concurrently from the two dispatch jobs.
    virtual FramingAnswer Check(const uint8_t* data, int32_t length) = 0;
};

// A length field inside the packet: the packet is `field + adjust` bytes
// long, and at least long enough to hold the field itself.
class LengthPrefixedFraming final : public IFraming {
public:
    // size 1..8 bytes at `offset`; maxLength >= 1.
    LengthPrefixedFraming(uint32_t offset, uint32_t size, bool bigEndian, int64_t adjust, uint32_t maxLength);
    FramingAnswer Check(const uint8_t* data, int32_t length) override;

private:
    const uint32_t m_offset;
    const uint32_t m_size;
    const bool m_bigEndian;
    const int64_t m_adjust;
    const uint32_t m_maxLength;
};

// The simulator's demo formats (sim/DemoFormat.h): image chunks, demo
// commands and heartbeats.
class DemoFraming final : public IFraming {
public:
    FramingAnswer Check(const uint8_t* data, int32_t length) override;
};

}  // namespace fpdpy

#endif
