// POSIX implementation of the kernel services of Platform.h.
#include "platform/Platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace fpd {
namespace platform {

// Backs the lock, event, clock, thread and log file services with standard C++ primitives and
// Linux system calls. A lock is first tried up to the spin count and only then waited for, so a
// spin count of 0 blocks at once. An event is one flag under a mutex, which Set raises and a
// successful Wait takes down. Log paths pass through WideToUtf8 to the kernel. OpenLogFile vets
// the file it has opened, and RenameLogFile wants that stream still open, to prove that the name
// means the same file.
void CCriticalSection::Enter() {
    for (uint32_t i = 0; i < m_spinCount; ++i) {
        if (m_mutex.try_lock()) return;
    }
    m_mutex.lock();
}

// The flag outlasts the call, so a Set with no waiter satisfies the next Wait. Two Sets before a
// Wait merge into one.
void CAutoResetEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = true;
    }
    // Notified after the mutex is released, so the woken thread does not run straight into a held
    // lock.
    m_cond.notify_one();
}

void CAutoResetEvent::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = false;
}

bool CAutoResetEvent::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate absorbs spurious wake-ups and is checked before sleeping, so a time-out of 0
    // polls the flag.
    if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [this] { return m_signalled; })) {
        return false;
    }
    // Cleared under the same lock that saw it set, so one Set releases a single waiter.
    m_signalled = false;
    return true;
}

uint32_t TickCount() {
    using namespace std::chrono;
    // Cut to 32 bits, the count wraps about every 49.7 days. Compare ticks by unsigned
    // subtraction, which stays right across one wrap.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void YieldThread() { sched_yield(); }

// The kernel's thread id, not the pthread handle: setpriority in SetThreadPriorityOf needs this
// number to reach a single thread.
int64_t CurrentThreadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

void SetThreadPriorityOf(int64_t threadId, int32_t priority) {
    // Windows priorities run from -15 (idle) to 15 (time critical); map
    // them onto nice values. Raising the priority needs privilege and is
    // simply refused otherwise.
    int nice = -priority * 5;
    // Priority 2 gives nice -10; 15 gives -75, held at -20; -15 gives 75, held at 19.
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), nice);
}

// Decodes UTF-8, falling back to Latin-1 one byte at a time, so malformed text still yields
// characters. Null gives an empty string.
std::wstring AnsiToWide(const char* text) {
    std::wstring out;
    if (text == nullptr) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        unsigned char c = *p;
        uint32_t cp = 0;
        int extra = 0;
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            extra = -1;
        }
        bool valid = extra > 0;
        // The terminating zero is no continuation byte, so a sequence cut short by the end of the
        // text stops here before reading beyond it. E2 82 AC builds 0x2, 0x82, then 0x20AC.
        for (int i = 1; valid && i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Reject overlong forms, surrogates and values past U+10FFFF.
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // The test of valid comes first because extra may be -1, which must not index kMin.
        if (valid && (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
            valid = false;
        }
        // Only the lead byte is consumed; the bytes after it are decoded afresh. The overlong C0
        // 80 thus becomes U+00C0 and U+0080.
        if (!valid) {
            out.push_back(static_cast<wchar_t>(c));  // Latin-1
            ++p;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        p += extra + 1;
    }
    return out;
}

std::string WideToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto cp = static_cast<uint32_t>(wc);
        // Values that UTF-8 cannot carry become the replacement character. A negative wchar_t is
        // huge once unsigned and lands here too.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // U+20AC is split into 4, 6 and 6 bits: E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {

// The reason a log file is refused, or null when it may be written.
const char* RefusalOf(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != ::geteuid()) return "owned by another user";
    // A count of 0, a file already unlinked, is refused as well.
    if (st.st_nlink != 1) return "it has other hard links";
    return nullptr;
}

}  // namespace

// The checks run on the descriptor, not the name, so they describe the very file that will be
// written. On success the caller owns the stream.
std::FILE* OpenLogFile(const std::wstring& path, std::string* error) {
    // O_NONBLOCK: a FIFO at the name must not hold the open; cleared below.
    const int fd = ::open(WideToUtf8(path).c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0640);
    if (fd < 0) {
        if (error != nullptr) {
            *error = errno == ELOOP ? "a symbolic link" : std::generic_category().message(errno);
        }
        return nullptr;
    }
    struct stat st;
    const char* refusal = ::fstat(fd, &st) != 0 ? "its status cannot be read" : RefusalOf(st);
    // F_SETFL replaces the status flags as a set, so O_APPEND is given again while O_NONBLOCK
    // drops out.
    if (refusal == nullptr && ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) refusal = "its flags cannot be set";
    std::FILE* file = refusal == nullptr ? ::fdopen(fd, "a") : nullptr;
    if (file == nullptr) {
        // The message is built before close(), which may change errno. Once fdopen has succeeded,
        // the stream owns the descriptor.
        if (error != nullptr) *error = refusal != nullptr ? refusal : std::generic_category().message(errno);
        ::close(fd);
    }
    return file;
}

// Counts what has reached the file, not text still in the stream's buffer. A failure reads as 0,
// like an empty file.
uint64_t FileSizeOf(std::FILE* file) {
    struct stat st;
    if (file == nullptr || ::fstat(::fileno(file), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool RenameLogFile(std::FILE* open, const std::wstring& from, const std::wstring& to, std::string* error) {
    const std::string fromPath = WideToUtf8(from);
    struct stat opened, named;
    // Device and inode together identify a file. lstat reports a symbolic link as itself, so a
    // link put at the name fails the regular file test.
    if (open == nullptr || ::fstat(::fileno(open), &opened) != 0 || ::lstat(fromPath.c_str(), &named) != 0 ||
        !S_ISREG(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        if (error != nullptr) *error = "the name no longer refers to the log file";
        return false;
    }
    // rename() acts on the names themselves: a link at either is never followed.
    if (std::rename(fromPath.c_str(), WideToUtf8(to).c_str()) == 0) return true;
    if (error != nullptr) *error = std::generic_category().message(errno);
    return false;
}

// stat follows links: a dangling link counts as absent, a directory as present.
bool FileExists(const char* path) {
    struct stat st;
    return path != nullptr && ::stat(path, &st) == 0;
}

// Root-owned location: the marker switches off a safety check, so it must
// not live in a directory that any user can write to.
const char* DefaultDebugMarkerPath() { return "/etc/fpdconn/FpdDebug.dbg"; }

wchar_t PathSeparator() { return L'/'; }

bool IsPathSeparator(wchar_t c) { return c == L'/'; }  // a backslash is an ordinary character here

}  // namespace platform
}  // namespace fpd
