// Frames assembled where the units arrive: on the image dispatch job, each
// unit's payload is copied from the library's ring straight into the buffer
// of its frame, which Python later sees as a numpy array without a further
// copy.
//
// The buffers come from a FramePool of a fixed number of buffers. A buffer
// belongs to exactly one of: the pool's free list, the frame being filled,
// the queue of finished frames, or a numpy array (it comes back when the
// array is freed). So a frame the caller holds is never written again, and a
// pool whose buffers are all held makes the dispatch job wait: the ring and
// then TCP hold the detector back, nothing is dropped.
//
// Two formats:
//   - demo: the simulator's image chunks (sim/DemoFormat.h). The header says
//     frame number, offset and size; every chunk's CRC-32 is checked; a
//     frame that the next one interrupts is counted incomplete and its
//     buffer reused; a finished frame with a bad chunk is delivered not ok.
//   - bytes: every unit's bytes past a fixed header, in order, fill frames
//     of a fixed size (a unit may end one frame and begin the next).
#ifndef FPDCONN_PY_FRAMEASSEMBLY_H
#define FPDCONN_PY_FRAMEASSEMBLY_H

#include "BoundedQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fpdpy {

struct FrameBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

class FramePool {
public:
    explicit FramePool(size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A buffer of exactly `size` bytes: a free one, a new one while fewer than
    // the capacity exist, else (with wait, and the pool not stopped) the next
    // one given back. Null when none is at hand and it may not wait.
    // *waits counts the calls that had to wait, from the start of the wait.
    std::unique_ptr<FrameBuffer> Take(size_t size, bool wait, std::atomic<uint64_t>* waits);
    // How many buffers of `size` bytes Take would hand out now without waiting.
    size_t AtHand(size_t size);
    void Give(std::unique_ptr<FrameBuffer> buffer);
    // Stopped: Take no longer waits (the connection is closing), and one
    // waiting returns. Start undoes it.
    void Stop();
    void Start();
    size_t Capacity() const { return m_capacity; }

private:
    const size_t m_capacity;
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_given;
    std::vector<std::unique_ptr<FrameBuffer>> m_free;
    size_t m_existing = 0;  // buffers made and not yet freed: free, filling, queued or held
    bool m_stopped = false;
};

// A finished frame with its buffer; the buffer goes back to `pool` when the
// frame (or the array made from it) is freed.
struct ReadyFrame {
    std::unique_ptr<FrameBuffer> buffer;
    std::shared_ptr<FramePool> pool;
    uint32_t number = 0;
    uint16_t width = 0;   // demo: from the chunks; bytes: 0
    uint16_t height = 0;
    bool ok = true;
    std::string problem;
};

struct FrameFormat {
    bool demo = true;
    size_t frameBytes = 0;  // bytes: the size of each frame
    size_t header = 0;      // bytes: skipped at the start of every unit
    size_t pool = 4;
    bool operator==(const FrameFormat& o) const {
        return demo == o.demo && frameBytes == o.frameBytes && header == o.header && pool == o.pool;
    }
};

struct FrameCounters {
    std::atomic<uint64_t> frames{0}, framesFailed{0}, framesIncomplete{0}, frameWaits{0}, unitsUnframed{0};
};

// Used by one thread at a time (the sink's route lock).
class FrameAssembler {
public:
    FrameAssembler(const FrameFormat& format, BoundedQueue<ReadyFrame>* ready, FrameCounters* count);
    ~FrameAssembler();
    FrameAssembler(const FrameAssembler&) = delete;
    FrameAssembler& operator=(const FrameAssembler&) = delete;

    enum class AddResult { Done, NoBuffer, Stopped };
    // Places one unit. Without wait, NoBuffer leaves everything unchanged (the
    // unit is not taken); with wait, the call waits for buffers. Stopped: the
    // pool was stopped, the unit is lost (the connection is closing).
    AddResult Add(const uint8_t* data, size_t length, bool wait);
    // Gives up the frame being filled.
    void Reset();

    const FrameFormat& Format() const { return m_format; }
    std::shared_ptr<FramePool> PoolPtr() const { return m_pool; }

private:
    AddResult AddDemo(const uint8_t* data, size_t length, bool wait);
    AddResult AddBytes(const uint8_t* data, size_t length, bool wait);
    std::unique_ptr<FrameBuffer> TakeBuffer(size_t size, bool wait);
    void Finish();
    void Problem(const std::string& text);

    const FrameFormat m_format;
    const std::shared_ptr<FramePool> m_pool;
    BoundedQueue<ReadyFrame>* const m_ready;
    FrameCounters* const m_count;
    // The frame being filled (no buffer: none).
    std::unique_ptr<FrameBuffer> m_buffer;
    uint32_t m_number = 0;
    uint16_t m_width = 0;
    uint16_t m_height = 0;
    size_t m_filled = 0;
    bool m_ok = true;
    std::string m_problem;
    uint32_t m_nextNumber = 0;  // bytes: the number of the next frame
};

}  // namespace fpdpy

#endif
