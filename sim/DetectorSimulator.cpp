#include "DetectorSimulator.h"

#include "DemoFormat.h"
#include "TestPattern.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>

namespace fpd {
namespace sim {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

std::string Where(const std::string& ip, uint16_t port) { return ip + ":" + std::to_string(port); }

}  // namespace

// Only ties the sockets and the timer to m_io; no port is opened before Start, so a port in use
// shows up there as an error text.
CDetectorSimulator::CDetectorSimulator(const SimConfig& config)
    : m_core(config),
      m_ip(config.ip),
      m_cmdPort(config.cmdPort),
      m_imagePort(config.imagePort),
      m_eventLog(config.eventLog),
      m_cmdSocket(m_io),
      m_hbSocket(m_io),
      m_acceptor(m_io),
      m_hbTimer(m_io) {}

CDetectorSimulator::~CDetectorSimulator() { Stop(); }

// Runs on whichever thread has something to report, the I/O thread included, so the callback must
// cope with several threads, and a slow one holds up the network handlers.
void CDetectorSimulator::Log(const std::string& text) const {
    if (m_eventLog) m_eventLog(text);
}

bool CDetectorSimulator::OpenAcceptor(std::string* error) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(m_ip, ec);
    if (ec) {
        if (error) *error = "invalid address " + m_ip;
        return false;
    }
    const tcp::endpoint ep(addr, m_imagePort);
    m_acceptor.open(ep.protocol(), ec);
    // On POSIX systems this lets the listener bind again while old connections on the port are
    // still in TIME_WAIT. Each step runs only if the one before succeeded, so ec keeps the first
    // error.
    if (!ec) m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(ep, ec);
    if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // A separate code for the close, so that the message below still names the step that
        // failed.
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        if (error) *error = "image port " + Where(m_ip, m_imagePort) + ": " + ec.message();
        return false;
    }
    return true;
}

bool CDetectorSimulator::Start(std::string* error) {
    if (m_running.load() || m_ioThread.joinable()) {
        if (error) *error = "the simulator runs already (it starts once)";
        return false;
    }
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(m_ip, ec);
    if (ec || !addr.is_v4()) {
        if (error) *error = "invalid IPv4 address " + m_ip;
        return false;
    }
    // Opens and binds one UDP socket. On failure it closes the socket again, so that a later Start
    // can reopen it.
    auto bindUdp = [&](udp::socket& s, uint16_t port, const char* what) {
        boost::system::error_code e;
        s.open(udp::v4(), e);
        if (!e) s.bind(udp::endpoint(addr, port), e);
        if (e) {
            boost::system::error_code ignored;
            s.close(ignored);
            if (error) *error = std::string(what) + " " + Where(m_ip, port) + ": " + e.message();
            return false;
        }
        return true;
    };
    if (!bindUdp(m_cmdSocket, m_cmdPort, "command port")) return false;
    if (!bindUdp(m_hbSocket, static_cast<uint16_t>(m_cmdPort + 1), "heartbeat port")) {
        m_cmdSocket.close(ec);
        return false;
    }
    // In Refuse mode nothing listens on the image port, and the system itself turns connects away.
    // SetImageAcceptMode can open the listener later.
    if (m_core.GetImageAcceptMode() != ImageAcceptMode::Refuse && !OpenAcceptor(error)) {
        m_cmdSocket.close(ec);
        m_hbSocket.close(ec);
        return false;
    }

    // Keeps m_io.run() from returning whenever no operation happens to be pending; Stop releases
    // it.
    m_work.reset(new asio::executor_work_guard<asio::io_context::executor_type>(m_io.get_executor()));
    // Armed before the I/O thread exists, so no handler can run while this thread still touches
    // the sockets.
    ArmCmdReceive();
    ArmHeartBeatReceive();
    ArmHeartBeatTimer();
    if (m_acceptor.is_open()) ArmAccept();
    {
        std::lock_guard<std::mutex> lock(m_streamLock);
        m_stopProducer = false;
    }
    // Set before the threads start; RunOnIo and the Send methods refuse to work while it is false.
    m_running = true;
    m_ioThread = std::thread([this] { RunIo(); });
    m_producer = std::thread([this] { ProducerLoop(); });
    Log("simulated detector on " + m_ip + ": command port " + std::to_string(m_cmdPort) +
        ", heartbeat port " + std::to_string(m_cmdPort + 1) + ", image port " + std::to_string(m_imagePort));
    return true;
}

