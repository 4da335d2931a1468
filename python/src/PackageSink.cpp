/*
 * Turns the library's callbacks into queued copies and running counters. CheckPacketFormat settles
 * where a packet ends; OnPacketReceived then sorts it into the unit or the packet queue by whether
 * a sender record came with it. Channel changes go through NoteState, which compares each new
 * value with the remembered one to tell breaks and repairs from plain changes. The Begin and End
 * methods must bracket the library's Open and Close: they set the flag NoteState reads and start
 * or stop the two data queues, leaving the state queue alone.
 */
#include "PackageSink.h"

#include "wire/Packets.h"

#include <chrono>
#include <cstring>

namespace fpdpy {

namespace {

double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool IsHeartBeatDatagram(const uint8_t* data, int32_t length) {
    namespace wire = fpd::wire;
    // The exact length keeps both reads inside the buffer and leaves longer packets that begin
    // alike to the framing.
    if (data == nullptr || length != static_cast<int32_t>(wire::kHeartBeatSize)) return false;
    return wire::GetU32(data) == wire::kHeartBeatMagic && data[4] == wire::kHeartBeatType;
}

PackageSink::PackageSink(IFraming* framing, size_t unitQueue, size_t packetQueue, size_t stateQueue)
    : m_framing(framing), m_units(unitQueue), m_packets(packetQueue), m_states(stateQueue) {}

bool PackageSink::CheckPacketFormat(const unsigned char* data, int32_t length, bool* packetCompleted,
                                    int32_t* packetLength) {
    if (IsHeartBeatDatagram(data, length)) {
        *packetCompleted = true;
        *packetLength = length;
        return true;
    }
    // With 100 bytes shown, a complete answer of length 100 passes through, while 0 or 101 is
    // turned into valid but incomplete with length 0.
    const FramingAnswer a = m_framing->Check(data, length);
    if (!a.valid) return false;
    // Never a length outside the bytes shown: the library would hand them out.
    const bool complete = a.complete && a.length >= 1 && a.length <= length;
    *packetCompleted = complete;
    *packetLength = complete ? a.length : 0;
    return true;
}

void PackageSink::OnPacketReceived(const unsigned char* data, int32_t packetLength, const void* senderInfo) {
    // A negative length would become a huge count in the cast to size_t.
    if (data == nullptr || packetLength < 0) return;
    const size_t n = static_cast<size_t>(packetLength);
    if (senderInfo == nullptr) {
        Unit u;
        // new[] leaves the bytes uninitialised, which saves clearing a buffer that memcpy fills at
        // once.
        u.bytes.reset(new uint8_t[n == 0 ? 1 : n]);
        u.size = n;
        std::memcpy(u.bytes.get(), data, n);
        // A unit that waited is counted as queued too, through the fallthrough; a dropped one adds
        // to neither units nor unitBytes.
        switch (m_units.PushWaiting(std::move(u))) {
        case BoundedQueue<Unit>::PushResult::QueuedAfterWait: ++m_count.unitWaits; [[fallthrough]];
        case BoundedQueue<Unit>::PushResult::Queued:
            ++m_count.units;
            m_count.unitBytes += n;
            break;
        case BoundedQueue<Unit>::PushResult::Dropped: ++m_count.unitsDropped; break;
        }
        return;
    }
    if (IsHeartBeatDatagram(data, packetLength)) {
        ++m_count.heartBeats;
        return;
    }
    // The sender record: address text in 16 bytes, then the port (host order).
    const auto* sender = static_cast<const unsigned char*>(senderInfo);
    Packet p;
    p.bytes.assign(data, data + n);
    // The bound of 16 matters when the text fills its field and has no terminating zero.
    p.ip.assign(reinterpret_cast<const char*>(sender), strnlen(reinterpret_cast<const char*>(sender), 16));
    std::memcpy(&p.port, sender + 16, sizeof p.port);
    switch (m_packets.PushWaiting(std::move(p))) {
    case BoundedQueue<Packet>::PushResult::QueuedAfterWait: ++m_count.packetWaits; [[fallthrough]];
    case BoundedQueue<Packet>::PushResult::Queued:
        ++m_count.packets;
        m_count.packetBytes += n;
        break;
    case BoundedQueue<Packet>::PushResult::Dropped: ++m_count.packetsDropped; break;
    }
}

void PackageSink::OnUdpchannelstateChanged(bool ok, int32_t) { NoteState(StateChannel::Command, ok ? 1 : 0); }

void PackageSink::OnImagechannelstateChanged(int32_t state, int32_t) { NoteState(StateChannel::Image, state); }

void PackageSink::NoteState(StateChannel channel, int32_t value) {
    StateEvent e;
    e.channel = channel;
    e.value = value;
    // Stamped before the lock is taken, so time spent waiting for it does not shift the event.
    e.time = MonotonicSeconds();
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        // A break is a usable channel lost while the connection is open;
        // a repair makes a broken channel usable again. The changes that the
        // package's own open() and close() cause are neither.
        const bool lifecycle = m_inLifecycle.load();
        if (channel == StateChannel::Command) {
            // exchange returns the previous value: outside open and close, 1 then 0 counts one
            // break, a second 0 counts nothing, and the next 1 counts one repair.
            const bool wasOk = m_cmdOk.exchange(value != 0);
            if (value == 0 && wasOk && !lifecycle) {
                m_cmdBroken = true;
                ++m_count.commandBreaks;
            } else if (value != 0 && m_cmdBroken) {
                m_cmdBroken = false;
                ++m_count.commandRepairs;
            }
        } else {
            // Only the step from Ok to Not_connect is a break. m_imageState must still hold the
            // previous value here, so it is updated after these tests.
            if (value == Not_connect && m_imageState == Ok && !lifecycle) {
                m_imageBroken = true;
                ++m_count.imageBreaks;
            } else if (value == Ok && m_imageBroken) {
                m_imageBroken = false;
                ++m_count.imageRepairs;
            }
            m_imageState = value;
        }
        ++m_count.stateChanges;
        // Under m_stateLock, so that the queue keeps the order of the counts.
        if (m_states.PushDroppingOldest(std::move(e))) ++m_count.stateEventsDropped;
    }
}

void PackageSink::BeginOpen() {
    m_inLifecycle.store(true);
    {
        // A break left from the previous connection must not turn the first usable report of this
        // one into a repair.
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_cmdBroken = false;
        m_imageBroken = false;
    }
    m_units.Start();
    m_packets.Start();
}

void PackageSink::EndOpen() { m_inLifecycle.store(false); }

void PackageSink::BeginClose() {
    m_inLifecycle.store(true);
    // Has to come before the library's Close, as a delivery still waiting for room would hold its
    // dispatch thread.
    m_units.Stop();
    m_packets.Stop();
}

void PackageSink::EndClose() { m_inLifecycle.store(false); }

// The counters are loaded one by one while deliveries may go on, so they are no common snapshot:
// units can include a unit whose bytes are not yet in unitBytes.
SinkStats PackageSink::Stats() const {
    SinkStats s;
    s.units = m_count.units.load();
    s.unitBytes = m_count.unitBytes.load();
    s.packets = m_count.packets.load();
    s.packetBytes = m_count.packetBytes.load();
    s.heartBeats = m_count.heartBeats.load();
    s.stateChanges = m_count.stateChanges.load();
    s.commandBreaks = m_count.commandBreaks.load();
    s.commandRepairs = m_count.commandRepairs.load();
    s.imageBreaks = m_count.imageBreaks.load();
    s.imageRepairs = m_count.imageRepairs.load();
    s.unitWaits = m_count.unitWaits.load();
    s.packetWaits = m_count.packetWaits.load();
    s.unitsDropped = m_count.unitsDropped.load();
    s.packetsDropped = m_count.packetsDropped.load();
    s.stateEventsDropped = m_count.stateEventsDropped.load();
    return s;
}

}  // namespace fpdpy
