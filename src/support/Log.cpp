#include "support/Log.h"

#include "platform/Platform.h"
#include "support/LogFormat.h"
#include "support/LogWriter.h"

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

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "debug";
        case LogLevel::Info: return "info";
        case LogLevel::Alarm: return "alarm";
        case LogLevel::Warn: return "warn";
        case LogLevel::Always: return "always";
    }
    return "?";
}

constexpr size_t kFileBufferBytes = 64 * 1024;
// A batch is written out to the file once it holds this much.
constexpr size_t kBatchBytes = 60 * 1024;
// The queue of a log: 8192 records of up to 100 bytes (1 MiB), a tenth of
// it kept for alarm, warn and always lines; about 20 ms of two traces per
// request at 200,000 requests a second, and the writer is woken at a
// quarter.
constexpr size_t kLogQueueSlots = 8192;
constexpr size_t kLogQueueReserve = 800;
constexpr size_t kRecordQueueSlots = 256;
constexpr size_t kRecordQueueReserve = 0;
// How long a caller whose warn (or higher) line finds even the kept part
// full waits for room before the line counts as dropped.
constexpr uint32_t kUrgentWaitMs = 2000;
constexpr uint32_t kDropReportMs = 1000;
// Trace lines show at most this many bytes, behind a tag of at most kTraceTagMax.
constexpr int32_t kTraceShownBytes = 50;
constexpr size_t kTraceTagMax = 300;

// Puts a record in the writer's queue. An urgent one (alarm, warn, always)
// that finds even the kept part full waits for the writer to make room, up
// to kUrgentWaitMs; the writer itself never waits. False: not queued.
template <class Fill>
bool QueueRecord(fpd::CLogWriter& writer, size_t bytes, bool urgent, const Fill& fill) {
    fpd::CLogRing& ring = writer.Ring();
    size_t inUse = 0;
    if (ring.Push(bytes, urgent, fill, &inUse)) {
        writer.Pushed(inUse);
        return true;
    }
    if (!urgent || writer.IsWriterThread()) return false;
    const uint32_t start = fpd::platform::TickCount();
    do {
        writer.WakeNow();
        fpd::platform::SleepMs(1);
        if (ring.Push(bytes, urgent, fill, &inUse)) {
            writer.Pushed(inUse);
            return true;
        }
    } while (fpd::platform::TickCount() - start < kUrgentWaitMs);
    return false;
}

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

namespace {

// What a record in a log's queue holds ahead of its body.
enum class RecordKind : uint8_t {
    Trace,   // body: the tag's bytes (a of them), then the packet's bytes
    Format,  // body: the format with its terminator (a characters), then the captured arguments
    Text,    // body: a line formatted at the call (a characters)
    Owned,   // body: a pointer to a line formatted at the call, too long for the queue
};

struct RecordHead {
    int64_t stampMs;
    int64_t threadId;
    uint8_t level;
    uint8_t kind;
    uint16_t unused;
    uint32_t a;
};
static_assert(sizeof(RecordHead) == 24, "an 8-byte aligned body follows");

size_t AlignRecord8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

int64_t LogNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

unsigned char* PutHead(unsigned char* dst, LogLevel level, RecordKind kind, uint32_t a) {
    RecordHead head{};
    head.stampMs = LogNowMs();
    head.threadId = CachedThreadId();
    head.level = static_cast<uint8_t>(level);
    head.kind = static_cast<uint8_t>(kind);
    head.a = a;
    std::memcpy(dst, &head, sizeof head);
    return dst + sizeof head;
}

// The trace line of tag and bytes, narrow, into line (at least
// kTraceTagMax + 3 * kTraceShownBytes + 1 bytes); returns its length.
size_t FormatTrace(const char* tag, size_t tagLength, const unsigned char* data, int32_t n, char* line) {
    static const char kHex[] = "0123456789ABCDEF";
    if (tagLength != 0) std::memcpy(line, tag, tagLength);  // a null tag has none
    size_t pos = tagLength;
    for (int32_t i = 0; i < n; ++i) {
        line[pos++] = kHex[data[i] >> 4];
        line[pos++] = kHex[data[i] & 0x0F];
        line[pos++] = ' ';
    }
    line[pos] = 0;
    return pos;
}

bool IsAsciiText(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

}  // namespace

CLog::CLog(const std::wstring& path)
    : m_widePath(path), m_path(fpd::platform::WideToUtf8(path)), m_sizeLimit(SizeLimitFromEnvironment()) {
    std::string reason;
    m_file = fpd::platform::OpenLogFile(path, &reason);
    if (m_file == nullptr) {
        LogRecord(__LINE__, FormatWide(L"Log file cannot be opened: %s (%s); logging is off", path.c_str(),
                                       Widen(reason).c_str()));
        return;
    }
    UseLargeBuffer(m_file);
    m_size = fpd::platform::FileSizeOf(m_file);
    m_rotateAt = m_sizeLimit;
    m_out.reserve(kBatchBytes + 4096);
    fpd::CLogWriter::Output output;
    output.record = [this](const unsigned char* data, size_t bytes) { WriteRecord(data, bytes); };
    output.endBatch = [this](bool last) { EndBatch(last); };
    output.hasReport = [this] { return m_dropped.load(std::memory_order_relaxed) != 0; };
    output.beforeBatch = [this] {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_hookLock);
            hook = m_beforeBatch;
        }
        if (hook) hook();
    };
    m_writer.reset(new fpd::CLogWriter(kLogQueueSlots, kLogQueueReserve, std::move(output), false));
}

