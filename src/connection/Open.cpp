// Open: takes a closed connection to the open state.
#include "connection/ConnUdpTcp.h"

int32_t CConnUdpTcp::Open(const FpdAttrList* /*attrs*/, IFpdConnectionSink* /*sink*/) {
    return FPD_ERR_GENERAL;  // not built yet
}
