/*
 * Runs an image channel against a test peer and records what it delivers, reports and logs. The
 * sink splits the stream by the test packet's length field, then checks each delivery's checksum
 * and sequence number; test hooks are copied under its lock and called outside it. The harness
 * wires a channel of its own or borrows the one in a connection object. Start comes before Connect
 * or ConnectTo, and Stop, also called by the destructor, ends the run unless Detach has given the
 * connection away.
 */
#include "common/ImageHarness.h"

#include "common/hooks/CConnUdpTcpTestHook.h"
#include "common/hooks/CImageChannelTestHook.h"
#include "support/IoThread.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace fpdtest {

namespace {

// Reads little-endian at any alignment: bytes 01 02 00 00 give 513. The casts come before the
// shifts because a byte of 0x80 or more shifted by 24 would not fit an int.
uint32_t GetU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// ---- ImageTestSink ----

bool ImageTestSink::ParseTestPacket(const unsigned char* data, int32_t length, bool* completed,
                                    int32_t* packetLength) {
    if (length < 8) {  // the length field has not arrived yet
        *completed = false;
        return true;
    }
    // The length at offset 4 covers the whole packet. For an accepted total of 100, 60 bytes
    // present are incomplete and 100 or more are complete. A total out of range returns false and
    // leaves both outputs untouched.
    const uint32_t total = GetU32(data + 4);
    if (total < kTestPacketMin || total > kTestPacketMax) return false;
    *packetLength = static_cast<int32_t>(total);
    *completed = static_cast<uint32_t>(length) >= total;
    return true;
}

bool ImageTestSink::CheckPacketFormat(const unsigned char* data, int32_t length, bool* packetCompleted,
                                      int32_t* packetLength) {
    CheckHook hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_checkCalls;
        // The cap bounds memory; m_checkCalls goes on counting, so the list can be shorter than
        // the count.
        if (m_checkLengths.size() < 10000) m_checkLengths.push_back(length);
        hook = m_check;
    }
    if (hook) return hook(data, length, packetCompleted, packetLength);
    return ParseTestPacket(data, length, packetCompleted, packetLength);
}

// Reads the settings under the lock, examines the packet without it, then records the result under
// it again. The hook runs last and unlocked, so it may block or query the sink, and a waiter can
// see the packet counted before its hook has finished.
void ImageTestSink::OnPacketReceived(const unsigned char* data, int32_t packetLength, const void* senderInfo) {
    PacketHook hook;
    bool verify;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hook = m_packet;
        verify = m_verify;
    }
    // Keeps the pointer, not the bytes: it tells where the packet lay and must not be read through
    // later.
    Delivered d{0, packetLength, true, data};
    if (verify && packetLength >= static_cast<int32_t>(kTestPacketMin)) {
        d.seq = GetU32(data + 8);
        // The last four bytes hold the checksum of all before them: in a 100-byte packet, bytes 96
        // to 99 cover 0 to 95. A length field that disagrees with the delivered length counts as a
        // checksum error too.
        d.checksumOk = GetU32(data + packetLength - 4) ==
                       TestChecksum(data, static_cast<size_t>(packetLength) - 4) &&
                       GetU32(data + 4) == static_cast<uint32_t>(packetLength);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (senderInfo != nullptr) m_nonNullSender = true;
        if (verify) {
            if (!d.checksumOk) ++m_checksumErrors;
            // The expectation follows the packet just seen, so one gap is one error: 5, 6, 8, 9
            // gives one. Without ExpectSequenceFrom the first packet sets the start.
            if (m_seqSet && d.seq != m_nextSeq) ++m_orderErrors;
            m_nextSeq = d.seq + 1;
            m_seqSet = true;
        }
        m_bytes += static_cast<uint64_t>(packetLength);
        m_packets.push_back(d);
    }
    if (hook) hook(data, packetLength);
}

void ImageTestSink::OnImagechannelstateChanged(int32_t state, int32_t) {
    StateHook hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.push_back(state);
        hook = m_state;
    }
    if (hook) hook(state);
}