CLog::~CLog() {
    m_writer.reset();  // the last lines written and flushed, the writer joined
    if (m_file != nullptr) std::fclose(m_file);
}

void CLog::Flush() {
    if (m_writer) m_writer->Flush();
}

bool CLog::HasPending() {
    const int count = std::min(fpd::ratelimit::SiteCount(), fpd::ratelimit::kMaxSites);
    for (int id = 0; id < count; ++id) {
        if (m_limiters[id].Holds()) return true;
    }
    return false;
}

void CLog::SetOnHeldBack(std::function<void()> onHeldBack) {
    std::lock_guard<std::mutex> lock(m_hookLock);
    m_onHeldBack = std::move(onHeldBack);
}

void CLog::SetLineHookForTest(std::function<void(LogLevel, const std::wstring&)> hook) {
    std::lock_guard<std::mutex> lock(m_hookLock);
    m_hasHook.store(static_cast<bool>(hook));
    m_hook = std::move(hook);
}

void CLog::SetBeforeBatchForTest(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_hookLock);
    m_beforeBatch = std::move(hook);
}

void CLog::CallHook(LogLevel level, const std::wstring& message) {
    std::lock_guard<std::mutex> lock(m_hookLock);
    if (m_hook) m_hook(level, message);
}

template <class Fill>
void CLog::Enqueue(LogLevel level, size_t bytes, Fill&& fill) {
    // alarm, warn and always may take the part of the queue kept for them.
    const bool urgent = level >= LogLevel::Alarm;
    if (QueueRecord(*m_writer, bytes, urgent, fill)) return;
    m_dropped.fetch_add(1, std::memory_order_relaxed);
    m_droppedTotal.fetch_add(1, std::memory_order_relaxed);
}

void CLog::Write(LogLevel level, const wchar_t* format, va_list args) {
    if (!Enabled(level)) return;
    if (m_hasHook.load(std::memory_order_relaxed)) {
        va_list copy;
        va_copy(copy, args);
        CallHook(level, FormatWideV(format, copy));
        va_end(copy);
    }
    if (!m_writer) return;
    constexpr size_t kHead = sizeof(RecordHead);
    alignas(8) unsigned char captured[4096];
    size_t used = 0;
    va_list copy;
    va_copy(copy, args);
    const bool ok = fpd::logformat::CaptureArguments(format, copy, captured, sizeof captured, &used);
    va_end(copy);
    if (ok) {
        const size_t chars = std::wcslen(format) + 1;
        const size_t formatBytes = AlignRecord8(chars * sizeof(wchar_t));
        if (kHead + formatBytes + used <= fpd::CLogRing::MaxRecordBytes()) {
            Enqueue(level, kHead + formatBytes + used, [&](unsigned char* dst) {
                dst = PutHead(dst, level, RecordKind::Format, static_cast<uint32_t>(chars));
                std::memcpy(dst, format, chars * sizeof(wchar_t));
                std::memcpy(dst + formatBytes, captured, used);
            });
            return;
        }
    }
    // A format that capture does not cover, or arguments too long for the
    // queue: the line is formatted now.
    std::wstring text = FormatWideV(format, args);
    const size_t textBytes = text.size() * sizeof(wchar_t);
    if (kHead + textBytes <= fpd::CLogRing::MaxRecordBytes()) {
        Enqueue(level, kHead + textBytes, [&](unsigned char* dst) {
            dst = PutHead(dst, level, RecordKind::Text, static_cast<uint32_t>(text.size()));
            std::memcpy(dst, text.data(), textBytes);
        });
        return;
    }
    std::wstring* owned = new std::wstring(std::move(text));
    bool queued = false;
    Enqueue(level, kHead + sizeof owned, [&](unsigned char* dst) {
        dst = PutHead(dst, level, RecordKind::Owned, 0);
        std::memcpy(dst, &owned, sizeof owned);
        queued = true;
    });
    if (!queued) delete owned;
}

