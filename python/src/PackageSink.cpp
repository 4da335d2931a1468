#include "PackageSink.h"

#include "wire/Packets.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace fpdpy {

namespace {

// Takes the lock within `wait`: tries, with pauses of a millisecond (its
// holder, the image dispatch, holds it for one unit at a time, or while it
// waits for a frame buffer). Plain try_lock rather than a timed mutex, which
// ThreadSanitizer does not follow.
bool LockWithin(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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
    if (data == nullptr || packetLength < 0) return;
    const size_t n = static_cast<size_t>(packetLength);
    if (senderInfo == nullptr) {
        DeliverUnit(data, n);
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
    p.ip.assign(reinterpret_cast<const char*>(sender), strnlen(reinterpret_cast<const char*>(sender), 16));
    std::memcpy(&p.port, sender + 16, sizeof p.port);
    // Counted first, so that whoever takes the packet sees it counted.
    ++m_count.packets;
    m_count.packetBytes += n;
    switch (m_packets.PushWaiting(std::move(p))) {
    case BoundedQueue<Packet>::PushResult::QueuedAfterWait: ++m_count.packetWaits; break;
    case BoundedQueue<Packet>::PushResult::Queued: break;
    case BoundedQueue<Packet>::PushResult::Dropped:
        --m_count.packets;
        m_count.packetBytes -= n;
        ++m_count.packetsDropped;
        break;
    }
}

void PackageSink::DeliverUnit(const unsigned char* data, size_t n) {
    std::unique_ptr<Unit> copy;  // made only for the unit queue
    bool waited = false;
    for (;;) {
        std::unique_lock<std::mutex> route(m_route);
        if (m_assembler && m_units.Size() == 0) {
            // Straight from the ring into the frame's buffer. Counted first,
            // so that whoever sees the frame sees its units counted.
            ++m_count.units;
            m_count.unitBytes += n;
            const auto r = m_assembler->Add(data, n, true);
            route.unlock();
            if (r == FrameAssembler::AddResult::Stopped) {
                --m_count.units;
                m_count.unitBytes -= n;
                ++m_count.unitsDropped;
            }
            if (m_frames.Size() != 0) m_wakeup.Notify();  // an awaiting consumer wakes for frames only
            return;
        }
        if (!copy) {
            copy = std::make_unique<Unit>();
            copy->bytes.reset(new uint8_t[n == 0 ? 1 : n]);
            copy->size = n;
            std::memcpy(copy->bytes.get(), data, n);
        }
        // Counted first, so that whoever takes the unit sees it counted.
        ++m_count.units;
        m_count.unitBytes += n;
        if (m_units.TryPush(*copy)) {
            route.unlock();
            if (waited) ++m_count.unitWaits;
            m_wakeup.Notify();
            return;
        }
        --m_count.units;
        m_count.unitBytes -= n;
        route.unlock();
        // Full: wait for room without holding the route, then decide again
        // (the queue may have been drained into frames meanwhile).
        waited = true;
        if (!m_units.WaitForRoom()) {
            ++m_count.unitsDropped;
            return;
        }
    }
}

bool PackageSink::EnableFrames(const FrameFormat& format, std::chrono::nanoseconds wait) {
    {
        std::lock_guard<std::mutex> lock(m_formatLock);
        if (m_format && *m_format == format) return true;
    }
    std::unique_lock<std::mutex> route(m_route, std::defer_lock);
    if (!LockWithin(route, wait)) return false;
    auto assembler = std::make_unique<FrameAssembler>(format, &m_frames, &m_frameCount);
    {
        std::lock_guard<std::mutex> lock(m_formatLock);
        m_format = std::make_unique<FrameFormat>(format);
        m_pool = assembler->PoolPtr();
    }
    m_assembler = std::move(assembler);
    return true;
}

bool PackageSink::DrainUnits(std::chrono::nanoseconds wait) {
    if (m_units.Size() == 0) return false;
    std::unique_lock<std::mutex> route(m_route, std::defer_lock);
    if (!LockWithin(route, wait) || !m_assembler) return false;
    return m_units.PopFrontIf([&](Unit& u) {
        return m_assembler->Add(u.bytes.get(), u.size, false) == FrameAssembler::AddResult::Done;
    });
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
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_cmdBroken = false;
        m_imageBroken = false;
    }
    m_units.Start();
    m_packets.Start();
    std::lock_guard<std::mutex> lock(m_formatLock);
    if (m_pool) m_pool->Start();
}

void PackageSink::EndOpen() { m_inLifecycle.store(false); }

void PackageSink::BeginClose() {
    m_inLifecycle.store(true);
    m_units.Stop();
    m_packets.Stop();
    {
        std::lock_guard<std::mutex> lock(m_formatLock);
        if (m_pool) m_pool->Stop();
    }
    m_wakeup.Arm();
    m_wakeup.Notify();
}

void PackageSink::EndClose() {
    {
        // The library's threads are gone: the frame being filled stays unfinished.
        std::lock_guard<std::mutex> route(m_route);
        if (m_assembler) m_assembler->Reset();
    }
    m_inLifecycle.store(false);
    m_wakeup.Arm();
    m_wakeup.Notify();
}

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
    s.frames = m_frameCount.frames.load();
    s.framesFailed = m_frameCount.framesFailed.load();
    s.framesIncomplete = m_frameCount.framesIncomplete.load();
    s.frameWaits = m_frameCount.frameWaits.load();
    s.unitsUnframed = m_frameCount.unitsUnframed.load();
    return s;
}

}  // namespace fpdpy
