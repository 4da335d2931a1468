// What a channel takes from its owner, the same for the command and the
// image channel: whose log it writes to, the detector's address, the
// closing flag, the sink, and how an exception is noted, with the calls
// over them. Each channel's Wiring adds its own fields. A field left
// unwired reads as empty.
#ifndef FPDCONN_SUPPORT_CHANNELWIRING_H
#define FPDCONN_SUPPORT_CHANNELWIRING_H

#include "support/Log.h"

#include <atomic>
#include <cstdint>
#include <functional>

class IFpdConnectionSink;

namespace fpd {

struct ChannelWiring {
    const CLogAble* log = nullptr;               // whose log the channel writes to
    const char* remoteIp = nullptr;              // the detector's address, NUL-terminated
    const std::atomic<bool>* closing = nullptr;  // the owner is closing
    IFpdConnectionSink* const* sink = nullptr;   // the owner's sink, as it is now
    std::function<void()> onIoThreadStart;       // first thing on the channel's I/O thread
    // Called inside a catch block: the handling of `what` ended by the
    // exception being handled. Never throws.
    std::function<void(const wchar_t* what)> noteException;

    CLog* Logger() const { return log != nullptr ? log->Logger() : nullptr; }
    const char* RemoteIp() const { return remoteIp != nullptr ? remoteIp : ""; }
    bool Closing() const { return closing != nullptr && closing->load(); }
    IFpdConnectionSink* Sink() const { return sink != nullptr ? *sink : nullptr; }
    void NoteException(const wchar_t* what) const noexcept {
        if (noteException) noteException(what);
    }
    // A packet's bytes in the owner's log, at debug level `level`.
    void TracePacket(const unsigned char* data, int32_t length, const char* tag, int32_t level) const {
        fpd::TracePacket(Logger(), data, length, tag, level);
    }
};

}  // namespace fpd

#endif
