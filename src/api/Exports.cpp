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
        delete connection;
    } catch (...) {
        // a destructor that throws is swallowed: nothing crosses the ABI
    }
}
