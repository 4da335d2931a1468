// The simulated detector: the socket front end around CSimCore.
//
// Every socket binds to one address (SimConfig::ip), so that everything the
// simulator sends comes from that address: the command port, the heartbeat
// port (command port + 1) and the image listener.
//
// Threads:
//   - the I/O thread runs m_io: receives on all sockets, the heartbeat timer,
//     delayed answers, accepting and writing the image connection. Every
//     socket is touched only there (knobs post their work to it);
//   - the frame producer renders frames and cuts them into units while a
//     stream is active and a connection exists, at most kMaxQueuedFrames
//     ahead of the writer.
//
// Image connection states (I/O thread):
//
//   listening --accept--> connected --host closes / error / Drop / Reset--> listening
//       ^  |                  | a new accept replaces the old connection
//       |  +--Refuse--> no listener --Accept/DropOnAccept--+
//       +--------------------------------------------------+
#ifndef FPDSIM_DETECTORSIMULATOR_H
#define FPDSIM_DETECTORSIMULATOR_H

#include "SimCore.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fpd {
namespace sim {

class CDetectorSimulator {
public:
    explicit CDetectorSimulator(const SimConfig& config);
    ~CDetectorSimulator();
    CDetectorSimulator(const CDetectorSimulator&) = delete;
    CDetectorSimulator& operator=(const CDetectorSimulator&) = delete;

    // Binds every socket and starts the threads. On failure nothing runs and
    // *error (when given) says which socket failed and why.
    bool Start(std::string* error = nullptr);
    // Stops the threads and closes every socket; also done by the destructor.
    void Stop();
    bool Running() const { return m_running.load(); }

    CSimCore& Core() { return m_core; }
    const CSimCore& Core() const { return m_core; }
    // An image connection is accepted and bytes can be queued on it (the
    // core's record of it comes a moment earlier).
    bool ImageReady() const;
    const std::string& Ip() const { return m_ip; }
    uint16_t CmdPort() const { return m_cmdPort; }
    uint16_t HeartBeatPort() const { return static_cast<uint16_t>(m_cmdPort + 1); }
    uint16_t ImagePort() const { return m_imagePort; }

    // ---- detector requests (false when no host is known yet) ----
    bool SendRequest(const std::vector<uint8_t>& payload, bool needResp, uint32_t* seqUsed = nullptr);
    bool SendRequestNumbered(const std::vector<uint8_t>& payload, bool needResp, uint32_t seq);
    bool SendUnnumberedRequest(const std::vector<uint8_t>& payload, bool needResp);
    bool RepeatLastRequest();
    // Bytes to the host on a channel: a datagram on the command or heartbeat
    // channel, or bytes between units on the image stream.
    bool SendGarbage(SimChannel channel, const std::vector<uint8_t>& bytes);

    // ---- fault knobs ----
    void SetHeartBeatsEnabled(bool on) { m_core.SetHeartBeatsEnabled(on); }
    void SetHeartBeatIntervalMs(uint32_t ms);
    void SetHandshakeMode(HandshakeMode m) { m_core.SetHandshakeMode(m); }
    void SetAckEnabled(bool on) { m_core.SetAckEnabled(on); }
    void SetAnswerDelayMs(uint32_t ms) { m_core.SetAnswerDelayMs(ms); }
    // Refuse closes the listener; Accept and DropOnAccept (re)open it.
    // Returns when the listener is in the new state.
    bool SetImageAcceptMode(ImageAcceptMode m);
    // Closes the image connection gracefully (FIN) / with a reset (RST).
    // False when there is none.
    bool DropImageConnection();
    bool ResetImageConnection();

    // ---- image stream ----
    // Streams `frames` frames (0: until StopStream) of the test pattern,
    // numbered from 0, at framesPerSecond (0: as fast as the host takes them).
    void StartStream(uint32_t frames, uint16_t width, uint16_t height, uint32_t framesPerSecond = 0);
    void StopStream();
    bool Streaming() const;
    // True when every frame of the current stream has been written.
    bool WaitForStreamDone(uint32_t timeoutMs) const;

