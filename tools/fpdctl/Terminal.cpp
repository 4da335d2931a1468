/*
 * Asks the C runtime about standard output's descriptor, with the platform's call chosen at
 * compile time.
 */
#include "Terminal.h"

#ifdef _WIN32
#include <io.h>
#include <stdio.h>
#else
#include <unistd.h>
#endif

namespace fpdctl {

#ifdef _WIN32
bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
#else
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
#endif

}  // namespace fpdctl
