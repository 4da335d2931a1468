#include "common/ImageHarness.h"

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstring>
#include <thread>

namespace fpdtest {

namespace {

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
        if (m_checkLengths.size() < 10000) m_checkLengths.push_back(length);
        hook = m_check;
    }
    if (hook) return hook(data, length, packetCompleted, packetLength);
    return ParseTestPacket(data, length, packetCompleted, packetLength);
}

void ImageTestSink::OnPacketReceived(const unsigned char* data, int32_t packetLength, const void* senderInfo) {
    PacketHook hook;
    bool verify;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hook = m_packet;
        verify = m_verify;
    }
    Delivered d{0, packetLength, true, data};
    if (verify && packetLength >= static_cast<int32_t>(kTestPacketMin)) {
        d.seq = GetU32(data + 8);
        d.checksumOk = GetU32(data + packetLength - 4) ==
                       TestChecksum(data, static_cast<size_t>(packetLength) - 4) &&
                       GetU32(data + 4) == static_cast<uint32_t>(packetLength);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (senderInfo != nullptr) m_nonNullSender = true;
        if (verify) {
            if (!d.checksumOk) ++m_checksumErrors;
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
bool ImageTestSink::SawNullSender() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_nonNullSender;
}
bool ImageTestSink::WaitForPackets(size_t n, uint32_t timeoutMs) {
    return ImageChannelHarness::WaitFor([&] { return PacketCount() >= n; }, timeoutMs);
}

// ---- ImageChannelHarness ----

ImageChannelHarness::ImageChannelHarness(const std::string& detectorIp, const std::string& localIp)
    : m_localIp(localIp), m_conn(new CConnUdpTcp) {
    std::strncpy(m_conn->m_localIp, localIp.c_str(), sizeof m_conn->m_localIp - 1);
    std::strncpy(m_conn->m_remoteIp, detectorIp.c_str(), sizeof m_conn->m_remoteIp - 1);
    m_conn->m_pSink = &m_sink;
    m_conn->CreateLogger(L"/dev/null");
    m_conn->Logger()->SetPriority(0);
    m_conn->Logger()->SetLineHookForTest([this](LogLevel level, const std::wstring& line) {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        m_lines.emplace_back(level, line);
    });
}

ImageChannelHarness::~ImageChannelHarness() {
    if (m_conn == nullptr) return;
    Stop();
    m_conn->Logger()->SetLineHookForTest(nullptr);
    delete m_conn;
}

CConnUdpTcp* ImageChannelHarness::Detach() {
    CConnUdpTcp* conn = m_conn;
    m_conn = nullptr;
    m_started = false;
    return conn;
}

void ImageChannelHarness::Start(bool dispatch) {
    CConnUdpTcp& c = *m_conn;
    c.m_closing = false;
    c.m_imageWork = boost::make_shared<CConnUdpTcp::WorkGuard>(c.m_imageIoService.get_executor());
    if (dispatch) c.m_imageDispatchJob.Start();
    CConnUdpTcp* conn = m_conn;  // the thread may outlive the harness's hold (Detach)
    c.m_imageIoThread.reset(new boost::thread([conn] {
        conn->MarkIoThread();
        conn->RunImageIoService();
    }));
    m_started = true;
}

void ImageChannelHarness::Stop() {
    if (!m_started) return;
    m_started = false;
    CConnUdpTcp& c = *m_conn;
    c.m_closing = true;
    c.m_imageWork.reset();
    c.m_imageIoService.stop();
    if (c.m_imageIoThread) {
        if (c.m_imageIoThread->joinable()) c.m_imageIoThread->join();
        c.m_imageIoThread.reset();
    }
    c.m_imageIoService.restart();
    c.m_imageDispatchJob.Stop();
    fpd::platform::CsLock lock(c.m_tcpLock);
    if (c.m_tcpImageSocket) {
        c.TakeDownImageSocket(true);  // the image I/O thread has ended
        c.m_tcpImageChannelState = Closed;
        m_sink.OnImagechannelstateChanged(Closed, 0);
    }
}

bool ImageChannelHarness::Connect() { return m_conn->TcpConnect(m_localIp.c_str()); }

bool ImageChannelHarness::ConnectTo(ImagePeer& peer) {
    if (!Connect()) return false;
    if (!peer.Accept()) return false;
    return WaitFor([&] { return !m_conn->m_imageRingResetPending.load(); }, 2000);
}

bool ImageChannelHarness::HasSocket() {
    fpd::platform::CsLock lock(m_conn->m_tcpLock);
    return static_cast<bool>(m_conn->m_tcpImageSocket);
}

bool ImageChannelHarness::SocketOpen() {
    fpd::platform::CsLock lock(m_conn->m_tcpLock);
    return m_conn->m_tcpImageSocket && m_conn->m_tcpImageSocket->is_open();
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

bool ImageChannelHarness::WaitFor(const std::function<bool()>& condition, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace fpdtest
