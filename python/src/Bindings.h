// The parts of the _fpdconn extension module, each bound by its own file.
#ifndef FPDCONN_PY_BINDINGS_H
#define FPDCONN_PY_BINDINGS_H

#include <pybind11/pybind11.h>

namespace fpdpy {

void BindConnection(pybind11::module_& m);
void BindSimulator(pybind11::module_& m);

}  // namespace fpdpy

#endif
