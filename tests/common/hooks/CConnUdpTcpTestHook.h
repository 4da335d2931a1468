// The tests' one way into a connection's parts and settings: its channels,
// its supervisor and what Open read from the attribute list. A test that
// needs another seam adds it here, so that what the tests reach is listed in
// one place.
#ifndef FPDCONN_TESTS_HOOKS_CCONNUDPTCPTESTHOOK_H
#define FPDCONN_TESTS_HOOKS_CCONNUDPTCPTESTHOOK_H

#include "connection/ConnUdpTcp.h"

struct CConnUdpTcpTestHook {
    using Address = char[16];  // an address setting, NUL-terminated

    static CCmdChannel& Cmd(CConnUdpTcp& c) { return c.m_cmdChannel; }
    static CImageChannel& Image(CConnUdpTcp& c) { return c.m_imageChannel; }
    static CHeartBeatChannel& HeartBeat(CConnUdpTcp& c) { return c.m_heartBeatChannel; }
    static CSupervisor& Supervisor(CConnUdpTcp& c) { return c.m_supervisor; }

    // The settings as Open stored them (and as a test may set them before
    // driving a part by hand).
    static Address& LocalIp(CConnUdpTcp& c) { return c.m_localIp; }
    static Address& RemoteIp(CConnUdpTcp& c) { return c.m_remoteIp; }
    static int32_t& RemotePort(CConnUdpTcp& c) { return c.m_remotePort; }
    static int32_t& RemoteHeartBeatPort(CConnUdpTcp& c) { return c.m_remoteHeartBeatPort; }
    static std::atomic<int32_t>& HeartBeatTimeoutMs(CConnUdpTcp& c) { return c.m_heartBeatTimeoutMs; }
    static IFpdConnectionSink*& Sink(CConnUdpTcp& c) { return c.m_pSink; }
    static std::atomic<bool>& Closing(CConnUdpTcp& c) { return c.m_closing; }
};

#endif
