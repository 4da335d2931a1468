// Whether fpdctl's standard output is a terminal.
#ifndef FPDCTL_TERMINAL_H
#define FPDCTL_TERMINAL_H

namespace fpdctl {

// True when standard output is a terminal (a progress bar may redraw its
// line), false when it goes to a file or a pipe.
bool StdoutIsTerminal();

}  // namespace fpdctl

#endif
