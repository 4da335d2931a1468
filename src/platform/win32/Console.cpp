#include "platform/Console.h"

#include <io.h>
#include <stdio.h>

namespace fpd {
namespace platform {

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

}  // namespace platform
}  // namespace fpd
