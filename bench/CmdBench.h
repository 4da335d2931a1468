// The command channel of a connection object as Open would leave it, for
// the command benchmarks: logger, addresses, I/O service and thread, bound
// socket and, when a sink is given, the command dispatch job, set up and
// torn down (in Close's order) through the channel's calls.
#ifndef FPD_BENCH_CMDBENCH_H
#define FPD_BENCH_CMDBENCH_H

#include "CpuTime.h"
#include "common/hooks/CCmdChannelTestHook.h"
#include "common/hooks/CConnUdpTcpTestHook.h"
#include "connection/ConnUdpTcp.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

class BenchCommandChannel {
public:
    static constexpr size_t kIpText = 16;  // the connection's address texts, with the terminator
    BenchCommandChannel(const char* hostIp, const char* detectorIp, uint16_t cmdPort, const char* logName,
                        IFpdConnectionSink* sink = nullptr)
        : conn(new CConnUdpTcp) {
        const std::filesystem::path log = std::filesystem::temp_directory_path() / logName;
        std::remove(log.string().c_str());
        conn->CreateLogger(log.wstring());
        conn->Logger()->SetPriority(3);  // warnings and up, as in production
        std::snprintf(CConnUdpTcpTestHook::LocalIp(*conn), kIpText, "%s", hostIp);
        std::snprintf(CConnUdpTcpTestHook::RemoteIp(*conn), kIpText, "%s", detectorIp);
        CConnUdpTcpTestHook::RemotePort(*conn) = cmdPort;
        cmd().ResetSequence();
        CCmdChannelTestHook::RecvQueue(cmd()).Reset();
        if (sink != nullptr) {
            CConnUdpTcpTestHook::Sink(*conn) = sink;
            CCmdChannelTestHook::StartDispatch(cmd());
        }
#ifndef _WIN32
        const std::vector<long> beforeIo = fpdbench::ThreadIds();
#endif
        CCmdChannelTestHook::StartIo(cmd());
#ifndef _WIN32
        ioThread = fpdbench::NewThreadIds(beforeIo, fpdbench::ThreadIds());
#endif
        if (cmd().SetupCmdConnection(hostIp, cmdPort) != 0) {
            std::fprintf(stderr, "command socket set-up failed\n");
            std::exit(1);
        }
    }
    ~BenchCommandChannel() {
        cmd().Stop();
        delete conn;
    }
    BenchCommandChannel(const BenchCommandChannel&) = delete;
    BenchCommandChannel& operator=(const BenchCommandChannel&) = delete;

    // The connection's command channel.
    CCmdChannel& cmd() { return CConnUdpTcpTestHook::Cmd(*conn); }

    CConnUdpTcp* conn;
#ifndef _WIN32
    std::vector<long> ioThread;  // the command I/O thread, for its CPU time
#endif
};

#endif
