/*
 * Decides with atomics alone whether a line is written or only counted, and keeps a global table
 * through which a flush can find the registered sites. Admit opens and fills windows and collects
 * the suppressed count when a new one opens; TakeDue collects the same count when no further line
 * comes.
 */
#include "support/RateLimit.h"

namespace fpd {
namespace ratelimit {

namespace {

std::atomic<int> g_siteCount{0};
std::atomic<Site*> g_sites[kMaxSites];

constexpr uint64_t Pack(uint32_t start, uint32_t lines) { return (static_cast<uint64_t>(start) << 32) | lines; }

}  // namespace

bool Limiter::Admit(uint32_t now, uint32_t* suppressed) {
    *suppressed = 0;
    uint64_t window = m_window.load(std::memory_order_relaxed);
    for (;;) {
        const uint32_t start = static_cast<uint32_t>(window >> 32);
        const uint32_t lines = static_cast<uint32_t>(window);
        // The unsigned subtraction survives a wrap of the tick: start 0xFFFFFF00 and now 0x100
        // give 512 ms, still inside the window.
        if (lines == 0 || now - start >= kWindowMs) {
            // A new window; it takes over what the last ones suppressed.
            if (m_window.compare_exchange_weak(window, Pack(now, 1), std::memory_order_relaxed)) {
                *suppressed = m_suppressed.exchange(0, std::memory_order_relaxed);
                return true;
            }
            continue;
        }
        if (lines >= kLinesPerWindow) {
            m_suppressed.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        // Adding 1 touches only the low half, since lines is below 10 here. A failed exchange
        // reloads window, so the limits are judged afresh.
        if (m_window.compare_exchange_weak(window, window + 1, std::memory_order_relaxed)) return true;
    }
}

uint32_t Limiter::TakeDue(uint32_t now, bool all) {
    if (m_suppressed.load(std::memory_order_relaxed) == 0) return 0;
    const uint32_t start = static_cast<uint32_t>(m_window.load(std::memory_order_relaxed) >> 32);
    if (!all && now - start < kWindowMs) return 0;
    return m_suppressed.exchange(0, std::memory_order_relaxed);
}

Site::Site(const wchar_t* name, int level, int line)
    : m_name(name), m_level(level), m_line(line), m_id(g_siteCount.fetch_add(1)) {
    // The release store pairs with the acquire load in SiteAt, so a reader that gets the pointer
    // sees the fields set.
    if (m_id < kMaxSites) g_sites[m_id].store(this, std::memory_order_release);
}

int SiteCount() {
    const int n = g_siteCount.load(std::memory_order_acquire);
    return n < kMaxSites ? n : kMaxSites;
}

Site* SiteAt(int id) {
    if (id < 0 || id >= kMaxSites) return nullptr;
    return g_sites[id].load(std::memory_order_acquire);
}

}  // namespace ratelimit
}  // namespace fpd
