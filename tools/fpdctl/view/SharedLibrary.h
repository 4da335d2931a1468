// Loading a shared object (.so with dlopen, .dll with LoadLibrary): the
// view's one OS seam besides its sockets.
#ifndef FPDCTL_VIEW_SHAREDLIBRARY_H
#define FPDCTL_VIEW_SHAREDLIBRARY_H

#include <string>

namespace fpdctl {
namespace view {

// Null with *error (the system's text) when it does not load.
void* OpenSharedLibrary(const std::string& path, std::string* error);
void* SharedLibrarySymbol(void* library, const char* name);
void CloseSharedLibrary(void* library);

}  // namespace view
}  // namespace fpdctl

#endif
