/*
 * Turns formatted lines into time-stamped text in a size-limited file, and process-wide records
 * into lines on standard error. A log line is formatted by FormatWideV before the lock is taken,
 * then goes through Emit, which locks m_mutex, to WriteLineLocked, where the file may be rotated
 * and the line is buffered or flushed. Methods ending in Locked need that mutex held, and it is
 * not recursive. Rate-limited call sites pass Admit first, which writes the count of lines
 * suppressed earlier; FlushSuppressed writes the counts still waiting. A log file that cannot be
 * opened is reported through yall::ProcessLogger.
 */
#include "support/Log.h"

#include "platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <stdexcept>
#include <vector>

namespace {

// Rewrites a format in which "%s" takes a wide string into one that the C
// library's wide printf reads the same way: "%s" becomes "%ls", and the
// narrow forms "%S" and "%hs" become the library's narrow conversion.
std::wstring PortableFormat(const wchar_t* format) {
#if defined(_WIN32) && !(defined(__USE_MINGW_ANSI_STDIO) && __USE_MINGW_ANSI_STDIO)
    const wchar_t* narrow = L"hs";  // MSVC rules: "%s" is wide in wide printf
#else
    const wchar_t* narrow = L"s";   // C99 rules: "%s" is narrow in wide printf
#endif
    std::wstring out;
    out.reserve(std::wcslen(format) + 8);
    for (const wchar_t* p = format; *p != 0;) {
        if (*p != L'%') {
            out.push_back(*p++);
            continue;
        }
        // Under C99 rules "%-8s|%S" becomes "%-8ls|%s". The loops below test for the terminator
        // themselves, because wcschr also finds the null that ends its set.
        out.push_back(*p++);
        if (*p == L'%') {
            out.push_back(*p++);
            continue;
        }
        // flags, width, precision
        while (*p != 0 && std::wcschr(L"-+ #0123456789.*", *p) != nullptr) out.push_back(*p++);
        // length modifiers
        std::wstring length;
        while (*p != 0 && std::wcschr(L"hlLqjzt", *p) != nullptr) length.push_back(*p++);
        // The format ended inside a conversion; reading a conversion letter here would step past
        // the terminator.
        if (*p == 0) break;
        wchar_t conv = *p++;
        if (conv == L's' && length.empty()) {
            out += L"ls";
        } else if ((conv == L's' && length == L"h") || (conv == L'S' && length.empty())) {
            out += narrow;
        } else {
            // Any other conversion keeps its length modifiers, so "%ld" and "%ls" come out
            // unchanged.
            out += length;
            out.push_back(conv);
        }
    }
    return out;
}

const wchar_t* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return L"debug";
        case LogLevel::Info: return L"info";
        case LogLevel::Alarm: return L"alarm";
        case LogLevel::Warn: return L"warn";
        case LogLevel::Always: return L"always";
    }
    return L"?";
}

constexpr uint32_t kFlushIntervalMs = 100;
constexpr size_t kFileBufferBytes = 64 * 1024;

// The calling thread's id, asked of the system once per thread.
int64_t CachedThreadId() {
    thread_local int64_t id = 0;
    if (id == 0) id = fpd::platform::CurrentThreadId();
    return id;
}

// A fully buffered stream with a buffer of its own size; flushes are explicit.
void UseLargeBuffer(std::FILE* file) {
    // setvbuf must come before any other operation on the stream, so call this right after
    // opening. A null file is accepted, which lets RotateLocked call it before checking the
    // result.
    if (file != nullptr) (void)std::setvbuf(file, nullptr, _IOFBF, kFileBufferBytes);
}

}  // namespace

std::wstring FormatWideV(const wchar_t* format, va_list args) {
    if (format == nullptr) return std::wstring();
    std::wstring fmt = PortableFormat(format);
    wchar_t stackBuf[512];
    va_list copy;
    // vswprintf uses up the list it is given, so each attempt works on a fresh copy of args.
    va_copy(copy, args);
    int n = std::vswprintf(stackBuf, sizeof stackBuf / sizeof stackBuf[0], fmt.c_str(), copy);
    va_end(copy);
    if (n >= 0) return std::wstring(stackBuf, static_cast<size_t>(n));
    // vswprintf does not report the size it needs: grow until it fits.
    for (size_t size = 2048; size <= (1u << 20); size *= 4) {
        // The sizes tried are 2048, 8192, 32768, 131072 and 524288 characters. A failure for
        // another reason, such as a character that cannot be converted, also runs through them all
        // and ends in the placeholder text.
        std::vector<wchar_t> buf(size);
        va_copy(copy, args);
        n = std::vswprintf(buf.data(), size, fmt.c_str(), copy);
        va_end(copy);
        if (n >= 0) return std::wstring(buf.data(), static_cast<size_t>(n));
    }
    return std::wstring(L"<unformattable log line>");
}

