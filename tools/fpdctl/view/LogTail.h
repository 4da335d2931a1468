// The last warn and alarm lines of the library's log file, read as the file
// grows. One thread calls it (the view's I/O thread).
#ifndef FPDCTL_VIEW_LOGTAIL_H
#define FPDCTL_VIEW_LOGTAIL_H

#include <cstdint>
#include <deque>
#include <string>

namespace fpdctl {
namespace view {

struct TailLine {
    std::string level;
    std::string text;  // the whole line as the log has it
};

class CLogTail {
public:
    CLogTail(std::string path, size_t keep = 20);
    // Reads what was added since the last call (from the file's end as it
    // was when made, so that earlier runs' lines stay out).
    void Poll();
    const std::deque<TailLine>& Lines() const { return m_lines; }

private:
    const std::string m_path;
    const size_t m_keep;
    uint64_t m_offset = 0;
    bool m_started = false;
    std::string m_partial;
    std::deque<TailLine> m_lines;
};

}  // namespace view
}  // namespace fpdctl

#endif
