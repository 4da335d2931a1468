// The extension module fpdconn._fpdconn. The public API is the Python
// package around it (fpdconn/__init__.py).
#include "Bindings.h"
#include "DemoFormat.h"
#include "fpdconn/Version.h"
#include "wire/Packets.h"

PYBIND11_MODULE(_fpdconn, m) {
    m.doc() = "C++ core of the fpdconn package: the connection through the library's public interface, "
              "and the detector simulator.";
    fpdpy::BindConnection(m);
    fpdpy::BindSimulator(m);
    m.attr("__version__") = FPDCONN_VERSION_STRING;
    // Wire limits, for the Python layer's argument checks.
    m.attr("MAX_COMMAND_PAYLOAD") = fpd::wire::kMaxPayload;
    m.attr("MIN_COMMAND_PAYLOAD") = fpd::wire::kMinRequestPayload;
    m.attr("MAX_UNIT_LENGTH") = fpd::sim::kMaxUnitSize - fpd::wire::kImageMarkerSize;
    m.attr("MAX_DEMO_CHUNK_PAYLOAD") = fpd::sim::kMaxChunkPayload;
}
