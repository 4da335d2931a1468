// Windows: the interface from IP Helper's address table, the send with an
// IP_PKTINFO record (source address and interface index) through
// WSASendMsg.
#include "platform/AdapterSend.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mswsock.h>
#include <iphlpapi.h>

#include <cstring>
#include <memory>

namespace fpd {
namespace platform {

uint32_t InterfaceIndexOf(uint32_t ipv4) {
    // The table of every IPv4 address with its interface, loopback included;
    // asked once for its size, then read.
    ULONG size = 0;
    if (::GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return 0;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.get());
    if (::GetIpAddrTable(table, &size, FALSE) != NO_ERROR) return 0;
    const bool loopback = (ipv4 >> 24) == 127;
    uint32_t loopbackIndex = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const uint32_t address = ntohl(table->table[i].dwAddr);
        if (address == ipv4) return table->table[i].dwIndex;
        if (loopback && (address >> 24) == 127 && loopbackIndex == 0) loopbackIndex = table->table[i].dwIndex;
    }
    // Any 127.0.0.0/8 address is held by the loopback interface.
    return loopbackIndex;
}

long SendToThrough(NativeSocket s, const unsigned char* data, size_t size, uint32_t destIp, uint16_t destPort,
                   uint32_t sourceIp, uint32_t ifIndex, int* error) {
    SOCKADDR_IN to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(destPort);
    to.sin_addr.s_addr = htonl(destIp);
    WSABUF part;
    part.len = static_cast<ULONG>(size);
    part.buf = reinterpret_cast<CHAR*>(const_cast<unsigned char*>(data));
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
    std::memset(control, 0, sizeof control);
    WSAMSG msg;
    std::memset(&msg, 0, sizeof msg);
    msg.name = reinterpret_cast<SOCKADDR*>(&to);
    msg.namelen = sizeof to;
    msg.lpBuffers = &part;
    msg.dwBufferCount = 1;
    msg.Control.buf = control;
    msg.Control.len = sizeof control;
    WSACMSGHDR* record = WSA_CMSG_FIRSTHDR(&msg);
    record->cmsg_level = IPPROTO_IP;
    record->cmsg_type = IP_PKTINFO;
    record->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    IN_PKTINFO info;
    std::memset(&info, 0, sizeof info);
    info.ipi_addr.s_addr = htonl(sourceIp);
    info.ipi_ifindex = ifIndex;
    std::memcpy(WSA_CMSG_DATA(record), &info, sizeof info);

    // Asio leaves the socket blocking on Windows: the call waits for room.
    DWORD sent = 0;
    if (::WSASendMsg(static_cast<SOCKET>(s), &msg, 0, &sent, nullptr, nullptr) == SOCKET_ERROR) {
        *error = ::WSAGetLastError();
        return -1;
    }
    return static_cast<long>(sent);
}

}  // namespace platform
}  // namespace fpd
