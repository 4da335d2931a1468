// Win32 implementation of the kernel services of Platform.h.
#include "platform/Platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace fpd {
namespace platform {

namespace {
// Maps the same services onto Win32 objects and calls. The lock lives in raw bytes inside its
// class, which Native views as a CRITICAL_SECTION, so these assertions must hold before any method
// touches it. The event is a kernel handle that may be null, and its methods allow for that. Log
// files are opened by handle, checked, then wrapped in a descriptor and a stream, each taking over
// ownership from the one before. RenameLogFile goes back from the stream to the handle to compare
// file identities.
static_assert(sizeof(CRITICAL_SECTION) <= 40, "CCriticalSection storage too small");
static_assert(alignof(CRITICAL_SECTION) <= 8, "CCriticalSection storage misaligned");

CRITICAL_SECTION* Native(unsigned char* storage) {
    return reinterpret_cast<CRITICAL_SECTION*>(storage);
}
}  // namespace

// The section is initialised in place and must stay at that address, since Windows does not allow
// a CRITICAL_SECTION to be copied or moved.
CCriticalSection::CCriticalSection(uint32_t spinCount) : m_spinCount(spinCount) {
    // Cannot fail from Vista on; the section is re-entrant by nature.
    (void)::InitializeCriticalSectionAndSpinCount(Native(m_native), spinCount);
}

// No thread may still hold or wait for the section at this point.
CCriticalSection::~CCriticalSection() { ::DeleteCriticalSection(Native(m_native)); }

// The owning thread may enter again without blocking, but each entry needs its own Leave.
void CCriticalSection::Enter() { ::EnterCriticalSection(Native(m_native)); }

bool CCriticalSection::TryEnter() { return ::TryEnterCriticalSection(Native(m_native)) != FALSE; }

void CCriticalSection::Leave() { ::LeaveCriticalSection(Native(m_native)); }

// The first FALSE selects auto-reset, the second starts the event unsignalled. A failed creation
// leaves m_handle null.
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
    // An infinite wait becomes a sleep of 0, since nothing could ever signal a missing event and
    // the thread would never return.
    if (m_handle == nullptr) {
        // No event object (creation failed): behave as a wait that times out.
        ::Sleep(timeoutMs == INFINITE ? 0 : timeoutMs);
        return false;
    }
    // A satisfied wait resets the event in the same step, so one Set releases one waiter. Time-out
    // and failure both return false.
    return ::WaitForSingleObject(m_handle, timeoutMs) == WAIT_OBJECT_0;
}

// Milliseconds since system start, wrapping after about 49.7 days; take differences in unsigned
// arithmetic.
uint32_t TickCount() { return static_cast<uint32_t>(::GetTickCount()); }

void SleepMs(uint32_t ms) { ::Sleep(ms); }

void YieldThread() { ::Sleep(0); }

int64_t CurrentThreadId() { return static_cast<int64_t>(::GetCurrentThreadId()); }

void SetThreadPriorityOf(int64_t threadId, int32_t priority) {
    // Windows priorities apply as they are; a value the system does not know
    // is refused by SetThreadPriority and leaves the thread unchanged.
    HANDLE thread = ::OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE,
                                 static_cast<DWORD>(threadId));
    // The thread may have ended or access may be denied; the request is then dropped silently.
    if (thread == nullptr) return;
    (void)::SetThreadPriority(thread, priority);
    ::CloseHandle(thread);
}

std::wstring AnsiToWide(const char* text) {
    std::wstring out;
    if (text == nullptr || *text == 0) return out;
    // A length of -1 means null-terminated, and the terminator is counted: "abc" needs 4, and the
    // result is cut back to 3.
    const int needed = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (needed > 0) {
        out.resize(static_cast<size_t>(needed));
        const int written = ::MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], needed);
        if (written > 0) {
            out.resize(static_cast<size_t>(written - 1));  // without the terminator
            return out;
        }
        // Drops the zero-filled buffer, otherwise the fallback would append its characters after
        // it.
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
    // The conversion call rejects a length of 0, so empty text is answered beforehand.
    if (text.empty()) return out;
    // UTF-16 in, UTF-8 out; an unpaired surrogate becomes U+FFFD.
    const int length = static_cast<int>(text.size());
    // With an explicit length no terminator is counted and embedded nulls are converted like other
    // characters. A lone U+20AC needs 3 bytes.
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return out;
    out.resize(static_cast<size_t>(needed));
    const int written =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, &out[0], needed, nullptr, nullptr);
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

