// One connection of the Python package: the library's connection object,
// made by the factory and used only through IFpdConnection, the package's
// sink and the framing that answers for it.
//
// Nothing here touches Python; the bindings release the GIL before every
// call that can block (Open, Close, the sends, the waits of the queues).
// Open and Close are serialised by m_lifecycle; the sends may overlap them,
// as the library orders those itself.
#ifndef FPDCONN_PY_CONNECTIONCORE_H
#define FPDCONN_PY_CONNECTIONCORE_H

#include "Framing.h"
#include "PackageSink.h"
#include "fpdconn/FpdConnection.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace fpdpy {

struct CoreSettings {
    std::string localIp;
    std::string remoteIp;
    int32_t localPort = 0;
    int32_t remotePort = 27888;
    int32_t heartBeatTimeoutMs = 3000;
    std::string logDir;  // UTF-8
    int32_t logPriority = 2;
    size_t unitQueue = 1024;
    size_t packetQueue = 1024;
    size_t stateQueue = 1024;
};

class ConnectionCore {
public:
    // Throws std::bad_alloc when the factory returns null.
    ConnectionCore(const CoreSettings& settings, std::unique_ptr<IFraming> framing);
    virtual ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    // The library's result code; the connection is closed again on failure.
    int32_t Open();
    void Close();
    // Closes and deletes the library's object; nothing works afterwards.
    void Destroy();

    bool IsOpen();
    // Between the start of open() and the end of close() (or a failed open).
    bool Active() const { return m_active.load(); }
    int32_t ImageState();
    bool CommandOk() const { return m_sink.CommandOk(); }

    int32_t SendCmd(const uint8_t* payload, int32_t length, bool wait);
    int32_t BroadcastCmd(const uint8_t* payload, int32_t length);
    int32_t SendImageSync(const uint8_t* data, int32_t length);
    int32_t SetLogPriority(int32_t priority);

    PackageSink& Sink() { return m_sink; }
    IFraming& Framing() { return *m_framing; }

private:
    struct Deleter {
        void operator()(IFpdConnection* c) const { DestroyFpdConnectionObj(c); }
    };

    const CoreSettings m_settings;
    std::unique_ptr<IFraming> m_framing;
    PackageSink m_sink;
    std::mutex m_lifecycle;  // one Open or Close at a time; also guards m_conn's reset
    std::atomic<bool> m_active{false};
    // Declared last: destroyed (closed) first, before the sink and framing.
    std::unique_ptr<IFpdConnection, Deleter> m_conn;
};

}  // namespace fpdpy

#endif
