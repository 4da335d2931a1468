// Image reception (tcp_recv_handler, image I/O thread: the ring's producer)
// and dispatch (ImageDispatch, image dispatch job: the ring's consumer).
//
// Stream: units of "IRSP" + one packet of the caller's protocol, nothing in
// between; the sink's CheckPacketFormat decides where a packet ends.
#include "connection/ConnUdpTcp.h"

#include "command/Packets.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kRingFullPauseMs = 5;
constexpr uint32_t kResetWaitPauseMs = 1;
constexpr uint32_t kDispatchPauseMs = 2;
constexpr uint32_t kFormatLogIntervalMs = 20;
constexpr uint16_t kTracedPacketWord = 0xAB67;
constexpr int32_t kTraceBytes = 26;

// Last "Format is invalid!" line, shared by every connection of the process.
std::atomic<uint32_t> g_formatLogTick{0};
// Last line about an impossible packet length, likewise.
std::atomic<uint32_t> g_lengthLogTick{0};

// True at most once per interval across the process.
bool RateLimitPassed(std::atomic<uint32_t>& stamp) {
    const uint32_t now = fpd::platform::TickCount();
    uint32_t last = stamp.load(std::memory_order_relaxed);
    if (now - last <= kFormatLogIntervalMs) return false;
    return stamp.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

bool IsMarker(const unsigned char* p) { return std::memcmp(p, fpd::wire::kImageMarker, 4) == 0; }

}  // namespace

// Image I/O thread. `socket` is the socket this receive was armed on.
void CConnUdpTcp::tcp_recv_handler(const boost::system::error_code& error, std::size_t bytes,
                                   const boost::shared_ptr<TcpSocket>& socket) {
    if (!error) {
        try {
            ReceiveImageChunk(bytes, socket);
            return;
        } catch (...) {
            // The chunk may be lost: the connection is taken down as on a
            // receive error, so that supervision reconnects and the ring
            // starts afresh instead of the stream going on with a gap.
            NoteException(L"image reception: a chunk");
        }
    } else {
        LOG_WARN(L"tcp_recv_handler code:%d", error.value());
    }
    {
        fpd::platform::CsLock lock(m_tcpLock);
        LOG_DEBUG(L"Enter into tcp lock");
        if (!socket || socket != m_tcpImageSocket) {
            // Cancelled when another path closed it, or replaced by a newer
            // connection: the current socket and state are not this one's.
            LOG_DEBUG(L"tcp_recv_handler: completion of a released socket; nothing changed");
            return;
        }
        // The socket is released even when the sink's notification throws.
        struct ReleaseOnExit {
            boost::shared_ptr<TcpSocket>& member;
            ~ReleaseOnExit() {
                if (!member) return;
                if (member->is_open()) {
                    boost::system::error_code ignored;
                    member->shutdown(TcpSocket::shutdown_both, ignored);
                    member->close(ignored);
                }
                member.reset();
            }
        } release{m_tcpImageSocket};
        if (m_tcpImageChannelState.load() == Ok) {
            m_tcpImageChannelState = Not_connect;
            if (m_pSink != nullptr) {
                LOG_ALWAYS(L"In tcp_recv_handler(), OnImagechannelstateChanged state = Not_connect");
                m_pSink->OnImagechannelstateChanged(Not_connect, 0);
            }
        }
        return;  // no new receive: supervision reconnects
    }
}

