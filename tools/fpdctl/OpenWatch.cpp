/*
 * Follows the library's log file while a blocking Open runs and turns its lines into a live state
 * and, when Open fails, a cause. WatchedOpen runs Open on the calling thread while a second thread
 * reads what was appended, cuts it into lines, passes them to Step and shows the resulting state.
 * Start has to come before Open, because the file size it notes separates the lines of this Open
 * from older ones. Stop joins the thread and reads once more, so the results are collected after
 * it. The state shared by both threads is guarded by m_lock.
 */
#include "OpenWatch.h"

#include "Terminal.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <system_error>

namespace fpdctl {

namespace {

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// Expects "prefix [level] [thread] message". From "12:00 [warn] [7] Handshake timeout!" it takes
// the level "warn" and the message "Handshake timeout!". A line of another shape gives false and
// leaves *out untouched.
bool ParseLogLine(const std::string& text, LogLine* out) {
    const size_t open = text.find(" [");
    if (open == std::string::npos) return false;
    const size_t close = text.find("] [", open + 2);
    if (close == std::string::npos) return false;
    const size_t threadEnd = text.find("] ", close + 3);
    if (threadEnd == std::string::npos) return false;
    out->level = text.substr(open + 2, close - open - 2);
    out->message = text.substr(threadEnd + 2);
    return true;
}

bool NamesTheCause(const LogLine& line) {
    if (line.level == "warn" || line.level == "always") return true;
    const std::string& m = line.message;
    // The missing first letter lets one search match both "Handshake" and "handshake".
    return Has(m, "andshake") || Has(m, "Tcp connect") || Has(m, "tcp_connect");
}

// Adds the system's text for an error number that ends the message. Anything but digits after the
// last "code:", apart from a leading minus, returns the message unchanged, so "code:12a" gets no
// explanation.
std::string WithErrorText(const std::string& message) {
    const size_t at = message.rfind("code:");
    if (at == std::string::npos || at + 5 >= message.size()) return message;
    for (size_t i = at + 5; i < message.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(message[i])) && !(i == at + 5 && message[i] == '-'))
            return message;
    const int code = std::stoi(message.substr(at + 5));
    return message + " (" + std::system_category().message(code) + ")";
}

int32_t WatchedOpen(Console& con, const std::string& logPath, const std::string& prefix,
                    const std::function<void(bool)>& setSettingUp, const std::function<int32_t()>& open,
                    OpenLog* log) {
    OpenWatch watch(con, logPath, prefix);
    setSettingUp(true);
    watch.Start();
    const int32_t rc = open();
    watch.Stop();
    setSettingUp(false);
    // Collected after Stop, whose last read picks up lines written just before Open returned.
    log->cause = watch.CauseLines();
    log->summary = watch.Cause();
    log->read = watch.LogRead();
    return rc;
}

void ReportCause(std::FILE* out, const std::string& summary, const std::string& shownLogPath,
                 const std::vector<std::string>& cause, bool logRead) {
    if (!summary.empty()) std::fprintf(out, "cause: %s\n", summary.c_str());
    if (!logRead) {
        std::fprintf(out, "library log %s: not written (the library names the reason above)\n",
                     shownLogPath.c_str());
        return;
    }
    if (cause.empty()) {
        std::fprintf(out, "library log %s: no line about this Open (a log priority of 4 writes only always-lines)\n",
                     shownLogPath.c_str());
        return;
    }
    std::fprintf(out, "library log %s, its lines since Open began:\n", shownLogPath.c_str());
    for (const auto& line : cause) std::fprintf(out, "  %s\n", line.c_str());
}

OpenWatch::OpenWatch(Console& con, const std::string& logPath, const std::string& prefix)
    : m_con(con), m_path(logPath), m_prefix(prefix), m_terminal(StdoutIsTerminal()) {}

// Destroying a std::thread that is still joinable ends the program, so this covers leaving early
// by an exception. After an explicit Stop it does nothing.
OpenWatch::~OpenWatch() { Stop(); }

void OpenWatch::Start() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::ifstream in(m_path, std::ios::binary | std::ios::ate);
        // A log of 5000 bytes from an earlier run is read from byte 5000 on; a file that does not
        // exist yet is read from 0.
        m_offset = in ? static_cast<uint64_t>(in.tellg()) : 0;
        // Setting both to the same text keeps ShowState from printing the first state as a line;
        // only a terminal shows it.
        m_state = m_shown = "binding the local ports";
        if (m_terminal) m_con.Progress(m_prefix + m_shown);
    }
    // Must be cleared before the thread starts, or Follow could see the old value and return at
    // once.
    m_stop = false;
    m_thread = std::thread([this] { Follow(); });
}

void OpenWatch::Stop() {
    if (!m_thread.joinable()) return;
    m_stop = true;
    // Joined before the lock is taken: Follow needs the same lock to finish its pass, so the
    // reverse order could deadlock.
    m_thread.join();
    std::lock_guard<std::mutex> lock(m_lock);
    ReadNew();
    if (m_terminal) m_con.ClearProgress();
}

