/*
 * Runs command and heartbeat channels over UDP and gives tests the means to feed and observe them:
 * hand-built packets, a peer socket, a recording sink and log captures. CmdChannel points one set
 * of pointers at either its own fields or those of a connection object, so its later calls need
 * not know which is in use. Callbacks fill the captures and the sink, possibly on other threads; a
 * mutex guards their lists, and tests read copies or counts. The waits poll those counts through
 * WaitUntil.
 */
#include "common/CmdFixture.h"
#include "common/hooks/CCmdChannelTestHook.h"
#include "common/hooks/CConnUdpTcpTestHook.h"

#include "support/IoThread.h"
#include "support/UdpEndpoint.h"
#include "wire/Packets.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <unistd.h>

namespace fpdtest {

namespace {

using CmdHook = CCmdChannelTestHook;

// The log file of a harness: its process and its port pair name it.
std::filesystem::path LogPathFor(const CmdSlot& slot) {
    // Process 4711 with port 40000 gives fpdtest_cmd_4711_40000.log. Two live harnesses on one
    // slot would share the file.
    return std::filesystem::temp_directory_path() /
           ("fpdtest_cmd_" + std::to_string(::getpid()) + "_" + std::to_string(slot.port) + ".log");
}

}  // namespace

CmdSlot MakeCmdSlot() {
    CmdSlot s;
    s.detectorIp = LoopbackAddress();
    s.port = LoopbackPortPair();
    return s;
}

// Tests pred at least once, even with a timeout of 0, and on the calling thread, so pred takes
// whatever locks its data needs.
bool WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        // One last test after the deadline: the condition may have come true since the check above
        // if this thread was held up.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Bytes MakeRequest(uint32_t mySeqNo, uint32_t buddySeqNo, bool needResp, const Bytes& payload) {
    Bytes out(fpd::wire::kCmdHeaderSize + payload.size());
    fpd::wire::CmdHeader h;
    h.byPacketType = fpd::wire::kTypeRequest;
    h.byNeedResp = needResp ? 1 : 0;
    h.uMySeqNo = mySeqNo;
    h.uBuddySeqNo = buddySeqNo;
    fpd::wire::WriteCmdHeader(out.data(), h);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty()) std::memcpy(out.data() + fpd::wire::kCmdHeaderSize, payload.data(), payload.size());
    return out;
}

Bytes MakeResponse(uint32_t mySeqNo, uint32_t buddySeqNo) {
    Bytes out(fpd::wire::kCmdHeaderSize);
    fpd::wire::CmdHeader h;
    h.byPacketType = fpd::wire::kTypeResponse;
    h.uMySeqNo = mySeqNo;
    h.uBuddySeqNo = buddySeqNo;
    fpd::wire::WriteCmdHeader(out.data(), h);
    return out;
}

Bytes MakePayload(size_t n, uint8_t tag) {
    Bytes p(n);
    // The sum wraps to a byte. With n = 3 and tag 1 the loop gives 0x41, 0x48, 0x4F; the next line
    // turns the first into 0x81, whose top bit keeps it non-zero for any tag.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(0x40 + tag + i * 7);
    if (n >= 1) p[0] = static_cast<uint8_t>(0x80 | tag);
    return p;
}

// ---- LogCapture ----

void LogCapture::Attach(CLogAble* owner) {
    m_owner = owner;
    // The hook holds a pointer to this capture, so Detach must run before the capture is
    // destroyed. The owner must have its logger by now.
    owner->Logger()->SetLineHookForTest([this](LogLevel level, const std::wstring& line) {
        std::function<void(LogLevel, const std::wstring&)> onLine;
        {
            // The callback is copied under the lock and called without it, so it may itself use
            // Lines, Count or SetOnLine; the mutex is not recursive. While it runs, its line is
            // not yet in the list.
            std::lock_guard<std::mutex> lock(m_mutex);
            onLine = m_onLine;
        }
        if (onLine) onLine(level, line);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(level, line);
    });
}

void LogCapture::Detach() {
    if (m_owner != nullptr && m_owner->Logger() != nullptr) m_owner->Logger()->SetLineHookForTest(nullptr);
    m_owner = nullptr;
}

std::vector<LogCapture::Line> LogCapture::Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

size_t LogCapture::Count(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& l : m_lines) n += l.second.find(text) != std::wstring::npos;
    return n;
}

size_t LogCapture::Count(const std::wstring& text, LogLevel level) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& l : m_lines) n += l.first == level && l.second.find(text) != std::wstring::npos;
    return n;
}

// Lines stored before the call count too; use Clear first to wait for a new one.
bool LogCapture::WaitFor(const std::wstring& text, uint32_t timeoutMs) {
    return WaitUntil([&] { return Count(text) > 0; }, timeoutMs);
}

void LogCapture::SetOnLine(std::function<void(LogLevel, const std::wstring&)> onLine) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onLine = std::move(onLine);
}

// ---- RecordCapture ----

RecordCapture::RecordCapture() {
    yall::ProcessLogger().SetHookForTest([this](int, const std::string& record) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(record);
    });
}

