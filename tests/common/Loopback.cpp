#include "common/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace fpdtest {
namespace {

constexpr uint32_t kFirstAddress = (127u << 24) | (100u << 16);  // 127.100.0.0
constexpr uint32_t kAddressCount = 100u << 16;                    // .. 127.199.255.255
constexpr uint16_t kFirstPort = 10000;
constexpr uint32_t kPairCount = (27000 - kFirstPort) / 2;

std::mutex g_mutex;

// Binds a TCP socket to address:port and keeps it open for the process's
// life; false when another socket holds that address and port.
bool Lease(uint32_t address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("Loopback: no socket for a lease");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;  // held until exit
    ::close(fd);
    return false;
}

// Where this process starts its search: spread by the process id, so that
// processes started together rarely probe the same leases.
uint32_t Start(uint32_t count) { return static_cast<uint32_t>(::getpid()) * 2654435761u % count; }

}  // namespace

std::string LoopbackAddress() {
    std::lock_guard<std::mutex> lock(g_mutex);
    static uint32_t next = Start(kAddressCount);
    for (uint32_t tried = 0; tried < kAddressCount; ++tried) {
        const uint32_t offset = next;
        next = (next + 1) % kAddressCount;
        const uint32_t low = offset & 0xFFu;
        if (low == 0 || low == 255) continue;  // keep clear of .0 and .255
        const uint32_t address = kFirstAddress + offset;
        if (!Lease(address, kAddressLeasePort)) continue;
        char text[16];
        std::snprintf(text, sizeof text, "127.%u.%u.%u", (address >> 16) & 0xFFu, (address >> 8) & 0xFFu, low);
        return text;
    }
    throw std::runtime_error("Loopback: every address is leased");
}

uint16_t LoopbackPortPair() {
    std::lock_guard<std::mutex> lock(g_mutex);
    static uint32_t next = Start(kPairCount);
    for (uint32_t tried = 0; tried < kPairCount; ++tried) {
        const auto port = static_cast<uint16_t>(kFirstPort + 2 * next);
        next = (next + 1) % kPairCount;
        // Both or neither: a first lease without its partner stays held and
        // is skipped, which costs one pair of the range.
        if (Lease(INADDR_ANY, port) && Lease(INADDR_ANY, static_cast<uint16_t>(port + 1))) return port;
    }
    throw std::runtime_error("Loopback: every port pair is leased");
}

}  // namespace fpdtest
