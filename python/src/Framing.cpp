/*
 * Decides from the bytes at the start of a buffer whether they begin a packet and how long it is.
 * LengthPrefixedFraming reads an integer field at a fixed place and adds an adjustment to get the
 * packet's length; DemoFraming leaves the decision to CheckDemoPacket and then checks the length
 * it reports.
 */
#include "Framing.h"

#include "DemoFormat.h"

namespace fpdpy {

LengthPrefixedFraming::LengthPrefixedFraming(uint32_t offset, uint32_t size, bool bigEndian, int64_t adjust,
                                             uint32_t maxLength)
    : m_offset(offset), m_size(size), m_bigEndian(bigEndian), m_adjust(adjust), m_maxLength(maxLength) {}

FramingAnswer LengthPrefixedFraming::Check(const uint8_t* data, int32_t length) {
    FramingAnswer a;
    if (data == nullptr || length <= 0) return a;
    const uint64_t have = static_cast<uint64_t>(length);
    // Widened first, so the sum of two 32-bit values cannot wrap.
    const uint64_t fieldEnd = uint64_t{m_offset} + m_size;
    if (have < fieldEnd) {
        // The field has not arrived yet: more bytes may make it whole.
        a.valid = true;
        return a;
    }
    uint64_t field = 0;
    for (uint32_t i = 0; i < m_size; ++i) {
        // Little-endian reads the last byte first: hex bytes 34 12 with size 2 give k = 1, then 0,
        // and field = 0x1234.
        const uint32_t k = m_bigEndian ? i : m_size - 1 - i;
        field = (field << 8) | data[m_offset + k];
    }
    // field + adjust in a range where neither can overflow: a field above
    // the maximum length plus any adjustment is too long anyway.
    if (field > (uint64_t{1} << 62)) return a;
    const int64_t packet = static_cast<int64_t>(field) + m_adjust;
    // A packet may not end before its own length field does. With offset 0, size 2 and adjust 2, a
    // field of 10 gives 12; if 8 bytes are there, the answer is valid, not complete, length 12.
    if (packet < static_cast<int64_t>(fieldEnd) || packet < 1 || packet > static_cast<int64_t>(m_maxLength)) {
        return a;
    }
    a.valid = true;
    a.complete = static_cast<uint64_t>(packet) <= have;
    a.length = static_cast<int32_t>(packet);
    return a;
}

FramingAnswer DemoFraming::Check(const uint8_t* data, int32_t length) {
    FramingAnswer a;
    if (data == nullptr || length <= 0) return a;
    bool complete = false;
    size_t packetLength = 0;
    const auto kind = fpd::sim::CheckDemoPacket(data, static_cast<size_t>(length), &complete, &packetLength);
    if (kind == fpd::sim::DemoPacketKind::None) return a;
    a.valid = true;
    // A reported length outside the bytes shown makes the answer valid but incomplete, with length
    // 0.
    a.complete = complete && packetLength >= 1 && packetLength <= static_cast<size_t>(length);
    a.length = a.complete ? static_cast<int32_t>(packetLength) : 0;
    return a;
}

}  // namespace fpdpy
