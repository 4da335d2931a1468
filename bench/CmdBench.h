// The command channel as Open would leave it, for the command benchmarks:
// logger, addresses, I/O service and thread, bound socket and, when a sink
// is given, the command dispatch job. Torn down in Close's order.
#ifndef FPD_BENCH_CMDBENCH_H
#define FPD_BENCH_CMDBENCH_H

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
        conn->CreateLogger(log.wstring());
        conn->Logger()->SetPriority(3);  // warnings and up, as in production
        std::snprintf(conn->m_localIp, sizeof conn->m_localIp, "%s", hostIp);
        std::snprintf(conn->m_remoteIp, sizeof conn->m_remoteIp, "%s", detectorIp);
        conn->m_remotePort = cmdPort;
        conn->m_respReceived.Set();
        conn->m_udpRecvQueue.Reset();
        if (sink != nullptr) {
            conn->m_pSink = sink;
            conn->m_cmdDispatchJob.Start();
        }
        conn->m_cmdIoService.reset(new CConnUdpTcp::io_context);
        conn->m_cmdWork.reset(new CConnUdpTcp::WorkGuard(conn->m_cmdIoService->get_executor()));
        conn->m_cmdIoThread.reset(new boost::thread(&CConnUdpTcp::RunCmdIoService, conn));
        if (conn->SetupCmdConnection(hostIp, cmdPort) != 0) {
            std::fprintf(stderr, "command socket set-up failed\n");
            std::exit(1);
        }
    }
    ~BenchCommandChannel() {
        conn->m_cmdWork.reset();
        conn->m_cmdIoService->stop();
        conn->m_cmdIoThread->join();
        conn->m_cmdIoThread.reset();
        conn->m_cmdDispatchJob.Stop();
        {
            fpd::platform::CsLock lock(conn->m_udpSendLock);
            boost::system::error_code ignored;
            conn->m_udpCmdSocket->close(ignored);
            conn->m_udpCmdSocket.reset();
        }
        conn->m_cmdIoService.reset();
        delete conn;
    }
    BenchCommandChannel(const BenchCommandChannel&) = delete;
    BenchCommandChannel& operator=(const BenchCommandChannel&) = delete;

    CConnUdpTcp* conn;
};

#endif
