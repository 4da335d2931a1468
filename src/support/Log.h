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
#ifndef FPDCONN_SUPPORT_LOG_H
#define FPDCONN_SUPPORT_LOG_H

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

class CLog {
public:
    // Opens (appends to) the file at path. A file that cannot be opened
    // leaves the log without a destination: every line goes nowhere.
    explicit CLog(const std::wstring& path);
    ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    void SetPriority(int priority) { m_priority.store(priority, std::memory_order_relaxed); }
    int GetPriority() const { return m_priority.load(std::memory_order_relaxed); }
    bool Enabled(LogLevel level) const {
        return level == LogLevel::Always || static_cast<int>(level) >= GetPriority();
    }
    bool IsWriting() const { return m_file != nullptr; }
    const std::string& Path() const { return m_path; }

    void always(const wchar_t* format, ...);
    void warn(const wchar_t* format, ...);
    void info(const wchar_t* format, ...);
    void alarm(const wchar_t* format, ...);
    void debug(const wchar_t* format, ...);
    void Write(LogLevel level, const wchar_t* format, va_list args);

    // Test seam: every written line (without time stamp) is also handed here.
    void SetLineHookForTest(std::function<void(LogLevel, const std::wstring&)> hook);

private:
    void Emit(LogLevel level, const std::wstring& message);

    std::atomic<int> m_priority{0};
    std::string m_path;
    std::mutex m_mutex;  // one line at a time
    std::FILE* m_file = nullptr;
    std::function<void(LogLevel, const std::wstring&)> m_hook;
};

// Base class that gives an object its logger and the logger accessor.
class CLogAble {
public:
    CLogAble();
    virtual ~CLogAble();

    // Creates the object's logger, writing to path.
    void CreateLogger(const std::wstring& path);

    // The accessor: a getter returning the object's logger, null until
    // CreateLogger has run.
    boost::function<CLog*()> m_logGetter;

    // Calls the getter; throws std::runtime_error("property no getter")
    // when the accessor holds none.
    CLog* Logger() const;

private:
    std::unique_ptr<CLog> m_log;
};

namespace yall {

// One record: "[level] file:line message".
std::string yall_string(int level, const char* file, int line, const wchar_t* format, ...);

// The process-wide record logger, shared by all connection objects. It
// writes each record to standard error; tests can capture them.
class logger {
public:
    void operator()(int level, const std::string& record);
    void SetHookForTest(std::function<void(int, const std::string&)> hook);

private:
    std::mutex m_mutex;
    std::function<void(int, const std::string&)> m_hook;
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

#endif