void CLog::Trace(LogLevel level, const char* tag, const unsigned char* data, int32_t length) {
    if (!Enabled(level)) return;
    const size_t tagLength = tag != nullptr ? std::min(std::strlen(tag), kTraceTagMax) : 0;
    const int32_t n = data == nullptr || length < 0 ? 0 : std::min(length, kTraceShownBytes);
    if (m_hasHook.load(std::memory_order_relaxed)) {
        char line[kTraceTagMax + 3 * kTraceShownBytes + 1];
        FormatTrace(tag, tagLength, data, n, line);
        CallHook(level, fpd::platform::AnsiToWide(line));
    }
    if (!m_writer) return;
    const size_t bytes = sizeof(RecordHead) + tagLength + static_cast<size_t>(n);
    Enqueue(level, bytes, [&](unsigned char* dst) {
        dst = PutHead(dst, level, RecordKind::Trace, static_cast<uint32_t>(tagLength));
        if (tagLength != 0) std::memcpy(dst, tag, tagLength);
        if (n != 0) std::memcpy(dst + tagLength, data, static_cast<size_t>(n));
    });
}

void CLog::Line(LogLevel level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    Write(level, format, args);
    va_end(args);
}

void CLog::WriteRecord(const unsigned char* data, size_t bytes) {
    RecordHead head;
    if (bytes < sizeof head) return;
    std::memcpy(&head, data, sizeof head);
    const unsigned char* body = data + sizeof head;
    const size_t bodyBytes = bytes - sizeof head;
    const LogLevel level = static_cast<LogLevel>(head.level);
    switch (static_cast<RecordKind>(head.kind)) {
        case RecordKind::Trace: {
            char line[kTraceTagMax + 3 * kTraceShownBytes + 1];
            const size_t tagLength = std::min<size_t>(head.a, bodyBytes);
            const size_t length = FormatTrace(reinterpret_cast<const char*>(body), tagLength, body + tagLength,
                                              static_cast<int32_t>(bodyBytes - tagLength), line);
            if (IsAsciiText(line, tagLength)) {
                WriteLine(head.stampMs, head.threadId, level, line, length);
            } else {
                // A tag beyond ASCII reads as the ANSI code page's text would.
                const std::string utf8 = fpd::platform::WideToUtf8(fpd::platform::AnsiToWide(line));
                WriteLine(head.stampMs, head.threadId, level, utf8.data(), utf8.size());
            }
            return;
        }
        case RecordKind::Format: {
            const wchar_t* format = reinterpret_cast<const wchar_t*>(body);  // 8-byte aligned
            const size_t formatBytes = AlignRecord8(static_cast<size_t>(head.a) * sizeof(wchar_t));
            fpd::logformat::RenderCaptured(format, body + formatBytes, bodyBytes - formatBytes, &m_wide);
            break;
        }
        case RecordKind::Text:
            m_wide.assign(reinterpret_cast<const wchar_t*>(body), head.a);
            break;
        case RecordKind::Owned: {
            std::wstring* owned = nullptr;
            std::memcpy(&owned, body, sizeof owned);
            std::unique_ptr<std::wstring> line(owned);
            m_wide.swap(*line);
            break;
        }
    }
    const std::string utf8 = fpd::platform::WideToUtf8(m_wide);
    WriteLine(head.stampMs, head.threadId, level, utf8.data(), utf8.size());
}

