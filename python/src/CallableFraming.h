// The slow path of framing: a Python callable (memoryview) -> (valid,
// complete, length), called on the library's dispatch threads with the GIL
// taken for the call.
//
// The memoryview shows a copy of the bytes the library offers, so that a view
// the callable keeps stays valid (the slow path, documented as such). Whatever the callable raises, or a malformed answer, counts as
// "not valid" for that call and is kept: the consumer's next call raises it
// (ConnectionCore's owner does that). A library thread never sees a Python
// exception.
#ifndef FPDCONN_PY_CALLABLEFRAMING_H
#define FPDCONN_PY_CALLABLEFRAMING_H

#include "Framing.h"

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>

namespace fpdpy {

class CallableFraming final : public IFraming {
public:
    explicit CallableFraming(pybind11::object fn);
    ~CallableFraming() override;  // with the GIL held

    FramingAnswer Check(const uint8_t* data, int32_t length) override;

    // The first error kept since the last call, or None. GIL held.
    pybind11::object TakeError();
    uint64_t Errors() const { return m_errors.load(); }
    // From now on answer "not valid" without calling Python (interpreter exit).
    void Disable() { m_disabled.store(true); }

private:
    void Keep(pybind11::error_already_set& e);  // GIL held

    pybind11::object m_fn;
    pybind11::object m_error;  // guarded by the GIL
    std::atomic<uint64_t> m_errors{0};
    std::atomic<bool> m_disabled{false};
};

}  // namespace fpdpy

#endif
