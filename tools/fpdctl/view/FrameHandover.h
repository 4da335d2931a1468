// Completed frames handed from the image dispatch thread to the view's
// readers (the renderer, the recorder) without the dispatch thread ever
// waiting for them.
//
// A small pool of frame buffers: the producer fills one of its own, then
// publishes it as the latest; a reader takes a reference to the latest and
// reads it as long as it holds it. A buffer goes back to the pool when its
// last reference goes, through m_lock (so that the producer's next writes
// into it happen after the reader's last reads). When every buffer is held
// (readers slower than the stream), the producer fills a scratch buffer that
// is never published: the frame is still counted, only not shown.
//
// Threads: Begin and Publish from one producer thread; Latest and WaitNewer
// from any thread.
#ifndef FPDCTL_VIEW_FRAMEHANDOVER_H
#define FPDCTL_VIEW_FRAMEHANDOVER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace fpdctl {
namespace view {

struct Frame {
    uint32_t frameNo = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint16_t> pixels;  // width * height, row by row
    std::chrono::steady_clock::time_point completed;
};
using FrameRef = std::shared_ptr<const Frame>;

class CFrameHandover {
public:
    explicit CFrameHandover(size_t buffers = 4);
    ~CFrameHandover();
    CFrameHandover(const CFrameHandover&) = delete;
    CFrameHandover& operator=(const CFrameHandover&) = delete;

    // Producer: a buffer for a frame of this size (its pixels as left by an
    // earlier frame). Valid until the next Begin or Publish.
    Frame* Begin(uint32_t frameNo, uint32_t width, uint32_t height);
    // Producer: the buffer of the last Begin becomes the latest frame.
    // Returns false when that buffer was the scratch one (not published).
    bool Publish();

    // The latest frame (null before the first) and its publication count.
    FrameRef Latest(uint64_t* generation = nullptr) const;
    // Waits until the publication count passes `generation` or the time is up.
    bool WaitNewer(uint64_t generation, std::chrono::milliseconds timeout) const;
    // Publication count: frames handed over so far.
    uint64_t Generation() const;
    // Frames that found every buffer held and were not handed over.
    uint64_t Skipped() const;

private:
    struct Pool;
    std::shared_ptr<Pool> m_pool;  // shared with the references' deleters
    std::unique_ptr<Frame> m_filling;  // producer only
    bool m_fillingScratch = false;     // producer only
    Frame m_scratch;                   // producer only
};

}  // namespace view
}  // namespace fpdctl

#endif