void CLog::WriteLine(int64_t stampMs, int64_t threadId, LogLevel level, const char* text, size_t length) {
    if (m_file == nullptr) return;
    // Two threads that raced to the queue may have taken their stamps in
    // the other order: no line goes before the one written ahead of it.
    if (stampMs < m_lastStampMs) stampMs = m_lastStampMs;
    m_lastStampMs = stampMs;
    char prefix[96];
    const int prefixLength = std::snprintf(prefix, sizeof prefix, "%s [%s] [%lld] ", TimeStamp(stampMs),
                                           LevelName(level), static_cast<long long>(threadId));
    const size_t lineSize = static_cast<size_t>(prefixLength) + length + 1;
    // The first line of a file is written whatever its length, so that a
    // line longer than the limit cannot make every write rotate.
    if (m_sizeLimit != 0 && m_size != 0 && m_size + lineSize > m_rotateAt) {
        Rotate(stampMs, threadId);
        if (m_file == nullptr) return;
    }
    m_out.append(prefix, static_cast<size_t>(prefixLength));
    m_out.append(text, length);
    m_out.push_back('\n');
    m_size += lineSize;
    if (m_out.size() >= kBatchBytes) WriteOut();
}

void CLog::WriteOwnLine(LogLevel level, const std::wstring& message, int64_t stampMs, int64_t threadId) {
    CallHook(level, message);
    const std::string utf8 = fpd::platform::WideToUtf8(message);
    WriteLine(stampMs, threadId, level, utf8.data(), utf8.size());
}

void CLog::WriteOut() {
    if (m_file != nullptr && !m_out.empty()) std::fwrite(m_out.data(), 1, m_out.size(), m_file);
    m_out.clear();
}

void CLog::EndBatch(bool last) {
    ReportDropped(last);
    WriteOut();
    if (m_file != nullptr) std::fflush(m_file);
}

void CLog::ReportDropped(bool now) {
    if (m_dropped.load(std::memory_order_relaxed) == 0) return;
    const uint32_t tick = fpd::platform::TickCount();
    if (!now && m_dropReported && tick - m_lastDropReportTick < kDropReportMs) return;
    const uint32_t dropped = m_dropped.exchange(0);
    if (dropped == 0) return;
    m_dropReported = true;
    m_lastDropReportTick = tick;
    WriteOwnLine(LogLevel::Warn, FormatWide(L"%u log lines dropped: the writer fell behind", dropped), LogNowMs(),
                 CachedThreadId());
}

const char* CLog::TimeStamp(int64_t msSinceEpoch) {
    int64_t second = msSinceEpoch / 1000;
    int64_t ms = msSinceEpoch % 1000;
    if (ms < 0) {
        ms += 1000;
        --second;
    }
    if (second != m_stampSecond) {
        std::time_t t = static_cast<std::time_t>(second);
        std::tm tm{};
#if defined(_WIN32)
        localtime_s(&tm, &t);
#else
        localtime_r(&t, &tm);
#endif
        m_stampLength = std::strftime(m_stamp, sizeof m_stamp, "%Y-%m-%d %H:%M:%S", &tm);
        m_stampSecond = second;
    }
    // The milliseconds follow the seconds' text, replacing the last ones.
    std::snprintf(m_stamp + m_stampLength, sizeof m_stamp - m_stampLength, ".%03d", static_cast<int>(ms));
    return m_stamp;
}

void CLog::Rotate(int64_t stampMs, int64_t threadId) {
    WriteOut();
    const std::wstring older = m_widePath + L".1";
    const std::wstring limitMiB = std::to_wstring(m_sizeLimit / kMiB);
    std::string renameError, openError;
    // The open file is renamed only while the log's name still refers to
    // it; otherwise it goes on as it is.
    if (!fpd::platform::RenameLogFile(m_file, m_widePath, older, &renameError)) {
        // The next attempt comes after another limit's worth.
        m_rotateAt = m_size + m_sizeLimit;
        WriteOwnLine(LogLevel::Always,
                     FormatWide(L"Log file reached its size limit of %s MiB but cannot be renamed to %s (%s); "
                                L"it goes on",
                                limitMiB.c_str(), FileNameOf(older).c_str(), Widen(renameError).c_str()),
                     stampMs, threadId);
        return;
    }
    std::fclose(m_file);
    // The new file is opened as the first one was: no link followed.
    m_file = fpd::platform::OpenLogFile(m_widePath, &openError);
    UseLargeBuffer(m_file);
    if (m_file == nullptr) {
        LogRecord(__LINE__, FormatWide(L"Log file cannot be opened: %s (%s); logging is off", m_widePath.c_str(),
                                       Widen(openError).c_str()));
        return;
    }
    m_size = fpd::platform::FileSizeOf(m_file);
    m_rotateAt = m_sizeLimit;
    WriteOwnLine(LogLevel::Always,
                 FormatWide(L"Log file reached its size limit of %s MiB; the earlier lines are in %s",
                            limitMiB.c_str(), FileNameOf(older).c_str()),
                 stampMs, threadId);
}

