#include "support/Log.h"

#include "platform/Platform.h"

#include <chrono>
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
        if (*p == 0) break;
        wchar_t conv = *p++;
        if (conv == L's' && length.empty()) {
            out += L"ls";
        } else if ((conv == L's' && length == L"h") || (conv == L'S' && length.empty())) {
            out += narrow;
        } else {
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

std::string TimeStamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
    return out;
}

}  // namespace

std::wstring FormatWideV(const wchar_t* format, va_list args) {
    if (format == nullptr) return std::wstring();
    std::wstring fmt = PortableFormat(format);
    wchar_t stackBuf[512];
    va_list copy;
    va_copy(copy, args);
    int n = std::vswprintf(stackBuf, sizeof stackBuf / sizeof stackBuf[0], fmt.c_str(), copy);
    va_end(copy);
    if (n >= 0) return std::wstring(stackBuf, static_cast<size_t>(n));
    // vswprintf does not report the size it needs: grow until it fits.
    for (size_t size = 2048; size <= (1u << 20); size *= 4) {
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

CLog::CLog(const std::wstring& path) : m_path(fpd::platform::WideToUtf8(path)) {
    m_file = fpd::platform::OpenForAppend(path);
}

CLog::~CLog() {
    if (m_file != nullptr) std::fclose(m_file);
}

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
    if (m_hook) m_hook(level, message);
    if (m_file == nullptr) return;
    std::string line = TimeStamp();
    line += " [";
    line += fpd::platform::WideToUtf8(LevelName(level));
    line += "] [";
    line += std::to_string(fpd::platform::CurrentThreadId());
    line += "] ";
    line += fpd::platform::WideToUtf8(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
}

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
    m_logGetter = [this]() -> CLog* { return m_log.get(); };
}

CLogAble::~CLogAble() = default;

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
    if (m_hook) {
        m_hook(level, record);
        return;
    }
    std::fprintf(stderr, "fpdconn %s\n", record.c_str());
}

void logger::SetHookForTest(std::function<void(int, const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

logger& ProcessLogger() {
    static logger* instance = new logger;
    return *instance;
}

}  // namespace yall