void CDetectorSimulator::Stop() {
    if (!m_running.exchange(false)) return;
    {
        std::lock_guard<std::mutex> lock(m_streamLock);
        m_stopProducer = true;
        m_streamActive = false;
    }
    m_streamCond.notify_all();
    if (m_producer.joinable()) m_producer.join();

    m_work.reset();
    m_io.stop();
    if (m_ioThread.joinable()) m_ioThread.join();
    // The I/O thread has ended: the sockets are ours now. Pending handlers are
    // destroyed with m_io, unrun.
    boost::system::error_code ec;
    m_hbTimer.cancel();
    if (m_imageSocket) {
        m_imageSocket->close(ec);
        m_imageSocket.reset();
    }
    m_acceptor.close(ec);
    m_cmdSocket.close(ec);
    m_hbSocket.close(ec);
    std::lock_guard<std::mutex> lock(m_streamLock);
    m_queue.clear();
    m_queuedBytes = 0;
    m_freeBuffers.clear();
    m_inFlightFrames = 0;
    m_connected = false;
}

void CDetectorSimulator::RunIo() {
    m_ioThreadId = std::this_thread::get_id();
    for (;;) {
        // An exception thrown by a handler leaves run(), but m_io is not stopped by it, so calling
        // run() again goes on with the remaining handlers. A normal return means that Stop has
        // ended the work.
        try {
            m_io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "fpdsim: I/O thread: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "fpdsim: I/O thread: unknown exception\n");
        }
    }
}

// Runs fn on the I/O thread and waits up to five seconds for it. True means that fn ran, even if
// it threw; callers pass results back through their own variable. After a timeout fn may still run
// later, so it must not refer to the caller's locals, which is why the callers here share a bool
// by shared_ptr.
bool CDetectorSimulator::RunOnIo(const std::function<void()>& fn) {
    if (!m_running.load()) return false;
    // On the I/O thread itself, posting and waiting would block the one thread that could run fn.
    if (std::this_thread::get_id() == m_ioThreadId.load()) {
        fn();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    asio::post(m_io, [fn, done] {
        try {
            fn();
        } catch (...) {
        }
        done->set_value();
    });
    return finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// ---- UDP ----------------------------------------------------------------

void CDetectorSimulator::ArmCmdReceive() {
    m_cmdSocket.async_receive_from(asio::buffer(m_cmdBuf), m_cmdFrom,
                                   [this](const boost::system::error_code& ec, size_t n) {
        if (ec == asio::error::operation_aborted || !m_cmdSocket.is_open()) return;
        if (!ec) {
            const SimEndpoint from{m_cmdFrom.address().to_string(), m_cmdFrom.port()};
            Process(m_core.OnCommandDatagram(m_cmdBuf.data(), n, from));
        }
        ArmCmdReceive();
    });
}

// Works like the command receive, but a heartbeat from the host goes to m_core alone and triggers
// no answer here.
void CDetectorSimulator::ArmHeartBeatReceive() {
    m_hbSocket.async_receive_from(asio::buffer(m_hbBuf), m_hbFrom,
                                  [this](const boost::system::error_code& ec, size_t n) {
        if (ec == asio::error::operation_aborted || !m_hbSocket.is_open()) return;
        if (!ec) {
            const SimEndpoint from{m_hbFrom.address().to_string(), m_hbFrom.port()};
            m_core.OnHeartBeatDatagram(m_hbBuf.data(), n, from);
        }
        ArmHeartBeatReceive();
    });
}

void CDetectorSimulator::ArmHeartBeatTimer() {
    // The interval is read anew each round. Setting the expiry also cancels a wait still pending,
    // so two chains of heartbeats cannot run side by side.
    m_hbTimer.expires_after(std::chrono::milliseconds(m_core.HeartBeatIntervalMs()));
    m_hbTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled: Stop, or a new interval re-armed it
        SimDatagram d;
        // With nothing to send, the round is skipped but the timer goes on.
        if (m_core.BuildHeartBeat(&d)) SendNow(d);
        ArmHeartBeatTimer();
    });
}