bool CLog::Admit(fpd::ratelimit::Site& site) {
    const int id = site.Id();
    if (id >= fpd::ratelimit::kMaxSites) return true;
    uint32_t suppressed = 0;
    const bool held = m_limiters[id].Holds();
    const bool write = m_limiters[id].Admit(fpd::platform::TickCount(), &suppressed);
    if (suppressed != 0) EmitSummary(site, suppressed);
    if (!write && !held) {
        // The first line this site holds back: its summary is due later.
        std::lock_guard<std::mutex> lock(m_hookLock);
        if (m_onHeldBack) m_onHeldBack();
    }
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
    Line(static_cast<LogLevel>(site.Level()), L"%u similar lines suppressed: %s", suppressed, site.Name());
}

#define FPD_CLOG_METHOD(name, lvl)                \
    void CLog::name(const wchar_t* format, ...) { \
        if (!Enabled(LogLevel::lvl)) return;      \
        va_list args;                             \
        va_start(args, format);                   \
        Write(LogLevel::lvl, format, args);       \
        va_end(args);                             \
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

namespace {

std::atomic<logger*> g_processLogger{nullptr};

// Records still queued at process exit go out before the streams close.
struct FlushRecordsAtExit {
    ~FlushRecordsAtExit() {
        if (logger* records = g_processLogger.load()) records->FlushWithin(200);
    }
} g_flushRecordsAtExit;

// Records of level 2 and up are never dropped.
constexpr int kUrgentRecordLevel = 2;

}  // namespace

logger::logger() {
    fpd::CLogWriter::Output output;
    output.record = [this](const unsigned char* data, size_t bytes) { WriteRecord(data, bytes); };
    output.endBatch = [this](bool) { EndBatch(); };
    output.hasReport = [this] { return m_dropped.load(std::memory_order_relaxed) != 0; };
    m_writer.reset(new fpd::CLogWriter(kRecordQueueSlots, kRecordQueueReserve, std::move(output), true));
}

logger::~logger() = default;

void logger::operator()(int level, const std::string& record) {
    if (m_hasHook.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_hook) {
            m_hook(level, record);
            return;
        }
    }
    const size_t bytes = 8 + record.size();
    const auto fill = [&](unsigned char* dst) {
        const int32_t l = level;
        std::memcpy(dst, &l, sizeof l);
        std::memcpy(dst + 8, record.data(), record.size());
    };
    const bool urgent = level >= kUrgentRecordLevel;
    if (bytes <= fpd::CLogRing::MaxRecordBytes()) {
        if (QueueRecord(*m_writer, bytes, urgent, fill)) return;
        if (!urgent) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    // Too long for the queue (or no room for long): written at once.
    m_writer->Flush();
    std::fprintf(stderr, "fpdconn %s\n", record.c_str());
}

void logger::WriteRecord(const unsigned char* data, size_t bytes) {
    if (bytes < 8) return;
    m_out += "fpdconn ";
    m_out.append(reinterpret_cast<const char*>(data) + 8, bytes - 8);
    m_out.push_back('\n');
}

void logger::EndBatch() {
    const uint32_t dropped = m_dropped.exchange(0);
    if (dropped != 0) {
        m_out += "fpdconn ";
        m_out += yall_string(2, "ConnUdpTcp", __LINE__, L"%u log lines dropped: the writer fell behind", dropped);
        m_out.push_back('\n');
    }
    if (!m_out.empty()) {
        std::fwrite(m_out.data(), 1, m_out.size(), stderr);
        std::fflush(stderr);
    }
    m_out.clear();
}

void logger::Flush() { m_writer->Flush(); }

void logger::FlushWithin(uint32_t waitMs) { m_writer->FlushWithin(waitMs); }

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
    Flush();  // records queued before go where they were meant to
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hasHook.store(static_cast<bool>(hook));
    m_hook = std::move(hook);
}

logger& ProcessLogger() {
    static logger* instance = [] {
        logger* created = new logger;
        g_processLogger.store(created);
        return created;
    }();
    return *instance;
}

}  // namespace yall

namespace fpd {

void TracePacket(CLog* log, const unsigned char* data, int32_t length, const char* tag, int32_t level) {
    const LogLevel lvl = level == 0 ? LogLevel::Debug : level == 1 ? LogLevel::Info : LogLevel::Warn;
    if (log == nullptr || !log->Enabled(lvl)) return;  // nothing to build for a filtered line
    log->Trace(lvl, tag, data, length);
}

}  // namespace fpd