std::wstring FormatWide(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring s = FormatWideV(format, args);
    va_end(args);
    return s;
}

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDefaultSizeLimitMiB = 64;
const char kSizeLimitVariable[] = "FPDCONN_LOG_MAX_MB";

// The record logger's form of a line about the log itself.
void LogRecord(int line, const std::wstring& message) {
    // The message goes in as an argument of "%s", so a percent sign in a path is not read as a
    // conversion. The line number is the caller's, as __LINE__ here would be the same for every
    // report.
    yall::ProcessLogger()(2, yall::yall_string(2, "ConnUdpTcp", line, L"%s", message.c_str()));
}

std::wstring Widen(const std::string& utf8OrAnsi) { return fpd::platform::AnsiToWide(utf8OrAnsi.c_str()); }

// The file name part of a path, for the line that starts a rotated file.
std::wstring FileNameOf(const std::wstring& path) {
    size_t cut = path.size();
    while (cut > 0 && !fpd::platform::IsPathSeparator(path[cut - 1])) --cut;
    return path.substr(cut);
}

}  // namespace

// The default is stored first, so a false return leaves it in *bytes. "8" gives 8388608 bytes, "0"
// gives 0 for no limit, and "8M" is refused.
bool ParseLogSizeLimit(const char* text, uint64_t* bytes) {
    *bytes = kDefaultSizeLimitMiB * kMiB;
    if (text == nullptr) return true;
    uint64_t mib = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Digits only, and at most 2^40 MiB: anything else is not a limit.
        if (*p < '0' || *p > '9' || mib > (uint64_t{1} << 40)) return false;
        // The range check sees the value before this digit is added, so mib can reach 10 * 2^40 +
        // 9; multiplied by 2^20 that still fits in 64 bits.
        mib = mib * 10 + static_cast<uint64_t>(*p - '0');
    }
    // An empty text passes the loop without being refused, so it needs its own check.
    if (*text == '\0') return false;
    *bytes = mib * kMiB;
    return true;
}

namespace {

uint64_t SizeLimitFromEnvironment() {
    const char* text = std::getenv(kSizeLimitVariable);
    uint64_t bytes = 0;
    // A null text parses as true, so text is not null inside this branch. This runs while the
    // constructor initialises its members, before the log file is open, hence a record.
    if (!ParseLogSizeLimit(text, &bytes)) {
        LogRecord(__LINE__, FormatWide(L"%S=\"%S\" is not a number of MiB; the log's size limit is %s MiB",
                                       kSizeLimitVariable, text, std::to_wstring(bytes / kMiB).c_str()));
    }
    return bytes;
}

}  // namespace

CLog::CLog(const std::wstring& path)
    : m_widePath(path), m_path(fpd::platform::WideToUtf8(path)), m_sizeLimit(SizeLimitFromEnvironment()) {
    std::string reason;
    m_file = fpd::platform::OpenForAppend(path, &reason);
    if (m_file == nullptr) {
        LogRecord(__LINE__, FormatWide(L"Log file cannot be opened: %s (%s); logging is off", path.c_str(),
                                       Widen(reason).c_str()));
        return;
    }
    UseLargeBuffer(m_file);
    // The file is opened for appending, so bytes from earlier runs count: one that already holds
    // 70 MiB under a 64 MiB limit is rotated by the first line written.
    m_size = fpd::platform::FileSizeOf(m_file);
    m_rotateAt = m_sizeLimit;
    m_lastFlushTick = fpd::platform::TickCount();
}

CLog::~CLog() {
    if (m_file != nullptr) std::fclose(m_file);
}

void CLog::Flush() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_unflushed) FlushLocked();
}

