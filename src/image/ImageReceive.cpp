// Image reception (the reads armed and tcp_recv_handler, image I/O thread:
// the ring's producer)
// and dispatch (ImageDispatch, image dispatch job: the ring's consumer).
//
// Stream: units of "IRSP" + one packet of the caller's protocol, nothing in
// between; the sink's CheckPacketFormat decides where a packet ends.
#include "image/ImageChannel.h"

#include "wire/Packets.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kRingFullPauseMs = 5;
constexpr uint32_t kResetWaitPauseMs = 1;
constexpr uint32_t kFormatLogIntervalMs = 20;
using fpd::wire::kTracedPacketWord;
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

// Offset of the first marker in p[0, n); where there is none, of the first
// marker's beginning that the end of the bytes cuts off ("I", "IR", "IRS"),
// else n.
uint32_t MarkerOffset(const unsigned char* p, uint32_t n) {
    const unsigned char* const end = p + n;
    for (const unsigned char* q = p; q < end; ++q) {
        q = static_cast<const unsigned char*>(std::memchr(q, fpd::wire::kImageMarker[0], static_cast<size_t>(end - q)));
        if (q == nullptr) break;
        const size_t rest = std::min<size_t>(static_cast<size_t>(end - q), 4);
        if (std::memcmp(q, fpd::wire::kImageMarker, rest) == 0) return static_cast<uint32_t>(q - p);
    }
    return n;
}

}  // namespace

void CImageChannel::ArmImageFirstReceive(const boost::shared_ptr<TcpSocket>& socket) {
    if (!IsCurrentImageSocket(socket)) return;
    socket->async_wait(TcpSocket::wait_read, [this, socket](const boost::system::error_code& error) {
        boost::system::error_code outcome = error;
        if (!outcome) {
            // Readable may mean the end of the stream or an error: a peek
            // tells, so that they take the receive error path as a read's
            // would (the socket is non-blocking).
            unsigned char probe = 0;
            const std::size_t n =
                socket->receive(boost::asio::buffer(&probe, 1), TcpSocket::message_peek, outcome);
            if (outcome == boost::asio::error::would_block || outcome == boost::asio::error::try_again) {
                ArmImageFirstReceive(socket);
                return;
            }
            if (!outcome && n == 0) outcome = boost::asio::error::eof;
        }
        tcp_recv_handler(outcome, 0, socket);  // 0 bytes: nothing to publish yet
    });
}

void CImageChannel::ArmImageReceive(const boost::shared_ptr<TcpSocket>& socket) {
    // No lock: a closer on another thread only shuts a receiving socket down
    // (see the top of this file), so a receive armed just after that ends at
    // once, as end of stream or an error, on the receive path.
    if (!IsCurrentImageSocket(socket)) return;
    const uint32_t room = std::min(m_imageRecvBuffer.ContiguousFree(), kImageReadMaxBytes);
    if (m_io.m_beforeImageReadForTest) m_io.m_beforeImageReadForTest();
    socket->async_receive(boost::asio::buffer(m_imageRecvBuffer.WritePointer(), room), 0,
                          [this, socket](const boost::system::error_code& error, std::size_t bytes) {
                              --m_io.m_imageRingReadsArmed;
                              // Also when the handling throws: the connect
                              // waiting for this read must not be lost.
                              struct StartDeferred {
                                  CImageChannel& channel;
                                  ~StartDeferred() { channel.StartDeferredImageConnect(); }
                              } startDeferred{*this};
                              tcp_recv_handler(error, bytes, socket);
                          });
    // Counted once armed (a start that throws leaves nothing pending); its
    // completion runs on this thread, never inside async_receive.
    ++m_io.m_imageRingReadsArmed;
}

// Image I/O thread. `socket` is the socket this receive was armed on.
void CImageChannel::tcp_recv_handler(const boost::system::error_code& error, std::size_t bytes,
                                   const boost::shared_ptr<TcpSocket>& socket) {
    if (!error) {
        try {
            ReceiveImageChunk(bytes, socket);
            return;
        } catch (...) {
            // The chunk may be lost: the connection is taken down as on a
            // receive error, so that supervision reconnects and the ring
            // starts afresh instead of the stream going on with a gap.
            m_wiring.NoteException(L"image reception: a chunk");
        }
    } else {
        LOG_WARN(L"tcp_recv_handler code:%d", error.value());
    }
    if (m_io.m_onReceiveErrorForTest) m_io.m_onReceiveErrorForTest();
    // The error path: the only place where reception takes m_tcpLock.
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
        CImageChannel& conn;
        ~ReleaseOnExit() { conn.TakeDownImageSocket(true); }  // this is the image I/O thread
    } release{*this};
    if (m_tcpImageChannelState.load() == Ok) {
        m_tcpImageChannelState = Not_connect;
        if (m_wiring.Sink() != nullptr) {
            NotifyImageNotConnect(L"In tcp_recv_handler(), OnImagechannelstateChanged state = Not_connect");
        }
    }
    // No new receive: supervision reconnects.
}