// Image I/O thread: one received chunk into the ring, then the next receive.
void CConnUdpTcp::ReceiveImageChunk(std::size_t bytes, const boost::shared_ptr<TcpSocket>& socket) {
    const uint32_t length = static_cast<uint32_t>(bytes);  // at most kImageRecvSize
    bool stamped = false;
    for (;;) {
        bool ringFull = false;
        {
            // The write happens under m_tcpLock with no reset pending, so a
            // connect's reset request never meets a write in progress.
            fpd::platform::CsLock lock(m_tcpLock);
            if (!socket || socket != m_tcpImageSocket || !socket->is_open()) {
                LOG_DEBUG(L"tcp_recv_handler: %u bytes of a released socket dropped", length);
                return;
            }
            if (!stamped) {
                m_imageLastRecvTick = fpd::platform::TickCount();
                stamped = true;
            }
            if (!m_imageRingResetPending.load()) {
                if (m_imageRecvBuffer.FreeSpace() >= length) {
                    m_imageRecvBuffer.Write(m_imageRecvData, length);
                    ArmImageReceive(socket);
                    return;
                }
                ringFull = true;
            }
        }
        // Waiting for the dispatch job: to make room, or to perform the
        // reset of a new connection. Meanwhile no receive is armed and TCP
        // flow control holds the detector back; nothing is dropped.
        if (m_closing.load()) {
            LOG_DEBUG(L"tcp_recv_handler: connection closing, %u bytes dropped", length);
            return;
        }
        if (ringFull) {
            LOG_WARN(L"Tcp dispatch is too slow. please check OnPacketReceived() !");
            fpd::platform::SleepMs(kRingFullPauseMs);
        } else {
            fpd::platform::SleepMs(kResetWaitPauseMs);
        }
    }
}

// Image dispatch job: one call of its body.
void CConnUdpTcp::ImageDispatch() {
    fpd::platform::SleepMs(kDispatchPauseMs);
    if (m_imageRingResetPending.load()) {
        m_imageRecvBuffer.Reset();
        m_imageRingResetPending.store(false);
    }
    if (m_pSink == nullptr) return;

    // Initialised once per call, as the sink may leave them untouched.
    bool completed = false;
    int32_t packetLength = 0;
    constexpr int32_t kMaxShown = static_cast<int32_t>(ImageRing::kSlotSize) - 4;
    for (;;) {
        if (m_imageRingResetPending.load()) {  // a connect happened meanwhile
            m_imageRecvBuffer.Reset();
            m_imageRingResetPending.store(false);
        }
        const int32_t avail = static_cast<int32_t>(m_imageRecvBuffer.Available());
        if (avail <= 4) return;
        const unsigned char* p = m_imageRecvBuffer.ReadPointer();
        if (!IsMarker(p)) {
            LOG_DEBUG(L"Format is invalid! Please check data format!");
            m_imageRecvBuffer.Consume(1);
            continue;
        }
        // Only the bytes that lie contiguously behind the marker are shown:
        // a unit is at most a slot, and the mirror reaches no further.
        const int32_t shown = static_cast<int32_t>(m_imageRecvBuffer.Readable()) - 4;
        bool valid = false;
        try {
            valid = m_pSink->CheckPacketFormat(p + 4, shown, &completed, &packetLength);
        } catch (...) {
            // Judged as a rejection: the search moves on by one byte.
            NoteException(L"image dispatch: CheckPacketFormat");
            m_imageRecvBuffer.Consume(1);
            continue;
        }
        if (valid && !completed && shown < kMaxShown) {
            return;  // wait for more: the marker stays unconsumed
        }
        // Incomplete although no more bytes can ever be shown is a unit
        // that cannot be delivered: treated as a rejection.
        if (!valid || !completed) {
            if (RateLimitPassed(g_formatLogTick)) LOG_DEBUG(L"Format is invalid!");
            m_imageRecvBuffer.Consume(1);
            continue;
        }
        if (packetLength <= 0 || packetLength > shown) {
            // A zero length would never advance; a longer one would hand out
            // bytes that have not arrived.
            if (RateLimitPassed(g_lengthLogTick)) {
                LOG_WARN(L"CheckPacketFormat reported packetLength=%d for %d bytes; format treated as invalid",
                         packetLength, shown);
            }
            m_imageRecvBuffer.Consume(1);
            continue;
        }
        try {
            if (packetLength >= 2 && fpd::wire::GetU16(p + 4) == kTracedPacketWord) {
                TracePacket(p + 4, std::min(packetLength, kTraceBytes), "fpdt>:", 0);
            }
            m_pSink->OnPacketReceived(p + 4, packetLength, nullptr);
        } catch (...) {
            NoteException(L"image dispatch: a unit");  // the unit counts as delivered
        }
        m_imageRecvBuffer.Consume(4u + static_cast<uint32_t>(packetLength));
    }
}
