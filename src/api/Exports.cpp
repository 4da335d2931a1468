// The two exported functions. No exception ever leaves them.
#include "connection/ConnUdpTcp.h"

#include <new>

extern "C" FPDCONN_API IFpdConnection* CreateFpdConnectionObj() {
    try {
        void* block = CConnUdpTcp::operator new(sizeof(CConnUdpTcp));
        if (block == nullptr) return nullptr;
        try {
            return ::new (block) CConnUdpTcp();
        } catch (...) {
            CConnUdpTcp::operator delete(block);
            return nullptr;
        }
    } catch (...) {
        return nullptr;
    }
}

extern "C" FPDCONN_API void DestroyFpdConnectionObj(IFpdConnection* connection) {
    if (connection == nullptr) return;
    try {
        // Deleting from inside a sink call on one of the connection's own
        // threads would make that thread join itself.
        auto* impl = static_cast<CConnUdpTcp*>(connection);
        if (impl->IsOwnThread()) {
            CLog* log = impl->Logger();
            if (log != nullptr) log->warn(L"DestroyFpdConnectionObj() called from a thread of the connection; ignored");
            return;
        }
        delete impl;
    } catch (...) {
        // a destructor that throws is swallowed: nothing crosses the ABI
    }
}
