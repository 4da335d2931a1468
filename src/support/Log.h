// Logging layer: the per-object log (CLog, owned through CLogAble) and the
// process-wide record logger (yall).
//
// Priorities (CLog::SetPriority): a line is written when its level is at or
// above the priority; "always" lines are written at every priority.
//   0 (or less) debug and up - everything
//   1           info and up
//   2           alarm and up
//   3           warn and up
//   4 (or more) always only
//
// Formats are wide printf formats in which "%s" takes a wide string (and
// "%S"/"%hs" a narrow one), as the channels write them; they are rewritten
// for the C library's wide printf before formatting.
//
// The log file has a size limit: FPDCONN_LOG_MAX_MB in the environment when
// the log is created (MiB; 0 for none; 64 when absent or not a number). A
// line that would pass it renames the file to "<name>.1", replacing an older
// one, and starts a new file whose first line says so.
//
// Lines go to the file off the threads that log them: a call captures the
// time stamp, level, thread id, format and arguments (a packet trace: its tag
// and bytes) into the log's bounded queue, and the log's writer thread
// formats the lines and writes them in batches (support/LogWriter.h). A line
// shows the time it was logged; each thread's lines keep their order, and
// the file its time order. A line reaches the file within about 40 ms, and
// everything logged before Flush (which Close calls) or the destructor
// returns is in the file when it returns. When the queue is full, debug and
// info lines are dropped and counted, and "<n> log lines dropped: the writer
// fell behind" follows, at most once a second; warn, alarm and always lines
// are never dropped (part of the queue is kept for them).
//
// Lines that input from the network can trigger per packet or per byte are
// written through the *_LIMITED macros below (see support/RateLimit.h).
#ifndef FPDCONN_SUPPORT_LOG_H
#define FPDCONN_SUPPORT_LOG_H

#include "support/RateLimit.h"

#include <boost/function.hpp>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

enum class LogLevel : int { Debug = 0, Info = 1, Alarm = 2, Warn = 3, Always = 4 };

// Formats a wide printf-style format whose "%s" takes a wide string.
std::wstring FormatWideV(const wchar_t* format, va_list args);
std::wstring FormatWide(const wchar_t* format, ...);

// The size limit in bytes that FPDCONN_LOG_MAX_MB's text gives (null: the
// variable is absent); 0 for none. False for a text that is not a number of
// MiB: *bytes is then the default.
bool ParseLogSizeLimit(const char* text, uint64_t* bytes);

namespace fpd {
class CLogWriter;
}

class CLog {
public:
    // Opens (appends to) the file at path (see platform::OpenLogFile). A
    // file that cannot be opened, or is refused, leaves the log without a
    // destination (every line goes nowhere) and is reported once as a
    // record, with the path and the reason.
    explicit CLog(const std::wstring& path);
    ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    void SetPriority(int priority) { m_priority.store(priority, std::memory_order_relaxed); }
    int GetPriority() const { return m_priority.load(std::memory_order_relaxed); }
    bool Enabled(LogLevel level) const {
        return level == LogLevel::Always || static_cast<int>(level) >= GetPriority();
    }
    bool IsWriting() const { return m_writer != nullptr; }
    const std::string& Path() const { return m_path; }
    uint64_t SizeLimit() const { return m_sizeLimit; }

    // Any thread; never blocks on the file.
    void always(const wchar_t* format, ...);
    void warn(const wchar_t* format, ...);
    void info(const wchar_t* format, ...);
    void alarm(const wchar_t* format, ...);
    void debug(const wchar_t* format, ...);
    void Write(LogLevel level, const wchar_t* format, va_list args);
    // A packet trace line: tag, then the bytes as "%02X " (at most 50 are
    // kept), formatted by the writer.
    void Trace(LogLevel level, const char* tag, const unsigned char* data, int32_t length);

    // One occurrence of a rate-limited line of site (its level enabled):
    // true when it is to be written; writes the summary of what the site
    // suppressed before, at the site's level, when there is one.
    bool Admit(fpd::ratelimit::Site& site);
    // Writes the summaries that are due (suppressed lines whose window has
    // ended), or with all every pending one; called periodically and when
    // the connection closes.
    void FlushSuppressed(bool all = false);

    // Everything logged so far is in the file when it returns.
    void Flush();
    // True while suppressed lines wait for their summary (a summary flush
    // has work).
    bool HasPending();
    // Called (it must not log) when a rate-limited site starts to hold lines
    // back, so that the owner can write the summary in time.
    void SetOnHeldBack(std::function<void()> onHeldBack);