void CDetectorSimulator::SetHeartBeatIntervalMs(uint32_t ms) {
    m_core.SetHeartBeatIntervalMs(ms);
    // Without re-arming, a change from 10000 ms to 100 ms would only take effect once the old wait
    // had run out.
    RunOnIo([this] {
        m_hbTimer.cancel();
        ArmHeartBeatTimer();
    });
}

// Must run on the I/O thread, which owns the sockets while the simulator runs. Heartbeats leave
// from the heartbeat port and the rest from the command port, so the host sees the matching source
// port.
void CDetectorSimulator::SendNow(const SimDatagram& d) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(d.to.ip, ec);
    if (ec) return;
    udp::socket& s = d.channel == SimChannel::HeartBeat ? m_hbSocket : m_cmdSocket;
    if (!s.is_open()) return;
    s.send_to(asio::buffer(d.bytes), udp::endpoint(addr, d.to.port), 0, ec);  // a lost datagram is UDP's lot
}

void CDetectorSimulator::Process(SimOutput&& out) {
    for (const auto& e : out.events) Log(e);
    uint32_t delay = 0;
    // The longest delay applies to the whole answer: datagrams with 0 and 50 ms both leave after
    // 50 ms, together with any start or stop of the stream. The events above are logged at once.
    for (const auto& d : out.datagrams) delay = std::max(delay, d.delayMs);
    if (delay == 0) {
        Apply(out);
        return;
    }
    // One timer for the whole answer keeps its datagrams in order.
    auto timer = std::make_shared<asio::steady_timer>(m_io, std::chrono::milliseconds(delay));
    auto held = std::make_shared<SimOutput>(std::move(out));
    // The handler holds the timer and the answer by shared_ptr; without that, the timer would be
    // destroyed on return and its wait cancelled.
    timer->async_wait([this, timer, held](const boost::system::error_code& ec) {
        if (!ec) Apply(*held);
    });
}

// The order matters: the reply is sent before the stream starts, and a stop comes before a start,
// so an answer that asks for both leaves the new stream running.
void CDetectorSimulator::Apply(const SimOutput& out) {
    for (const auto& d : out.datagrams) SendNow(d);
    if (out.stopStream) StopStream();
    if (out.startStream)
        StartStream(out.stream.frames, out.stream.width, out.stream.height, out.stream.framesPerSecond);
}

// Hands the datagram to the I/O thread. The Send methods therefore return true once it is queued
// there, not once it is sent.
void CDetectorSimulator::Post(SimDatagram&& d) {
    auto held = std::make_shared<SimDatagram>(std::move(d));
    asio::post(m_io, [this, held] { SendNow(*held); });
}

bool CDetectorSimulator::SendRequest(const std::vector<uint8_t>& payload, bool needResp, uint32_t* seqUsed) {
    SimDatagram d;
    if (!m_running.load() || !m_core.BuildRequest(payload, needResp, RequestNumbering::Next, 0, &d, seqUsed))
        return false;
    Post(std::move(d));
    return true;
}

