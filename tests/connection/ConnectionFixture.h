// Helpers for the end-to-end tests of a connection against the simulator.
#ifndef FPD_TESTS_CONNECTIONFIXTURE_H
#define FPD_TESTS_CONNECTIONFIXTURE_H

#include "fpdconn/FpdConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fpdtest {

// An attribute list built entry by entry.
class Attrs {
public:
    Attrs& Num(int32_t id, int32_t value) {
        // Zeroed first, so the text of a numeric entry is empty and the value of a text entry is
        // 0.
        FpdAttr a{};
        a.id = id;
        a.value = value;
        m_v.push_back(a);
        return *this;
    }
    Attrs& Text(int32_t id, const std::string& text) {
        FpdAttr a{};
        a.id = id;
        // Longer text is cut to fit; the last byte is never written and keeps its zero, so the
        // text stays terminated.
        std::strncpy(a.text, text.c_str(), sizeof a.text - 1);
        m_v.push_back(a);
        return *this;
    }
    // The result points into this object: it is valid until the next Num or Text, which may move
    // the entries, and no longer than the Attrs itself.
    const FpdAttrList* List() {
        m_list.count = static_cast<int32_t>(m_v.size());
        m_list.attrs = m_v.data();
        return &m_list;
    }

private:
    std::vector<FpdAttr> m_v;
    FpdAttrList m_list{};
};

// Records the state notifications in order ("udp:1", "img:4", ...), and
// counts packets; command payloads are accepted as they come.
class RecordingSink : public IFpdConnectionSink {
public:
    // Whatever bytes are present form one complete packet, so nothing is held back to wait for
    // more.
    bool CheckPacketFormat(const unsigned char*, int32_t length, bool* completed, int32_t* packetLength) override {
        *completed = true;
        *packetLength = length;
        return true;
    }
    void OnPacketReceived(const unsigned char*, int32_t, const void* sender) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The sender pointer tells the channels apart: image packets come with null, commands with
        // an address.
        ++(sender != nullptr ? m_cmdPackets : m_imagePackets);
        // Runs with the lock held, so the hook must not call Events, Clear, CmdPackets or
        // WaitForEvent, which would lock the same mutex again.
        if (onPacket) onPacket();
        m_cond.notify_all();
    }
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool ok, int32_t reserved) override {
        Add(std::string("udp:") + (ok ? "1" : "0"), reserved);
    }
    void OnImagechannelstateChanged(int32_t state, int32_t reserved) override {
        Add("img:" + std::to_string(state), reserved);
    }

    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Forgets the events only; the packet counts and reservedAlwaysZero carry on.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }
    // Waits until the events end with `tail` (each entry once, in order).
    bool WaitForEvent(const std::string& e, size_t occurrence = 1, int timeoutMs = 8000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            // Counts matches anywhere in the list, including those recorded before the call. To
            // wait for a fresh "udp:0", call Clear first or ask for a higher occurrence.
            size_t n = 0;
            for (const auto& x : m_events) n += x == e;
            return n >= occurrence;
        });
    }
    int CmdPackets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cmdPackets;
    }
    // Drops to false at the first nonzero reserved argument and stays there.
    bool reservedAlwaysZero = true;
    // Assign it before packets can arrive, as the assignment itself takes no lock.
    std::function<void()> onPacket;

private:
    void Add(const std::string& e, int32_t reserved) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (reserved != 0) reservedAlwaysZero = false;
        m_events.push_back(e);
        m_cond.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_events;
    int m_cmdPackets = 0;
    int m_imagePackets = 0;
};

// A fresh log directory per test; the log text is read back from it.
class LogDir {
public:
    // The process id keeps parallel test runs apart, and leftovers under the same name are removed
    // first.
    explicit LogDir(const std::string& name)
        : m_dir(std::string(::testing::TempDir()) + "fpdlog_" + name + "_" + std::to_string(::getpid())) {
        std::string cmd = "rm -rf '" + m_dir + "' && mkdir -p '" + m_dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // The logs go with the object, so read them before it leaves scope.
    ~LogDir() { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    const std::string& Path() const { return m_dir; }
    // The port is the connection's local port: 44200 reads UdpTcpQ74_44200.log. A missing file
    // yields an empty string.
    std::string Read(int port) const {
        std::ifstream in(m_dir + "/UdpTcpQ74_" + std::to_string(port) + ".log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        // Advances by one character, so overlapping matches count too: "aa" is found twice in
        // "aaa".
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

private:
    std::string m_dir;
};

// Lets a ConnPtr release the connection through the library's own destroy call instead of delete.
// Declare it after the sink and the log directory, so that it is destroyed before them.
struct ConnDeleter {
    void operator()(IFpdConnection* c) const { DestroyFpdConnectionObj(c); }
};
using ConnPtr = std::unique_ptr<IFpdConnection, ConnDeleter>;

inline bool WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, so a condition met during the final sleep still counts and
    // a timeout of 0 checks once.
    return cond();
}

}  // namespace fpdtest

#endif
