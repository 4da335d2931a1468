// A bounded queue between the library's threads (producers) and the
// package's consumers. Nothing here touches Python: a consumer releases the
// GIL before it waits.
//
// A producer either waits for room (units and packets: back-pressure into
// the library, so nothing is lost) or, where it must never block because it
// may hold a lock of the library (state changes), drops the oldest entry.
// Once the queue is stopped, a waiting producer returns at once and a full
// queue refuses new entries, so that Close never waits for a consumer.
#ifndef FPDCONN_PY_BOUNDEDQUEUE_H
#define FPDCONN_PY_BOUNDEDQUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace fpdpy {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

    enum class PushResult { Queued, QueuedAfterWait, Dropped };

    // Waits while the queue is full and not stopped. Dropped: the queue was
    // stopped and full.
    PushResult PushWaiting(T&& item) {
        std::unique_lock<std::mutex> lock(m_lock);
        bool waited = false;
        if (m_items.size() >= m_capacity && !m_stopped) {
            waited = true;
            m_notFull.wait(lock, [&] { return m_items.size() < m_capacity || m_stopped; });
        }
        if (m_items.size() >= m_capacity) return PushResult::Dropped;
        m_items.push_back(std::move(item));
        m_notEmpty.notify_one();
        return waited ? PushResult::QueuedAfterWait : PushResult::Queued;
    }

    // Never waits: false (item untouched) when the queue is full.
    bool TryPush(T& item) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_items.size() >= m_capacity) return false;
        m_items.push_back(std::move(item));
        m_notEmpty.notify_one();
        return true;
    }

    // Waits while the queue is full and not stopped; false when it is
    // stopped and full.
    bool WaitForRoom() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_notFull.wait(lock, [&] { return m_items.size() < m_capacity || m_stopped; });
        return m_items.size() < m_capacity;
    }

    // Calls take(front) when there is an entry, and removes it when take
    // returns true. take runs under the queue's lock.
    template <class F>
    bool PopFrontIf(F&& take) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_items.empty() || !take(m_items.front())) return false;
        m_items.pop_front();
        m_notFull.notify_one();
        return true;
    }

    // Never waits: a full queue loses its oldest entry. True when one was lost.
    bool PushDroppingOldest(T&& item) {
        std::lock_guard<std::mutex> lock(m_lock);
        bool dropped = false;
        if (m_items.size() >= m_capacity) {
            m_items.pop_front();
            dropped = true;
        }
        m_items.push_back(std::move(item));
        m_notEmpty.notify_one();
        return dropped;
    }

    // The oldest entry, waiting at most `wait` for one.
    std::optional<T> Pop(std::chrono::nanoseconds wait) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_items.empty() && wait.count() > 0) {
            m_notEmpty.wait_for(lock, wait, [&] { return !m_items.empty(); });
        }
        if (m_items.empty()) return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        m_notFull.notify_one();
        return item;
    }

    // Stopped: producers no longer wait. Start undoes it (a new opening).
    void Stop() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopped = true;
        m_notFull.notify_all();
    }
    void Start() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopped = false;
    }

    size_t Size() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_items.size();
    }

private:
    const size_t m_capacity;
    mutable std::mutex m_lock;  // guards everything below
    std::condition_variable m_notEmpty;
    std::condition_variable m_notFull;
    std::deque<T> m_items;
    bool m_stopped = false;
};

}  // namespace fpdpy

#endif
