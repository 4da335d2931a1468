// Win32 implementation of the kernel services of Platform.h.
#include "platform/Platform.h"

#include <windows.h>

#include <io.h>

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace fpd {
namespace platform {

namespace {
static_assert(sizeof(CRITICAL_SECTION) <= 40, "CCriticalSection storage too small");
static_assert(alignof(CRITICAL_SECTION) <= 8, "CCriticalSection storage misaligned");

CRITICAL_SECTION* Native(unsigned char* storage) {
    return reinterpret_cast<CRITICAL_SECTION*>(storage);
}
}  // namespace

CCriticalSection::CCriticalSection(uint32_t spinCount) : m_spinCount(spinCount) {
    // Cannot fail from Vista on; the section is re-entrant by nature.
    (void)::InitializeCriticalSectionAndSpinCount(Native(m_native), spinCount);
}

CCriticalSection::~CCriticalSection() { ::DeleteCriticalSection(Native(m_native)); }

void CCriticalSection::Enter() { ::EnterCriticalSection(Native(m_native)); }

bool CCriticalSection::TryEnter() { return ::TryEnterCriticalSection(Native(m_native)) != FALSE; }

void CCriticalSection::Leave() { ::LeaveCriticalSection(Native(m_native)); }

CAutoResetEvent::CAutoResetEvent() : m_handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

CAutoResetEvent::~CAutoResetEvent() {
    if (m_handle != nullptr) ::CloseHandle(m_handle);
}

void CAutoResetEvent::Set() {
    if (m_handle != nullptr) ::SetEvent(m_handle);
}

void CAutoResetEvent::Reset() {
    if (m_handle != nullptr) ::ResetEvent(m_handle);
}

bool CAutoResetEvent::Wait(uint32_t timeoutMs) {
    if (m_handle == nullptr) {
        // No event object (creation failed): behave as a wait that times out.
        ::Sleep(timeoutMs == INFINITE ? 0 : timeoutMs);
        return false;
    }
    return ::WaitForSingleObject(m_handle, timeoutMs) == WAIT_OBJECT_0;
}

uint32_t TickCount() { return static_cast<uint32_t>(::GetTickCount()); }

void SleepMs(uint32_t ms) { ::Sleep(ms); }

void YieldThread() { ::Sleep(0); }

int64_t CurrentThreadId() { return static_cast<int64_t>(::GetCurrentThreadId()); }

void SetThreadPriorityOf(int64_t threadId, int32_t priority) {
    // Windows priorities apply as they are; a value the system does not know
    // is refused by SetThreadPriority and leaves the thread unchanged.
    HANDLE thread = ::OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE,
                                 static_cast<DWORD>(threadId));
    if (thread == nullptr) return;
    (void)::SetThreadPriority(thread, priority);
    ::CloseHandle(thread);
}

std::wstring AnsiToWide(const char* text) {
    std::wstring out;
    if (text == nullptr || *text == 0) return out;
    const int needed = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (needed > 0) {
        out.resize(static_cast<size_t>(needed));
        const int written = ::MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], needed);
        if (written > 0) {
            out.resize(static_cast<size_t>(written - 1));  // without the terminator
            return out;
        }
        out.clear();
    }
    // The conversion never fails with a valid code page; should it, widen
    // byte by byte (Latin-1) rather than lose the text.
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        out.push_back(static_cast<wchar_t>(*p));
    }
    return out;
}

std::string WideToUtf8(const std::wstring& text) {
    std::string out;
    if (text.empty()) return out;
    // UTF-16 in, UTF-8 out; an unpaired surrogate becomes U+FFFD.
    const int length = static_cast<int>(text.size());
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return out;
    out.resize(static_cast<size_t>(needed));
    const int written =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, &out[0], needed, nullptr, nullptr);
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

bool FileExists(const char* path) { return path != nullptr && ::_access(path, 0) == 0; }

std::FILE* OpenForAppend(const std::wstring& path, std::string* error) {
    std::FILE* file = ::_wfopen(path.c_str(), L"a");
    if (file == nullptr && error != nullptr) *error = std::generic_category().message(errno);
    return file;
}

uint64_t FileSizeOf(std::FILE* file) {
    if (file == nullptr) return 0;
    const __int64 size = ::_filelengthi64(::_fileno(file));
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

bool RenameReplacing(const std::wstring& from, const std::wstring& to, std::string* error) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
    if (error != nullptr) *error = boost::system::system_category().message(static_cast<int>(::GetLastError()));
    return false;
}

// The root of the system drive: writable by administrators only.
const char* DefaultDebugMarkerPath() { return "c:\\FpdDebug.dbg"; }

wchar_t PathSeparator() { return L'\\'; }

bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace platform
}  // namespace fpd