void ImageTestSink::SetCheckHook(CheckHook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_check = std::move(hook);
}
void ImageTestSink::SetPacketHook(PacketHook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packet = std::move(hook);
}
void ImageTestSink::SetStateHook(StateHook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = std::move(hook);
}
void ImageTestSink::SetVerify(bool verify) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_verify = verify;
}
void ImageTestSink::ExpectSequenceFrom(uint32_t seq) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextSeq = seq;
    m_seqSet = true;
}
size_t ImageTestSink::PacketCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets.size();
}
std::vector<ImageTestSink::Delivered> ImageTestSink::Packets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets;
}
uint64_t ImageTestSink::DeliveredBytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}
uint32_t ImageTestSink::ChecksumErrors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_checksumErrors;
}
uint32_t ImageTestSink::OrderErrors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_orderErrors;
}
uint32_t ImageTestSink::CheckCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_checkCalls;
}
std::vector<int32_t> ImageTestSink::CheckLengths() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_checkLengths;
}
std::vector<int32_t> ImageTestSink::ImageStates() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_states;
}
// True until a delivery brings a sender pointer, so also before the first packet.
bool ImageTestSink::SawNullSender() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_nonNullSender;
}
bool ImageTestSink::WaitForPackets(size_t n, uint32_t timeoutMs) {
    return ImageChannelHarness::WaitFor([&] { return PacketCount() >= n; }, timeoutMs);
}

// ---- ImageChannelHarness ----

ImageChannelHarness::ImageChannelHarness(const std::string& detectorIp, const std::string& localIp,
                                         ImageHost host)
    : m_localIp(localIp), m_sinkPtr(&m_sink) {
    CLogAble* log = &m_log;
    if (host == ImageHost::Connection) {
        m_conn = new CConnUdpTcp;
        std::strncpy(CConnUdpTcpTestHook::LocalIp(*m_conn), localIp.c_str(), sizeof(CConnUdpTcpTestHook::Address) - 1);
        std::strncpy(CConnUdpTcpTestHook::RemoteIp(*m_conn), detectorIp.c_str(), sizeof(CConnUdpTcpTestHook::Address) - 1);
        CConnUdpTcpTestHook::Sink(*m_conn) = &m_sink;
        m_channel = &CConnUdpTcpTestHook::Image(*m_conn);
        log = m_conn;
    } else {
        std::strncpy(m_localText, localIp.c_str(), sizeof m_localText - 1);
        std::strncpy(m_remoteText, detectorIp.c_str(), sizeof m_remoteText - 1);
        m_own.reset(new CImageChannel);
        // The channel is wired to addresses of this object's fields, which are declared before
        // m_own and outlive it; SetSink and SetRemoteIp work by changing those fields.
        CImageChannel::Wiring wiring;
        wiring.log = &m_log;
        wiring.localIp = m_localText;
        wiring.remoteIp = m_remoteText;
        wiring.remoteTcpPort = &m_remoteTcpPort;
        wiring.closing = &m_closing;
        wiring.sink = &m_sinkPtr;
        wiring.noteException = [this](const wchar_t* what) { fpd::NoteException(m_log.Logger(), what); };
        m_own->Wire(std::move(wiring));
        m_channel = m_own.get();
    }
    // A file of the harness's own (removed with it): the lines are taken
    // from the hook.
    static std::atomic<int> harnesses{0};
    // The process id separates test processes, the counter the harnesses within one: the first
    // gets _1.log.
    m_logPath = std::string(::testing::TempDir()) + "fpd_image_harness_" + std::to_string(::getpid()) + "_" +
                std::to_string(++harnesses) + ".log";
    log->CreateLogger(fpd::platform::AnsiToWide(m_logPath.c_str()));
    log->Logger()->SetPriority(0);
    log->Logger()->SetLineHookForTest([this](LogLevel level, const std::wstring& line) {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        m_lines.emplace_back(level, line);
    });
}

