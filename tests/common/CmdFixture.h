// Test harness for the command and heartbeat channels without Open/Close: a
// CCmdChannel and a CHeartBeatChannel built alone and wired to what the
// harness holds (a log, the detector's address and ports, a sink), or those
// of a connection object, set up through the channels' own calls and torn
// down in the order Close does. Also small plain-UDP peers, a recording sink
// and log captures.
//
// Addresses: MakeCmdSlot() gives a detector address and a command port
// (heartbeat port one more) of the process's own (common/Loopback.h). The
// host binds to 127.0.0.1 at the same ports; the detector peer binds to its
// own address, so no two tests share an address and port.
#ifndef FPDTEST_COMMON_CMDFIXTURE_H
#define FPDTEST_COMMON_CMDFIXTURE_H

#include "command/CmdChannel.h"
#include "common/Loopback.h"
#include "common/hooks/CCmdChannelTestHook.h"
#include "common/hooks/CConnUdpTcpTestHook.h"
#include "connection/ConnUdpTcp.h"
#include "supervision/HeartBeatChannel.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fpdtest {

struct CmdSlot {
    std::string detectorIp;
    uint16_t port;  // command port; the heartbeat port is port + 1
};
CmdSlot MakeCmdSlot();

// Polls pred every millisecond until it holds or timeoutMs passed.
bool WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs);

using Bytes = std::vector<uint8_t>;

// A request as the detector would send it.
Bytes MakeRequest(uint32_t mySeqNo, uint32_t buddySeqNo, bool needResp, const Bytes& payload);
// A response as the detector would send it.
Bytes MakeResponse(uint32_t mySeqNo, uint32_t buddySeqNo);
// A payload of n bytes whose first two bytes are not both zero (so the
// queue's duplicate test does not apply), varied by tag.
Bytes MakePayload(size_t n, uint8_t tag);

// Every line the object's logger writes, with its level.
class LogCapture {
public:
    using Line = std::pair<LogLevel, std::wstring>;
    void Attach(CLogAble* owner);
    void Detach();
    std::vector<Line> Lines();
    void Clear();
    // Lines that contain text (at the given level, when one is given).
    size_t Count(const std::wstring& text);
    size_t Count(const std::wstring& text, LogLevel level);
    bool WaitFor(const std::wstring& text, uint32_t timeoutMs);
    // Called with each line on the logging thread before it is stored.
    void SetOnLine(std::function<void(LogLevel, const std::wstring&)> onLine);

private:
    CLogAble* m_owner = nullptr;
    std::mutex m_mutex;
    std::vector<Line> m_lines;
    std::function<void(LogLevel, const std::wstring&)> m_onLine;
};

// The process-wide records, captured while the object lives.
class RecordCapture {
public:
    RecordCapture();
    ~RecordCapture();
    RecordCapture(const RecordCapture&) = delete;
    RecordCapture& operator=(const RecordCapture&) = delete;
    std::vector<std::string> Records();
    size_t Count(const std::string& text);
    bool WaitFor(const std::string& text, uint32_t timeoutMs);

private:
    std::mutex m_mutex;
    std::vector<std::string> m_records;
};

struct Datagram {
    Bytes bytes;
    std::string fromIp;
    uint16_t fromPort = 0;
    uint32_t tick = 0;  // fpd::platform::TickCount() at arrival
};

// A plain UDP socket standing in for the detector (or a stranger).
class UdpPeer {
public:
    // port 0: a port of the system's choice. reuseAddress sets SO_REUSEADDR
    // before the bind (a socket that would let a second one share the port
    // if that one asked for sharing too).
    UdpPeer(const std::string& ip, uint16_t port, bool reuseAddress = false);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t Port() const;
    bool SendTo(const std::string& ip, uint16_t port, const Bytes& bytes);
    // The next datagram, or nothing within timeoutMs.
    std::optional<Datagram> Receive(uint32_t timeoutMs);

private:
    boost::asio::io_context m_io;
    boost::asio::ip::udp::socket m_socket;
};

// Records what the command dispatch hands to the sink. By default every
// entry is valid and complete with its own length.
class TestSink : public IFpdConnectionSink {
public:
    using CheckFn = std::function<bool(const unsigned char*, int32_t, bool*, int32_t*)>;
    struct Delivery {
        Bytes data;
        std::string senderIp;
        uint16_t senderPort = 0;
    };

