// The life cycle that every threaded part of a connection shares: the
// command, heartbeat and image channels, and the supervision job. The owner
// starts and stops them through it and asks each whether a thread is one of
// its own, so that no part is forgotten in either.
#ifndef FPDCONN_SUPPORT_CHANNEL_H
#define FPDCONN_SUPPORT_CHANNEL_H

class IChannel {
public:
    // Its I/O service, work and threads, ready for its socket.
    virtual void Start() = 0;
    // Its threads ended, its socket closed and released, its I/O service
    // discarded with the operations it still held. Never throws; a stopped
    // part stops again at no cost.
    virtual void Stop() noexcept = 0;
    // True when the calling thread is one of the part's own threads.
    virtual bool IsOwnThread() const = 0;
    // The part's name, for the log.
    virtual const wchar_t* Name() const = 0;

protected:
    ~IChannel() = default;
};

namespace fpd {

// Called first thing on a channel's I/O thread: the thread is channel's.
void MarkChannelIoThread(const IChannel* channel) noexcept;
// True on the I/O thread that channel marked.
bool IsChannelIoThread(const IChannel* channel) noexcept;

}  // namespace fpd

#endif
