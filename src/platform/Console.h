// The console services of the command-line tool.
#ifndef FPDCONN_PLATFORM_CONSOLE_H
#define FPDCONN_PLATFORM_CONSOLE_H

namespace fpd {
namespace platform {

// True when standard output is a terminal (a progress bar may redraw its
// line), false when it goes to a file or a pipe.
bool StdoutIsTerminal();

}  // namespace platform
}  // namespace fpd

#endif