bool FileExists(const char* path) { return path != nullptr && ::_access(path, 0) == 0; }

namespace {

// For codes from GetLastError. The C runtime's errno is another numbering, which OpenLogFile
// renders through generic_category.
std::string SystemMessage(DWORD code) {
    return boost::system::system_category().message(static_cast<int>(code));
}

}  // namespace

// Creates the file if it is missing. The handle has append access without general write access, so
// writes land at the end.
std::FILE* OpenLogFile(const std::wstring& path, std::string* error) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link (symbolic link, junction,
    // mount point) itself, which is then refused, instead of its target.
    // FILE_SHARE_DELETE lets rotation rename the file while it is open.
    const HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (error != nullptr) *error = SystemMessage(::GetLastError());
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const char* refusal = nullptr;
    // The name is queried as well as the handle, and a reparse point seen by either refuses the
    // file. If this query fails, the handle's attributes decide.
    const DWORD named = ::GetFileAttributesW(path.c_str());
    if (named != INVALID_FILE_ATTRIBUTES && (named & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        refusal = "a reparse point (a link)";
    } else if (::GetFileInformationByHandle(handle, &info) == 0) {
        refusal = "its attributes cannot be read";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        refusal = "a reparse point (a link)";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        refusal = "not a regular file";
    }
    // No descriptor owns the handle yet, so it has to be closed directly.
    if (refusal != nullptr) {
        ::CloseHandle(handle);
        if (error != nullptr) *error = refusal;
        return nullptr;
    }
    // On success the descriptor owns the handle, so from here on only the descriptor, or later the
    // stream, may be closed. Text mode writes each newline as two bytes.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_TEXT);
    if (fd < 0) {
        ::CloseHandle(handle);
        if (error != nullptr) *error = "no descriptor for it";
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "a");
    if (file == nullptr) {
        if (error != nullptr) *error = std::generic_category().message(errno);
        ::_close(fd);  // closes the handle too
    }
    return file;
}

// Bytes in the file, without what the stream still buffers. The -1 of a failed query becomes 0.
uint64_t FileSizeOf(std::FILE* file) {
    if (file == nullptr) return 0;
    const __int64 size = ::_filelengthi64(::_fileno(file));
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

bool RenameLogFile(std::FILE* open, const std::wstring& from, const std::wstring& to, std::string* error) {
    BY_HANDLE_FILE_INFORMATION opened, named;
    // This handle is borrowed from the stream and must not be closed here.
    const HANDLE openHandle = open != nullptr ? reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(open)))
                                              : INVALID_HANDLE_VALUE;
    // Opens whatever now bears the name, without following a link. Backup semantics let even a
    // directory open, so that the comparison can reject it.
    const HANDLE namedHandle =
        ::CreateFileW(from.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Stays false if either handle is missing or a query fails, so a rename needs positive proof
    // of identity.
    bool same = false;
    if (openHandle != INVALID_HANDLE_VALUE && namedHandle != INVALID_HANDLE_VALUE &&
        ::GetFileInformationByHandle(openHandle, &opened) != 0 &&
        ::GetFileInformationByHandle(namedHandle, &named) != 0) {
        // The volume serial number and both halves of the file index identify a file, as device
        // and inode do on POSIX.
        same = (named.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
               named.dwVolumeSerialNumber == opened.dwVolumeSerialNumber &&
               named.nFileIndexHigh == opened.nFileIndexHigh && named.nFileIndexLow == opened.nFileIndexLow;
    }
    // Closed before the move, so the rename does not run against this function's own extra handle.
    if (namedHandle != INVALID_HANDLE_VALUE) ::CloseHandle(namedHandle);
    if (!same) {
        if (error != nullptr) *error = "the name no longer refers to the log file";
        return false;
    }
    // MoveFileEx renames a link at the new name itself, never its target.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
    if (error != nullptr) *error = SystemMessage(::GetLastError());
    return false;
}

// The root of the system drive: writable by administrators only.
const char* DefaultDebugMarkerPath() { return "c:\\FpdDebug.dbg"; }

wchar_t PathSeparator() { return L'\\'; }

// Windows accepts both characters in paths, though PathSeparator yields only the backslash.
bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace platform
}  // namespace fpd
