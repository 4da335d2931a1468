// The framing the view finds frames with: the built-in demo framing or one
// loaded from a shared object (fpdconn/FpdViewFraming.h). The object keeps
// the library loaded and the framing's per-connection state, and frees both.
#ifndef FPDCTL_VIEW_FRAMING_H
#define FPDCTL_VIEW_FRAMING_H

#include "fpdconn/FpdViewFraming.h"

#include <memory>
#include <string>

namespace fpdctl {
namespace view {

// The demo framing's table (image chunks of the demo format, commands and
// heartbeats on the command channel).
const FpdViewFraming* DemoFramingTable(uint32_t hostVersion);

class CFraming {
public:
    // The demo framing.
    static std::unique_ptr<CFraming> Demo();
    // A framing from a shared object; null with *error when the file does not
    // load, lacks FpdViewFramingTable, or its table is of another version or
    // incomplete.
    static std::unique_ptr<CFraming> Load(const std::string& path, std::string* error);
    ~CFraming();
    CFraming(const CFraming&) = delete;
    CFraming& operator=(const CFraming&) = delete;

    const std::string& Name() const { return m_name; }
    // Any thread.
    bool Check(const unsigned char* data, int32_t length, bool* completed, int32_t* packetLength) const;
    // Image dispatch thread only.
    bool Identify(const unsigned char* data, int32_t length, FpdViewUnit* unit);
    uint32_t Place(const unsigned char* data, int32_t length, uint16_t* pixels, uint32_t width, uint32_t height);

private:
    CFraming(const FpdViewFraming* table, void* library);
    const FpdViewFraming* m_table;
    void* m_library;  // the loaded shared object, or null for the demo framing
    void* m_state;    // what the table's open returned
    std::string m_name;
};

// Checks a table as the loader does: version, size and every callback the
// view needs. Empty when fine, else what is wrong.
std::string TableProblem(const FpdViewFraming* table);

}  // namespace view
}  // namespace fpdctl

#endif