    // Debug and info lines dropped so far because the queue was full.
    uint64_t DroppedLines() const { return m_droppedTotal.load(); }

    // Test seam: every line (without time stamp) is also handed here, on the
    // thread that logs it; lines the writer makes itself, on the writer.
    void SetLineHookForTest(std::function<void(LogLevel, const std::wstring&)> hook);
    // Test seam: the writer waits here before each batch while set.
    void SetBeforeBatchForTest(std::function<void()> hook);

private:
    void Line(LogLevel level, const wchar_t* format, ...);
    void EmitSummary(const fpd::ratelimit::Site& site, uint32_t suppressed);
    template <class Fill>
    void Enqueue(LogLevel level, size_t bytes, Fill&& fill);
    void CallHook(LogLevel level, const std::wstring& message);
    // Writer side, under the writer's drain lock.
    void WriteRecord(const unsigned char* data, size_t bytes);
    void EndBatch(bool last);
    void WriteLine(int64_t stampMs, int64_t threadId, LogLevel level, const char* text, size_t length);
    void WriteOwnLine(LogLevel level, const std::wstring& message, int64_t stampMs, int64_t threadId);
    void WriteOut();
    void Rotate(int64_t stampMs, int64_t threadId);
    void ReportDropped(bool now);
    // "YYYY-MM-DD hh:mm:ss.mmm" of stampMs; the part up to the seconds is
    // formatted once per second.
    const char* TimeStamp(int64_t stampMs);

    std::atomic<int> m_priority{0};
    const std::wstring m_widePath;
    const std::string m_path;
    const uint64_t m_sizeLimit;  // bytes; 0: none

    // Callers' side.
    std::atomic<uint32_t> m_dropped{0};        // dropped since the last report
    std::atomic<uint64_t> m_droppedTotal{0};
    std::atomic<bool> m_hasHook{false};
    std::mutex m_hookLock;  // guards the two functions below
    std::function<void(LogLevel, const std::wstring&)> m_hook;
    std::function<void()> m_onHeldBack;
    // Rate-limited sites of this log, by site id.
    fpd::ratelimit::Limiter m_limiters[fpd::ratelimit::kMaxSites];

    // Writer's side: touched only under the writer's drain lock.
    std::FILE* m_file = nullptr;
    uint64_t m_size = 0;         // bytes in the file and in m_out
    uint64_t m_rotateAt = 0;     // size beyond which the file is rotated
    int64_t m_lastStampMs = 0;   // the file's latest time stamp: no line goes before it
    int64_t m_stampSecond = -1;  // the second whose text m_stamp holds
    char m_stamp[48] = {};
    size_t m_stampLength = 0;  // the seconds' text, before the milliseconds
    uint32_t m_lastDropReportTick = 0;
    bool m_dropReported = false;
    std::string m_out;      // the batch, written out when large and at its end
    std::wstring m_wide;    // a formatted line, reused
    std::function<void()> m_beforeBatch;

    std::unique_ptr<fpd::CLogWriter> m_writer;  // null: no file
};

// Base class that gives an object its logger and the logger accessor.
class CLogAble {
public:
    CLogAble();
    virtual ~CLogAble();

    // Creates the object's logger, writing to path.
    void CreateLogger(const std::wstring& path);

    // Calls the getter; throws std::runtime_error("property no getter")
    // when the accessor holds none.
    CLog* Logger() const;

private:
    // The tests' seam into the accessor, listed in one place.
    friend struct CLogAbleTestHook;

    // The accessor: a getter returning the object's logger, null until
    // CreateLogger has run.
    boost::function<CLog*()> m_logGetter;
    std::unique_ptr<CLog> m_log;
};

namespace yall {

// One record: "[level] file:line message".
std::string yall_string(int level, const char* file, int line, const wchar_t* format, ...);

// The process-wide record logger, shared by all connection objects. It
// writes each record to standard error, off the calling thread, as a log
// does (records of level 2 and up are never dropped); tests can capture them.
class logger {
public:
    logger();
    ~logger();
    // Any thread; never blocks on standard error.
    void operator()(int level, const std::string& record);
    void SetHookForTest(std::function<void(int, const std::string&)> hook);

    // As CLog::Admit, for a record site.
    bool Admit(fpd::ratelimit::Site& site);
    // Writes the due (or with all every pending) summaries of the record sites.
    void FlushSuppressed(bool all = false);
    // True while suppressed records wait for their summary.
    bool HasHeldBack();
    // Every record so far is on standard error when it returns.
    void Flush();
    // As Flush, giving up when the writer holds its lock longer than waitMs.
    void FlushWithin(uint32_t waitMs);

private:
    void EmitSummary(const fpd::ratelimit::Site& site, uint32_t suppressed);
    void WriteRecord(const unsigned char* data, size_t bytes);
    void EndBatch();