// The caller picks the sequence number here, whereas SendRequest lets m_core assign the next one
// and can report it through seqUsed.
bool CDetectorSimulator::SendRequestNumbered(const std::vector<uint8_t>& payload, bool needResp, uint32_t seq) {
    SimDatagram d;
    if (!m_running.load() || !m_core.BuildRequest(payload, needResp, RequestNumbering::Explicit, seq, &d, nullptr))
        return false;
    Post(std::move(d));
    return true;
}

bool CDetectorSimulator::SendUnnumberedRequest(const std::vector<uint8_t>& payload, bool needResp) {
    SimDatagram d;
    if (!m_running.load() || !m_core.BuildRequest(payload, needResp, RequestNumbering::Unnumbered, 0, &d, nullptr))
        return false;
    Post(std::move(d));
    return true;
}

bool CDetectorSimulator::RepeatLastRequest() {
    SimDatagram d;
    if (!m_running.load() || !m_core.BuildRepeat(&d)) return false;
    Post(std::move(d));
    return true;
}

bool CDetectorSimulator::ImageReady() const {
    std::lock_guard<std::mutex> lock(m_streamLock);
    return m_connected;
}

bool CDetectorSimulator::SendGarbage(SimChannel channel, const std::vector<uint8_t>& bytes) {
    if (!m_running.load()) return false;
    if (channel != SimChannel::Image) {
        SimDatagram d;
        if (!m_core.BuildGarbage(channel, bytes, &d)) return false;
        Post(std::move(d));
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(m_streamLock);
        if (!m_connected) return false;
        m_queue.push_back(QueuedUnit{std::make_shared<std::vector<uint8_t>>(bytes), false});
        m_queuedBytes += bytes.size();
    }
    asio::post(m_io, [this] { KickWriter(); });
    return true;
}

bool CDetectorSimulator::SendImageBytes(std::shared_ptr<std::vector<uint8_t>> bytes, size_t connection,
                                        size_t maxQueued, uint32_t timeoutMs) {
    if (!m_running.load() || !bytes) return false;
    {
        std::unique_lock<std::mutex> lock(m_streamLock);
        const auto current = [&] { return m_connected && m_accepted == connection; };
        m_streamCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return m_stopProducer || !current() || m_queuedBytes <= maxQueued;
        });
        if (m_stopProducer || !current() || m_queuedBytes > maxQueued) return false;
        m_queuedBytes += bytes->size();
        m_queue.push_back(QueuedUnit{std::move(bytes), false});
    }
    asio::post(m_io, [this] { KickWriter(); });
    return true;
}

bool CDetectorSimulator::WaitForImageBytesWritten(uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_streamLock);
    return m_streamCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_queuedBytes == 0; });
}

// ---- image connection ---------------------------------------------------

void CDetectorSimulator::ArmAccept() {
    auto socket = std::make_shared<tcp::socket>(m_io);
    m_acceptor.async_accept(*socket, [this, socket](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) return;
        if (ec) {
            ArmAccept();
            return;
        }
        boost::system::error_code e;
        const tcp::endpoint peer = socket->remote_endpoint(e);
        const SimEndpoint from{e ? std::string("?") : peer.address().to_string(), e ? uint16_t{0} : peer.port()};
        m_core.OnImageConnected(from);
        if (m_core.GetImageAcceptMode() == ImageAcceptMode::DropOnAccept) {
            socket->close(e);
            m_core.OnImageDisconnected();
            Log("image connection from " + Where(from.ip, from.port) + " accepted and dropped at once");
            ArmAccept();
            return;
        }
        if (m_imageSocket) {
            Log("new image connection replaces the current one");
            CloseImageSocket(false);
            m_core.OnImageConnected(from);  // CloseImageSocket reported the old one gone
        }
        m_imageSocket = socket;
        {
            std::lock_guard<std::mutex> lock(m_streamLock);
            m_connected = true;
            ++m_connectionGen;
            m_accepted = m_core.ImageConnections();
        }
        m_streamCond.notify_all();
        Log("image connection from " + Where(from.ip, from.port));
        ArmImageRead(socket);
        KickWriter();
        ArmAccept();
    });
}