ImageChannelHarness::~ImageChannelHarness() {
    // No channel means Detach has given the connection away. Otherwise the hook is cleared after
    // Stop, to catch the closing lines, and before the deletes, since Logger() goes through the
    // channel.
    if (m_channel == nullptr) return;
    Stop();
    Logger()->SetLineHookForTest(nullptr);
    m_own.reset();
    delete m_conn;
    m_conn = nullptr;
    std::remove(m_logPath.c_str());
}

void ImageChannelHarness::SetRemoteIp(const char* ip) {
    std::strncpy(m_remoteText, ip, sizeof m_remoteText - 1);
}

void ImageChannelHarness::SetClosing() {
    if (m_conn != nullptr) CConnUdpTcpTestHook::Closing(*m_conn) = true;
    m_closing = true;
}

// With m_channel null and m_started false, Stop and the destructor leave the connection alone.
// Channel() and Logger() must not be used afterwards.
CConnUdpTcp* ImageChannelHarness::Detach() {
    CConnUdpTcp* conn = m_conn;
    m_conn = nullptr;
    m_channel = nullptr;
    m_started = false;
    return conn;
}

// Clears the closing flags first, so that a Start after a Stop does not begin with them set.
void ImageChannelHarness::Start(bool dispatch) {
    if (m_conn != nullptr) CConnUdpTcpTestHook::Closing(*m_conn) = false;
    m_closing = false;
    CImageChannelTestHook::StartIo(*m_channel);
    if (dispatch) CImageChannelTestHook::StartDispatch(*m_channel);
    m_started = true;
}

// Does nothing unless started, so the destructor may follow an explicit Stop. The flag is set
// before the connect wait is ended, so code released by that already finds it set.
void ImageChannelHarness::Stop() {
    if (!m_started) return;
    m_started = false;
    SetClosing();
    m_channel->EndConnectWait();
    m_channel->Stop();
}

bool ImageChannelHarness::Connect() { return m_channel->TcpConnect(m_localIp.c_str()); }

// The system completes a TCP connection to a listening socket before accept is called, so
// connecting first on the same thread works. The last wait keeps a test from sending while the
// ring reset is outstanding.
bool ImageChannelHarness::ConnectTo(ImagePeer& peer) {
    if (!Connect()) return false;
    if (!peer.Accept()) return false;
    return WaitFor([&] { return !CImageChannelTestHook::RingResetPending(*m_channel).load(); }, 2000);
}

bool ImageChannelHarness::HasSocket() {
    fpd::platform::CsLock lock(CImageChannelTestHook::TcpLock(*m_channel));
    return static_cast<bool>(CImageChannelTestHook::Socket(*m_channel));
}

bool ImageChannelHarness::SocketOpen() {
    fpd::platform::CsLock lock(CImageChannelTestHook::TcpLock(*m_channel));
    // A reference to the channel's own pointer, so it is used only while the lock is held.
    const boost::shared_ptr<CImageChannel::TcpSocket>& socket = CImageChannelTestHook::Socket(*m_channel);
    return socket && socket->is_open();
}

std::vector<std::pair<LogLevel, std::wstring>> ImageChannelHarness::Lines() {
    std::lock_guard<std::mutex> lock(m_linesMutex);
    return m_lines;
}

size_t ImageChannelHarness::CountLines(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(m_linesMutex);
    size_t n = 0;
    for (const auto& l : m_lines) n += l.second == text ? 1 : 0;
    return n;
}

size_t ImageChannelHarness::CountLinesStarting(const std::wstring& prefix) {
    std::lock_guard<std::mutex> lock(m_linesMutex);
    size_t n = 0;
    for (const auto& l : m_lines) n += l.second.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

void ImageChannelHarness::ClearLines() {
    std::lock_guard<std::mutex> lock(m_linesMutex);
    m_lines.clear();
}

// Tests the condition at least once, even with a timeout of 0. Being static, it also serves the
// sink, which knows no harness.
bool ImageChannelHarness::WaitFor(const std::function<bool()>& condition, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace fpdtest
