// Fuzz target: the UDP receive queue (CUdpRecvBufferEx), driven by a
// sequence of pushes, pops and resets taken from the input.
//
// Each input starts from a fresh zero-filled queue (as inside a new
// connection object), either the connection's own instantiation
// (1472 x 500, key 2) or a small one (40 x 12, key 2) that fills and wraps
// within a few operations. A model of the queue's rules runs beside it:
//   - every push returns what the model says: the length, or 0 for empty or
//     too long data, a full queue, or a zero key whose bytes 2.. equal those
//     of an entry in the duplicate window (the entries from the newest back
//     to, and excluding, read index - 8; stored lengths not considered);
//   - entries come out in push order, each exactly once (every push carries
//     a serial number as its port), with their data, length and address;
//   - the counts agree at every step.
// A disagreement aborts with a message, which libFuzzer reports as a crash.
//
// Input: byte 0 selects the queue; then operations, one byte each plus
// their operands (see RunOps).
#include "command/UdpRecvBufferEx.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what, uint32_t a = 0, uint32_t b = 0) {
    std::fprintf(stderr, "fuzz_recv_queue: %s (%u, %u)\n", what, a, b);
    std::abort();
}

// Sender addresses the pushes choose from: ordinary, empty, absent, exactly
// 15 characters, and longer than the 15 an entry holds.
const char* const kAddresses[] = {
    "127.0.0.1", "", nullptr, "255.255.255.255", "192.168.100.200.77", "10.0.0.1",
    "a-name-far-longer-than-sixteen-characters", "1.2.3.4"};

// The queue's rules, kept over plain vectors.
class Model {
public:
    Model(uint32_t slotSize, uint32_t slotCount, uint32_t keyBytes)
        : m_slotSize(slotSize), m_cap(slotCount), m_keyBytes(keyBytes),
          m_data(static_cast<size_t>(slotSize) * slotCount, 0), m_length(slotCount, 0),
          m_address(slotCount, std::string(16, '\0')), m_port(slotCount, 0) {}

    uint32_t Count() const { return m_pushed - m_popped; }
    uint32_t Capacity() const { return m_cap; }
    uint32_t ReadIndex() const { return m_read; }
    uint32_t WriteIndex() const { return m_write; }
    const uint8_t* SlotData(uint32_t slot) const { return &m_data[static_cast<size_t>(slot) * m_slotSize]; }
    uint16_t SlotLength(uint32_t slot) const { return m_length[slot]; }
    const std::string& SlotAddress(uint32_t slot) const { return m_address[slot]; }
    uint16_t SlotPort(uint32_t slot) const { return m_port[slot]; }

    uint32_t Push(const uint8_t* data, uint32_t length, const char* address, uint16_t port) {
        if (data == nullptr || length == 0 || length > m_slotSize) return 0;
        uint32_t key = 0;
        if (length >= m_keyBytes) {
            for (uint32_t i = 0; i < m_keyBytes; ++i) key |= static_cast<uint32_t>(data[i]) << (8 * i);
        } else {
            key = 1;
        }
        if (key == 0) {
            const uint32_t stop = (m_read + m_cap - 8) % m_cap;
            for (uint32_t c = (m_write + m_cap - 1) % m_cap; c != stop; c = (c + m_cap - 1) % m_cap) {
                if (std::memcmp(data + m_keyBytes, SlotData(c) + m_keyBytes, length - m_keyBytes) == 0) return 0;
            }
        }
        if (Count() == m_cap) return 0;
        std::memcpy(&m_data[static_cast<size_t>(m_write) * m_slotSize], data, length);
        std::string text(16, '\0');
        for (size_t n = 0; address != nullptr && n < 15 && address[n] != '\0'; ++n) text[n] = address[n];
        m_address[m_write] = text;
        m_length[m_write] = static_cast<uint16_t>(length);
        m_port[m_write] = port;
        m_write = (m_write + 1) % m_cap;
        ++m_pushed;
        return length;
    }
    void Pop() {
        m_read = (m_read + 1) % m_cap;
        ++m_popped;
    }
    void Reset() { m_read = m_write = m_pushed = m_popped = 0; }
    // Back to a new queue's state: zero slots, zero counts. Only the slots
    // written since the last restart are cleared (each write sets a length).
    void Restart() {
        Reset();
        for (uint32_t slot = 0; slot < m_cap; ++slot) {
            if (m_length[slot] == 0) continue;
            std::memset(&m_data[static_cast<size_t>(slot) * m_slotSize], 0, m_slotSize);
            m_length[slot] = 0;
            m_address[slot].assign(16, '\0');
            m_port[slot] = 0;
        }
    }

private:
    uint32_t m_slotSize, m_cap, m_keyBytes;
    std::vector<uint8_t> m_data;
    std::vector<uint16_t> m_length;
    std::vector<std::string> m_address;
    std::vector<uint16_t> m_port;
    uint32_t m_read = 0, m_write = 0, m_pushed = 0, m_popped = 0;
};

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_p(data), m_end(data + size) {}
    bool Empty() const { return m_p == m_end; }
    uint8_t Byte() { return m_p == m_end ? 0 : *m_p++; }
    // n bytes into out: as many as the input still has, zeros for the rest.
    void Bytes(uint8_t* out, size_t n) {
        const size_t have = std::min<size_t>(n, static_cast<size_t>(m_end - m_p));
        std::memcpy(out, m_p, have);
        std::memset(out + have, 0, n - have);
        m_p += have;
    }

private:
    const uint8_t* m_p;
    const uint8_t* m_end;
};

