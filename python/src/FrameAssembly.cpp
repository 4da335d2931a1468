/*
 * Turns the units passed to Add into finished frames on the ready queue, drawing frame buffers
 * from a pool of fixed capacity. Add picks the demo or the bytes path; both take a buffer when a
 * frame starts, copy payload into it and call Finish once its end is reached. Finish moves the
 * buffer into a ReadyFrame, so an empty m_buffer means that no frame is in progress. The pool
 * locks itself because buffers may come back from other threads; the assembler has no lock and
 * relies on its caller to serialise calls.
 */
#include "FrameAssembly.h"

#include "DemoFormat.h"

#include <algorithm>
#include <cstring>

namespace fpdpy {

namespace sim = fpd::sim;

// A free buffer or spare capacity is handed out even after Stop, which only ends the waiting.
// After each wake the loop looks again from the top, since the buffer given back may have another
// size.
std::unique_ptr<FrameBuffer> FramePool::Take(size_t size, bool wait, std::atomic<uint64_t>* waits) {
    std::unique_lock<std::mutex> lock(m_lock);
    bool waited = false;
    for (;;) {
        while (!m_free.empty() && m_free.back()->size != size) {  // a size no longer used
            m_free.pop_back();
            // Lowering the count lets a buffer of the right size take the discarded one's place.
            --m_existing;
        }
        if (!m_free.empty()) {
            std::unique_ptr<FrameBuffer> b = std::move(m_free.back());
            m_free.pop_back();
            return b;
        }
        if (m_existing < m_capacity) {
            auto b = std::make_unique<FrameBuffer>();
            // The array is not cleared, nor is a reused buffer, so the parts of a failed frame
            // that were never written hold arbitrary or older bytes.
            b->bytes.reset(new uint8_t[size == 0 ? 1 : size]);
            b->size = size;
            ++m_existing;
            return b;
        }
        if (!wait || m_stopped) return nullptr;
        if (!waited && waits != nullptr) ++*waits;
        waited = true;
        m_given.wait(lock);
    }
}

size_t FramePool::AtHand(size_t size) {
    std::lock_guard<std::mutex> lock(m_lock);
    (void)size;  // a free buffer of another size is replaced by one of this size
    // With capacity 4, 3 buffers existing and 1 of them free, this gives 1 + 1 = 2.
    return m_capacity - std::min(m_capacity, m_existing) + m_free.size();
}

void FramePool::Give(std::unique_ptr<FrameBuffer> buffer) {
    if (!buffer) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_free.push_back(std::move(buffer));
    m_given.notify_all();
}

void FramePool::Stop() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Set under the lock, so that a Take between its check and its wait cannot miss the
    // notification.
    m_stopped = true;
    m_given.notify_all();
}

void FramePool::Start() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopped = false;
}

FrameAssembler::FrameAssembler(const FrameFormat& format, BoundedQueue<ReadyFrame>* ready, FrameCounters* count)
    : m_format(format), m_pool(std::make_shared<FramePool>(format.pool)), m_ready(ready), m_count(count) {}

FrameAssembler::~FrameAssembler() { Reset(); }

void FrameAssembler::Reset() {
    if (m_buffer) m_pool->Give(std::move(m_buffer));
    m_filled = 0;
}

std::unique_ptr<FrameBuffer> FrameAssembler::TakeBuffer(size_t size, bool wait) {
    return m_pool->Take(size, wait, &m_count->frameWaits);
}

void FrameAssembler::Problem(const std::string& text) {
    m_ok = false;
    // The first fault is kept, as the later ones are often only its consequences.
    if (m_problem.empty()) m_problem = text;
}

void FrameAssembler::Finish() {
    ReadyFrame f;
    f.buffer = std::move(m_buffer);
    // Shared ownership keeps the pool alive for the buffer's return even after the assembler is
    // gone.
    f.pool = m_pool;
    f.number = m_number;
    f.width = m_width;
    f.height = m_height;
    f.ok = m_ok && m_filled == f.buffer->size;
    if (!f.ok && m_problem.empty()) m_problem = "frame " + std::to_string(m_number) + ": bytes missing";
    f.problem = std::move(m_problem);
    m_problem.clear();
    m_filled = 0;
    ++m_count->frames;
    if (!f.ok) ++m_count->framesFailed;
    // Never waits: there are never more frames queued than the pool has buffers.
    m_ready->PushWaiting(std::move(f));
}

FrameAssembler::AddResult FrameAssembler::Add(const uint8_t* data, size_t length, bool wait) {
    return m_format.demo ? AddDemo(data, length, wait) : AddBytes(data, length, wait);
}

