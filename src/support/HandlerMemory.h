// Memory for one posted handler at a time, so that posting it allocates
// nothing: an allocator that hands out the block while it is free and falls
// back to the heap while it is taken (a second handler posted before the
// first has run, or one larger than the block).
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace fpd {

class HandlerMemory {
public:
    HandlerMemory() = default;
    HandlerMemory(const HandlerMemory&) = delete;
    HandlerMemory& operator=(const HandlerMemory&) = delete;

    void* Allocate(std::size_t size) {
        if (size <= sizeof m_block && !m_taken.exchange(true, std::memory_order_acquire)) return m_block;
        return ::operator new(size);
    }
    void Deallocate(void* p) noexcept {
        if (p == m_block) {
            m_taken.store(false, std::memory_order_release);
        } else {
            ::operator delete(p);
        }
    }

private:
    alignas(std::max_align_t) unsigned char m_block[256];
    std::atomic<bool> m_taken{false};
};

template <class T>
class HandlerAllocator {
public:
    using value_type = T;
    explicit HandlerAllocator(HandlerMemory* memory) noexcept : m_memory(memory) {}
    template <class U>
    HandlerAllocator(const HandlerAllocator<U>& other) noexcept : m_memory(other.Memory()) {}

    T* allocate(std::size_t n) { return static_cast<T*>(m_memory->Allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { m_memory->Deallocate(p); }
    HandlerMemory* Memory() const noexcept { return m_memory; }

    template <class U>
    bool operator==(const HandlerAllocator<U>& other) const noexcept { return m_memory == other.Memory(); }
    template <class U>
    bool operator!=(const HandlerAllocator<U>& other) const noexcept { return m_memory != other.Memory(); }

private:
    HandlerMemory* m_memory;
};

}  // namespace fpd
