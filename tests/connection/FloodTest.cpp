// A flood of bad datagrams from the detector's address through an open
// connection: each kind of bad input writes a bounded number of lines to the
// log and records to standard error, the first one among them, and a
// summary with the count of what was held back.
#include "ConnectionFixture.h"

#include "DetectorSimulator.h"
#include "common/CmdFixture.h"
#include "wire/Packets.h"

#include <atomic>
#include <chrono>

using namespace fpdtest;
using fpd::sim::CDetectorSimulator;
using fpd::sim::SimChannel;
using fpd::sim::SimConfig;

namespace {

// Rejects every command-channel payload: each one is a "Cmd format is
// error!" line and a ">Lost:" trace.
class RejectingSink : public RecordingSink {
public:
    bool CheckPacketFormat(const unsigned char*, int32_t, bool*, int32_t*) override {
        ++rejected;
        return false;
    }
    std::atomic<size_t> rejected{0};
};

// Lines that contain `what`, without the summaries about it.
size_t Written(const std::string& text, const std::string& what) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        n += line.find(what) != std::string::npos && line.find("suppressed:") == std::string::npos;
    return n;
}

// The sum of the counts in the summaries about `what`: "... <n> similar
// lines suppressed: <what>..." (records: "similar records").
size_t Suppressed(const std::vector<std::string>& lines, const std::string& what) {
    size_t n = 0;
    for (const auto& l : lines) {
        for (const char* kind : {" similar lines suppressed: ", " similar records suppressed: "}) {
            const size_t at = l.find(kind + what);
            if (at == std::string::npos) continue;
            const size_t number = l.rfind(' ', at - 1) + 1;
            n += std::stoul(l.substr(number, at - number));
        }
    }
    return n;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST(Flood, BadDatagramsWriteABoundedNumberOfLines) {
    SimConfig cfg;
    cfg.ip = LoopbackAddress();
    cfg.heartBeatIntervalMs = 100;
    CDetectorSimulator sim(cfg);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    RecordCapture records;
    RejectingSink sink;
    LogDir log("flood");
    const int port = LoopbackPortPair();
    ConnPtr c(CreateFpdConnectionObj());
    Attrs a;
    // Info and up: the per-datagram debug trace is not what is limited.
    a.Text(ATTR_LOCAL_IP, LoopbackAddress()).Num(ATTR_LOCAL_PORT, port).Text(ATTR_REMOTE_IP, cfg.ip)
        .Num(ATTR_LOG_PRIORITY, 1).Text(ATTR_LOG_DIR, log.Path());
    ASSERT_EQ(c->Open(a.List(), &sink), 0);

    // Five kinds, interleaved: an unknown packet type, a late request (its
    // number far below the last accepted one), a request whose payload the
    // sink rejects, and datagrams too long for the command and the heartbeat
    // socket. Paced, so that the host's sockets keep up.
    std::vector<uint8_t> neither(30, 0x11);
    fpd::wire::CmdHeader h;
    h.byPacketType = 7;
    fpd::wire::WriteCmdHeader(neither.data(), h);
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6};
    const std::vector<uint8_t> tooLong(1500, 0x22);
    ASSERT_TRUE(sim.SendRequestNumbered(payload, false, 1000));
    constexpr int kRounds = 600;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(sim.SendGarbage(SimChannel::Command, neither));
        ASSERT_TRUE(sim.SendRequestNumbered(payload, false, 10));
        ASSERT_TRUE(sim.SendRequestNumbered(payload, false, 1001 + i));
        ASSERT_TRUE(sim.SendGarbage(SimChannel::Command, tooLong));
        ASSERT_TRUE(sim.SendGarbage(SimChannel::HeartBeat, tooLong));
        if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(WaitUntil([&] { return sink.rejected.load() >= kRounds / 2; }, 5000));
    // While the connection stays open, the summaries come once the second
    // in which the lines were held back is over.
    EXPECT_TRUE(WaitUntil([&] { return Contains(log.Read(port), "similar lines suppressed: Cmd format is error!"); },
                          5000));
    EXPECT_TRUE(records.WaitFor("similar records suppressed: Something is wrong!", 5000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c->Close();  // reports what is still held back

    const std::string text = log.Read(port);
    const std::vector<std::string> lines = SplitLines(text), recs = records.Records();
    // At most 10 a window per kind, plus its summary; windows are a second.
    const size_t bound = 11 * (static_cast<size_t>(seconds) + 3);
    struct Kind { const char* what; bool record; size_t occurrences; };
    const size_t rejected = sink.rejected.load();
    for (Kind k : {Kind{"Cmd format is error!", false, rejected},
                   Kind{"Something is wrong! Neither Requst nor Response!", true, 0},
                   Kind{"This packet comes too late!", true, 0},
                   Kind{"udp_recv_handler code:", false, 0},
                   Kind{"HeartBeat_recv_handler code:", false, 0}}) {
        std::string all;
        for (const auto& r : recs) all += r + "\n";
        const size_t written = Written(k.record ? all : text, k.what);
        const size_t suppressed = Suppressed(k.record ? recs : lines, k.what);
        EXPECT_GE(written, 1u) << k.what;  // the first one is there
        EXPECT_LE(written, bound) << k.what;
        EXPECT_GT(suppressed, 0u) << k.what;
        // Every occurrence is written or counted (rejections are counted by
        // the sink; the datagrams of the other kinds may be lost on the way).
        if (k.occurrences != 0) {
            EXPECT_EQ(written + suppressed, k.occurrences) << k.what;
        } else {
            EXPECT_LE(written + suppressed, static_cast<size_t>(kRounds)) << k.what;
            EXPECT_GE(written + suppressed, static_cast<size_t>(kRounds / 4)) << k.what;
        }
    }
    // The trace goes with its warning; the whole log stays small although
    // thousands of bad datagrams arrived.
    EXPECT_EQ(Written(text, ">Lost:"), Written(text, "Cmd format is error!"));
    EXPECT_GE(rejected, static_cast<size_t>(kRounds / 2));
    EXPECT_LE(lines.size(), 40 + 5 * bound) << text.substr(0, 4000);
}
