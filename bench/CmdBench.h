// The command channel of a connection object as Open would leave it, for
// the command benchmarks: logger, addresses, I/O service and thread, bound
// socket and, when a sink is given, the command dispatch job, set up and
// torn down (in Close's order) through the channel's calls.
#ifndef FPD_BENCH_CMDBENCH_H
#define FPD_BENCH_CMDBENCH_H

#include "CpuTime.h"
#include "common/hooks/CConnUdpTcpTestHook.h"
#include "connection/ConnUdpTcp.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

class BenchCommandChannel {
public:
    BenchCommandChannel(const char* hostIp, const char* detectorIp, uint16_t cmdPort, const char* logName,
                        IFpdConnectionSink* sink = nullptr)
        : conn(new CConnUdpTcp) {
        const std::filesystem::path log = std::filesystem::temp_directory_path() / logName;
        std::remove(log.string().c_str());
        conn->CreateLogger(log.wstring());
        conn->Logger()->SetPriority(3);  // warnings and up, as in production
        std::snprintf(CConnUdpTcpTestHook::LocalIp(*conn), sizeof(CConnUdpTcpTestHook::Address), "%s", hostIp);
        std::snprintf(CConnUdpTcpTestHook::RemoteIp(*conn), sizeof(CConnUdpTcpTestHook::Address), "%s", detectorIp);
        CConnUdpTcpTestHook::RemotePort(*conn) = cmdPort;
        CConnUdpTcpTestHook::Cmd(*conn).ResetSequence();
        CConnUdpTcpTestHook::Cmd(*conn).m_udpRecvQueue.Reset();
        if (sink != nullptr) {
            CConnUdpTcpTestHook::Sink(*conn) = sink;
            CConnUdpTcpTestHook::Cmd(*conn).StartDispatch();
        }
#ifndef _WIN32
        const std::vector<long> beforeIo = fpdbench::ThreadIds();
#endif
        CConnUdpTcpTestHook::Cmd(*conn).StartIo();
#ifndef _WIN32
        ioThread = fpdbench::NewThreadIds(beforeIo, fpdbench::ThreadIds());
#endif
        if (CConnUdpTcpTestHook::Cmd(*conn).SetupCmdConnection(hostIp, cmdPort) != 0) {
            std::fprintf(stderr, "command socket set-up failed\n");
            std::exit(1);
        }
    }
    ~BenchCommandChannel() {
        CConnUdpTcpTestHook::Cmd(*conn).Stop();
        delete conn;
    }
    BenchCommandChannel(const BenchCommandChannel&) = delete;
    BenchCommandChannel& operator=(const BenchCommandChannel&) = delete;

    CConnUdpTcp* conn;
#ifndef _WIN32
    std::vector<long> ioThread;  // the command I/O thread, for its CPU time
#endif
};

#endif