template <class Queue>
void CheckCounts(const Queue& q, const Model& m) {
    if (q.Count() != m.Count()) Fail("count", q.Count(), m.Count());
    if (q.Pushed() - q.Popped() != q.Count()) Fail("pushed - popped", q.Pushed() - q.Popped(), q.Count());
    if (q.IsFull() != (m.Count() == m.Capacity())) Fail("full test", q.IsFull(), m.Count());
}

template <class Queue>
void PopAndCheck(Queue& q, Model& m, uint16_t* nextSerial) {
    if (m.Count() == 0) return;
    const typename Queue::Entry& e = q.Front();
    const uint32_t slot = m.ReadIndex();
    // Serials leave in push order, each once.
    if (e.senderPort != *nextSerial) Fail("entry out of order or repeated", e.senderPort, *nextSerial);
    if (e.senderPort != m.SlotPort(slot)) Fail("entry port", e.senderPort, m.SlotPort(slot));
    if (e.length != m.SlotLength(slot)) Fail("entry length", e.length, m.SlotLength(slot));
    if (std::memcmp(e.data, m.SlotData(slot), e.length) != 0) Fail("entry data", e.senderPort, e.length);
    if (std::memcmp(e.senderAddress, m.SlotAddress(slot).data(), 16) != 0) Fail("entry address", e.senderPort);
    q.Advance();
    m.Pop();
    ++*nextSerial;
}

template <class Queue>
void PushAndCheck(Queue& q, Model& m, const uint8_t* data, uint32_t length, const char* address,
                  uint16_t* serial) {
    const uint32_t expected = m.Push(data, length, address, *serial);
    const uint32_t got = q.Push(data, length, address, *serial);
    if (got != expected) Fail("push result", got, expected);
    if (got != 0) ++*serial;
}

// Operations, by the low two bits of the operation byte b:
//   0  push (b >> 2) bytes of the input (0..63), from "127.0.0.1"
//   1  push 6 * (next byte) bytes (0..1530; beyond the input: zeros), the
//      address chosen by bits 2..4
//   2  pop (b >> 2) + 1 entries (no more than are stored)
//   3  by (b >> 2) % 4: reset; push again the data of the slot k behind the
//      read position (k = next byte % 16: the duplicate window's edge);
//      push again an entry still stored (next byte picks it); push data
//      whose first two bytes are 0 with a changed tail byte
template <class Queue>
void RunOps(Queue& q, Model& m, Input& in) {
    uint16_t pushSerial = 0;  // port of the next stored entry
    uint16_t popSerial = 0;   // port the next popped entry must carry
    std::vector<uint8_t> buf(2048);
    while (!in.Empty()) {
        const uint8_t b = in.Byte();
        switch (b & 3) {
            case 0: {
                const uint32_t n = b >> 2;
                in.Bytes(buf.data(), n);
                PushAndCheck(q, m, buf.data(), n, "127.0.0.1", &pushSerial);
                break;
            }
            case 1: {
                const uint32_t n = 6u * in.Byte();
                in.Bytes(buf.data(), n);
                PushAndCheck(q, m, buf.data(), n, kAddresses[(b >> 2) & 7], &pushSerial);
                break;
            }
            case 2:
                for (uint32_t k = 0; k <= (b >> 2u); ++k) PopAndCheck(q, m, &popSerial);
                break;
            default:
                switch ((b >> 2) % 4) {
                    case 0: {
                        q.Reset();
                        m.Reset();
                        popSerial = pushSerial;
                        break;
                    }
                    case 1: {
                        const uint32_t back = in.Byte() % 16;
                        const uint32_t slot = (m.ReadIndex() + m.Capacity() * 16 - back) % m.Capacity();
                        const uint32_t n = m.SlotLength(slot) != 0 ? m.SlotLength(slot) : 1 + in.Byte() % 32;
                        std::memcpy(buf.data(), m.SlotData(slot), n);
                        PushAndCheck(q, m, buf.data(), n, "127.0.0.1", &pushSerial);
                        break;
                    }
                    case 2: {
                        if (m.Count() == 0) break;
                        const uint32_t slot = (m.ReadIndex() + in.Byte() % m.Count()) % m.Capacity();
                        const uint32_t n = m.SlotLength(slot);
                        std::memcpy(buf.data(), m.SlotData(slot), n);
                        PushAndCheck(q, m, buf.data(), n, "10.0.0.1", &pushSerial);
                        break;
                    }
                    default: {
                        const uint32_t n = 3 + in.Byte() % 40;
                        in.Bytes(buf.data() + 2, n - 3);
                        buf[0] = 0;
                        buf[1] = 0;
                        buf[n - 1] = in.Byte();
                        PushAndCheck(q, m, buf.data(), n, "127.0.0.1", &pushSerial);
                        break;
                    }
                }
                break;
        }
        CheckCounts(q, m);
    }
    // Everything still stored comes out too.
    while (m.Count() != 0) PopAndCheck(q, m, &popSerial);
    CheckCounts(q, m);
}

// A queue built in zero-filled storage, as the connection object's is.
template <unsigned SlotSize, unsigned SlotCount>
void RunOn(Input& in) {
    using Queue = CUdpRecvBufferEx<SlotSize, SlotCount, 2>;
    alignas(Queue) static unsigned char storage[sizeof(Queue)];
    std::memset(storage, 0, sizeof storage);
    static Model model(SlotSize, SlotCount, 2);  // kept between inputs: no allocation per input
    model.Restart();
    Queue* q = new (storage) Queue;
    RunOps(*q, model, in);
    q->~Queue();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    if ((in.Byte() & 1) == 0) {
        RunOn<1472, 500>(in);  // the connection's queue
    } else {
        RunOn<40, 12>(in);
    }
    return 0;
}