// Clears the process-wide hook and does not restore an earlier one, so the lifetimes of two
// captures must not overlap.
RecordCapture::~RecordCapture() { yall::ProcessLogger().SetHookForTest(nullptr); }

std::vector<std::string> RecordCapture::Records() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

size_t RecordCapture::Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& r : m_records) n += r.find(text) != std::string::npos;
    return n;
}

bool RecordCapture::WaitFor(const std::string& text, uint32_t timeoutMs) {
    return WaitUntil([&] { return Count(text) > 0; }, timeoutMs);
}

// ---- UdpPeer ----

UdpPeer::UdpPeer(const std::string& ip, uint16_t port, bool reuseAddress) : m_socket(m_io) {
    namespace bip = boost::asio::ip;
    // The options go on after open, which creates the socket, and before bind, where address reuse
    // takes effect. These overloads throw, so a port already taken fails the construction.
    m_socket.open(bip::udp::v4());
    m_socket.set_option(boost::asio::socket_base::broadcast(true));
    if (reuseAddress) m_socket.set_option(boost::asio::socket_base::reuse_address(true));
    m_socket.bind(bip::udp::endpoint(bip::make_address(ip), port));
}

UdpPeer::~UdpPeer() {
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

uint16_t UdpPeer::Port() const { return m_socket.local_endpoint().port(); }

bool UdpPeer::SendTo(const std::string& ip, uint16_t port, const Bytes& bytes) {
    namespace bip = boost::asio::ip;
    boost::system::error_code ec;
    const size_t n = m_socket.send_to(boost::asio::buffer(bytes.data(), bytes.size()),
                                      bip::udp::endpoint(bip::make_address(ip), port), 0, ec);
    return !ec && n == bytes.size();
}

// Makes a blocking receive with a time limit out of an asynchronous one, run on the caller's
// thread. A receive error also gives an empty result, just like a timeout.
std::optional<Datagram> UdpPeer::Receive(uint32_t timeoutMs) {
    std::optional<Datagram> result;
    Bytes buffer(65536);
    boost::asio::ip::udp::endpoint from;
    bool done = false;
    m_socket.async_receive_from(boost::asio::buffer(buffer), from,
                                [&](const boost::system::error_code& ec, std::size_t n) {
                                    done = true;
                                    if (ec) return;
                                    Datagram d;
                                    // Read when the handler runs: a datagram that was already
                                    // waiting in the socket gets the time of this call.
                                    d.tick = fpd::platform::TickCount();
                                    d.bytes.assign(buffer.begin(), buffer.begin() + static_cast<long>(n));
                                    d.fromIp = from.address().to_string();
                                    d.fromPort = from.port();
                                    result = std::move(d);
                                });
    m_io.restart();
    m_io.run_for(std::chrono::milliseconds(timeoutMs));
    // The pending handler refers to locals of this call, so it must finish before they go.
    // Cancelling and running the context again completes it, normally with an error; a datagram
    // that got in just before the cancel is still returned.
    if (!done) {
        m_socket.cancel();
        m_io.restart();
        m_io.run();
    }
    return result;
}

// ---- TestSink ----

TestSink::TestSink(CheckFn check) : m_check(std::move(check)) {}

// Counts the call under the lock but runs the test's check outside it, so the check may block or
// query this sink.
bool TestSink::CheckPacketFormat(const unsigned char* data, int32_t length, bool* packetCompleted,
                                 int32_t* packetLength) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_checks;
    }
    if (m_check) return m_check(data, length, packetCompleted, packetLength);
    *packetCompleted = true;
    *packetLength = length;
    return true;
}

void TestSink::OnPacketReceived(const unsigned char* data, int32_t packetLength, const void* senderInfo) {
    Delivery d;
    d.data.assign(data, data + packetLength);
    if (senderInfo != nullptr) {
        const char* info = static_cast<const char*>(senderInfo);
        d.senderIp.assign(info, strnlen(info, 16));
        uint16_t port;
        std::memcpy(&port, info + 16, sizeof port);  // host order, directly behind the text
        d.senderPort = port;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deliveries.push_back(std::move(d));
}

void TestSink::OnUdpchannelstateChanged(bool, int32_t) {}
void TestSink::OnImagechannelstateChanged(int32_t, int32_t) {}

std::vector<TestSink::Delivery> TestSink::Deliveries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries;
}

size_t TestSink::DeliveryCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries.size();
}

size_t TestSink::CheckCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_checks;
}

bool TestSink::WaitForDeliveries(size_t n, uint32_t timeoutMs) {
    return WaitUntil([&] { return DeliveryCount() >= n; }, timeoutMs);
}

// ---- CmdChannel ----