bool CLog::HasPending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_unflushed) return true;
    // Sites numbered kMaxSites or higher have no limiter in this log and are never held back, so
    // the count is capped at the array's size.
    const int count = std::min(fpd::ratelimit::SiteCount(), fpd::ratelimit::kMaxSites);
    for (int id = 0; id < count; ++id) {
        if (m_limiters[id].Holds()) return true;
    }
    return false;
}

void CLog::SetOnBuffered(std::function<void()> onBuffered) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onBuffered = std::move(onBuffered);
}

void CLog::FlushLocked() {
    // The file can be null here with m_unflushed still set, when a rotation failed to reopen it.
    // Clearing the flag even then keeps HasPending from reporting buffered lines forever.
    if (m_file != nullptr) std::fflush(m_file);
    m_unflushed = false;
    m_lastFlushTick = fpd::platform::TickCount();
}

const char* CLog::TimeStampLocked() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const int64_t msSinceEpoch = duration_cast<milliseconds>(now.time_since_epoch()).count();
    const int64_t second = msSinceEpoch / 1000;
    // At 5007 ms the second is 5 and the suffix ".007"; at 5120 ms only the suffix is rewritten.
    // Comparing for inequality also renews the text when the clock is set back, and the initial -1
    // makes the first call format it.
    if (second != m_stampSecond) {
        std::time_t t = system_clock::to_time_t(now);
        std::tm tm{};
#if defined(_WIN32)
        // Microsoft's function takes the result first, the POSIX one takes it second.
        localtime_s(&tm, &t);
#else
        localtime_r(&t, &tm);
#endif
        m_stampLength = std::strftime(m_stamp, sizeof m_stamp, "%Y-%m-%d %H:%M:%S", &tm);
        m_stampSecond = second;
    }
    // The milliseconds follow the seconds' text, replacing the last ones.
    std::snprintf(m_stamp + m_stampLength, sizeof m_stamp - m_stampLength, ".%03d",
                  static_cast<int>(msSinceEpoch % 1000));
    return m_stamp;
}

