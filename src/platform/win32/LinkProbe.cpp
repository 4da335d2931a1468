// Windows link probe: the adapter that holds the address (IP Helper's
// adapter list and interface row), then its driver's media connect status
// through the NDIS query on the adapter's device.
#include "platform/LinkProbe.h"

// Order matters: the interface row of netioapi.h needs ws2ipdef.h first,
// and the NDIS control code needs winioctl.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winioctl.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <ntddndis.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace fpd {
namespace platform {

namespace {
static_assert(IOCTL_NDIS_QUERY_GLOBAL_STATS == 0x00170002, "NDIS query control code");
static_assert(OID_GEN_MEDIA_CONNECT_STATUS == 0x00010114, "media connect status object");

// Size of one adapter record: the first request asks for just one.
constexpr ULONG kFirstListSize = 704;
constexpr size_t kDevicePathSize = 260;

struct HandleCloser {
    void operator()(void* h) const { ::CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The driver's answer to the media connect query. Returns false when the
// driver gave no answer; otherwise *connected holds the reading.
bool QueryMediaConnectState(const char* devicePath, bool* connected) {
    if (devicePath == nullptr || *devicePath == 0) return false;
    HANDLE raw = ::CreateFileA(devicePath, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return false;
    UniqueHandle device(raw);
    DWORD oid = OID_GEN_MEDIA_CONNECT_STATUS;
    DWORD state = 0;
    DWORD returned = 0;
    const BOOL ok = ::DeviceIoControl(device.get(), IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, sizeof oid, &state,
                                      sizeof state, &returned, nullptr);
    device.reset();
    if (!ok) return false;
    *connected = state == 0;  // NdisMediaStateConnected; 1 and anything else: not connected
    return true;
}

// The interface row's own media connect state, for adapters whose driver
// does not answer the NDIS query (virtual adapters, Wine). Returns false
// when the row cannot be read or the state is unknown.
bool QueryInterfaceMediaState(DWORD ifIndex, bool* connected) {
    MIB_IF_ROW2 row;
    std::memset(&row, 0, sizeof row);
    row.InterfaceIndex = ifIndex;
    if (::GetIfEntry2(&row) != NO_ERROR) return false;
    if (row.MediaConnectState == MediaConnectStateConnected) {
        *connected = true;
        return true;
    }
    if (row.MediaConnectState == MediaConnectStateDisconnected) {
        *connected = false;
        return true;
    }
    return false;
}

bool IsLoopbackAddress(const char* text) {
    IN_ADDR addr;
    return ::inet_pton(AF_INET, text, &addr) == 1 && addr.S_un.S_un_b.s_b1 == 127;
}

// The adapter list, read into a buffer that starts at one record and is
// enlarged once to the size the system asks for.
std::unique_ptr<unsigned char[]> ReadAdapterList() {
    ULONG size = kFirstListSize;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    ULONG result = ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.get()), &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
        buffer.reset(new unsigned char[size]);
        result = ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.get()), &size);
    }
    if (result != ERROR_SUCCESS) buffer.reset();
    return buffer;
}
}  // namespace

bool ProbePhysicalLink(const char* localIp) {
    if (localIp == nullptr) return false;
    std::unique_ptr<unsigned char[]> list = ReadAdapterList();
    if (list) {
        for (auto* adapter = reinterpret_cast<const IP_ADAPTER_INFO*>(list.get()); adapter != nullptr;
             adapter = adapter->Next) {
            for (const IP_ADDR_STRING* entry = &adapter->IpAddressList; entry != nullptr; entry = entry->Next) {
                if (std::strcmp(entry->IpAddress.String, localIp) != 0) continue;
                MIB_IFROW ifRow;
                std::memset(&ifRow, 0, sizeof ifRow);
                ifRow.dwIndex = adapter->Index;
                if (::GetIfEntry(&ifRow) != NO_ERROR) continue;
                char path[kDevicePathSize];
                std::snprintf(path, sizeof path, "\\\\.\\%s", adapter->AdapterName);
                bool connected = false;
                if (QueryMediaConnectState(path, &connected)) return connected;
                if (QueryInterfaceMediaState(adapter->Index, &connected)) return connected;
                break;  // no answer for this adapter: the next adapter decides
            }
        }
    }
    // The adapter list never holds the loopback pseudo-interface, which has
    // no medium to lose: a connection over it keeps its link.
    return IsLoopbackAddress(localIp);
}

}  // namespace platform
}  // namespace fpd
