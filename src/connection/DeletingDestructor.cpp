// Slot 0 of IFpdConnection in the Windows build with g++: MSVC's deleting
// destructor, which a caller built with MSVC calls for a delete (see the
// interface). Part of the core, beside the object it destroys.
#if defined(_WIN32) && defined(__GNUC__)

#include "connection/ConnUdpTcp.h"

void* IFpdConnection::DeletingDestructor(unsigned int flags) {
    auto* impl = static_cast<CConnUdpTcp*>(this);
    // Without bit 0 the caller asked for destruction in place, which an
    // object that the library allocated cannot honour: it is closed instead
    // and stays the library's.
    if ((flags & 1u) == 0) {
        impl->Close();
        return this;
    }
    try {
        // As DestroyFpdConnectionObj: a connection thread must not delete it.
        if (impl->IsOwnThread()) {
            CLog* log = impl->Logger();
            if (log != nullptr) log->warn(L"delete called from a thread of the connection; ignored");
            return this;
        }
        delete impl;
    } catch (...) {
        // nothing crosses the ABI
    }
    return this;
}

#endif
