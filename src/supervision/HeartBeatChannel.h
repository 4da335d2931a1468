// The heartbeat channel: the heartbeat socket (local command port plus one),
// its I/O service and thread, its receive buffer and the heartbeat ticks.
//
// Every datagram from the detector's address counts as the detector's
// heartbeat: it refreshes m_lastHeartBeatRecvTick and is handed on (Wiring::
// deliver, the command channel) for the UDP receive queue like a command
// payload. The host's
// heartbeats are sent from the supervision thread, without a lock, while a
// receive is pending on the socket.
//
// The connection that owns the channel wires it once (Wire) and drives it:
// StartIo and SetupHeartBeatConnection in Open, SendHeartBeat from
// supervision, Stop in Close. The channel knows nothing
// of the connection beyond the calls of its Wiring.
#ifndef FPDCONN_SUPERVISION_HEARTBEATCHANNEL_H
#define FPDCONN_SUPERVISION_HEARTBEATCHANNEL_H

#include "command/HeartBeatDelivery.h"
#include "support/Channel.h"
#include "support/Log.h"
#include "wire/Packets.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class CHeartBeatChannel : public IChannel {
public:
    using io_context = boost::asio::io_context;
    using WorkGuard = boost::asio::executor_work_guard<io_context::executor_type>;
    using UdpSocket = boost::asio::ip::udp::socket;

    static constexpr uint32_t kUdpRecvSize = static_cast<uint32_t>(fpd::wire::kMaxDatagram);

    // What the channel uses of its owner.
    struct Wiring {
        const CLogAble* log = nullptr;                // whose log the channel writes to
        const char* remoteIp = nullptr;               // the detector's address, NUL-terminated
        const std::atomic<bool>* closing = nullptr;   // the owner is closing: the I/O thread ends
        std::function<void()> onIoThreadStart;        // first thing on the channel's I/O thread
        // Opens an IPv4 UDP socket on io bound to ip:port: 0 with the socket
        // in *out, else the bind's code (logged).
        std::function<int32_t(io_context& io, const char* ip, uint16_t port, boost::shared_ptr<UdpSocket>* out)>
            openBoundSocket;
        // Takes each datagram from the detector, already stamped.
        IHeartBeatDelivery* deliver = nullptr;
        // Called inside a catch block: the handling of `what` ended by the
        // exception being handled. Never throws.
        std::function<void(const wchar_t* what)> noteException;
    };

    CHeartBeatChannel();
    CHeartBeatChannel(const CHeartBeatChannel&) = delete;
    CHeartBeatChannel& operator=(const CHeartBeatChannel&) = delete;

    void Wire(Wiring wiring) { m_wiring = std::move(wiring); }

    // The I/O service and its work, and the I/O thread serving it.
    void Start() override { StartIo(true); }
    // The I/O service and its work, and (runThread) the I/O thread serving it.
    void StartIo(bool runThread = true);
    // The socket bound to localIp:localPort, its first receive armed: 0, or
    // the bind's code. Needs StartIo first.
    int32_t SetupHeartBeatConnection(const char* localIp, uint16_t localPort);
    // One heartbeat (64 bytes of packet) to ip:port: the bytes sent, 0 when
    // there is no open socket, no such address or the send failed.
    int32_t SendHeartBeat(const char* ip, uint16_t port, const unsigned char* packet);
    // The I/O thread ended, then the socket closed and released, then the
    // I/O service discarded with the operations it still held.
    void Stop() noexcept override;
    bool IsOwnThread() const override { return fpd::IsChannelIoThread(this); }
    const wchar_t* Name() const override { return L"heartbeat"; }

    // The detector's last heartbeat (stamped by every datagram from it, and
    // by the owner when the link is made or repaired) and the host's last.
    uint32_t LastRecvTick() const { return m_lastHeartBeatRecvTick.load(); }
    void SetLastRecvTick(uint32_t tick) { m_lastHeartBeatRecvTick.store(tick); }
    uint32_t LastSendTick() const { return m_lastHeartBeatSendTick.load(); }
    void SetLastSendTick(uint32_t tick) { m_lastHeartBeatSendTick.store(tick); }

private:
    // The tests' seams into the channel, listed in one place.
    friend struct CHeartBeatChannelTestHook;

    // The owner's log, for the log macros.
    CLog* Logger() const { return m_wiring.log != nullptr ? m_wiring.log->Logger() : nullptr; }

    // ---- the I/O thread ----
    void RunHeartBeatIoService();
    void ArmHeartBeatReceive();
    void HeartBeat_recv_handler(const boost::system::error_code& error, std::size_t bytes);
    void HandleHeartBeatDatagram(std::size_t bytes);

    // ======== members ========

    // ---- the owner's thread (Wire, StartIo, SetupHeartBeatConnection, Stop):
    // the I/O service, its work and thread are made before the I/O thread
    // runs and go after it has ended ----
    Wiring m_wiring;
    std::unique_ptr<io_context> m_heartBeatIoService;
    boost::shared_ptr<WorkGuard> m_heartBeatWork;
    // Set by SetupHeartBeatConnection, released by Stop once the I/O thread
    // has ended. In between the I/O thread receives on it and the
    // supervision thread sends on it (SendHeartBeat), without a lock: one
    // receive pending and one send at a time.
    boost::shared_ptr<UdpSocket> m_heartBeatSocket;
    // The I/O thread serving m_heartBeatIoService.
    std::unique_ptr<boost::thread> m_heartBeatIoThread;

    // ---- the heartbeat I/O thread only ----
    boost::asio::ip::udp::endpoint m_heartBeatSenderEndpoint;
    unsigned char m_heartBeatRecvBuf[kUdpRecvSize + 1];  // one spare byte detects truncation

    // ---- crosses threads, atomics: the I/O thread stamps the receive tick,
    // the owner's and the supervision thread stamp both, the supervision
    // thread reads both ----
    std::atomic<uint32_t> m_lastHeartBeatRecvTick{0};
    std::atomic<uint32_t> m_lastHeartBeatSendTick{0};
};

#endif
