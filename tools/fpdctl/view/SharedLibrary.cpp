/*
 * Wraps the platform's loader in three functions that pass the library as a plain void*, so
 * callers need no system header. Open a library, look up its symbols, then close it; pointers
 * taken from it must not be used once it is unloaded.
 */
#include "SharedLibrary.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fpdctl {
namespace view {

#ifdef _WIN32
void* OpenSharedLibrary(const std::string& path, std::string* error) {
    HMODULE m = LoadLibraryA(path.c_str());
    if (m == nullptr) *error = path + ": LoadLibrary failed with error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(m);
}
void* SharedLibrarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void CloseSharedLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
#else
void* OpenSharedLibrary(const std::string& path, std::string* error) {
    // A path without a slash would be searched for; a framing is named by its file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
    // keeps the symbols out of the lookup of libraries loaded later.
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* text = dlerror();
        *error = text ? text : path + ": does not load";
    }
    return h;
}
void* SharedLibrarySymbol(void* library, const char* name) { return dlsym(library, name); }
void CloseSharedLibrary(void* library) { dlclose(library); }
#endif

}  // namespace view
}  // namespace fpdctl
