// Construction, destruction and the simple operations of CConnUdpTcp.
#include "connection/ConnUdpTcp.h"

#include "support/IoThread.h"
#include "support/UdpEndpoint.h"

#include <cstdlib>
#include <cstring>

// Ties the parts of a connection together and provides its storage. The constructor hands the
// channels and the supervisor pointers to this object's members and callbacks that capture it,
// without starting a thread. Supervision then drives the channels through those callbacks, while
// the public calls mostly forward to one channel. Settings are shared by address, so what a later
// Open writes is seen through the same wiring. A failed allocation returns null, and because the
// operator is noexcept the new expression then yields null without running the constructor.
void* CConnUdpTcp::operator new(std::size_t size) noexcept {
    // calloc of a block this large is served by fresh mappings: zero pages
    // that are only backed by memory once they are touched.
    return std::calloc(1, size);
}

void CConnUdpTcp::operator delete(void* p) noexcept { std::free(p); }

CConnUdpTcp::CConnUdpTcp() {
    // Neither address array has an initializer; the terminator makes an address that Open's
    // attributes omit read as empty text.
    m_localIp[0] = '\0';
    m_remoteIp[0] = '\0';
    WireCmdChannel();
    WireHeartBeatChannel();
    WireImageChannel();
    WireSupervisor();
}

void CConnUdpTcp::WireCmdChannel() {
    CCmdChannel::Wiring cmd;
    cmd.log = this;
    cmd.remoteIp = m_remoteIp;
    cmd.remotePort = &m_remotePort;
    cmd.heartBeatTimeoutMs = &m_heartBeatTimeoutMs;
    cmd.closing = &m_closing;
    cmd.sink = &m_pSink;
    cmd.noteException = [this](const wchar_t* what) { NoteException(what); };
    m_cmdChannel.Wire(std::move(cmd));
}

void CConnUdpTcp::WireHeartBeatChannel() {
    CHeartBeatChannel::Wiring heartBeat;
    heartBeat.log = this;
    heartBeat.remoteIp = m_remoteIp;
    heartBeat.closing = &m_closing;
    heartBeat.openBoundSocket = [this](io_context& io, const char* ip, uint16_t port,
                                       boost::shared_ptr<UdpSocket>* out) {
        return fpd::OpenBoundUdpSocket(Logger(), io, ip, port, out);
    };
    // What the heartbeat channel hands on goes into the command channel's
    // receive queue.
    heartBeat.deliver = &m_cmdChannel;
    heartBeat.noteException = [this](const wchar_t* what) { NoteException(what); };
    m_heartBeatChannel.Wire(std::move(heartBeat));
}

void CConnUdpTcp::WireImageChannel() {
    CImageChannel::Wiring image;
    image.log = this;
    image.localIp = m_localIp;
    image.remoteIp = m_remoteIp;
    image.remoteTcpPort = &m_remoteTcpPort;
    image.closing = &m_closing;
    image.sink = &m_pSink;
    image.noteException = [this](const wchar_t* what) { NoteException(what); };
    m_imageChannel.Wire(std::move(image));
}

void CConnUdpTcp::WireSupervisor() {
    CSupervisor::Wiring s;
    s.log = this;
    s.localIp = m_localIp;
    s.closing = &m_closing;
    s.heartBeatTimeoutMs = &m_heartBeatTimeoutMs;
    s.link = this;
    m_supervisor.Wire(std::move(s));
}

CSupervisor::Ticks CConnUdpTcp::LastReceiveTicks() {
    Ticks ticks;
    ticks.cmd = m_cmdChannel.LastRecvTick();
    ticks.image = m_imageChannel.LastRecvTick();
    ticks.heartBeat = m_heartBeatChannel.LastRecvTick();
    ticks.heartBeatSent = m_heartBeatChannel.LastSendTick();
    return ticks;
}

bool CConnUdpTcp::LogsPending() {
    CLog* log = Logger();
    return (log != nullptr && log->HasPending()) || yall::ProcessLogger().HasHeldBack();
}

void CConnUdpTcp::NotifyCmdState(bool ok) {
    CallSink(L"OnUdpchannelstateChanged", [&] { m_pSink->OnUdpchannelstateChanged(ok, 0); });
}

void CConnUdpTcp::SendHeartBeat(uint32_t now) {
    unsigned char packet[fpd::wire::kHeartBeatSize];
    fpd::wire::BuildHeartBeat(packet);
    m_heartBeatChannel.SetLastSendTick(now);
    m_heartBeatChannel.SendHeartBeat(m_remoteIp, static_cast<uint16_t>(m_remoteHeartBeatPort), packet);
}

void CConnUdpTcp::HeartBeatSeen(uint32_t now) { m_heartBeatChannel.SetLastRecvTick(now); }

bool CConnUdpTcp::ReconnectImage(const wchar_t* okLine) {
    return m_imageChannel.TcpReconnect() && !m_closing && m_imageChannel.SetImageChannelOkIfConnected(okLine);
}

CConnUdpTcp::~CConnUdpTcp() {
    Close();
    // A request of another thread may still be on its way out; it touches
    // the members until it has left.
    m_cmdChannel.WaitForRequestsToLeave();
    // The members go before the log: a line they write while going must not
    // wake the supervisor, which has gone first.
    if (CLog* log = Logger()) log->SetOnHeldBack(nullptr);
    m_logDir.clear();
    // The jobs stop their threads (none run after Close) as members are
    // destroyed in reverse order; the logger goes last with CLogAble.
}

bool CConnUdpTcp::IsOpen() { return m_cmdChannel.IsOpen(); }

int32_t CConnUdpTcp::SendCmd(const unsigned char* payload, int32_t length, bool waitForResponse) {
    return m_cmdChannel.SendCmd(payload, length, waitForResponse);
}

int32_t CConnUdpTcp::BroadcastCmd(const unsigned char* payload, int32_t length) {
    return m_cmdChannel.BroadcastCmd(payload, length);
}

int32_t CConnUdpTcp::SendImageSyncMsg(const unsigned char* data, int32_t length) {
    return m_imageChannel.SendImageSyncMsg(data, length);
}

// Fails until an Open has created the logger. Later Opens keep that logger and do not apply their
// priority attribute, so this call is how the level changes afterwards.
int32_t CConnUdpTcp::SetLogPriority(int32_t priority) {
    CLog* log = Logger();
    if (log == nullptr) return FPD_ERR_GENERAL;
    log->SetPriority(priority);
    return FPD_OK;
}

// Writes a debug line and nothing more; reception and channel states stay as they are.
void CConnUdpTcp::AbortAcquire() { LOG_DEBUG(L"Abort Acquire!"); }

void CConnUdpTcp::NoteException(const wchar_t* what) noexcept { fpd::NoteException(Logger(), what); }

bool CConnUdpTcp::IsOwnThread() {
    for (const IChannel* channel : m_channels) {
        if (channel->IsOwnThread()) return true;
    }
    return false;
}
