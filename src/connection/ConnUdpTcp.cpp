// Construction, destruction and the simple operations of CConnUdpTcp.
#include "connection/ConnUdpTcp.h"

#include "support/IoThread.h"

#include <cstdlib>
#include <cstring>

void* CConnUdpTcp::operator new(std::size_t size) noexcept {
    // calloc of a block this large is served by fresh mappings: zero pages
    // that are only backed by memory once they are touched.
    return std::calloc(1, size);
}

void CConnUdpTcp::operator delete(void* p) noexcept { std::free(p); }

CConnUdpTcp::CConnUdpTcp() {
    m_cmdSenderEndpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0);
    m_localIp[0] = '\0';
    m_remoteIp[0] = '\0';
    // The dispatch jobs sleep until their producer signals work; the longest
    // wait only bounds what a wake-up that never comes could cost.
    // While work streams in they look once per millisecond instead, well
    // within the 2 ms an entry may wait.
    m_cmdDispatchJob.BindWaiting(this, &CConnUdpTcp::CommandDispatch, &CConnUdpTcp::CommandDispatchReady,
                                 kDispatchMaxWaitMs, kDispatchBusyPauseMs);
    m_imageDispatchJob.BindWaiting(this, &CConnUdpTcp::ImageDispatch, &CConnUdpTcp::ImageDispatchReady,
                                   kDispatchMaxWaitMs, kDispatchBusyPauseMs);
    m_supervisionJob.Bind(this, &CConnUdpTcp::RunSupervisionPass);
    m_supervisionJob.ChangePriority(0);

    CHeartBeatChannel::Wiring heartBeat;
    heartBeat.log = this;
    heartBeat.remoteIp = m_remoteIp;
    heartBeat.closing = &m_closing;
    heartBeat.onIoThreadStart = [this] { MarkIoThread(); };
    heartBeat.openBoundSocket = [this](io_context& io, const char* ip, uint16_t port,
                                       boost::shared_ptr<UdpSocket>* out) {
        return OpenBoundUdpSocket(io, ip, port, out);
    };
    heartBeat.deliver = [this](const unsigned char* data, uint32_t length, const char* sender, uint16_t senderPort) {
        DeliverHeartBeat(data, length, sender, senderPort);
    };
    heartBeat.noteException = [this](const wchar_t* what) { NoteException(what); };
    m_heartBeatChannel.Wire(std::move(heartBeat));
}

CConnUdpTcp::~CConnUdpTcp() {
    Close();
    m_logDir.clear();
    // The jobs stop their threads (none run after Close) as members are
    // destroyed in reverse order; the logger goes last with CLogAble.
}

bool CConnUdpTcp::IsOpen() {
    // Open stores the command socket and Close empties it under the send lock.
    fpd::platform::CsLock lock(m_udpSendLock);
    return m_udpCmdSocket && m_udpCmdSocket->is_open();
}

int32_t CConnUdpTcp::SetLogPriority(int32_t priority) {
    CLog* log = Logger();
    if (log == nullptr) return FPD_ERR_GENERAL;
    log->SetPriority(priority);
    return FPD_OK;
}

void CConnUdpTcp::AbortAcquire() { LOG_DEBUG(L"Abort Acquire!"); }

void CConnUdpTcp::TracePacket(const unsigned char* data, int32_t length, const char* tag,
                              int32_t level) {
    const LogLevel lvl = level == 0 ? LogLevel::Debug : level == 1 ? LogLevel::Info : LogLevel::Warn;
    CLog* log = Logger();
    if (log == nullptr || !log->Enabled(lvl)) return;  // nothing to build for a filtered line
    char line[500] = {0};
    size_t pos = 0;
    if (tag != nullptr) {
        pos = std::strlen(tag);
        if (pos > 300) pos = 300;
        std::memcpy(line, tag, pos);
    }
    int32_t n = length < 50 ? length : 50;
    static const char kHex[] = "0123456789ABCDEF";
    for (int32_t i = 0; i < n && data != nullptr; ++i) {
        line[pos++] = kHex[data[i] >> 4];
        line[pos++] = kHex[data[i] & 0x0F];
        line[pos++] = ' ';
    }
    std::wstring wide = fpd::platform::AnsiToWide(line);
    switch (lvl) {
        case LogLevel::Debug: log->debug(L"%s", wide.c_str()); break;
        case LogLevel::Info: log->info(L"%s", wide.c_str()); break;
        default: log->warn(L"%s", wide.c_str()); break;
    }
}

namespace {
// The connection whose I/O thread the calling thread is, if any.
thread_local const CConnUdpTcp* t_ioThreadOf = nullptr;
}  // namespace

void CConnUdpTcp::MarkIoThread() { t_ioThreadOf = this; }

void CConnUdpTcp::ServeIoService(io_context* io, const wchar_t* name) {
    if (io != nullptr) fpd::RunIoService(*io, name, [this] { return !m_closing.load(); });
}

void CConnUdpTcp::NoteException(const wchar_t* what) noexcept {
    try {
        LOG_WARN_LIMITED(L"%s ended by an exception (%S); dropped, going on", what, fpd::CurrentExceptionText());
    } catch (...) {
    }
}

bool CConnUdpTcp::IsOwnThread() {
    return t_ioThreadOf == this || m_cmdDispatchJob.IsWorkerThread() || m_imageDispatchJob.IsWorkerThread() ||
           m_supervisionJob.IsWorkerThread();
}
