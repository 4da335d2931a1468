/*
 * Asks a Python callable where a packet ends and turns its answer, or its failure, into a
 * FramingAnswer. Check takes the GIL, shows the callable a copy of the bytes and hands the result
 * to Parse, which checks it strictly. A Python error from either one goes to Keep, which counts it
 * and stores it if none is waiting; TakeError later hands the stored one out.
 */
#include "CallableFraming.h"

#include <Python.h>

namespace py = pybind11;

namespace fpdpy {

namespace {

bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

[[noreturn]] void Raise(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw py::error_already_set();
}

// (valid, complete, length) from whatever the callable returned.
FramingAnswer Parse(const py::handle& r, int32_t shown) {
    if (!PyTuple_Check(r.ptr()) && !PyList_Check(r.ptr())) {
        Raise(PyExc_TypeError, "the framing callable must return a tuple (valid, complete, length)");
    }
    py::sequence seq = py::reinterpret_borrow<py::sequence>(r);
    if (seq.size() != 3) Raise(PyExc_TypeError, "the framing callable must return three values (valid, complete, length)");
    FramingAnswer a;
    const int valid = PyObject_IsTrue(seq[0].ptr());
    const int complete = PyObject_IsTrue(seq[1].ptr());
    if (valid < 0 || complete < 0) throw py::error_already_set();
    a.valid = valid != 0;
    // Invalid overrides complete: (False, True, 5) gives neither. The length is read only for a
    // complete packet, so (True, False, None) is accepted.
    a.complete = a.valid && complete != 0;
    if (!a.complete) return a;
    py::object length = seq[2];
    // bool is a subclass of int in Python, so True would otherwise pass as a length of 1.
    if (!PyLong_Check(length.ptr()) || PyBool_Check(length.ptr())) {
        Raise(PyExc_TypeError, "the framing callable's length must be an int");
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(length.ptr(), &overflow);
    if (overflow != 0 || n < 1 || n > shown) {
        const std::string text = "the framing callable reported a complete packet of " + py::str(length).cast<std::string>() +
                                 " bytes, outside 1.." + std::to_string(shown) + " (the bytes shown)";
        Raise(PyExc_ValueError, text.c_str());
    }
    a.length = static_cast<int32_t>(n);
    return a;
}

}  // namespace

CallableFraming::CallableFraming(py::object fn) : m_fn(std::move(fn)) {}

CallableFraming::~CallableFraming() = default;

FramingAnswer CallableFraming::Check(const uint8_t* data, int32_t length) {
    if (m_disabled.load() || data == nullptr || length <= 0) return {};
    // Must come before the GIL is asked for: a thread that asks for it during interpreter shutdown
    // can hang or be ended.
    if (InterpreterFinalizing()) return {};
    py::gil_scoped_acquire gil;
    try {
        // A view of a copy: the callable may keep the view or slices of it
        // (which no release() could revoke) without ever reaching the
        // library's memory, which is reused after this call.
        py::bytes copy(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        py::object r = m_fn(py::memoryview(copy));
        return Parse(r, length);
    } catch (py::error_already_set& e) {
        Keep(e);
    }
    return {};
}

void CallableFraming::Keep(py::error_already_set& e) {
    ++m_errors;
    if (!m_error.is_none() && m_error) return;  // the first one is raised; later ones are counted
    py::object value = e.value();
    // Only the value is stored, so the traceback is tied to it; the consumer then sees where the
    // callable failed.
    if (e.trace() && !e.trace().is_none()) PyException_SetTraceback(value.ptr(), e.trace().ptr());
    m_error = value;
}

py::object CallableFraming::TakeError() {
    py::object e = m_error ? m_error : py::none();
    // Emptied so that the next failure is kept again.
    m_error = py::object();
    return e;
}

}  // namespace fpdpy