// Keeps one read pending on the connection, which is also how a close by the host is noticed while
// nothing is being written.
void CDetectorSimulator::ArmImageRead(const TcpSocketPtr& socket) {
    socket->async_read_some(asio::buffer(m_imageReadBuf),
                            [this, socket](const boost::system::error_code& ec, size_t n) {
        if (socket != m_imageSocket) return;  // closed or replaced meanwhile
        if (ec) {
            Log(ec == asio::error::eof ? "image connection closed by the host"
                                       : "image connection lost: " + ec.message());
            CloseImageSocket(false);
            return;
        }
        m_core.OnImageData(m_imageReadBuf.data(), n);
        ArmImageRead(socket);
    });
}

void CDetectorSimulator::CloseImageSocket(bool reset) {
    if (!m_imageSocket) return;
    boost::system::error_code ec;
    if (reset) {
        // Linger 0: close sends a reset instead of the orderly end.
        m_imageSocket->set_option(asio::socket_base::linger(true, 0), ec);
    } else {
        m_imageSocket->shutdown(tcp::socket::shutdown_both, ec);
    }
    m_imageSocket->close(ec);
    m_imageSocket.reset();
    {
        std::lock_guard<std::mutex> lock(m_streamLock);
        for (const auto& u : m_queue) {
            if (!u.isFrame) {
                m_queuedBytes -= u.bytes->size();
                continue;
            }
            --m_inFlightFrames;
            m_freeBuffers.push_back(u.bytes);
        }
        m_queue.clear();
        m_connected = false;
        ++m_connectionGen;
    }
    m_streamCond.notify_all();
    m_core.OnImageDisconnected();
}

void CDetectorSimulator::KickWriter() {
    if (m_writingSocket || !m_imageSocket) return;
    QueuedUnit unit;
    {
        std::lock_guard<std::mutex> lock(m_streamLock);
        if (m_queue.empty()) return;
        unit = m_queue.front();
        m_queue.pop_front();
    }
    TcpSocketPtr socket = m_imageSocket;
    m_writingSocket = socket;
    asio::async_write(*socket, asio::buffer(*unit.bytes),
                      [this, socket, unit](const boost::system::error_code& ec, size_t n) {
        if (m_writingSocket == socket) m_writingSocket.reset();
        // Counted before the frame leaves the in-flight count, so that a
        // stream that reads as done has counted every frame it sent.
        if (!ec && unit.isFrame) m_core.OnFramesSent(1, n);
        if (!unit.isFrame) {
            {
                std::lock_guard<std::mutex> lock(m_streamLock);
                m_queuedBytes -= unit.bytes->size();
            }
            m_streamCond.notify_all();
        } else {
            {
                std::lock_guard<std::mutex> lock(m_streamLock);
                --m_inFlightFrames;
                m_freeBuffers.push_back(unit.bytes);
            }
            m_streamCond.notify_all();
        }
        if (ec && socket == m_imageSocket) {
            Log("image write failed: " + ec.message());
            CloseImageSocket(false);
        }
        KickWriter();
    });
}

bool CDetectorSimulator::SetImageAcceptMode(ImageAcceptMode m) {
    m_core.SetImageAcceptMode(m);
    // Before Start the mode is just stored; Start reads it when deciding whether to listen.
    if (!m_running.load()) return true;
    auto ok = std::make_shared<bool>(true);
    const bool ran = RunOnIo([this, m, ok] {
        boost::system::error_code ec;
        if (m == ImageAcceptMode::Refuse) {
            // Closes the listener alone; an image connection that already exists stays open.
            if (m_acceptor.is_open()) {
                m_acceptor.close(ec);
                Log("image listener closed: connects are refused");
            }
        } else if (!m_acceptor.is_open()) {
            std::string error;
            *ok = OpenAcceptor(&error);
            if (*ok) {
                ArmAccept();
                Log("image listener open again");
            } else {
                Log(error);
            }
        }
    });
    // *ok is read only if the function has finished; after a timeout the I/O thread might still
    // write it.
    return ran && *ok;
}