// Image I/O thread: publishes the bytes a read put into the ring (none for
// the first receive's wait), then arms the next read into the free space.
// No lock: the socket's identity tells whether it is still the held one, and
// the ring is read into only while no reset is pending (TcpConnection.cpp).
// The bytes of a released socket's read lie in free space and are simply
// not published.
void CImageChannel::ReceiveImageChunk(std::size_t bytes, const boost::shared_ptr<TcpSocket>& socket) {
    const uint32_t length = static_cast<uint32_t>(bytes);  // at most the read's room
    if (!IsCurrentImageSocket(socket)) {
        LOG_DEBUG(L"tcp_recv_handler: %u bytes of a released socket dropped", length);
        return;
    }
    if (length != 0) {
        m_imageLastRecvTick = fpd::platform::TickCount();
        m_imageRecvBuffer.Commit(length);
        m_imageDispatchJob.Notify();
    }
    for (;;) {
        if (!IsCurrentImageSocket(socket)) return;
        bool ringFull = false;
        // Only this thread sets the flag, so a clear flag stays clear until
        // the read armed below has completed.
        if (!m_imageRingResetPending.load(std::memory_order_acquire)) {
            if (m_imageRecvBuffer.ContiguousFree() != 0) {
                ArmImageReceive(socket);
                return;
            }
            ringFull = true;
        }
        // Waiting for the dispatch job: to make room, or to perform the
        // reset of a new connection. Meanwhile no read is armed and TCP flow
        // control holds the detector back; nothing is dropped.
        if (m_wiring.Closing()) {
            LOG_DEBUG(L"tcp_recv_handler: connection closing, no further read");
            return;
        }
        if (ringFull) {
            LOG_WARN_LIMITED(L"Tcp dispatch is too slow. please check OnPacketReceived() !");
            fpd::platform::SleepMs(kRingFullPauseMs);
        } else {
            // The old connection's units have had their time: the dispatch
            // job drops the rest at its next unit.
            if (!m_imageRingCutOff.load(std::memory_order_relaxed) &&
                fpd::platform::TickCount() - m_io.m_imageDrainStartTick >= kOldUnitsDrainMs) {
                m_imageRingCutOff.store(true, std::memory_order_release);
                m_imageDispatchJob.Wake();
            }
            fpd::platform::SleepMs(kResetWaitPauseMs);
        }
    }
}

// Caller holds m_tcpLock.
void CImageChannel::NotifyImageNotConnect(const wchar_t* logLine) {
    if (m_imageOkNotifying) {
        // The sink has not yet heard Ok: Not_connect follows it, from the
        // thread that notifies Ok.
        m_imageNotConnectDeferred = logLine;
        return;
    }
    LOG_ALWAYS(L"%s", logLine);
    CallSink(L"OnImagechannelstateChanged(Not_connect)", [&] { m_wiring.Sink()->OnImagechannelstateChanged(Not_connect, 0); });
}

void CImageChannel::EndImageOkNotification() noexcept {
    try {
        fpd::platform::CsLock lock(m_tcpLock);
        m_imageOkNotifying = false;
        const wchar_t* const line = m_imageNotConnectDeferred;
        m_imageNotConnectDeferred = nullptr;
        if (line != nullptr) NotifyImageNotConnect(line);
    } catch (...) {
        m_wiring.NoteException(L"image channel: the Not_connect notification");
    }
}

void CImageChannel::EndImageSkipRun() {
    if (m_dispatch.m_imageSkipRun == 0) return;
    const uint64_t skipped = m_dispatch.m_imageSkipRun;
    m_dispatch.m_imageSkipRun = 0;
    // The count as text: the Windows C library's wide printf may not know "%llu".
    // Formatted only when the line is written.
    LOG_DEBUG(L"Format is invalid! Please check data format! (%s bytes skipped)", std::to_wstring(skipped).c_str());
}

void CImageChannel::ResetImageRing(bool pastBound) {
    EndImageSkipRun();  // the run ends with its connection
    const uint32_t dropped = m_imageRecvBuffer.Available();
    m_imageRecvBuffer.Reset();
    const bool afterBreak = m_imageBreakMarked.exchange(false, std::memory_order_acq_rel);
    const uint64_t delivered =
        afterBreak ? m_imageDeliveredTotal.load(std::memory_order_relaxed) -
                         m_imageBreakDelivered.load(std::memory_order_relaxed)
                   : 0;
    const bool opening = m_imageRingResetQuiet.exchange(false, std::memory_order_relaxed);
    if (pastBound && dropped != 0 && !opening) {
        LOG_WARN(L"Image channel: the old connection's units were not delivered within %u ms of the new "
                 L"connection; %u bytes dropped",
                 kOldUnitsDrainMs, dropped);
    }
    if (afterBreak || (dropped != 0 && !opening)) {
        // Counted as text: the Windows C library's wide printf may not know "%llu".
        LOG_ALWAYS(L"Image channel reconnected: %s bytes of the old connection delivered after the break, "
                   L"%u bytes dropped",
                   std::to_wstring(delivered).c_str(), dropped);
    }
    m_imageRingCutOff.store(false, std::memory_order_relaxed);
    m_imageRingResetPending.store(false, std::memory_order_release);
}

