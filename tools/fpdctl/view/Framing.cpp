/*
 * Wraps a table of C callbacks, built in or from a shared library, in an object that owns the
 * table's state and the library handle. Load opens the library, asks it for a table and lets
 * TableProblem vet it before the constructor calls any callback. Check, Identify and Place then
 * forward to the table and tighten what it reports.
 */
#include "Framing.h"

#include "SharedLibrary.h"

#include <cstddef>

namespace fpdctl {
namespace view {

// The order matters: the version is compared before the size, and the callbacks are read only once
// the size shows the table reaches that far. A larger table passes; open, close and name may be
// null.
std::string TableProblem(const FpdViewFraming* t) {
    if (t == nullptr) return "FpdViewFramingTable returned no table for version " +
                             std::to_string(FPD_VIEW_FRAMING_VERSION);
    if (t->version != FPD_VIEW_FRAMING_VERSION)
        return "the table is of version " + std::to_string(t->version) + ", this fpdctl reads version " +
               std::to_string(FPD_VIEW_FRAMING_VERSION);
    if (t->size < sizeof(FpdViewFraming))
        return "the table has " + std::to_string(t->size) + " bytes, version " +
               std::to_string(FPD_VIEW_FRAMING_VERSION) + " has " + std::to_string(sizeof(FpdViewFraming));
    if (t->check == nullptr || t->identify == nullptr || t->place == nullptr)
        return "the table lacks check, identify or place";
    return std::string();
}

// Expects a table that passed TableProblem. Without an open callback the state stays null and is
// handed to the callbacks as such.
CFraming::CFraming(const FpdViewFraming* table, void* library)
    : m_table(table), m_library(library), m_state(table->open ? table->open() : nullptr),
      m_name(table->name ? table->name : "unnamed") {}

CFraming::~CFraming() {
    // close runs first, since its code and the table lie in the library that is unloaded next.
    if (m_table->close) m_table->close(m_state);
    if (m_library) CloseSharedLibrary(m_library);
}

std::unique_ptr<CFraming> CFraming::Demo() {
    return std::unique_ptr<CFraming>(new CFraming(DemoFramingTable(FPD_VIEW_FRAMING_VERSION), nullptr));
}

std::unique_ptr<CFraming> CFraming::Load(const std::string& path, std::string* error) {
    void* library = OpenSharedLibrary(path, error);
    if (library == nullptr) return nullptr;
    auto fn = reinterpret_cast<FpdViewFramingTableFn>(SharedLibrarySymbol(library, "FpdViewFramingTable"));
    if (fn == nullptr) {
        *error = path + ": exports no function FpdViewFramingTable";
        CloseSharedLibrary(library);
        return nullptr;
    }
    const FpdViewFraming* table = fn(FPD_VIEW_FRAMING_VERSION);
    // The text is a string of its own, so it can still be reported after the library and its table
    // are unloaded.
    const std::string problem = TableProblem(table);
    if (!problem.empty()) {
        *error = path + ": " + problem;
        CloseSharedLibrary(library);
        return nullptr;
    }
    return std::unique_ptr<CFraming>(new CFraming(table, library));
}

bool CFraming::Check(const unsigned char* data, int32_t length, bool* completed, int32_t* packetLength) const {
    int32_t done = 0, len = 0;
    // No state is passed, unlike in Identify and Place. The outputs are written only on success,
    // so after false the caller's values are unchanged.
    if (m_table->check(data, length, &done, &len) != 1) return false;
    *completed = done != 0;
    *packetLength = len;
    return true;
}

bool CFraming::Identify(const unsigned char* data, int32_t length, FpdViewUnit* unit) {
    // Success needs both the callback's 1 and sides within 1..65535; a reported width of 0 counts
    // as not identified. *unit may have been written even when this returns false.
    return m_table->identify(m_state, data, length, unit) == 1 && unit->width >= 1 && unit->width <= 65535 &&
           unit->height >= 1 && unit->height <= 65535;
}

uint32_t CFraming::Place(const unsigned char* data, int32_t length, uint16_t* pixels, uint32_t width,
                         uint32_t height) {
    return m_table->place(m_state, data, length, pixels, width, height);
}

}  // namespace view
}  // namespace fpdctl