// The hook runs with m_mutex held, so it must not write to this log or it would deadlock.
void CLog::SetLineHookForTest(std::function<void(LogLevel, const std::wstring&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

void CLog::Write(LogLevel level, const wchar_t* format, va_list args) {
    if (!Enabled(level)) return;
    Emit(level, FormatWideV(format, args));
}

void CLog::Emit(LogLevel level, const std::wstring& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    WriteLineLocked(level, message);
}

void CLog::WriteLineLocked(LogLevel level, const std::wstring& message) {
    // Without a file the hook still receives the line, but nothing is formatted, counted or
    // buffered.
    if (m_file == nullptr) {
        if (m_hook) m_hook(level, message);
        return;
    }
    // The stamp is copied into line at once, because a rotation below writes its own notice and so
    // overwrites m_stamp.
    std::string line = TimeStampLocked();
    line += " [";
    line += fpd::platform::WideToUtf8(LevelName(level));
    line += "] [";
    line += std::to_string(CachedThreadId());
    line += "] ";
    line += fpd::platform::WideToUtf8(message);
    line += '\n';
    // The first line of a file is written whatever its length, so that a
    // line longer than the limit cannot make every write rotate.
    if (m_sizeLimit != 0 && m_size != 0 && m_size + line.size() > m_rotateAt) RotateLocked();
    if (m_hook) m_hook(level, message);
    if (m_file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), m_file);
    m_size += line.size();
    // Read after any rotation, whose notice is at level Always and has therefore flushed.
    // m_onBuffered then runs once when lines begin to wait, not for each further line.
    const bool wasEmpty = !m_unflushed;
    m_unflushed = true;
    if (level >= LogLevel::Warn || fpd::platform::TickCount() - m_lastFlushTick >= kFlushIntervalMs) {
        FlushLocked();
    } else if (wasEmpty && m_onBuffered) {
        m_onBuffered();
    }
}

void CLog::RotateLocked() {
    const std::wstring older = m_widePath + L".1";
    // Closing first writes out what is buffered, so those lines move with the old file, and
    // Windows can refuse to rename a file that is open.
    std::fclose(m_file);
    std::string renameError, openError;
    const bool renamed = fpd::platform::RenameReplacing(m_widePath, older, &renameError);
    m_file = fpd::platform::OpenForAppend(m_widePath, &openError);
    UseLargeBuffer(m_file);
    if (m_file == nullptr) {
        LogRecord(__LINE__, FormatWide(L"Log file cannot be opened: %s (%s); logging is off", m_widePath.c_str(),
                                       Widen(openError).c_str()));
        return;
    }
    m_size = fpd::platform::FileSizeOf(m_file);
    const std::wstring limitMiB = std::to_wstring(m_sizeLimit / kMiB);
    if (renamed) {
        m_rotateAt = m_sizeLimit;
        // This calls back into WriteLineLocked, which does not rotate again: the size and
        // threshold are already updated, and the limit is at least 1 MiB here.
        WriteLineLocked(LogLevel::Always, FormatWide(L"Log file reached its size limit of %s MiB; the earlier "
                                                     L"lines are in %s",
                                                     limitMiB.c_str(), FileNameOf(older).c_str()));
    } else {
        // The file goes on; the next attempt comes after another limit's worth.
        m_rotateAt = m_size + m_sizeLimit;
        // With a 64 MiB limit and a file of 64 MiB that cannot be renamed, the next attempt comes
        // at about 128 MiB instead of at the next line.
        WriteLineLocked(LogLevel::Always,
                        FormatWide(L"Log file reached its size limit of %s MiB but cannot be renamed to %s (%s); "
                                   L"it goes on",
                                   limitMiB.c_str(), FileNameOf(older).c_str(), Widen(renameError).c_str()));
    }
}

bool CLog::Admit(fpd::ratelimit::Site& site) {
    const int id = site.Id();
    // A site without a limiter slot in this log is not limited: each of its lines is written.
    if (id >= fpd::ratelimit::kMaxSites) return true;
    uint32_t suppressed = 0;
    const bool write = m_limiters[id].Admit(fpd::platform::TickCount(), &suppressed);
    // The summary goes out before the caller writes its admitted line, so the file shows the gap
    // in order. m_mutex must not be held here, as EmitSummary locks it through Emit.
    if (suppressed != 0) EmitSummary(site, suppressed);
    return write;
}

void CLog::FlushSuppressed(bool all) {
    const uint32_t now = fpd::platform::TickCount();
    const int count = fpd::ratelimit::SiteCount();
    for (int id = 0; id < count; ++id) {
        const fpd::ratelimit::Site* site = fpd::ratelimit::SiteAt(id);
        // Record sites are left to yall::logger, which keeps their limiter in the site itself.
        if (site == nullptr || site->Level() == fpd::ratelimit::kRecordSite) continue;
        const uint32_t suppressed = m_limiters[id].TakeDue(now, all);
        if (suppressed != 0) EmitSummary(*site, suppressed);
    }
}

void CLog::EmitSummary(const fpd::ratelimit::Site& site, uint32_t suppressed) {
    // The priority is not checked again, so lines suppressed while the level was enabled are still
    // accounted for after the priority has been raised. The site's name is its format string and
    // is passed as an argument, so its conversions appear as plain text.
    Emit(static_cast<LogLevel>(site.Level()),
         FormatWide(L"%u similar lines suppressed: %s", suppressed, site.Name()));
}

// The level is checked here as well as in the macros, since these methods can be called directly.
// Formatting finishes before Emit takes the lock.
#define FPD_CLOG_METHOD(name, lvl)                  \
    void CLog::name(const wchar_t* format, ...) {   \
        if (!Enabled(LogLevel::lvl)) return;        \
        va_list args;                               \
        va_start(args, format);                     \
        std::wstring s = FormatWideV(format, args); \
        va_end(args);                               \
        Emit(LogLevel::lvl, s);                     \
    }
FPD_CLOG_METHOD(always, Always)
FPD_CLOG_METHOD(warn, Warn)
FPD_CLOG_METHOD(info, Info)
FPD_CLOG_METHOD(alarm, Alarm)
FPD_CLOG_METHOD(debug, Debug)
#undef FPD_CLOG_METHOD

CLogAble::CLogAble() {
    // The getter reads m_log at each call, so it sees a logger created later. Capturing this is
    // sound because the unique_ptr member rules out copying the object.
    m_logGetter = [this]() -> CLog* { return m_log.get(); };
}

CLogAble::~CLogAble() = default;

// The new log is opened before the old one is destroyed; pointers obtained from Logger() earlier
// are invalid afterwards.
void CLogAble::CreateLogger(const std::wstring& path) { m_log.reset(new CLog(path)); }

CLog* CLogAble::Logger() const {
    if (m_logGetter.empty()) throw std::runtime_error("property no getter");
    return m_logGetter();
}

namespace yall {

std::string yall_string(int level, const char* file, int line, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring message = FormatWideV(format, args);
    va_end(args);
    std::string record = "[" + std::to_string(level) + "] ";
    record += file != nullptr ? file : "?";
    record += ":" + std::to_string(line) + " ";
    record += fpd::platform::WideToUtf8(message);
    return record;
}

void logger::operator()(int level, const std::string& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A hook replaces standard error instead of adding to it. It runs under m_mutex, so it must
    // not write a record itself.
    if (m_hook) {
        m_hook(level, record);
        return;
    }
    std::fprintf(stderr, "fpdconn %s\n", record.c_str());
}

bool logger::Admit(fpd::ratelimit::Site& site) {
    uint32_t suppressed = 0;
    // The limiter belongs to the site, so all connections share one allowance per record site,
    // whereas CLog counts separately for each log.
    const bool write = site.RecordLimiter().Admit(fpd::platform::TickCount(), &suppressed);
    if (suppressed != 0) EmitSummary(site, suppressed);
    return write;
}

void logger::FlushSuppressed(bool all) {
    const uint32_t now = fpd::platform::TickCount();
    const int count = fpd::ratelimit::SiteCount();
    for (int id = 0; id < count; ++id) {
        fpd::ratelimit::Site* site = fpd::ratelimit::SiteAt(id);
        if (site == nullptr || site->Level() != fpd::ratelimit::kRecordSite) continue;
        const uint32_t suppressed = site->RecordLimiter().TakeDue(now, all);
        if (suppressed != 0) EmitSummary(*site, suppressed);
    }
}

bool logger::HasHeldBack() {
    const int count = fpd::ratelimit::SiteCount();
    for (int id = 0; id < count; ++id) {
        fpd::ratelimit::Site* site = fpd::ratelimit::SiteAt(id);
        if (site != nullptr && site->Level() == fpd::ratelimit::kRecordSite && site->RecordLimiter().Holds()) {
            return true;
        }
    }
    return false;
}

// The record carries the line of the suppressed call site. The call operator locks m_mutex, so
// callers must not hold it.
void logger::EmitSummary(const fpd::ratelimit::Site& site, uint32_t suppressed) {
    (*this)(2, yall_string(2, "ConnUdpTcp", site.Line(), L"%u similar records suppressed: %s", suppressed,
                           site.Name()));
}

void logger::SetHookForTest(std::function<void(int, const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

logger& ProcessLogger() {
    // Initialisation of a local static runs once even when several threads arrive together.
    static logger* instance = new logger;
    return *instance;
}

}  // namespace yall

namespace fpd {

void TracePacket(CLog* log, const unsigned char* data, int32_t length, const char* tag, int32_t level) {
    const LogLevel lvl = level == 0 ? LogLevel::Debug : level == 1 ? LogLevel::Info : LogLevel::Warn;
    if (log == nullptr || !log->Enabled(lvl)) return;  // nothing to build for a filtered line
    // Zero-filled, so the text is terminated wherever writing stops. The longest case is 300
    // characters of tag plus 50 * 3 for the bytes, 450 in all.
    char line[500] = {0};
    size_t pos = 0;
    if (tag != nullptr) {
        pos = std::strlen(tag);
        if (pos > 300) pos = 300;
        std::memcpy(line, tag, pos);
    }
    // A negative length stays negative here, so the loop does not run and only the tag is logged.
    int32_t n = length < 50 ? length : 50;
    static const char kHex[] = "0123456789ABCDEF";
    for (int32_t i = 0; i < n && data != nullptr; ++i) {
        // The high half of the byte comes first: 0x4F becomes "4F ".
        line[pos++] = kHex[data[i] >> 4];
        line[pos++] = kHex[data[i] & 0x0F];
        line[pos++] = ' ';
    }
    std::wstring wide = fpd::platform::AnsiToWide(line);
    switch (lvl) {
        // The text is passed through "%s" so that a percent sign in the tag is not taken as a
        // conversion.
        case LogLevel::Debug: log->debug(L"%s", wide.c_str()); break;
        case LogLevel::Info: log->info(L"%s", wide.c_str()); break;
        default: log->warn(L"%s", wide.c_str()); break;
    }
}

}  // namespace fpd