// Image dispatch job: one call of its body; the job parks between calls
// until the receive handler has written bytes or asks for a reset.
// Looks at the closing flag before every unit: Close then waits for one
// sink call at most, whatever the ring holds. Every return records the
// write count its decision saw, so that the job parks until more arrives.
//
// A pending reset (a new connection) does not stop the pass: the ring then
// holds only the old connection's bytes, all of which have arrived, so the
// pass delivers every complete unit and, where it would wait for more,
// drops what is left instead (the unit the connection's end cut off) and
// resets the ring. Past the drain's bound it drops everything at once.
void CImageChannel::ImageDispatch() {
    // Set before the channel starts and kept while it runs: read once a pass.
    IFpdConnectionSink* const sink = m_wiring.Sink();
    if (sink == nullptr) {
        // Nothing can be delivered: a pending reset drops it all.
        if (m_imageRingResetPending.load(std::memory_order_acquire)) ResetImageRing(false);
        m_dispatch.m_imageDispatchSeen = m_imageRecvBuffer.WriteCount();
        return;
    }

    // Initialised once per call, as the sink may leave them untouched.
    bool completed = false;
    int32_t packetLength = 0;
    constexpr int32_t kMaxShown = static_cast<int32_t>(ImageRing::kSlotSize) - 4;
    for (;;) {
        if (m_wiring.Closing()) {
            EndImageSkipRun();
            m_dispatch.m_imageDispatchSeen = m_imageRecvBuffer.WriteCount();
            return;
        }
        // A connect meanwhile: the old connection's last units.
        const bool draining = m_imageRingResetPending.load(std::memory_order_acquire);
        if (draining && m_imageRingCutOff.load(std::memory_order_acquire)) {
            ResetImageRing(true);
            continue;
        }
        const uint32_t availNow = m_imageRecvBuffer.Available();
        // The read count is this thread's own: together they give the write
        // count that this look saw (a later write makes the job look again).
        m_dispatch.m_imageDispatchSeen = m_imageRecvBuffer.ReadCount() + availNow;
        const int32_t avail = static_cast<int32_t>(availNow);
        if (avail <= 4) {
            if (!draining) return;
            ResetImageRing(false);
            continue;
        }
        const unsigned char* p = m_imageRecvBuffer.ReadPointer();
        if (!IsMarker(p)) {
            // Skipped up to the next marker (or a marker's beginning cut off
            // by the end of what can be read in place) in one search; the
            // run gets one line when it ends.
            const uint32_t readable = m_imageRecvBuffer.Readable();
            const uint32_t skip = 1 + MarkerOffset(p + 1, readable - 1);
            m_dispatch.m_imageSkipRun += skip;
            m_imageRecvBuffer.Consume(skip);
            continue;
        }
        EndImageSkipRun();
        // Only the bytes that lie contiguously behind the marker are shown:
        // a unit is at most a slot, and the mirror reaches no further.
        const int32_t shown = static_cast<int32_t>(m_imageRecvBuffer.Readable()) - 4;
        bool valid = false;
        try {
            valid = sink->CheckPacketFormat(p + 4, shown, &completed, &packetLength);
        } catch (...) {
            // Judged as a rejection: the search moves on by one byte.
            m_wiring.NoteException(L"image dispatch: CheckPacketFormat");
            m_imageRecvBuffer.Consume(1);
            continue;
        }
        if (valid && !completed && shown < kMaxShown) {
            if (!draining) return;  // wait for more: the marker stays unconsumed
            ResetImageRing(false);  // more never comes: the cut-off unit
            continue;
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
                m_wiring.TracePacket(p + 4, std::min(packetLength, kTraceBytes), "fpdt>:", 0);
            }
            sink->OnPacketReceived(p + 4, packetLength, nullptr);
        } catch (...) {
            m_wiring.NoteException(L"image dispatch: a unit");  // the unit counts as delivered
        }
        const uint32_t unitBytes = 4u + static_cast<uint32_t>(packetLength);
        m_imageDeliveredTotal.store(m_imageDeliveredTotal.load(std::memory_order_relaxed) + unitBytes,
                                    std::memory_order_relaxed);
        m_imageRecvBuffer.Consume(unitBytes);
    }
}
