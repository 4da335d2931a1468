/*
 * Follows a growing log file by byte offset and keeps the newest warn and alarm lines. Each Poll
 * reopens the file, reads what lies past the offset and joins it to the unfinished line of the
 * last call. Complete lines go through ParseLogLine, and the oldest kept line drops out beyond the
 * limit.
 */
#include "LogTail.h"

#include "../OpenWatch.h"

#include <cstdio>
#include <fstream>

namespace fpdctl {
namespace view {

CLogTail::CLogTail(std::string path, size_t keep) : m_path(std::move(path)), m_keep(keep) {
    // Opened at its end, so tellg gives the size. If there is no file yet the offset stays 0, and
    // one created later is read from its start.
    std::ifstream in(m_path, std::ios::binary | std::ios::ate);
    if (in) m_offset = static_cast<uint64_t>(in.tellg());
    m_started = true;
}

void CLogTail::Poll() {
    std::ifstream in(m_path, std::ios::binary | std::ios::ate);
    if (!in) return;
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    if (size < m_offset) m_offset = 0;  // a new file
    if (size == m_offset) return;
    // At most the last 256 KiB of what is new.
    if (size - m_offset > (256u << 10)) {
        // Growth from 1,000,000 to 2,000,000 bytes moves the offset to 1,737,856. The held partial
        // line is dropped because its continuation is skipped.
        m_offset = size - (256u << 10);
        m_partial.clear();
    }
    std::string chunk(static_cast<size_t>(size - m_offset), '\0');
    in.seekg(static_cast<std::streamoff>(m_offset));
    in.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in.gcount()));
    // Advances by what was really read, so a short read is continued at the next Poll.
    m_offset += chunk.size();
    m_partial += chunk;
    size_t start = 0, end;
    while ((end = m_partial.find('\n', start)) != std::string::npos) {
        std::string line = m_partial.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        LogLine parsed;
        if (!ParseLogLine(line, &parsed) || (parsed.level != "warn" && parsed.level != "alarm")) continue;
        m_lines.push_back(TailLine{parsed.level, line});
        if (m_lines.size() > m_keep) m_lines.pop_front();
    }
    // Keeps the text after the last newline until the rest of that line arrives.
    m_partial.erase(0, start);
}

}  // namespace view
}  // namespace fpdctl