// Returns true if there was a connection to drop. The stream stays active and continues when the
// host connects again.
bool CDetectorSimulator::DropImageConnection() {
    auto had = std::make_shared<bool>(false);
    const bool ran = RunOnIo([this, had] {
        *had = m_imageSocket != nullptr;
        if (*had) Log("image connection dropped");
        CloseImageSocket(false);
    });
    return ran && *had;
}

// Same as DropImageConnection, except that the host sees a connection reset.
bool CDetectorSimulator::ResetImageConnection() {
    auto had = std::make_shared<bool>(false);
    const bool ran = RunOnIo([this, had] {
        *had = m_imageSocket != nullptr;
        if (*had) Log("image connection reset");
        CloseImageSocket(true);
    });
    return ran && *had;
}

// ---- image stream -------------------------------------------------------

void CDetectorSimulator::StartStreamLocked(uint32_t frames, uint16_t width, uint16_t height, uint32_t fps) {
    m_streamActive = width > 0 && height > 0;
    m_streamEndless = frames == 0;
    m_framesLeft = frames;
    m_nextFrameNo = 0;
    m_width = width;
    m_height = height;
    m_fps = fps;
    m_framesProduced = 0;
    m_streamStart = std::chrono::steady_clock::now();
    ++m_streamGen;
}

void CDetectorSimulator::StartStream(uint32_t frames, uint16_t width, uint16_t height, uint32_t fps) {
    {
        std::lock_guard<std::mutex> lock(m_streamLock);
        StartStreamLocked(frames, width, height, fps);
    }
    m_streamCond.notify_all();
    // Logged after the lock is released, so a log callback may call Streaming() without a
    // deadlock.
    Log("streaming " + (frames ? std::to_string(frames) : std::string("endless")) + " frames of " +
        std::to_string(width) + " x " + std::to_string(height) + " x 16 bit" +
        (fps ? " at " + std::to_string(fps) + " frames/s" : std::string()));
}

// Stops the production of frames; those already queued are still written, so Streaming() can stay
// true for a while.
void CDetectorSimulator::StopStream() {
    bool was = false;
    {
        std::lock_guard<std::mutex> lock(m_streamLock);
        was = m_streamActive;
        m_streamActive = false;
        ++m_streamGen;
    }
    m_streamCond.notify_all();
    if (was) Log("stream stopped");
}

bool CDetectorSimulator::Streaming() const {
    std::lock_guard<std::mutex> lock(m_streamLock);
    return m_streamActive || m_inFlightFrames > 0;
}

// Waits until production has ended and no frame is queued or being written. That shows the bytes
// were handed to the system, not that the host has read them. An active stream without a
// connection makes no progress and runs into the timeout.
bool CDetectorSimulator::WaitForStreamDone(uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_streamLock);
    return m_streamCond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return !m_streamActive && m_inFlightFrames == 0; });
}