    std::mutex m_mutex;  // guards m_hook
    std::atomic<bool> m_hasHook{false};
    std::function<void(int, const std::string&)> m_hook;
    std::atomic<uint32_t> m_dropped{0};
    std::string m_out;  // the writer's batch
    std::unique_ptr<fpd::CLogWriter> m_writer;
};

// Created on first use and never destroyed, so that it outlives every
// thread that may still log while static destructors run at process exit.
logger& ProcessLogger();

}  // namespace yall

// Logging macros for members of a CLogAble. The level is checked before the
// arguments are evaluated or anything is formatted.
#define FPD_LOG_AT(lvl, method, ...)                                     \
    do {                                                                 \
        CLog* fpd_log_ = this->Logger();                                 \
        if (fpd_log_ != nullptr && fpd_log_->Enabled(LogLevel::lvl)) {   \
            fpd_log_->method(__VA_ARGS__);                               \
        }                                                                \
    } while (0)
#define LOG_ALWAYS(...) FPD_LOG_AT(Always, always, __VA_ARGS__)
#define LOG_WARN(...) FPD_LOG_AT(Warn, warn, __VA_ARGS__)
#define LOG_INFO(...) FPD_LOG_AT(Info, info, __VA_ARGS__)
#define LOG_ALARM(...) FPD_LOG_AT(Alarm, alarm, __VA_ARGS__)
#define LOG_DEBUG(...) FPD_LOG_AT(Debug, debug, __VA_ARGS__)

// The formatted-record call at level 2 with this source's name and line.
#define FPD_RECORD(...) \
    yall::ProcessLogger()(2, yall::yall_string(2, "ConnUdpTcp", __LINE__, __VA_ARGS__))

// Rate-limited forms, for lines that input from the network can trigger per
// packet or per byte. The format must be a string literal: it names the call
// site in the summary "<n> similar lines suppressed: <format>".
#define FPD_FIRST_ARG(...) FPD_FIRST_ARG_(__VA_ARGS__, 0)
#define FPD_FIRST_ARG_(first, ...) first

// True when one occurrence at this call site is to be written at level lvl
// to this object's log (the level enabled, the site under its limit). For a
// line together with its packet trace: if (FPD_LOG_ADMIT(Warn, L"...")) {...}
// Each expansion is a lambda of its own, so each holds its own site.
#define FPD_LOG_ADMIT(lvl, name)                                                                    \
    ([](CLog* fpd_log_) {                                                                           \
        static fpd::ratelimit::Site fpd_site_(name, static_cast<int>(LogLevel::lvl), __LINE__);     \
        return fpd_log_ != nullptr && fpd_log_->Enabled(LogLevel::lvl) &&                           \
               fpd_log_->Admit(fpd_site_);                                                          \
    }(this->Logger()))
#define FPD_LOG_LIMITED_AT(lvl, method, ...)                                                        \
    do {                                                                                            \
        if (FPD_LOG_ADMIT(lvl, FPD_FIRST_ARG(__VA_ARGS__))) this->Logger()->method(__VA_ARGS__);    \
    } while (0)
#define LOG_WARN_LIMITED(...) FPD_LOG_LIMITED_AT(Warn, warn, __VA_ARGS__)
#define LOG_INFO_LIMITED(...) FPD_LOG_LIMITED_AT(Info, info, __VA_ARGS__)
#define LOG_ALARM_LIMITED(...) FPD_LOG_LIMITED_AT(Alarm, alarm, __VA_ARGS__)
#define LOG_DEBUG_LIMITED(...) FPD_LOG_LIMITED_AT(Debug, debug, __VA_ARGS__)

#define FPD_RECORD_LIMITED(...)                                                                     \
    do {                                                                                            \
        static fpd::ratelimit::Site fpd_site_(FPD_FIRST_ARG(__VA_ARGS__), fpd::ratelimit::kRecordSite, \
                                              __LINE__);                                            \
        if (yall::ProcessLogger().Admit(fpd_site_)) FPD_RECORD(__VA_ARGS__);                        \
    } while (0)

namespace fpd {

// One trace line to log: tag, then up to 50 bytes of data as "%02X ". Level 0
// debug, 1 info, anything else warn. Nothing is built for a filtered line.
void TracePacket(CLog* log, const unsigned char* data, int32_t length, const char* tag, int32_t level);

}  // namespace fpd

#endif
