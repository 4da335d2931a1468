// The extension module fpdconn._fpdconn. The public API is the Python
// package around it (fpdconn/__init__.py).
#include "Bindings.h"
#include "fpdconn/Version.h"

PYBIND11_MODULE(_fpdconn, m) {
    m.doc() = "C++ core of the fpdconn package: the connection through the library's public interface, "
              "and the detector simulator.";
    fpdpy::BindConnection(m);
    fpdpy::BindSimulator(m);
    m.attr("__version__") = FPDCONN_VERSION_STRING;
}