void CDetectorSimulator::ProducerLoop() {
    try {
        std::vector<uint8_t> frame;
        const uint32_t repeat = m_core.Config().repeatFrames;
        std::vector<std::vector<uint8_t>> repeated(repeat);  // wire images of the repeated frames
        uint16_t cachedWidth = 0, cachedHeight = 0;
        std::unique_lock<std::mutex> lock(m_streamLock);
        for (;;) {
            const auto ready = [&] {
                return m_stopProducer || (m_streamActive && m_connected && m_inFlightFrames < kMaxQueuedFrames);
            };
            m_streamCond.wait_for(lock, std::chrono::milliseconds(200), ready);
            if (m_stopProducer) return;
            // The wait also returns after 200 ms with nothing to do; the loop then simply waits
            // again.
            if (!ready()) continue;
            if (m_fps > 0) {
                // Due times count from the start of the stream, so small delays do not add up: at
                // 25 frames/s, with 2 frames produced, the third is due after 80000 microseconds.
                // After a pause the overdue frames follow without waiting.
                const auto due = m_streamStart + std::chrono::microseconds(1000000ull * m_framesProduced / m_fps);
                if (std::chrono::steady_clock::now() < due) {
                    const uint64_t gen = m_streamGen;
                    // A stop or a new stream cuts the wait short. The loop then starts over,
                    // because the settings may have changed while the lock was free.
                    m_streamCond.wait_until(lock, due, [&] { return m_stopProducer || m_streamGen != gen; });
                    continue;
                }
            }
            const uint32_t frameNo = m_nextFrameNo;
            const uint16_t w = m_width, h = m_height;
            const uint64_t streamGen = m_streamGen, connGen = m_connectionGen;
            const size_t chunk = m_core.Config().chunkPayload;
            // Reserves the slot before the lock is released, so the frame being rendered counts
            // towards kMaxQueuedFrames and keeps Streaming() true.
            ++m_inFlightFrames;
            std::shared_ptr<std::vector<uint8_t>> buf;
            if (!m_freeBuffers.empty()) {
                buf = m_freeBuffers.back();
                m_freeBuffers.pop_back();
            } else {
                buf = std::make_shared<std::vector<uint8_t>>();
            }
            // Rendering takes long, so it works on the copies taken above without the lock; the
            // writer can go on meanwhile.
            lock.unlock();

            const size_t frameBytes = size_t{w} * h * 2;
            const size_t wireBytes = FrameWireSize(frameBytes, chunk);
            if (repeat == 0) {
                frame.resize(frameBytes);
                RenderTestFrame(frameNo, w, h, frame.data());
                buf->resize(wireBytes);
                WriteFrameUnits(buf->data(), frame.data(), w, h, frameNo, chunk);
            } else {
                // Rendered once per geometry, then copied with new numbers.
                std::vector<uint8_t>& cached = repeated[frameNo % repeat];
                if (cachedWidth != w || cachedHeight != h) {
                    for (auto& r : repeated) r.clear();
                    cachedWidth = w;
                    cachedHeight = h;
                }
                // An entry is empty at first and after a change of geometry, so its size shows
                // whether it must be rendered.
                if (cached.size() != wireBytes) {
                    frame.resize(frameBytes);
                    RenderTestFrame(frameNo % repeat, w, h, frame.data());
                    cached.resize(wireBytes);
                    WriteFrameUnits(cached.data(), frame.data(), w, h, frameNo % repeat, chunk);
                }
                *buf = cached;
                // Only the headers change; the pixels and their payload CRCs are reused, which
                // saves most of the work per frame.
                RenumberFrameUnits(buf->data(), buf->size(), frameNo);
            }

            lock.lock();
            // The frame number has not been advanced yet, so if just the connection changed, the
            // same number is rendered again for the next one and the host finds no gap.
            if (streamGen != m_streamGen || connGen != m_connectionGen || !m_connected || m_stopProducer) {
                --m_inFlightFrames;  // stopped or disconnected meanwhile: the frame is not sent
                m_freeBuffers.push_back(buf);
                m_streamCond.notify_all();
                continue;
            }
            m_queue.push_back(QueuedUnit{buf, true});
            ++m_nextFrameNo;
            ++m_framesProduced;
            // The stream turns inactive when its last frame is queued; the in-flight count covers
            // the time until it is written. An endless stream leaves m_framesLeft alone.
            if (!m_streamEndless && --m_framesLeft == 0) m_streamActive = false;
            // Posting under the lock cannot deadlock: asio::post does not run the handler inside
            // the call, so KickWriter takes m_streamLock later on the I/O thread.
            asio::post(m_io, [this] { KickWriter(); });
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fpdsim: frame producer: %s\n", e.what());
    }
}

}  // namespace sim
}  // namespace fpd