CmdChannel::CmdChannel(const CmdSlot& slot, const std::string& hostIp, Owner owner)
    : m_slot(slot), m_hostIp(hostIp) {
    if (owner == Owner::OfConnection) {
        m_conn = new CConnUdpTcp;
        m_logOwner = m_conn;
        m_remoteIp = CConnUdpTcpTestHook::RemoteIp(*m_conn);
        m_remotePort = &CConnUdpTcpTestHook::RemotePort(*m_conn);
        m_heartBeatTimeoutMs = &CConnUdpTcpTestHook::HeartBeatTimeoutMs(*m_conn);
        m_sink = &CConnUdpTcpTestHook::Sink(*m_conn);
        m_cmd = &CConnUdpTcpTestHook::Cmd(*m_conn);
        m_heartBeat = &CConnUdpTcpTestHook::HeartBeat(*m_conn);
        std::snprintf(CConnUdpTcpTestHook::LocalIp(*m_conn), sizeof(CConnUdpTcpTestHook::Address), "%s", hostIp.c_str());
        CConnUdpTcpTestHook::RemoteHeartBeatPort(*m_conn) = slot.port + 1;
    } else {
        m_logOwner = &m_aloneLog;
        m_remoteIp = m_aloneRemoteIp;
        m_remotePort = &m_aloneRemotePort;
        m_heartBeatTimeoutMs = &m_aloneHeartBeatTimeoutMs;
        m_sink = &m_aloneSink;
        m_aloneCmd.reset(new CCmdChannel);
        m_aloneHeartBeat.reset(new CHeartBeatChannel);
        m_cmd = m_aloneCmd.get();
        m_heartBeat = m_aloneHeartBeat.get();

        // The wiring carries addresses of this object's fields, which SetRemoteIp and SetSink
        // change in place. The fields are declared ahead of the two channels and so outlive them.
        CCmdChannel::Wiring cmd;
        cmd.log = &m_aloneLog;
        cmd.remoteIp = m_aloneRemoteIp;
        cmd.remotePort = &m_aloneRemotePort;
        cmd.heartBeatTimeoutMs = &m_aloneHeartBeatTimeoutMs;
        cmd.closing = &m_aloneClosing;
        cmd.sink = &m_aloneSink;
        cmd.noteException = [this](const wchar_t* what) { fpd::NoteException(m_aloneLog.Logger(), what); };
        m_cmd->Wire(cmd);

        CHeartBeatChannel::Wiring heartBeat;
        heartBeat.log = &m_aloneLog;
        heartBeat.remoteIp = m_aloneRemoteIp;
        heartBeat.closing = &m_aloneClosing;
        heartBeat.openBoundSocket = [this](CHeartBeatChannel::io_context& io, const char* ip, uint16_t port,
                                           boost::shared_ptr<CHeartBeatChannel::UdpSocket>* out) {
            return fpd::OpenBoundUdpSocket(m_aloneLog.Logger(), io, ip, port, out);
        };
        heartBeat.deliver = m_cmd;
        heartBeat.noteException = cmd.noteException;
        m_heartBeat->Wire(std::move(heartBeat));
    }
    const std::filesystem::path logPath = LogPathFor(slot);
    std::error_code ignored;
    std::filesystem::remove(logPath, ignored);
    // The logger must exist before Attach hooks it, and both come before any channel starts, so
    // start-up lines are captured too.
    m_logOwner->CreateLogger(logPath.wstring());
    m_logOwner->Logger()->SetPriority(0);
    m_log.Attach(m_logOwner);

    SetRemoteIp(slot.detectorIp.c_str());
    *m_remotePort = slot.port;
    // What Open resets before it starts the channels.
    m_cmd->ResetSequence();
    CmdHook::RecvQueue(*m_cmd).Reset();
}

// Stop comes first so that the teardown's lines still reach the capture. Detach reaches the logger
// through its owner, so it must precede the delete. For Alone, m_conn is null and delete does
// nothing.
CmdChannel::~CmdChannel() {
    Stop();
    m_log.Detach();
    delete m_conn;
    std::error_code ignored;
    std::filesystem::remove(LogPathFor(m_slot), ignored);
}

// m_remoteIp is a pointer, so sizeof would give the pointer's size; 16 is the size of
// m_aloneRemoteIp. Longer text is cut to 15 characters, enough for any dotted IPv4 address.
void CmdChannel::SetRemoteIp(const char* ip) { std::snprintf(m_remoteIp, 16, "%s", ip); }

int32_t CmdChannel::StartCmd(bool runThread) {
    CmdHook::StartIo(*m_cmd, runThread);
    return m_cmd->SetupCmdConnection(m_hostIp.c_str(), m_slot.port);
}

int32_t CmdChannel::StartHeartBeat(bool runThread) {
    m_heartBeat->StartIo(runThread);
    return m_heartBeat->SetupHeartBeatConnection(m_hostIp.c_str(), static_cast<uint16_t>(m_slot.port + 1));
}

void CmdChannel::StartDispatch(IFpdConnectionSink* sink) {
    *m_sink = sink;
    CmdHook::StartDispatch(*m_cmd);
}

// The heartbeat channel goes first because, when built alone, it holds a pointer to the command
// channel.
void CmdChannel::Stop() {
    // Heartbeat: service and thread first, then the socket. Command: service
    // and thread, the dispatch job, then the socket under the send lock.
    m_heartBeat->Stop();
    m_cmd->Stop();
}

}  // namespace fpdtest
