// The view's middle: what the pages ask for and what they are sent.
//
//   pages --(I/O thread: messages)--> hub --(worker: commands, save, sim)--> connection
//   sink --(handover)--> render thread --(I/O thread)--> one frame per asking page
//
// Threads:
//   - the I/O thread (the server's io_context) calls Join, Leave, OnText and
//     StatsFor, runs the stats timer, and is the only one to touch a client;
//   - the render thread renders the latest frame for each page that asked
//     for one (at most one in flight per page, at most 30 a second);
//   - the worker thread runs commands, saves and simulator actions one at a
//     time, so that a command's wait never holds up the I/O thread;
//   - the recorder thread writes a recording while one runs.
// m_lock guards the pages' wishes and the recording; the rest belongs to
// the I/O thread.
#ifndef FPDCTL_VIEW_VIEWHUB_H
#define FPDCTL_VIEW_VIEWHUB_H

#include "FrameHandover.h"
#include "LogTail.h"
#include "Messages.h"
#include "Render.h"
#include "ViewSink.h"

#include "fpdconn/FpdConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fpd {
namespace sim {
class CDetectorSimulator;
}
}  // namespace fpd

namespace fpdctl {
namespace view {

// A page's WebSocket, as the hub sees it. I/O thread only.
class IViewClient {
public:
    virtual ~IViewClient() = default;
    virtual uint64_t Id() const = 0;
    virtual void SendText(std::string text) = 0;
    virtual void SendFrame(std::shared_ptr<const std::vector<uint8_t>> frame) = 0;
    // A stats message is due: the client asks StatsFor when it can write.
    virtual void StatsDue() = 0;
    // Closes the client for a bad message (code 1008).
    virtual void Refuse(const std::string& reason) = 0;
};

struct HubOptions {
    std::string framing;  // the framing's name
    std::string outDir;   // where saved frames and recordings go
    std::string logPath;  // the library's log file
    std::function<void(const std::string&)> log;  // a line for the person running fpdctl
};

class CViewHub {
public:
    CViewHub(boost::asio::io_context& io, CViewSink& sink, CFrameHandover& frames, HubOptions options);
    ~CViewHub();
    CViewHub(const CViewHub&) = delete;
    CViewHub& operator=(const CViewHub&) = delete;

    // Before Start: the open connection, and the embedded simulator if any.
    void SetConnection(IFpdConnection* connection) { m_connection = connection; }
    void SetSimulator(fpd::sim::CDetectorSimulator* sim) { m_sim = sim; }
    void Start();
    // Stops the threads; the connection may be closed afterwards.
    void Stop();

    // ---- I/O thread ----
    // Stops the stats timer and takes no more clients.
    void StopIo();
    bool Join(const std::shared_ptr<IViewClient>& client);  // false when kMaxClients are in
    void Leave(uint64_t id);
    size_t Clients() const { return m_clients.size(); }
    void OnText(const std::shared_ptr<IViewClient>& client, const std::string& text);
    std::string StatsFor(uint64_t id);
    std::string StatsJson();  // the whole timeline, for /stats.json

private:
    struct Wish {
        ViewParams params;
        uint64_t paramsVersion = 0, renderedVersion = 0;
        bool haveParams = false;
        bool wanting = false;
        uint64_t lastGeneration = 0;
        std::chrono::steady_clock::time_point lastSent;
        FrameRef shown;
        uint32_t sequence = 0;
    };
    struct Recording {
        std::string folder, format;
        uint32_t frames = 0, written = 0;
        bool done = true;
        std::string error;
    };

    void ArmStatsTimer();
    void OnStatsTimer();
    std::string Stats(uint64_t timelineAfter, uint64_t* timelineLast);
    void Respond(uint64_t client, uint32_t id, bool ok, const std::string& text, double ms = -1,
                 const std::string& hex = std::string());
    void Post(std::function<void()> job);  // to the worker; false when busy
    void RenderLoop();
    void WorkerLoop();
    void RunCommand(uint64_t client, const ClientMessage& m);
    void RunSave(uint64_t client, uint32_t id);
    void RunSim(uint64_t client, const ClientMessage& m);
    void StartRecording(uint64_t client, const ClientMessage& m);
    void RecordLoop(std::string folder, std::string format, uint32_t frames);
    std::string HelloJson() const;

    boost::asio::io_context& m_io;
    CViewSink& m_sink;
    CFrameHandover& m_frames;
    const HubOptions m_options;
    IFpdConnection* m_connection = nullptr;
    fpd::sim::CDetectorSimulator* m_sim = nullptr;

    // I/O thread only.
    std::map<uint64_t, std::shared_ptr<IViewClient>> m_clients;
    std::map<uint64_t, uint64_t> m_timelineSent;  // per client: last timeline entry sent
    boost::asio::steady_timer m_statsTimer;
    CLogTail m_logTail;
    struct Sample {
        std::chrono::steady_clock::time_point when;
        uint64_t frames, bytes;
    };
    std::deque<Sample> m_samples;
    bool m_stopping = false;

    mutable std::mutex m_lock;  // guards everything below
    std::condition_variable m_renderWake;
    std::condition_variable m_workWake;
    std::map<uint64_t, Wish> m_wishes;
    std::deque<std::function<void()>> m_work;
    Recording m_recording;
    uint32_t m_recordings = 0;
    bool m_stop = false;
    uint16_t m_nextTag = 0x4000;  // tags of the console's demo commands

    std::thread m_renderThread, m_workerThread, m_recordThread;
};

}  // namespace view
}  // namespace fpdctl

#endif
