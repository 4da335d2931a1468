// The command channel's construction and life cycle: Start and its parts,
// Stop, the I/O service and the I/O thread serving it.
#include "command/CmdChannel.h"

#include "support/Channel.h"
#include "support/IoThread.h"
#include "support/UdpEndpoint.h"

#include <boost/make_shared.hpp>

#include <cstdlib>

CCmdChannel::CCmdChannel() {
    m_cmdSenderEndpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0);
    // The dispatch job sleeps until a producer signals work.
    m_cmdDispatchJob.BindWaiting(this, &CCmdChannel::CommandDispatch, &CCmdChannel::CommandDispatchReady,
                                 fpd::kDispatchMaxWaitMs, fpd::kDispatchBusyPauseMs);
}

void* CCmdChannel::operator new(std::size_t size) noexcept { return std::calloc(1, size); }

void CCmdChannel::operator delete(void* p) noexcept { std::free(p); }

void CCmdChannel::ResetSequence() {
    m_mySeqNo = 0;
    m_buddySeqNo.Reset();
    m_respReceived.Set();
}

void CCmdChannel::StartIo(bool runThread) {
    m_cmdIoService.reset(new io_context);
    m_ioWakePending.store(false);  // a wake-up the old service never ran is gone with it
    m_cmdWork = boost::make_shared<WorkGuard>(m_cmdIoService->get_executor());
    if (runThread) StartIoThread();
}

void CCmdChannel::Start() {
    StartIo(false);
    m_udpRecvQueue.Reset();
    m_cmdDispatchJob.Start();
    StartIoThread();
}

void CCmdChannel::StartIoThread() {
    m_cmdIoThread.reset(new boost::thread([this] {
        fpd::MarkChannelIoThread(this);
        if (m_wiring.onIoThreadStart) m_wiring.onIoThreadStart();
        RunCmdIoService();
    }));
}

bool CCmdChannel::IsOpen() {
    // SetupCmdConnection stores the socket and Stop empties it under the send lock.
    fpd::platform::CsLock lock(m_udpSendLock);
    return m_udpCmdSocket && m_udpCmdSocket->is_open();
}

// I/O, dispatch, then the socket under m_udpSendLock.
void CCmdChannel::Stop() noexcept {
    fpd::Quietly([&] {
        m_cmdWork.reset();
        if (m_cmdIoService) m_cmdIoService->stop();
        fpd::JoinIoThread(m_cmdIoThread);
    });
    fpd::Quietly([&] { m_cmdDispatchJob.Stop(); });
    fpd::Quietly([&] {
        fpd::platform::CsLock lock(m_udpSendLock);
        if (m_udpCmdSocket) {
            // The I/O thread has ended: closed and released here.
            fpd::CloseUdpSocket(m_udpCmdSocket);
            m_udpCmdChannelState = Closed;
            if (IFpdConnectionSink* sink = m_wiring.Sink()) sink->OnUdpchannelstateChanged(false, 0);
        }
    });
    fpd::Quietly([&] { m_cmdIoService.reset(); });
}

void CCmdChannel::WaitForRequestsToLeave() {
    while (m_requestsInFlight.load() != 0) fpd::platform::SleepMs(1);
}

void CCmdChannel::RunCmdIoService() {
    if (m_cmdIoService) {
        fpd::RunIoService(*m_cmdIoService, Name(), [this] { return !m_wiring.Closing(); },
                          [this] { return IoPollsForAck(); });
    }
}
