// The tests' one way into a heartbeat channel's private state: its socket,
// its I/O service and thread, and its receive handler. A test that needs
// another seam adds it here.
#ifndef FPDCONN_TESTS_HOOKS_CHEARTBEATCHANNELTESTHOOK_H
#define FPDCONN_TESTS_HOOKS_CHEARTBEATCHANNELTESTHOOK_H

#include "supervision/HeartBeatChannel.h"

struct CHeartBeatChannelTestHook {
    // The socket the channel receives and sends on (empty before
    // SetupHeartBeatConnection and after Stop); a test may hand it one.
    static boost::shared_ptr<CHeartBeatChannel::UdpSocket>& Socket(CHeartBeatChannel& c) {
        return c.m_heartBeatSocket;
    }
    // The I/O service (only between StartIo and Stop), for a test that runs
    // it on its own thread after StartIo(false).
    static CHeartBeatChannel::io_context& IoService(CHeartBeatChannel& c) { return *c.m_heartBeatIoService; }
    // True while the channel holds an I/O thread.
    static bool HasIoThread(const CHeartBeatChannel& c) { return static_cast<bool>(c.m_heartBeatIoThread); }
    // Arms one receive, as after each datagram.
    static void ArmReceive(CHeartBeatChannel& c) { c.ArmHeartBeatReceive(); }
    // Completes the pending receive as the I/O service would.
    static void CompleteReceive(CHeartBeatChannel& c, const boost::system::error_code& error, std::size_t bytes) {
        c.HeartBeat_recv_handler(error, bytes);
    }
};

#endif