    explicit TestSink(CheckFn check = CheckFn());
    bool CheckPacketFormat(const unsigned char* data, int32_t length, bool* packetCompleted,
                           int32_t* packetLength) override;
    void OnPacketReceived(const unsigned char* data, int32_t packetLength, const void* senderInfo) override;
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool ok, int32_t reserved) override;
    void OnImagechannelstateChanged(int32_t state, int32_t reserved) override;

    std::vector<Delivery> Deliveries();
    size_t DeliveryCount();
    size_t CheckCount();
    bool WaitForDeliveries(size_t n, uint32_t timeoutMs);

private:
    CheckFn m_check;
    std::mutex m_mutex;
    std::vector<Delivery> m_deliveries;
    size_t m_checks = 0;
};

// A command channel (and optionally a heartbeat channel) running as Open
// would leave it, minus handshake and image channel. Alone: the channels are
// built by themselves and wired to the harness. OfConnection: those of a
// connection object (for tests that drive the connection's supervision or
// image channel too).
class CmdChannel {
public:
    enum class Owner { Alone, OfConnection };
    explicit CmdChannel(const CmdSlot& slot, const std::string& hostIp = "127.0.0.1", Owner owner = Owner::Alone);
    ~CmdChannel();
    CmdChannel(const CmdChannel&) = delete;
    CmdChannel& operator=(const CmdChannel&) = delete;

    // I/O service, work guard and I/O thread, then SetupCmdConnection at the
    // slot's port. runThread false leaves the service for the test to run.
    int32_t StartCmd(bool runThread = true);
    // The same for the heartbeat channel at the slot's port plus one.
    int32_t StartHeartBeat(bool runThread = true);
    // Sets the sink and starts the command dispatch job.
    void StartDispatch(IFpdConnectionSink* sink);
    // Sets the sink only.
    void SetSink(IFpdConnectionSink* sink) { *m_sink = sink; }
    // Tears down in Close's order; safe to call twice.
    void Stop();

    // What the channels are wired to.
    void SetRemoteIp(const char* ip);
    const char* RemoteIp() const { return m_remoteIp; }
    void SetRemotePort(int32_t port) { *m_remotePort = port; }
    uint16_t RemoteHeartBeatPort() const { return static_cast<uint16_t>(m_slot.port + 1); }
    void SetHeartBeatTimeoutMs(int32_t ms) { m_heartBeatTimeoutMs->store(ms); }

    CCmdChannel* cmd() { return m_cmd; }
    CHeartBeatChannel& heartBeat() { return *m_heartBeat; }
    // The connection object (OfConnection only; null otherwise).
    CConnUdpTcp* conn() { return m_conn; }
    CLog* Logger() { return m_logOwner->Logger(); }
    LogCapture& log() { return m_log; }
    const CmdSlot& slot() const { return m_slot; }
    const std::string& hostIp() const { return m_hostIp; }

private:
    CmdSlot m_slot;
    std::string m_hostIp;
    // Alone: the owner's side, held here.
    CLogAble m_aloneLog;
    char m_aloneRemoteIp[16] = {0};
    int32_t m_aloneRemotePort = 0;
    std::atomic<int32_t> m_aloneHeartBeatTimeoutMs{3000};
    std::atomic<bool> m_aloneClosing{false};
    IFpdConnectionSink* m_aloneSink = nullptr;
    std::unique_ptr<CCmdChannel> m_aloneCmd;
    std::unique_ptr<CHeartBeatChannel> m_aloneHeartBeat;
    // OfConnection: the connection.
    CConnUdpTcp* m_conn = nullptr;
    // Whichever of the two is in use.
    CLogAble* m_logOwner;
    char* m_remoteIp;
    int32_t* m_remotePort;
    std::atomic<int32_t>* m_heartBeatTimeoutMs;
    IFpdConnectionSink** m_sink;
    CCmdChannel* m_cmd;
    CHeartBeatChannel* m_heartBeat;
    LogCapture m_log;
};

}  // namespace fpdtest

#endif
