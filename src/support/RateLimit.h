// Rate limiting of the lines that input from the network can trigger once
// per packet or per byte, so that a flood of bad datagrams or bytes cannot
// fill the log or standard error.
//
// Each limited call site is a Site, a static of its own. A Limiter counts one
// site's lines in one destination: an object's log keeps a table of them,
// indexed by the site's id, so that a flood on one connection does not
// silence another; the process-wide records keep theirs in the site itself.
//
// Per site and destination: in each window of kWindowMs, opened by a written
// line, at most kLinesPerWindow lines are written and the rest only counted.
// The count is reported by one summary line ahead of the next written line,
// or by a flush once the window has ended. A flood thus writes at most
// kLinesPerWindow lines and one summary a second per site; the first
// occurrence is always written. Deciding takes a few atomic operations: no
// lock, no allocation.
#ifndef FPDCONN_SUPPORT_RATELIMIT_H
#define FPDCONN_SUPPORT_RATELIMIT_H

#include <atomic>
#include <cstdint>

namespace fpd {
namespace ratelimit {

constexpr uint32_t kLinesPerWindow = 10;
constexpr uint32_t kWindowMs = 1000;
// Sites beyond this many are not limited (the library has far fewer).
constexpr int kMaxSites = 64;
// Site level of a process-wide record (log sites carry their LogLevel).
constexpr int kRecordSite = -1;

class Limiter {
public:
    // One occurrence at tick `now`. True: write it, after a summary of
    // *suppressed lines when that is not 0. False: only counted.
    bool Admit(uint32_t now, uint32_t* suppressed);
    // The count of suppressed lines once the window they fell in has ended
    // (or at once with all), taken for a summary; 0 while that window lasts
    // or when there are none.
    uint32_t TakeDue(uint32_t now, bool all = false);
    // True while suppressed lines wait for their summary.
    bool Holds() const { return m_suppressed.load(std::memory_order_relaxed) != 0; }

private:
    // Window start tick in the high half, lines written in it in the low
    // half; 0 until the first line.
    std::atomic<uint64_t> m_window{0};
    std::atomic<uint32_t> m_suppressed{0};
};

// One limited call site. Construct it as a function-local static with a
// string literal: it registers itself, for the flushes, on first use.
class Site {
public:
    Site(const wchar_t* name, int level, int line);

    int Id() const { return m_id; }
    const wchar_t* Name() const { return m_name; }  // the line's format text
    int Level() const { return m_level; }
    int Line() const { return m_line; }
    Limiter& RecordLimiter() { return m_recordLimiter; }

private:
    const wchar_t* m_name;
    int m_level;
    int m_line;
    int m_id;
    Limiter m_recordLimiter;  // used by record sites only
};

// Registered sites: ids 0 .. SiteCount()-1; SiteAt is null for an id whose
// site is still being registered.
int SiteCount();
Site* SiteAt(int id);

}  // namespace ratelimit
}  // namespace fpd

#endif
