// Image channel sending: the caller's messages go out unchanged on the
// image socket, one bounded attempt each.
#include "image/ImageChannel.h"

#include "platform/SocketWait.h"
#include "wire/Packets.h"

#include <algorithm>

namespace {

constexpr uint32_t kWritableWaitMs = 100;
using fpd::wire::kTracedPacketWord;
constexpr int32_t kSentTraceBytes = 26;

}  // namespace

// Result: bytes accepted by one send; 0 when not writable within 100 ms (or
// length 0); -1 send failed; -3 the wait failed; -4 no open socket; -5 the
// wait reported an event that is not writability.
//
// The send runs under m_tcpLock, on a socket that is still the held one and
// open: a close waits for it, and it never runs on a socket being closed.
// The wait for room runs without the lock, so that a sender waiting (or one
// looping on a detector that does not read, which would otherwise take the
// lock back at once, again and again) holds up neither the closing paths nor
// reception's error path.
int32_t CImageChannel::TcpWrite(const unsigned char* data, uint32_t length) {
    boost::shared_ptr<TcpSocket> socket;  // kept alive through the wait
    fpd::platform::NativeSocket handle;
    {
        fpd::platform::CsLock lock(m_tcpLock);
        socket = m_tcpImageSocket;
        if (!socket || !socket->is_open()) return -4;
        handle = socket->native_handle();
    }
    bool writable = false;
    const int waited = fpd::platform::WaitWritable(handle, kWritableWaitMs, &writable);

    fpd::platform::CsLock lock(m_tcpLock);
    // Taken down during the wait: the connection is gone, whatever the wait saw.
    if (socket != m_tcpImageSocket || !socket->is_open()) return -4;
    if (waited < 0) {
        LOG_DEBUG(L"Tcp write select, returns %d: socket=%d", waited, static_cast<int32_t>(handle));
        return -3;
    }
    if (waited == 0) return 0;
    if (!writable) {
        LOG_DEBUG(L"Err Tcp write select, returns %d: socket=%d", waited, static_cast<int32_t>(handle));
        return -5;
    }
    if (length == 0) return 0;

    // The socket is non-blocking: one send takes what fits and never waits.
    boost::system::error_code ec;
    const std::size_t sent = socket->send(boost::asio::buffer(data, length), 0, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        return 0;  // the room reported by the wait was gone: nothing sent, as on a time-out
    }
    if (ec) return -1;
    return static_cast<int32_t>(sent);
}

int32_t CImageChannel::SendImageSyncMsg(const unsigned char* data, int32_t length) {
    // A negative length, or a positive one without data, is refused as a
    // failed send instead of being read as a length near 4 GiB.
    const int32_t r = (length < 0 || (data == nullptr && length > 0))
                          ? -1
                          : TcpWrite(data, static_cast<uint32_t>(length));
    if (data != nullptr && length >= 2 && fpd::wire::GetU16(data) == kTracedPacketWord) {
        m_wiring.TracePacket(data, std::min(length, kSentTraceBytes), ">fpdt:", 0);
    }
    if (r < 0) {
        LOG_WARN(L"SendImageSyncMsg: nLen=%d, nResult=%d", length, r);
    } else if (r > 0 && r != length) {
        LOG_ALARM(L"Alarm: tcp send partially, sent bytes=%d/%d", r, length);
    }
    return r;
}
