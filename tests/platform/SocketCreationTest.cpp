// Every socket of the three channels is close-on-exec from the call that
// creates it: a fork and exec on another thread can never inherit one.
//
// This program wraps the C library's socket() (a definition here takes
// precedence for the whole program) and records the flags of each call made
// while a test watches.
#include "common/CmdFixture.h"
#include "common/hooks/CConnUdpTcpTestHook.h"
#include "common/hooks/CHeartBeatChannelTestHook.h"
#include "common/hooks/CImageChannelTestHook.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

struct SocketCall {
    int domain;
    int type;
    int fd;
};

std::atomic<bool> g_watching{false};
std::mutex g_callsMutex;
std::vector<SocketCall>& Calls() {
    static auto* calls = new std::vector<SocketCall>;  // outlives every thread
    return *calls;
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) noexcept {
    using Fn = int (*)(int, int, int);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "socket"));
    const int fd = real(domain, type, protocol);
    if (g_watching.load()) {
        std::lock_guard<std::mutex> lock(g_callsMutex);
        Calls().push_back(SocketCall{domain, type, fd});
    }
    return fd;
}

using namespace fpdtest;
using CmdHook = CCmdChannelTestHook;
using ConnHook = CConnUdpTcpTestHook;

TEST(SocketCreation, ChannelSocketsAreCloseOnExecFromTheirCreation) {
    CmdChannel ch(MakeCmdSlot(), "127.0.0.1", CmdChannel::Owner::OfConnection);
    CConnUdpTcp* c = ch.conn();
    g_watching = true;
    const int32_t cmd = ch.StartCmd();
    const int32_t heartBeat = ch.StartHeartBeat();
    // Nothing listens and the image I/O service does not run: the connect
    // fails after its wait, its socket made all the same.
    CImageChannel& image = CConnUdpTcpTestHook::Image(*c);
    CImageChannelTestHook::StartIo(image, false);
    (void)image.TcpConnect(CConnUdpTcpTestHook::LocalIp(*c));
    g_watching = false;
    ASSERT_EQ(cmd, 0);
    ASSERT_EQ(heartBeat, 0);

    std::lock_guard<std::mutex> lock(g_callsMutex);
    int datagram = 0, stream = 0;
    for (const SocketCall& call : Calls()) {
        EXPECT_EQ(call.domain, AF_INET);
        EXPECT_NE(call.type & SOCK_CLOEXEC, 0) << "socket type " << call.type;
        datagram += (call.type & 0xF) == SOCK_DGRAM;
        stream += (call.type & 0xF) == SOCK_STREAM;
    }
    EXPECT_EQ(datagram, 2);  // command and heartbeat
    EXPECT_EQ(stream, 1);    // image
    std::vector<int> fds;
    for (const SocketCall& call : Calls()) fds.push_back(call.fd);
    EXPECT_NE(std::find(fds.begin(), fds.end(), static_cast<int>(CCmdChannelTestHook::Socket(CConnUdpTcpTestHook::Cmd(*c))->native_handle())), fds.end());
    const int heartBeatFd = static_cast<int>(CHeartBeatChannelTestHook::Socket(CConnUdpTcpTestHook::HeartBeat(*c))->native_handle());
    EXPECT_NE(std::find(fds.begin(), fds.end(), heartBeatFd), fds.end());
}
