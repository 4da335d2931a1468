/*
 * Runs one library connection from its settings to its deletion. Open turns the settings into an
 * attribute list and opens the library's object with the package's sink; Close leaves that object
 * in place, while Destroy deletes it for good. All three hold the lifecycle lock and bracket the
 * library call with the sink's begin and end calls. After Destroy, the remaining calls into the
 * library give a fixed answer instead.
 */
#include "ConnectionCore.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace fpdpy {

namespace {

FpdAttr NumberAttr(int32_t id, int32_t value) {
    FpdAttr a{};
    a.id = id;
    a.value = value;
    return a;
}

FpdAttr TextAttr(int32_t id, const std::string& text) {
    // Zeroed first: the copy below stops at least one byte before the end of text, so a zero
    // follows it. A 9-byte text fills text[0..8] and leaves text[9] at 0.
    FpdAttr a{};
    a.id = id;
    // The caller has checked that the text fits (at most 511 bytes, no NUL).
    std::memcpy(a.text, text.data(), std::min(text.size(), sizeof a.text - 1));
    return a;
}

}  // namespace

// The sink gets a plain pointer to the framing, so the framing must be built before it and outlive
// it; the order of declaration in the header sees to both.
ConnectionCore::ConnectionCore(const CoreSettings& settings, std::unique_ptr<IFraming> framing)
    : m_settings(settings),
      m_framing(std::move(framing)),
      m_sink(m_framing.get(), settings.unitQueue, settings.packetQueue, settings.stateQueue),
      m_conn(CreateFpdConnectionObj()) {
    if (!m_conn) throw std::bad_alloc();
}

ConnectionCore::~ConnectionCore() { Destroy(); }

void ConnectionCore::Destroy() {
    std::lock_guard<std::mutex> lock(m_lifecycle);
    // A second call ends here, as when a derived destructor has already called Destroy.
    if (!m_conn) return;
    m_sink.BeginClose();
    m_conn.reset();  // closes first
    m_sink.EndClose();
    m_active.store(false);
}

int32_t ConnectionCore::Open() {
    std::lock_guard<std::mutex> lock(m_lifecycle);
    if (!m_conn) return FPD_ERR_GENERAL;
    std::vector<FpdAttr> attrs;
    attrs.push_back(NumberAttr(ATTR_LOG_PRIORITY, m_settings.logPriority));
    attrs.push_back(TextAttr(ATTR_LOCAL_IP, m_settings.localIp));
    attrs.push_back(NumberAttr(ATTR_LOCAL_PORT, m_settings.localPort));
    attrs.push_back(TextAttr(ATTR_REMOTE_IP, m_settings.remoteIp));
    attrs.push_back(NumberAttr(ATTR_REMOTE_PORT, m_settings.remotePort));
    attrs.push_back(NumberAttr(ATTR_HEARTBEAT_TIMEOUT, m_settings.heartBeatTimeoutMs));
    attrs.push_back(TextAttr(ATTR_LOG_DIR, m_settings.logDir));
    FpdAttrList list{};
    list.count = static_cast<int32_t>(attrs.size());
    // Taken after the last push_back, since growing the vector may move its elements. The vector
    // lives until Open has returned.
    list.attrs = attrs.data();

    // Set before the library opens, so that a consumer already waiting on an empty queue does not
    // take the connection for closed.
    m_active.store(true);
    m_sink.BeginOpen();
    const int32_t rc = m_conn->Open(&list, &m_sink);
    m_sink.EndOpen();
    if (rc != FPD_OK) m_active.store(false);
    return rc;
}

void ConnectionCore::Close() {
    std::lock_guard<std::mutex> lock(m_lifecycle);
    if (!m_conn) return;
    m_sink.BeginClose();
    m_conn->Close();
    m_sink.EndClose();
    m_active.store(false);
}

bool ConnectionCore::IsOpen() { return m_conn && m_conn->IsOpen(); }

int32_t ConnectionCore::ImageState() { return m_conn ? m_conn->GetImageChannelState() : Closed; }

int32_t ConnectionCore::SendCmd(const uint8_t* payload, int32_t length, bool wait) {
    return m_conn ? m_conn->SendCmd(payload, length, wait) : 0;
}

int32_t ConnectionCore::BroadcastCmd(const uint8_t* payload, int32_t length) {
    return m_conn ? m_conn->BroadcastCmd(payload, length) : 0;
}

int32_t ConnectionCore::SendImageSync(const uint8_t* data, int32_t length) {
    return m_conn ? m_conn->SendImageSyncMsg(data, length) : -4;
}

int32_t ConnectionCore::SetLogPriority(int32_t priority) {
    return m_conn ? m_conn->SetLogPriority(priority) : FPD_ERR_GENERAL;
}

}  // namespace fpdpy
