// The platform seam: every operating-system service the library uses.
// The rest of the library includes only this header (and Boost); the
// implementations live in platform/posix/ and platform/win32/.
#ifndef FPDCONN_PLATFORM_PLATFORM_H
#define FPDCONN_PLATFORM_PLATFORM_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace fpd {
namespace platform {

// A lock that the holding thread may enter again (every lock of the
// connection relies on re-entry). Spins up to spinCount tries before it
// blocks, like a critical section with a spin count.
class CCriticalSection {
public:
#if defined(_WIN32)
    explicit CCriticalSection(uint32_t spinCount = 1024);
    ~CCriticalSection();
#else
    explicit CCriticalSection(uint32_t spinCount = 1024) : m_spinCount(spinCount) {}
#endif
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter();
#if defined(_WIN32)
    bool TryEnter();
    void Leave();
#else
    bool TryEnter() { return m_mutex.try_lock(); }
    void Leave() { m_mutex.unlock(); }
#endif
    uint32_t SpinCount() const { return m_spinCount; }

    // Lockable interface, so std::lock_guard works.
    void lock() { Enter(); }
    void unlock() { Leave(); }

private:
#if defined(_WIN32)
    // A CRITICAL_SECTION (40 bytes on x64), kept opaque so that this header
    // does not pull in <windows.h>; platform/win32 checks the size.
    alignas(8) unsigned char m_native[40];
#else
    std::recursive_mutex m_mutex;
#endif
    uint32_t m_spinCount;
};

using CsLock = std::lock_guard<CCriticalSection>;

// Auto-reset event: Set wakes one waiter (or the next one) and resets
// itself when a wait consumes it. Uses standard primitives only, so it is
// never an interruption point of the worker threads.
class CAutoResetEvent {
public:
#if defined(_WIN32)
    CAutoResetEvent();
    ~CAutoResetEvent();
#else
    CAutoResetEvent() = default;
#endif
    CAutoResetEvent(const CAutoResetEvent&) = delete;
    CAutoResetEvent& operator=(const CAutoResetEvent&) = delete;

    void Set();
    void Reset();
    // True when the event was signalled within timeoutMs; consumes it.
    bool Wait(uint32_t timeoutMs);

private:
#if defined(_WIN32)
    void* m_handle;  // an auto-reset event object (HANDLE)
#else
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signalled = false;
#endif
};

// Millisecond tick counter: 32 bits, monotonic, wraps after ~49.7 days.
// Users compare ticks by unsigned difference, which holds across the wrap.
uint32_t TickCount();

void SleepMs(uint32_t ms);
// Gives up the rest of the time slice (a zero-length sleep).
void YieldThread();

// Native id of the calling thread, for log lines and priority changes.
int64_t CurrentThreadId();
// Applies a Windows-style thread priority (0 normal, negative lower,
// positive higher) to a thread; ignored where the OS refuses it.
void SetThreadPriorityOf(int64_t threadId, int32_t priority);

// ANSI-code-page text to wide text. Decodes UTF-8 and falls back to
// Latin-1 byte by byte where it is not valid; never fails.
std::wstring AnsiToWide(const char* text);
// Wide text to UTF-8, for log files.
std::string WideToUtf8(const std::wstring& text);

bool FileExists(const char* path);

// Opens the log file at a wide path for appending, creating it with
// permissions 0640 (before the umask) when it does not exist. A file that
// could be turned against its writer is refused: a symbolic link at the
// name (on Windows any reparse point), a file another user owns, one that
// is not a regular file or has other hard links (on POSIX). Null when it is
// refused or cannot be opened, with the reason in *error when given.
// Windows opens by the wide name itself, since a narrow name there is read
// in the ANSI code page, not as UTF-8.
std::FILE* OpenLogFile(const std::wstring& path, std::string* error = nullptr);
// Size in bytes of an open file; 0 when it cannot be told.
uint64_t FileSizeOf(std::FILE* file);
// Renames the open log file from its name to another, replacing what has
// that name (a link there is replaced, never followed); only while from
// still names the open file itself, not a link put there since. False with
// the reason in *error when it does not.
bool RenameLogFile(std::FILE* open, const std::wstring& from, const std::wstring& to, std::string* error);

// Path of the debug marker file whose presence switches off the heartbeat
// time-out. A constant of the platform; tests may point it elsewhere.
std::string DebugMarkerPath();
void SetDebugMarkerPathForTest(const std::string& path);
// The platform's constant behind DebugMarkerPath.
const char* DefaultDebugMarkerPath();

// Separator appended to a log directory that lacks one.
wchar_t PathSeparator();
bool IsPathSeparator(wchar_t c);

}  // namespace platform
}  // namespace fpd

#endif
