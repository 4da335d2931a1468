// Command dispatch: the body of m_cmdDispatchJob, the only consumer of the
// UDP receive queue. The job parks between passes; the producers wake it
// (PushCmdPayload and DeliverHeartBeat). It takes no lock: an entry is read
// after the pushed count that published it, and released (popped count) only
// once the sink is done with it.
#include "command/CmdChannel.h"

namespace {

// Payloads the detector sends very often (byte 2 0xA5, command 0x30) are
// delivered without a trace line.
bool IsUntracedPayload(const unsigned char* data, int32_t length) {
    return length >= 10 && data[2] == 0xA5 && data[9] == 0x30;
}

}  // namespace

void CCmdChannel::CommandDispatch() {
    IFpdConnectionSink* sink = m_wiring.Sink();
    if (sink == nullptr) return;

    // Set once per call: the sink sets them for each entry it accepts.
    bool packetCompleted = false;
    int32_t packetLength = 0;
    while (m_udpRecvQueue.Count() != 0) {
        const UdpRecvQueue::Entry& entry = m_udpRecvQueue.Front();
        const int32_t stored = entry.length;
        // A sink that throws loses this entry, not the dispatch thread.
        try {
            const bool formatValid = sink->CheckPacketFormat(entry.data, stored, &packetCompleted, &packetLength);
            // A length outside the entry would make the sink read past it.
            if (formatValid && packetCompleted && packetLength >= 0 && packetLength <= stored) {
                if (!IsUntracedPayload(entry.data, stored)) m_wiring.TracePacket(entry.data, packetLength, ">R38V:", 1);
                sink->OnPacketReceived(entry.data, packetLength, entry.senderAddress);
            } else if (FPD_LOG_ADMIT(Warn,
                                     L"Cmd format is error! FormatValid = %d, PacketCompleted = %d BytesReceived = %d")) {
                // The warning and its trace count as one line of the limit.
                LOG_WARN(L"Cmd format is error! FormatValid = %d, PacketCompleted = %d BytesReceived = %d",
                         formatValid ? 1 : 0, packetCompleted ? 1 : 0, stored);
                m_wiring.TracePacket(entry.data, stored, ">Lost:", 2);
            }
        } catch (...) {
            m_wiring.NoteException(L"command dispatch: an entry");
        }
        m_udpRecvQueue.Advance();
        if (m_udpRecvQueue.Popped() == m_udpRecvQueue.Pushed()) return;
    }
}
