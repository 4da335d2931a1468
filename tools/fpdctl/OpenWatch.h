// What fpdctl tells about an Open while it runs and after it failed, read
// from the library's log file (the only place the library says why):
//
//   - while Open waits, a progress line (a redrawn line on a terminal, a
//     line per step otherwise): binding, handshake attempt k of 3, image
//     connection attempt k of 3;
//   - after a failed Open, the log's path and the lines written since Open
//     began that name the cause: warn and always lines, and the handshake
//     and image-connection lines.
#ifndef FPDCTL_OPENWATCH_H
#define FPDCTL_OPENWATCH_H

#include "Cli.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fpdctl {

// One line of the library's log: "<date> <time> [level] [thread] message".
struct LogLine {
    std::string level;
    std::string message;
};
bool ParseLogLine(const std::string& text, LogLine* out);

// The lines of an Open that name what happened (see above).
bool NamesTheCause(const LogLine& line);

// "tcp_connect_handler code:111" with the system's text for the number
// appended, where the line ends in such a number; other lines unchanged.
std::string WithErrorText(const std::string& message);

// Prints, after a failed Open, the cause in a sentence (when the log tells
// it), the log's path and the cause lines.
void ReportCause(std::FILE* out, const std::string& summary, const std::string& shownLogPath,
                 const std::vector<std::string>& cause, bool logRead);

// What the log told of one Open, for ReportCause.
struct OpenLog {
    std::vector<std::string> cause;
    std::string summary;
    bool read = false;
};

// Runs open() while an OpenWatch follows logPath, with setSettingUp(true)
// before the watch starts and setSettingUp(false) after it stopped; returns
// what open() returned and the log's account of it in *log.
int32_t WatchedOpen(Console& con, const std::string& logPath, const std::string& prefix,
                    const std::function<void(bool)>& setSettingUp, const std::function<int32_t()>& open,
                    OpenLog* log);

class OpenWatch {
public:
    OpenWatch(Console& con, const std::string& logPath, const std::string& prefix);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Before Open: notes where the log ends now and starts following it.
    void Start();
    // After Open returned: reads what is left and stops following.
    void Stop();
    // The lines since Start that name the cause, "[level] message".
    std::vector<std::string> CauseLines();
    // The cause of a failed Open in a sentence; empty when the log does not
    // tell it.
    std::string Cause();
    // Whether the log file could be read at all.
    bool LogRead();

private:
    void Follow();
    void ReadNew();
    void Step(const LogLine& line);
    void ShowState();

    Console& m_con;
    const std::string m_path;
    const std::string m_prefix;  // "Open: " or the like, before each progress text
    const bool m_terminal;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;  // guards everything below
    uint64_t m_offset = 0;
    bool m_read = false;
    std::string m_partial;  // a line not yet ended
    std::vector<std::string> m_cause;
    std::string m_state;  // the progress text after the lines read so far
    std::string m_shown;  // the progress text shown last
    int m_handshakeFailures = 0;
    int m_connectFailures = 0;
    bool m_occupied = false;
    std::string m_bindFailed;  // the port whose bind failed
};

}  // namespace fpdctl

#endif
