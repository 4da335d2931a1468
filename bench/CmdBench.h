// The command channel of a connection object as Open would leave it, for
// the command benchmarks: logger, addresses, I/O service and thread, bound
// socket and, when a sink is given, the command dispatch job, set up and
// torn down (in Close's order) through the channel's calls.
#ifndef FPD_BENCH_CMDBENCH_H
#define FPD_BENCH_CMDBENCH_H

#include "CpuTime.h"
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
        std::snprintf(conn->m_localIp, sizeof conn->m_localIp, "%s", hostIp);
        std::snprintf(conn->m_remoteIp, sizeof conn->m_remoteIp, "%s", detectorIp);
        conn->m_remotePort = cmdPort;
        conn->m_cmdChannel.ResetSequence();
        conn->m_cmdChannel.m_udpRecvQueue.Reset();
        if (sink != nullptr) {
            conn->m_pSink = sink;
            conn->m_cmdChannel.StartDispatch();
        }
#ifndef _WIN32
        const std::vector<long> beforeIo = fpdbench::ThreadIds();
#endif
        conn->m_cmdChannel.StartIo();
#ifndef _WIN32
        ioThread = fpdbench::NewThreadIds(beforeIo, fpdbench::ThreadIds());
#endif
        if (conn->m_cmdChannel.SetupCmdConnection(hostIp, cmdPort) != 0) {
            std::fprintf(stderr, "command socket set-up failed\n");
            std::exit(1);
        }
    }
    ~BenchCommandChannel() {
        conn->m_cmdChannel.Stop();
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
