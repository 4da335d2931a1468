// A file descriptor that becomes readable when a waiting consumer has
// something to look at: asyncio watches it (loop.add_reader), so that an
// awaiting coroutine needs no thread of its own.
//
// A consumer arms it, then looks at its queues, and waits for the descriptor
// only when they were empty; a producer writes to it only while it is armed,
// so a stream that nobody awaits costs one atomic exchange per delivery.
#ifndef FPDCONN_PY_WAKEUP_H
#define FPDCONN_PY_WAKEUP_H

#include <atomic>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace fpdpy {

class Wakeup {
public:
    Wakeup() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Wakeup() {
        if (m_fd >= 0) close(m_fd);
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    int Fd() const { return m_fd; }
    void Arm() { m_armed.store(true); }
    void Notify() {
        if (m_fd >= 0 && m_armed.exchange(false)) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(m_fd, &one, sizeof one);
        }
    }
    // Makes the descriptor unreadable again.
    void Clear() {
        uint64_t value = 0;
        if (m_fd >= 0) [[maybe_unused]] const ssize_t n = read(m_fd, &value, sizeof value);
    }

private:
    const int m_fd;
    std::atomic<bool> m_armed{false};
};

}  // namespace fpdpy

#endif