std::vector<std::string> OpenWatch::CauseLines() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_cause;
}

// The order matters: a bind failure and an explicit refusal are definite, so they win over counted
// failures. An empty string means that the log gave no cause.
std::string OpenWatch::Cause() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bindFailed.empty()) return m_bindFailed + " could not be bound (the lines below name it and the reason)";
    if (m_occupied) return "the detector answered that it serves another host";
    if (m_handshakeFailures >= 3)
        return "nothing answered the handshake (3 attempts): no detector at that address and port, or it ignores "
               "handshakes";
    if (m_connectFailures >= 3)
        return "the detector answered the handshake, but the image connection failed 3 times (refused, or dropped "
               "at once)";
    return "";
}

bool OpenWatch::LogRead() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_read;
}

void OpenWatch::Follow() {
    // Open takes seconds at most; a look every 20 ms keeps up with it.
    while (!m_stop) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            ReadNew();
            ShowState();
        }
        // Sleeping in two short steps, outside the lock, lets Stop return after about 10 ms.
        for (int i = 0; i < 2 && !m_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Called with m_lock held, as are Step and ShowState. The file is opened anew each time, so one
// that appears or is replaced during Open is picked up.
void OpenWatch::ReadNew() {
    std::ifstream in(m_path, std::ios::binary | std::ios::ate);
    if (!in) return;
    m_read = true;
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    if (size < m_offset) {  // the file was rotated: the new one is read from its start
        m_offset = 0;
        m_partial.clear();
    }
    if (size == m_offset) return;
    std::string chunk(static_cast<size_t>(size - m_offset), '\0');
    in.seekg(static_cast<std::streamoff>(m_offset));
    in.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
    // A read may deliver less than the size promised; the offset then advances only by what
    // arrived, and the rest follows in the next pass.
    chunk.resize(static_cast<size_t>(in.gcount()));
    m_offset += chunk.size();
    m_partial += chunk;
    size_t begin = 0;
    for (size_t end = m_partial.find('\n'); end != std::string::npos; end = m_partial.find('\n', begin)) {
        LogLine line;
        if (ParseLogLine(m_partial.substr(begin, end - begin), &line)) Step(line);
        begin = end + 1;
    }
    // Keeps an unfinished last line: after "abc\nde" the line "abc" has been handled and "de"
    // waits for its remainder.
    m_partial.erase(0, begin);
}

// Updates the state, the failure counters and the cause from one line. The searches depend on the
// library's exact wording, so a changed message would go unnoticed here. The first handshake
// timeout leads to "attempt 2 of 3"; the third empties the state, as no further attempt follows.
void OpenWatch::Step(const LogLine& line) {
    const std::string& m = line.message;
    if (NamesTheCause(line)) m_cause.push_back("[" + line.level + "] " + WithErrorText(m));
    // The state after this line; empty when there is nothing to wait for.
    if (Has(m, "Setup HeartBeat connection succeed!")) {
        m_state = "handshake attempt 1 of 3";
    } else if (Has(m, "Handshake timeout!")) {
        ++m_handshakeFailures;
        m_state = m_handshakeFailures < 3 ? "handshake attempt " + std::to_string(m_handshakeFailures + 1) + " of 3" : "";
    } else if (Has(m, "Handshake failed(FPD occupied)!")) {
        m_occupied = true;
        m_state.clear();
    } else if (Has(m, "Handshake succeed!") || Has(m, "Setup Tcp connection succeed!")) {
        m_state.clear();
    } else if (Has(m, "Start Tcp connect!")) {
        m_state = "image connection attempt 1 of 3";
    } else if (Has(m, "Setup Tcp connection failed!")) {
        ++m_connectFailures;
        m_state = m_connectFailures < 3 ? "image connection attempt " + std::to_string(m_connectFailures + 1) + " of 3"
                                        : "";
    } else if (Has(m, "Setup Cmd connection failed!")) {
        m_bindFailed = "the command port";
    } else if (Has(m, "Setup HeartBeat Connection failed!")) {
        m_bindFailed = "the heartbeat port";
    }
    // A further attempt follows a failure: as a line, it is shown even when
    // read late, so that every failed attempt is told.
    const bool retry = Has(m, "Handshake timeout!") || Has(m, "Setup Tcp connection failed!");
    if (retry && !m_terminal && !m_state.empty()) {
        // Marks the state as shown, so that ShowState does not print the same line again.
        m_shown = m_state;
        m_con.StampedLine(m_prefix + m_state);
    }
}

void OpenWatch::ShowState() {
    // Otherwise only the state after all the lines read so far: a first
    // attempt that is already over is not shown late.
    if (m_state == m_shown) return;
    m_shown = m_state;
    if (m_terminal) {
        if (m_state.empty()) m_con.ClearProgress();
        else m_con.Progress(m_prefix + m_state);
    } else if (!m_state.empty()) {
        m_con.StampedLine(m_prefix + m_state);
    }
}

}  // namespace fpdctl