    // Bytes for image connection `connection` (the n-th accepted, from 1),
    // queued behind what is queued already; waits up to timeoutMs while more
    // than maxQueued bytes of such data are queued. False when that
    // connection is not the current one (not yet, or no longer), on a
    // time-out or when stopped: the bytes are then not sent.
    bool SendImageBytes(std::shared_ptr<std::vector<uint8_t>> bytes, size_t connection, size_t maxQueued,
                        uint32_t timeoutMs);
    // True when no bytes given to SendImageBytes wait any more (written, or
    // dropped with their connection).
    bool WaitForImageBytesWritten(uint32_t timeoutMs) const;

    static constexpr size_t kMaxQueuedFrames = 2;

private:
    struct QueuedUnit {
        std::shared_ptr<std::vector<uint8_t>> bytes;
        bool isFrame = false;
    };
    using TcpSocketPtr = std::shared_ptr<boost::asio::ip::tcp::socket>;

    // I/O thread only.
    void RunIo();
    void ArmCmdReceive();
    void ArmHeartBeatReceive();
    void ArmHeartBeatTimer();
    void ArmAccept();
    bool OpenAcceptor(std::string* error);
    void ArmImageRead(const TcpSocketPtr& socket);
    void CloseImageSocket(bool reset);
    void KickWriter();
    void SendNow(const SimDatagram& d);
    void Process(SimOutput&& out);
    void Apply(const SimOutput& out);

    // Runs fn on the I/O thread and waits (bounded) for it; inline when
    // already there.
    bool RunOnIo(const std::function<void()>& fn);
    void Post(SimDatagram&& d);
    void Log(const std::string& text) const;

    void ProducerLoop();
    void StartStreamLocked(uint32_t frames, uint16_t width, uint16_t height, uint32_t fps);

    CSimCore m_core;
    std::string m_ip;
    uint16_t m_cmdPort;
    uint16_t m_imagePort;
    std::function<void(const std::string&)> m_eventLog;

    boost::asio::io_context m_io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    boost::asio::ip::udp::socket m_cmdSocket;
    boost::asio::ip::udp::socket m_hbSocket;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_hbTimer;
    std::array<uint8_t, 65536> m_cmdBuf{};
    std::array<uint8_t, 65536> m_hbBuf{};
    std::array<uint8_t, 65536> m_imageReadBuf{};
    boost::asio::ip::udp::endpoint m_cmdFrom;
    boost::asio::ip::udp::endpoint m_hbFrom;
    TcpSocketPtr m_imageSocket;    // I/O thread only
    TcpSocketPtr m_writingSocket;  // I/O thread only: the socket an async_write is in flight on
    std::thread m_ioThread;
    std::atomic<bool> m_running{false};
    std::atomic<std::thread::id> m_ioThreadId{};

    // The stream, guarded by m_streamLock.
    mutable std::mutex m_streamLock;
    mutable std::condition_variable m_streamCond;
    std::deque<QueuedUnit> m_queue;
    std::vector<std::shared_ptr<std::vector<uint8_t>>> m_freeBuffers;  // written frames, for reuse
    bool m_connected = false;      // an image connection exists
    uint64_t m_connectionGen = 0;  // moves on every connect and close
    size_t m_accepted = 0;         // image connections accepted so far
    size_t m_queuedBytes = 0;      // of queued units that are no frames
    bool m_streamActive = false;
    bool m_streamEndless = false;
    uint32_t m_framesLeft = 0;
    uint32_t m_nextFrameNo = 0;
    uint16_t m_width = 0;
    uint16_t m_height = 0;
    uint32_t m_fps = 0;
    uint64_t m_framesProduced = 0;
    std::chrono::steady_clock::time_point m_streamStart;
    uint64_t m_streamGen = 0;
    uint32_t m_inFlightFrames = 0;  // queued or being written
    bool m_stopProducer = false;
    std::thread m_producer;
};

}  // namespace sim
}  // namespace fpd

#endif
