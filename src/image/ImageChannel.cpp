// The image channel's construction and life cycle: Start and its parts,
// Stop, and the I/O thread serving the channel's I/O service.
#include "image/ImageChannel.h"

#include "support/Channel.h"
#include "support/IoThread.h"

#include <boost/make_shared.hpp>

#include <cstdlib>

CImageChannel::CImageChannel() {
    // The dispatch job sleeps until its producer signals work.
    m_imageDispatchJob.BindWaiting(this, &CImageChannel::ImageDispatch, &CImageChannel::ImageDispatchReady,
                                   fpd::kDispatchMaxWaitMs, fpd::kDispatchBusyPauseMs);
}

CImageChannel::~CImageChannel() { Stop(); }

// calloc of a block this large is served by fresh mappings: zero pages that
// are only backed by memory once they are touched.
void* CImageChannel::operator new(std::size_t size) noexcept { return std::calloc(1, size); }

void CImageChannel::operator delete(void* p) noexcept { std::free(p); }

void CImageChannel::Start() {
    // What an earlier opening left in the ring is never dispatched.
    m_imageBreakMarked = false;
    m_imageRingResetQuiet = true;
    m_imageRingCutOff = true;
    m_imageRingResetPending = true;
    StartDispatch();
    StartIo();
}

void CImageChannel::StartIo(bool runThread) {
    m_imageIoService.reset(new io_context);
    m_imageWork = boost::make_shared<WorkGuard>(m_imageIoService->get_executor());
    if (!runThread) return;
    m_imageIoThread.reset(new boost::thread([this] {
        fpd::MarkChannelIoThread(this);
        if (m_wiring.onIoThreadStart) m_wiring.onIoThreadStart();
        RunImageIoService();
    }));
}

// I/O, dispatch, then the socket under m_tcpLock.
void CImageChannel::Stop() noexcept {
    fpd::Quietly([&] {
        m_imageWork.reset();
        if (m_imageIoService) m_imageIoService->stop();
        fpd::JoinIoThread(m_imageIoThread);
    });
    fpd::Quietly([&] { m_imageDispatchJob.Stop(); });
    fpd::Quietly([&] {
        fpd::platform::CsLock lock(m_tcpLock);
        if (m_tcpImageSocket) {
            TakeDownImageSocket(true);  // the image I/O thread has ended
            m_tcpImageChannelState = Closed;
            if (IFpdConnectionSink* sink = m_wiring.Sink()) sink->OnImagechannelstateChanged(Closed, 0);
        }
    });
    // A connect that waited for a read holds its socket: it goes before the
    // service the socket belongs to.
    fpd::Quietly([&] {
        m_io.m_deferredImageConnect = nullptr;
        m_io.m_imageRingReadsArmed = 0;
        m_imageIoService.reset();
    });
}

void CImageChannel::RunImageIoService() {
    if (!m_imageIoService) return;
    fpd::RunIoService(*m_imageIoService, Name(), [this] { return !m_wiring.Closing(); });
}