FrameAssembler::AddResult FrameAssembler::AddDemo(const uint8_t* data, size_t length, bool wait) {
    sim::ImageChunkHeader h;
    if (!sim::ReadImageChunkHeader(data, length, &h) || sim::kImageChunkHeaderSize + h.uLength > length) {
        // Done although nothing was stored: the unit is consumed, as offering it again would fail
        // the same way.
        ++m_count->unitsUnframed;
        return AddResult::Done;
    }
    const bool sameFrame = m_buffer && m_number == h.uFrameNo && m_buffer->size == h.uFrameBytes;
    if (!sameFrame) {
        // The buffer first, so that nothing changes when none is at hand.
        const bool interrupted = m_buffer != nullptr;
        std::unique_ptr<FrameBuffer> next;
        if (interrupted && m_buffer->size == h.uFrameBytes) {
            next = std::move(m_buffer);  // the interrupted frame's buffer serves the next one
        } else {
            // An interrupted frame skips this check: Reset gives its buffer back, so Take finds a
            // place for the new size without waiting.
            if (!wait && !interrupted && m_pool->AtHand(h.uFrameBytes) == 0) return AddResult::NoBuffer;
            Reset();
            next = TakeBuffer(h.uFrameBytes, wait);
            if (!next) return wait ? AddResult::Stopped : AddResult::NoBuffer;
        }
        if (interrupted) ++m_count->framesIncomplete;
        m_buffer = std::move(next);
        m_number = h.uFrameNo;
        m_width = h.uWidth;
        m_height = h.uHeight;
        m_filled = 0;
        m_ok = true;
        m_problem.clear();
    }
    const uint8_t* payload = data + sim::kImageChunkHeaderSize;
    // After a CRC error at offset 0, m_filled stays 0, so a following chunk at offset 1000 is
    // refused as well.
    if (h.uOffset != m_filled) {
        Problem("frame " + std::to_string(h.uFrameNo) + ": chunk at offset " + std::to_string(h.uOffset) + " where " +
                std::to_string(m_filled) + " was due");
    } else if (sim::Crc32(payload, h.uLength) != h.uPayloadCrc) {
        Problem("frame " + std::to_string(h.uFrameNo) + ": CRC error in the chunk at offset " +
                std::to_string(h.uOffset));
    } else {
        std::memcpy(m_buffer->bytes.get() + h.uOffset, payload, h.uLength);
        m_filled += h.uLength;
    }
    // The chunk that reaches the frame's end finishes it even when refused, so a damaged frame is
    // still delivered, as not ok. Widening first keeps a 32-bit sum from wrapping.
    if (uint64_t{h.uOffset} + h.uLength == h.uFrameBytes) Finish();
    return AddResult::Done;
}

FrameAssembler::AddResult FrameAssembler::AddBytes(const uint8_t* data, size_t length, bool wait) {
    if (length <= m_format.header) {
        ++m_count->unitsUnframed;
        return AddResult::Done;
    }
    const uint8_t* p = data + m_format.header;
    size_t left = length - m_format.header;
    const size_t size = m_format.frameBytes;
    if (!wait) {
        // The frames this unit begins, each needing a buffer.
        size_t starts = 0;
        // Without a frame in progress, filled starts at size so that the first byte counts as a
        // start. With size 100, 60 bytes filled and 250 left, 40 bytes end the current frame and
        // the other 210 begin 3 more.
        size_t filled = m_buffer ? m_filled : size;
        for (size_t rest = left; rest > 0;) {
            if (filled == size) {
                ++starts;
                filled = 0;
            }
            const size_t n = std::min(rest, size - filled);
            filled += n;
            rest -= n;
        }
        if (starts > m_pool->AtHand(size)) return AddResult::NoBuffer;
    }
    while (left > 0) {
        if (!m_buffer) {
            m_buffer = TakeBuffer(size, wait);
            // Null only after Stop: without wait, the count above has already made sure of a
            // buffer for each start.
            if (!m_buffer) return AddResult::Stopped;
            // Advanced only once a buffer is there, so a stopped Take uses up no number.
            m_number = m_nextNumber++;
            m_width = m_height = 0;
            m_filled = 0;
            m_ok = true;
            m_problem.clear();
        }
        const size_t n = std::min(left, size - m_filled);
        std::memcpy(m_buffer->bytes.get() + m_filled, p, n);
        m_filled += n;
        p += n;
        left -= n;
        if (m_filled == size) Finish();
    }
    return AddResult::Done;
}

}  // namespace fpdpy
