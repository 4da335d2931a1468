// The image socket's receive buffer on Linux: a fixed size only where it
// beats the kernel's receive autotuning, which a fixed size switches off.
#include "common/ImageHarness.h"
#include "platform/SocketTuning.h"
#include "platform/posix/ReceiveBufferChoice.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using fpd::platform::ReceiveBufferMode;
using fpd::platform::posix::ChooseReceiveBuffer;

namespace {

constexpr int kAsked = 0x1800000;  // 24 MiB, as the image socket asks

TEST(ReceiveBuffer, ChoiceBetweenAFixedSizeAndAutotuning) {
    struct Case {
        const char* what;
        bool forced;
        int rmemMax;     // net.core.rmem_max
        int tcpRmemMax;  // third field of net.ipv4.tcp_rmem (kernel accounting: twice a request)
        ReceiveBufferMode expected;
    } cases[] = {
        {"forcing accepted", true, 212992, 6291456, ReceiveBufferMode::Forced},
        {"forcing accepted, autotuning higher", true, 212992, 1 << 30, ReceiveBufferMode::Forced},
        {"stock kernel: capped at 416 KiB, autotuning to 6 MiB", false, 212992, 6291456, ReceiveBufferMode::Autotuned},
        {"capped at 4 MiB (8 MiB accounted), autotuning to 32 MiB", false, 4194304, 33554432, ReceiveBufferMode::Autotuned},
        {"capped at 4 MiB (8 MiB accounted), autotuning to 6 MiB", false, 4194304, 6291456, ReceiveBufferMode::Plain},
        {"exactly autotuning's ceiling", false, 3145728, 6291456, ReceiveBufferMode::Plain},
        {"one byte below it", false, 3145727, 6291456, ReceiveBufferMode::Autotuned},
        {"cap above the request: the request (48 MiB accounted) beats 32 MiB", false, 1 << 30, 33554432, ReceiveBufferMode::Plain},
        {"cap above the request, autotuning beyond it", false, 1 << 30, 1 << 27, ReceiveBufferMode::Autotuned},
        {"rmem_max unknown", false, 0, 6291456, ReceiveBufferMode::Plain},
        {"tcp_rmem unknown", false, 212992, 0, ReceiveBufferMode::Plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChooseReceiveBuffer(c.forced, kAsked, c.rmemMax, c.tcpRmemMax), c.expected);
    }
}

long ReadLong(const char* path, int field) {
    std::ifstream in(path);
    long v = -1;
    for (int i = 0; i <= field && (in >> v); ++i) {
    }
    return v;
}

// Drops CAP_NET_ADMIN from the calling thread's effective set (capabilities
// are per thread; the rest of the process keeps its own).
bool DropNetAdminForThisThread() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

int RcvBuf(int fd) {
    int v = 0;
    socklen_t len = sizeof v;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len) == 0 ? v : -1;
}

// A real TCP socket on a thread without the forcing privilege: the choice
// follows this machine's settings, and "left to autotuning" means the
// option was not touched (the socket keeps a fresh socket's size).
TEST(ReceiveBuffer, RealSocketWithoutThePrivilegeToForce) {
    const long rmemMax = ReadLong("/proc/sys/net/core/rmem_max", 0);
    const long tcpRmemMax = ReadLong("/proc/sys/net/ipv4/tcp_rmem", 2);
    if (rmemMax <= 0 || tcpRmemMax <= 0) GTEST_SKIP() << "no /proc/sys/net settings to read";
    std::thread worker([&] {
        ASSERT_TRUE(DropNetAdminForThisThread());
        const int fresh = ::socket(AF_INET, SOCK_STREAM, 0);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fresh, 0);
        ASSERT_GE(fd, 0);
        const fpd::platform::ReceiveBufferResult r =
            fpd::platform::SetReceiveBufferSize(static_cast<fpd::platform::NativeSocket>(fd), kAsked);
        const ReceiveBufferMode expected =
            ChooseReceiveBuffer(false, kAsked, static_cast<int>(rmemMax), static_cast<int>(tcpRmemMax));
        EXPECT_EQ(r.mode, expected);
        EXPECT_EQ(r.plainCap, rmemMax);
        EXPECT_EQ(r.autotuneMax, tcpRmemMax / 2);
        if (expected == ReceiveBufferMode::Autotuned) {
            EXPECT_EQ(RcvBuf(fd), RcvBuf(fresh));
        } else {
            EXPECT_EQ(RcvBuf(fd), 2 * std::min<long>(kAsked, rmemMax));
        }
        EXPECT_EQ(r.effective, RcvBuf(fd) / 2);
        ::close(fresh);
        ::close(fd);
    });
    worker.join();
}

TEST(ReceiveBuffer, RealSocketWithThePrivilegeIsForced) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int probe = 4096;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &probe, sizeof probe) != 0) {
        ::close(fd);
        GTEST_SKIP() << "the process may not force socket buffers (no CAP_NET_ADMIN)";
    }
    const fpd::platform::ReceiveBufferResult r =
        fpd::platform::SetReceiveBufferSize(static_cast<fpd::platform::NativeSocket>(fd), kAsked);
    EXPECT_EQ(r.mode, ReceiveBufferMode::Forced);
    EXPECT_EQ(r.effective, kAsked);
    ::close(fd);
}

// The image channel's connect, made on a thread without the privilege,
// logs the choice when it leaves the buffer to autotuning.
TEST(ReceiveBuffer, TheImageConnectLogsWhenItLeavesTheBufferToAutotuning) {
    const long rmemMax = ReadLong("/proc/sys/net/core/rmem_max", 0);
    const long tcpRmemMax = ReadLong("/proc/sys/net/ipv4/tcp_rmem", 2);
    if (rmemMax <= 0 || tcpRmemMax <= 0) GTEST_SKIP() << "no /proc/sys/net settings to read";
    const bool autotuned = ChooseReceiveBuffer(false, kAsked, static_cast<int>(rmemMax),
                                               static_cast<int>(tcpRmemMax)) == ReceiveBufferMode::Autotuned;
    fpdtest::ImagePeer peer(fpdtest::LoopbackAddress());
    fpdtest::ImageChannelHarness h(peer.Ip());
    h.Start();
    bool connected = false;
    std::thread worker([&] {
        if (DropNetAdminForThisThread()) connected = h.Connect();
    });
    worker.join();
    ASSERT_TRUE(connected);
    const std::wstring line = L"Image socket receive buffer left to autotuning (up to " +
                              std::to_wstring(tcpRmemMax / 2) + L" bytes): it cannot be forced to 25165824 " +
                              L"bytes and the plain setting stops at " + std::to_wstring(rmemMax) + L" bytes";
    EXPECT_EQ(h.CountLines(line), autotuned ? 1u : 0u);
}

}  // namespace
