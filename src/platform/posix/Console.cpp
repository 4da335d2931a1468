#include "platform/Console.h"

#include <unistd.h>

namespace fpd {
namespace platform {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace platform
}  // namespace fpd
