/*
 * Circulates frame buffers between one producer and many readers through a mutex-guarded pool.
 * Begin takes a free buffer or makes one up to the capacity, Publish wraps it in a shared
 * reference, and that reference's deleter puts it back on the free list. The generation count
 * rises with each published frame, which lets a reader wait for something newer than it has seen.
 */
#include "FrameHandover.h"

namespace fpdctl {
namespace view {

struct CFrameHandover::Pool {
    mutable std::mutex lock;  // guards everything below
    mutable std::condition_variable published;
    std::vector<std::unique_ptr<Frame>> free;
    size_t buffers = 0;  // made so far, at most capacity
    size_t capacity = 0;
    FrameRef latest;
    uint64_t generation = 0;
    uint64_t skipped = 0;

    void Return(Frame* f) {
        // Runs in whichever thread drops the last reference. That thread must not hold the lock
        // already, as the mutex is not recursive.
        std::lock_guard<std::mutex> g(lock);
        free.emplace_back(f);
    }
};

CFrameHandover::CFrameHandover(size_t buffers) : m_pool(std::make_shared<Pool>()) {
    // At least two: with one, the buffer would stay taken as the latest frame and each later Begin
    // would fall to the scratch frame.
    m_pool->capacity = buffers < 2 ? 2 : buffers;
}

CFrameHandover::~CFrameHandover() {
    // References that outlive the handover return their buffers to the pool,
    // which lives on with them.
    FrameRef last;
    // `last` is declared before the guard, so it is destroyed after the unlock; its deleter may
    // call Return, which takes this same lock.
    std::lock_guard<std::mutex> g(m_pool->lock);
    last.swap(m_pool->latest);
}

Frame* CFrameHandover::Begin(uint32_t frameNo, uint32_t width, uint32_t height) {
    // A buffer begun but not published is used again, so repeated Begins take nothing more from
    // the pool.
    if (!m_filling) {
        std::lock_guard<std::mutex> g(m_pool->lock);
        if (!m_pool->free.empty()) {
            m_filling = std::move(m_pool->free.back());
            m_pool->free.pop_back();
        } else if (m_pool->buffers < m_pool->capacity) {
            ++m_pool->buffers;
            m_filling.reset(new Frame());
        }
    }
    Frame* f = m_filling ? m_filling.get() : &m_scratch;
    m_fillingScratch = !m_filling;
    f->frameNo = frameNo;
    f->width = width;
    f->height = height;
    f->pixels.resize(static_cast<size_t>(width) * height);
    return f;
}

bool CFrameHandover::Publish() {
    if (m_fillingScratch || !m_filling) {
        std::lock_guard<std::mutex> g(m_pool->lock);
        ++m_pool->skipped;
        return false;
    }
    m_filling->completed = std::chrono::steady_clock::now();
    // Weak, because the pool itself holds the latest reference: a strong pointer in the deleter
    // would make a cycle. Once the pool is gone the deleter frees the frame instead.
    std::weak_ptr<Pool> pool = m_pool;
    FrameRef ref(m_filling.release(), [pool](const Frame* f) {
        if (auto p = pool.lock()) p->Return(const_cast<Frame*>(f));
        else delete f;
    });
    {
        std::lock_guard<std::mutex> g(m_pool->lock);
        ref.swap(m_pool->latest);
        ++m_pool->generation;
    }
    m_pool->published.notify_all();
    return true;  // `ref`, the previous latest, is released here, outside the lock
}

FrameRef CFrameHandover::Latest(uint64_t* generation) const {
    std::lock_guard<std::mutex> g(m_pool->lock);
    // Read under the same lock as the frame, so the count belongs to the frame returned.
    if (generation) *generation = m_pool->generation;
    return m_pool->latest;
}

bool CFrameHandover::WaitNewer(uint64_t generation, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(m_pool->lock);
    // A reader that has seen generation 7 wakes at 8, or returns at once if 8 is already there.
    // False means the time ran out.
    return m_pool->published.wait_for(g, timeout, [&] { return m_pool->generation > generation; });
}

uint64_t CFrameHandover::Generation() const {
    std::lock_guard<std::mutex> g(m_pool->lock);
    return m_pool->generation;
}

uint64_t CFrameHandover::Skipped() const {
    std::lock_guard<std::mutex> g(m_pool->lock);
    return m_pool->skipped;
}

}  // namespace view
}  // namespace fpdctl
