// Image-channel test harness: an image channel built alone and wired to what
// the harness holds (a log, the addresses, a closing flag, a sink), or the
// one inside a connection object; started through the channel's own calls
// and stopped as Close stops it. The sink understands the test packet format
// of ImagePeer.h; the log's lines are captured.
#ifndef FPDTEST_COMMON_IMAGEHARNESS_H
#define FPDTEST_COMMON_IMAGEHARNESS_H

#include "common/ImagePeer.h"
#include "connection/ConnUdpTcp.h"
#include "image/ImageChannel.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fpdtest {

// Sink of the image tests. By default it recognises test packets; a hook
// may replace the recogniser or add work (delays, blocking) per packet.
// Every delivered packet has its checksum and its sequence checked.
class ImageTestSink : public IFpdConnectionSink {
public:
    using CheckHook = std::function<bool(const unsigned char*, int32_t, bool*, int32_t*)>;
    using PacketHook = std::function<void(const unsigned char*, int32_t)>;
    using StateHook = std::function<void(int32_t)>;

    struct Delivered {
        uint32_t seq;
        int32_t length;
        bool checksumOk;
        const unsigned char* where;
    };

    // The test packet recogniser: valid when the length field is sane,
    // complete when that many bytes are present.
    static bool ParseTestPacket(const unsigned char* data, int32_t length, bool* completed,
                                int32_t* packetLength);

    bool CheckPacketFormat(const unsigned char* data, int32_t length, bool* packetCompleted,
                           int32_t* packetLength) override;
    void OnPacketReceived(const unsigned char* data, int32_t packetLength, const void* senderInfo) override;
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool, int32_t) override {}
    void OnImagechannelstateChanged(int32_t state, int32_t reserved) override;

    void SetCheckHook(CheckHook hook);
    void SetPacketHook(PacketHook hook);
    // Called (outside the sink's own lock) on every image state notification.
    void SetStateHook(StateHook hook);
    // Packets whose payload is not a test packet are only counted.
    void SetVerify(bool verify);
    // The next packet expected; out-of-order ones count as order errors.
    void ExpectSequenceFrom(uint32_t seq);

    size_t PacketCount();
    std::vector<Delivered> Packets();
    uint64_t DeliveredBytes();
    uint32_t ChecksumErrors();
    uint32_t OrderErrors();
    uint32_t CheckCalls();
    std::vector<int32_t> CheckLengths();
    std::vector<int32_t> ImageStates();
    bool SawNullSender();
    bool WaitForPackets(size_t n, uint32_t timeoutMs);

private:
    std::mutex m_mutex;
    CheckHook m_check;
    PacketHook m_packet;
    StateHook m_state;
    bool m_verify = true;
    uint32_t m_nextSeq = 0;
    bool m_seqSet = false;
    std::vector<Delivered> m_packets;
    uint64_t m_bytes = 0;
    uint32_t m_checksumErrors = 0;
    uint32_t m_orderErrors = 0;
    uint32_t m_checkCalls = 0;
    std::vector<int32_t> m_checkLengths;
    std::vector<int32_t> m_states;
    bool m_nonNullSender = false;
};

// Where the channel under test lives.
enum class ImageHost {
    Alone,       // built on its own, wired to the harness
    Connection,  // inside a connection object (for Close and destruction)
};

class ImageChannelHarness {
public:
    // detectorIp: the test's own (LoopbackAddress()); the host binds localIp.
    explicit ImageChannelHarness(const std::string& detectorIp, const std::string& localIp = "127.0.0.1",
                                 ImageHost host = ImageHost::Alone);
    ~ImageChannelHarness();
    ImageChannelHarness(const ImageChannelHarness&) = delete;
    ImageChannelHarness& operator=(const ImageChannelHarness&) = delete;

    CImageChannel& Channel() { return *m_channel; }
    // ImageHost::Connection only.
    CConnUdpTcp& Conn() { return *m_conn; }
    CLog* Logger() { return m_channel->Logger(); }
    ImageTestSink& Sink() { return m_sink; }
    const std::string& LocalIp() const { return m_localIp; }
    // The detector address the channel connects to (ImageHost::Alone).
    void SetRemoteIp(const char* ip);
    // The sink the channel is wired to (ImageHost::Alone); null: none.
    void SetSink(IFpdConnectionSink* sink) { m_sinkPtr = sink; }
    // Sets the closing flag the channel sees, as Close does first.
    void SetClosing();

    // As Open: the I/O thread, and the dispatch job unless the test drives
    // ImageDispatch itself.
    void Start(bool dispatch = true);
    // As Close: the closing flag, then the channel's Stop (I/O thread,
    // dispatch job, then the socket with the Closed notification).
    void Stop();
    // Hands the connection over (for DestroyFpdConnectionObj): the harness
    // neither stops nor deletes it any more, and must outlive it.
    // ImageHost::Connection only.
    CConnUdpTcp* Detach();
    // TcpConnect with the harness's local address.
    bool Connect();
    // Connect, accept on the peer, and wait until the connect's ring reset
    // has been performed (needs the dispatch job).
    bool ConnectTo(ImagePeer& peer);

    bool HasSocket();
    bool SocketOpen();

    // Log lines written by the object (all levels).
    std::vector<std::pair<LogLevel, std::wstring>> Lines();
    size_t CountLines(const std::wstring& text);          // exact matches
    size_t CountLinesStarting(const std::wstring& prefix);
    void ClearLines();

    static bool WaitFor(const std::function<bool()>& condition, uint32_t timeoutMs);

private:
    ImageTestSink m_sink;
    std::string m_localIp;
    // What an ImageHost::Alone channel is wired to.
    CLogAble m_log;
    std::string m_logPath;
    char m_localText[16] = {};
    char m_remoteText[16] = {};
    int32_t m_remoteTcpPort = fpd::wire::kImagePort;
    std::atomic<bool> m_closing{false};
    IFpdConnectionSink* m_sinkPtr = nullptr;
    std::unique_ptr<CImageChannel> m_own;
    CConnUdpTcp* m_conn = nullptr;
    CImageChannel* m_channel = nullptr;
    bool m_started = false;
    std::mutex m_linesMutex;
    std::vector<std::pair<LogLevel, std::wstring>> m_lines;
};

// The line an error on the receive path writes as it takes the channel down.
inline const std::wstring kNotConnect = L"In tcp_recv_handler(), OnImagechannelstateChanged state = Not_connect";

}  // namespace fpdtest

#endif
