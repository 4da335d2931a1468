// Image channel sending: the caller's messages go out unchanged on the
// image socket, one bounded attempt each.
#include "connection/ConnUdpTcp.h"

#include "command/Packets.h"
#include "platform/SocketWait.h"

#include <algorithm>

namespace {

constexpr uint32_t kWritableWaitMs = 100;
constexpr uint16_t kTracedPacketWord = 0xAB67;
constexpr int32_t kTraceBytes = 26;

}  // namespace

// Result: bytes accepted by one send; 0 when not writable within 100 ms (or
// length 0); -1 send failed; -3 the wait failed; -4 no open socket; -5 the
// wait reported an event that is not writability.
int32_t CConnUdpTcp::TcpWrite(const unsigned char* data, uint32_t length) {
    // Held for the wait and the send: a close waits for this send, and this
    // send never runs on a socket that is being closed.
    fpd::platform::CsLock lock(m_tcpLock);
    const boost::shared_ptr<TcpSocket> socket = m_tcpImageSocket;
    if (!socket || !socket->is_open()) return -4;

    const fpd::platform::NativeSocket handle = socket->native_handle();
    bool writable = false;
    const int waited = fpd::platform::WaitWritable(handle, kWritableWaitMs, &writable);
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

int32_t CConnUdpTcp::SendImageSyncMsg(const unsigned char* data, int32_t length) {
    // A negative length, or a positive one without data, is refused as a
    // failed send instead of being read as a length near 4 GiB.
    const int32_t r = (length < 0 || (data == nullptr && length > 0))
                          ? -1
                          : TcpWrite(data, static_cast<uint32_t>(length));
    if (data != nullptr && length >= 2 && fpd::wire::GetU16(data) == kTracedPacketWord) {
        TracePacket(data, std::min(length, kTraceBytes), ">fpdt:", 0);
    }
    if (r < 0) {
        LOG_WARN(L"SendImageSyncMsg: nLen=%d, nResult=%d", length, r);
    } else if (r > 0 && r != length) {
        LOG_ALARM(L"Alarm: tcp send partially, sent bytes=%d/%d", r, length);
    }
    return r;
}
