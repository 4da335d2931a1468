// The replay of captures: reading every link type, finding the detector,
// reassembling the image stream (retransmissions, reordering, missing and
// snap-cut segments), hostile files, mangled records, the scripted answers
// and the renumbering, and playing captures with a gap to a raw host.
//
// Captures are written by the test (PcapWriter.h). The played ones use
// addresses of the test's own (common/Loopback.h).
#include "Replay.h"
#include "common/Loopback.h"
#include "ReplayPlayer.h"
#include "sim/PcapWriter.h"
#include "sim/RawHost.h"
#include "wire/Packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <unistd.h>

using namespace fpd::sim;
namespace wire = fpd::wire;
using fpdtest::kDetIp;
using fpdtest::kHostIp;
using fpdtest::PcapWriter;

namespace {

// Writes small captures with PcapWriter, loads them into a ReplayPlan and compares the summary,
// the decoded image stream and the error texts with what was written. Two tests drive
// CReplayScript directly, without sockets, and the last two play a capture through
// CReplaySimulator to a RawHost. Most sessions start with Begin, and Img then continues the
// sequence numbers that Begin's SYN-ACK opened, so the position of each segment in the image
// stream is known in advance.
constexpr uint16_t kHostPort = 45000, kImgHostPort = 50000;

std::vector<uint8_t> Link(uint8_t op, uint8_t status = 0, uint32_t timeout = 3000) {
    std::vector<uint8_t> b(wire::kLinkPacketSize);
    wire::LinkPacket p;
    p.byOperation = op;
    p.byStatus = status;
    p.uHeartBeatTimeoutDuration = timeout;
    wire::WriteLinkPacket(b.data(), p);
    return b;
}

// In these tests type 1 is a request, numbered by my, and type 2 an acknowledgement, which names
// the request it answers in buddy.
std::vector<uint8_t> Cmd(uint8_t type, bool need, uint32_t my, uint32_t buddy, std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> b(wire::kCmdHeaderSize);
    wire::CmdHeader h;
    h.byPacketType = type;
    h.byNeedResp = need ? 1 : 0;
    h.uMySeqNo = my;
    h.uBuddySeqNo = buddy;
    wire::WriteCmdHeader(b.data(), h);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::vector<uint8_t> HeartBeat() {
    std::vector<uint8_t> b(wire::kHeartBeatSize);
    wire::BuildHeartBeat(b.data());
    return b;
}

// Each index has its own letter, so a failed comparison shows which segment was lost, doubled or
// moved.
std::vector<uint8_t> Segment(int i, size_t n = 100) { return std::vector<uint8_t>(n, static_cast<uint8_t>('a' + i)); }

// Handshake and answer, a heartbeat, a detector request and the image
// connection's SYN / SYN-ACK.
void Begin(PcapWriter& w, const uint8_t* det = kDetIp) {
    w.Udp(kHostIp, kHostPort, det, 27888, Link(0));
    w.Udp(det, 27888, kHostIp, kHostPort, Link(0));
    w.Udp(det, 27889, kHostIp, kHostPort + 1, HeartBeat());
    w.Udp(det, 27888, kHostIp, kHostPort, Cmd(1, true, 1, 0, {1, 2, 3, 4, 5}));
    // SYN and SYN-ACK each use up sequence number 1000, so the first image byte that Img writes
    // has number 1001 and stream offset 0.
    w.Tcp(kHostIp, kImgHostPort, det, 27999, {}, 0x02);
    w.Tcp(det, 27999, kHostIp, kImgHostPort, {}, 0x12);
}
// With write = false the segment takes its place in the sequence but not in the file. The returned
// number can be passed back as seq to write the same place later, or once more.
uint32_t Img(PcapWriter& w, const std::vector<uint8_t>& b, bool write = true, long seq = -1, uint8_t flags = 0x18) {
    return w.Tcp(kDetIp, 27999, kHostIp, kImgHostPort, b, flags, 0.001, seq, write);
}

// What a decoding pass of a plan hands on.
struct Collected : ISessionListener {
    std::vector<uint8_t> image;
    std::vector<ReplayGap> gaps;
    std::vector<uint32_t> requestSeqs;
    // Appends in the order of the calls and puts nothing in for a gap, so image holds just the
    // bytes handed on and gaps tells where others are missing.
    void ImageData(int64_t, uint32_t, uint64_t, const uint8_t* p, size_t n) override { image.insert(image.end(), p, p + n); }
    void ImageGap(const ReplayGap& g) override { gaps.push_back(g); }
    void DetectorRequest(int64_t, uint64_t, uint32_t seq, bool, const uint8_t*, size_t) override {
        requestSeqs.push_back(seq);
    }
};

std::string TempPath(const std::string& name) {
    // The process in the name: a second run of the same test beside this one writes its own file.
    return (std::filesystem::temp_directory_path() / ("fpd-replay-" + std::to_string(::getpid()) + "-" + name + ".pcap"))
        .string();
}

// Loads the capture from a file (as the replay does) and decodes it again.
bool LoadAndCollect(const PcapWriter& w, const std::string& name, ReplayPlan* plan, Collected* c, std::string* e) {
    const std::string path = TempPath(name);
    w.Save(path);
    // The decoding pass needs the plan that the loading pass fills, and && skips it when loading
    // fails, so e keeps the loader's message. The file is removed after both, whatever the result.
    const bool ok = LoadReplayPlan(path, "", plan, e) && ReplayCapture(*plan, c, true, nullptr, e);
    std::remove(path.c_str());
    return ok;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(Replay, EveryLinkTypeIsRead) {
    // Only the link header differs between the rounds: 14, 16, 20, 0 and 4 bytes in this order. A
    // wrong length would shift the IPv4 header and upset the counts below.
    for (uint32_t link : {1u, 113u, 276u, 101u, 0u}) {
        SCOPED_TRACE("link type " + std::to_string(link));
        PcapWriter w(link);
        Begin(w);
        Img(w, Segment(0));
        ReplayPlan plan;
        std::string e;
        ASSERT_TRUE(LoadReplayPlanBytes(w.Bytes().data(), w.Bytes().size(), "", &plan, &e)) << e;
        EXPECT_EQ(plan.summary.detector, "127.0.0.2:27888");
        EXPECT_EQ(plan.summary.host, "127.0.0.1");
        EXPECT_EQ(plan.summary.accepted, 1u);
        EXPECT_EQ(plan.summary.heartBeatsFromDetector, 1u);
        EXPECT_EQ(plan.summary.detectorRequests, 1u);
        EXPECT_EQ(plan.summary.imageBytes, 100u);
        EXPECT_EQ(plan.summary.imageConnections, 1u);
    }
}

TEST(Replay, ReassemblyDropsCopiesReordersAndReportsWhatIsMissing) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; all they
        // need comes through the writer.
        void (*write)(PcapWriter&);
        std::vector<uint8_t> stream;
        std::vector<std::pair<uint64_t, uint64_t>> gaps;  // offset, length
        uint64_t retransmittedBytes;
    };
    // Offsets count from the first image byte. In each case Segment(0) has numbers 1001 to 1100,
    // Segment(1) starts at 1101 and Segment(2) at 1201.
    const std::vector<Case> cases = {
        {"in order", [](PcapWriter& w) { for (int i = 0; i < 3; ++i) Img(w, Segment(i)); },
         Concat({Segment(0), Segment(1), Segment(2)}), {}, 0},
        {"retransmitted copy", [](PcapWriter& w) {
             Img(w, Segment(0));
             const uint32_t s = Img(w, Segment(1));
             // The copy at 1101 does not move the counter, so Segment(2) still follows at 1201 and
             // just the 100 repeated bytes count as retransmitted.
             Img(w, Segment(1), true, s);
             Img(w, Segment(2));
         }, Concat({Segment(0), Segment(1), Segment(2)}), {}, 100},
        {"out of order", [](PcapWriter& w) {
             Img(w, Segment(0));
             // Reserves 1101 to 1200 without a record, so that Segment(2) is captured first. The
             // late write below fills the hole and is no retransmission, since those bytes were
             // not seen before.
             const uint32_t s1 = Img(w, Segment(1), false);
             Img(w, Segment(2));
             Img(w, Segment(1), true, s1);
         }, Concat({Segment(0), Segment(1), Segment(2)}), {}, 0},
        {"partial overlap", [](PcapWriter& w) {
             const uint32_t s = Img(w, Segment(0));
             // Starts at 1051 with 150 bytes: the first 50 repeat the tail of Segment(0) and have
             // to be dropped, the other 100 are new.
             Img(w, Concat({Segment(0, 50), Segment(1)}), true, s + 50);
         }, Concat({Segment(0), Segment(1)}), {}, 50},
        {"removed segment", [](PcapWriter& w) {
             Img(w, Segment(0));
             // Nothing fills this hole later. Segment(2) shows it by starting at offset 200 when
             // only 100 bytes have come, which gives the gap {100, 100}.
             Img(w, Segment(1), false);
             Img(w, Segment(2));
         }, Concat({Segment(0), Segment(2)}), {{100, 100}}, 0},
        {"removed before the end", [](PcapWriter& w) {
             Img(w, Segment(0));
             Img(w, Segment(1), false);
             // An empty FIN at 1201 is the only trace of the lost 100 bytes: without it the stream
             // would seem to end properly at offset 100.
             Img(w, {}, true, -1, 0x11);
         }, Segment(0), {{100, 100}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcapWriter w;
        Begin(w);
        c.write(w);
        ReplayPlan plan;
        Collected got;
        std::string e;
        ASSERT_TRUE(LoadAndCollect(w, "reassembly", &plan, &got, &e)) << e;
        EXPECT_EQ(got.image, c.stream);
        // Has to be an ASSERT, because the loop below indexes got.gaps by the expected count.
        ASSERT_EQ(got.gaps.size(), c.gaps.size());
        for (size_t i = 0; i < c.gaps.size(); ++i) {
            EXPECT_EQ(got.gaps[i].offset, c.gaps[i].first);
            EXPECT_EQ(got.gaps[i].length, c.gaps[i].second);
            EXPECT_EQ(got.gaps[i].reason, GapReason::NotCaptured);
        }
        EXPECT_EQ(plan.summary.retransmittedBytes, c.retransmittedBytes);
        // Missing bytes are not counted: the removed segment leaves 200 image bytes, not 300.
        EXPECT_EQ(plan.summary.imageBytes, c.stream.size());
        EXPECT_EQ(plan.summary.gapCount, c.gaps.size());
    }
}

TEST(Replay, SnapLengthCutsAreGapsAndCutDatagramsAreCounted) {
    // Ethernet 14 + IPv4 20 + TCP 20 + 60 bytes of each 100-byte segment.
    PcapWriter w(1, 14 + 20 + 20 + 60);
    Begin(w);
    // Each frame is 14 + 20 + 20 + 100 = 154 bytes long and is stored as 114. The IPv4 length
    // still tells of all 100 payload bytes, so 40 are known to be missing.
    for (int i = 0; i < 3; ++i) Img(w, Segment(i));
    // A datagram belongs to no stream in which a gap could be noted, so a cut one is left out
    // whole and counted under CutDatagram.
    w.Udp(kDetIp, 27888, kHostIp, kHostPort, Cmd(1, true, 2, 0, std::vector<uint8_t>(100, 7)));
    ReplayPlan plan;
    Collected got;
    std::string e;
    ASSERT_TRUE(LoadAndCollect(w, "snap", &plan, &got, &e)) << e;
    std::vector<uint8_t> want;
    for (int i = 0; i < 3; ++i) want.insert(want.end(), 60, static_cast<uint8_t>('a' + i));
    EXPECT_EQ(got.image, want);
    ASSERT_EQ(got.gaps.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // offset counts in the stream as it was sent, playedOffset in the bytes that are left. For
        // the second gap that is 160 against 120, since the first gap has already taken away 40.
        EXPECT_EQ(got.gaps[i].offset, 100 * i + 60);
        EXPECT_EQ(got.gaps[i].length, 40u);
        EXPECT_EQ(got.gaps[i].playedOffset, 60 * (i + 1));
        EXPECT_EQ(got.gaps[i].reason, GapReason::SnapLength);
    }
    EXPECT_EQ(plan.summary.skipped[static_cast<size_t>(SkipReason::CutDatagram)], 1u);
    EXPECT_NE(plan.summary.Text().find("connection 1, offset 60: 40 bytes cut by the snap length"), std::string::npos)
        << plan.summary.Text();
}

TEST(Replay, TheDetectorIsFoundOrTheChoiceExplained) {
    const uint8_t other[4] = {127, 0, 0, 3};
    PcapWriter two;
    Begin(two);
    // The second session has the same host and ports as the first, so only the detector's address
    // tells them apart.
    Begin(two, other);
    PcapWriter unrelated;
    // The addresses are those of the good sessions but the ports are not, so an address alone must
    // not make a detector.
    unrelated.Udp(kHostIp, 5000, kDetIp, 53, {1, 2, 3});
    unrelated.Tcp(kHostIp, 5001, kDetIp, 80, {}, 0x02);
    struct Case {
        const char* name;
        // Held by reference: the writers have to be declared before the table and outlive it.
        const PcapWriter& w;
        std::string want;
        std::string detector;  // chosen, or "" for an error
        std::string message;   // part of the error
    };
    // An empty want leaves the choice to the loader, which has to refuse when there are two
    // candidates and list both. An address without a port is enough here, as each address has one
    // detector.
    const std::vector<Case> cases = {
        {"two detectors", two, "", "", "2 detectors (127.0.0.2:27888, 127.0.0.3:27888): choose one with --detector"},
        {"chosen by address", two, "127.0.0.3", "127.0.0.3:27888", ""},
        {"chosen by address and port", two, "127.0.0.2:27888", "127.0.0.2:27888", ""},
        {"nothing at the address", two, "127.0.0.9", "", "no detector traffic of 127.0.0.9"},
        {"a bad choice", two, "127.0.0.2:x", "", "the port must be 1 to 65534"},
        {"unrelated traffic", unrelated, "", "", "no detector traffic in the capture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayPlan plan;
        std::string e;
        const bool ok = LoadReplayPlanBytes(c.w.Bytes().data(), c.w.Bytes().size(), c.want, &plan, &e);
        if (c.detector.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_NE(e.find(c.message), std::string::npos) << e;
        } else {
            ASSERT_TRUE(ok) << e;
            EXPECT_EQ(plan.summary.detector, c.detector);
        }
    }
}

TEST(Replay, HostileInputGivesOneLineErrors) {
    PcapWriter good;
    Begin(good);
    for (int i = 0; i < 3; ++i) Img(good, Segment(i));
    const std::vector<uint8_t>& g = good.Bytes();
    // The writer puts any link type into the file header, so the records are well formed and the
    // type is what the loader has to refuse.
    PcapWriter wifi(105);
    wifi.Raw(std::vector<uint8_t>(40, 0));
    // A valid 24-byte file header, then a record header that claims 0x7FFFFFFF bytes with none
    // behind it. The loader has to refuse the length itself, not try to read or reserve 2 GiB.
    std::vector<uint8_t> hugeRecord(g.begin(), g.begin() + 24);
    for (uint32_t v : {1000u, 0u, 0x7FFFFFFFu, 0x7FFFFFFFu})
        for (int i = 0; i < 4; ++i) hugeRecord.push_back(static_cast<uint8_t>(v >> (8 * i)));
    const std::string text = "this is not a capture\n";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // The truncated case loses 30 bytes of its last record: the record header still says 154 and
    // only 124 are there.
    const std::vector<Case> cases = {
        {"empty", {}, "empty"},
        {"text", std::vector<uint8_t>(text.begin(), text.end()), "not a readable capture"},
        {"truncated", std::vector<uint8_t>(g.begin(), g.end() - 30), "truncated"},
        {"a record larger than any snap length", hugeRecord, "record 1"},
        {"unsupported link type", wifi.Bytes(), "unsupported link-layer type 105"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayPlan plan;
        std::string e;
        // An empty vector may give a null pointer here, together with size 0.
        EXPECT_FALSE(LoadReplayPlanBytes(c.bytes.data(), c.bytes.size(), "", &plan, &e));
        EXPECT_NE(e.find(c.message), std::string::npos) << e;
        EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    }
}

// Mangled copies of a host request beside a good session: each is counted
// with its reason and none is taken for the request; a capture of nothing
// else holds no detector traffic.
TEST(Replay, MangledRecordsAreCountedByReason) {
    // Ethernet, IPv4 and UDP from the host to the command port, with a request.
    const std::vector<uint8_t> payload = Cmd(1, true, 7, 0, {9});
    std::vector<uint8_t> good(12, 0);
    const size_t ipTotal = 20 + 8 + payload.size();
    // Ethernet fills bytes 0 to 13, IPv4 14 to 33 and UDP 34 to 41; the offsets in the table below
    // rest on this. The high bytes of both lengths are fixed at 0, so the payload must stay small
    // enough for ipTotal to fit in one byte.
    good.insert(good.end(), {0x08, 0x00, 0x45, 0, 0, static_cast<uint8_t>(ipTotal), 0, 1, 0x40, 0, 64, 17, 0, 0});
    good.insert(good.end(), kHostIp, kHostIp + 4);
    good.insert(good.end(), kDetIp, kDetIp + 4);
    // Ports 45000 (0xAFC8) and 27888 (0x6CF0), then the UDP length. Changing the low byte of the
    // second port to 0x35 gives 27701.
    good.insert(good.end(), {0xAF, 0xC8, 0x6C, 0xF0, 0, static_cast<uint8_t>(8 + payload.size()), 0, 0});
    good.insert(good.end(), payload.begin(), payload.end());
    struct Case {
        SkipReason reason;
        size_t at;  // the byte changed, or the record's length when cut
        uint8_t value;
        bool cut;
    };
    const Case cases[] = {
        {SkipReason::NotIpv4, 12, 0x86, false},        // IPv6
        {SkipReason::BadIpHeader, 14, 0x44, false},    // a 16-byte IPv4 header
        {SkipReason::BadIpHeader, 16, 0xFF, false},    // a total length past the record
        {SkipReason::IpFragment, 20, 0x20, false},     // more fragments follow
        {SkipReason::OtherProtocol, 23, 1, false},     // ICMP
        {SkipReason::CutHeaders, 14 + 10, 0, true},    // the record ends inside the IPv4 header
        {SkipReason::BadTransport, 39, 4, false},      // a UDP length below its header's
        {SkipReason::OtherHost, 37, 0x35, false},      // to port 27701
    };
    // Sized for all the reasons, not only those in the table: a reason without a case must stay at
    // 0, so a record counted under the wrong one fails twice.
    uint64_t want[kSkipReasons] = {};
    PcapWriter session, mangledOnly;
    Begin(session);
    for (const Case& c : cases) {
        // A new copy of the good record each time, so that a record has a single defect and its
        // reason is unambiguous.
        std::vector<uint8_t> r = good;
        if (c.cut)
            r.resize(c.at);
        else
            r[c.at] = c.value;
        session.Raw(r);
        mangledOnly.Raw(r);
        ++want[static_cast<size_t>(c.reason)];
    }
    // The unchanged record has to be accepted, which proves that the byte changed or the cut
    // caused each refusal above, not a mistake in the hand-built headers.
    session.Raw(good);
    ReplayPlan plan;
    std::string e;
    ASSERT_TRUE(LoadReplayPlanBytes(session.Bytes().data(), session.Bytes().size(), "", &plan, &e)) << e;
    const std::string text = plan.summary.Text();
    for (size_t r = 0; r < kSkipReasons; ++r) {
        SCOPED_TRACE(SkipReasonText(static_cast<SkipReason>(r)));
        EXPECT_EQ(plan.summary.skipped[r], want[r]);
        if (want[r]) {
            EXPECT_NE(text.find(std::to_string(want[r]) + " x " + SkipReasonText(static_cast<SkipReason>(r))),
                      std::string::npos)
                << text;
        }
    }
    EXPECT_EQ(plan.summary.commandSends, 1u) << "the good record only, none of its mangled copies";
    // This one is the detector's request from Begin, so the mangled records did not disturb the
    // session around them.
    EXPECT_EQ(plan.summary.detectorRequests, 1u);

    // The same mangled records without a session: they must not be enough to name a detector.
    EXPECT_FALSE(LoadReplayPlanBytes(mangledOnly.Bytes().data(), mangledOnly.Bytes().size(), "", &plan, &e));
    EXPECT_NE(e.find("no detector traffic"), std::string::npos) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
}

// The capture is written as a timeline, where the last argument of Udp is the time since the
// record before. The script is then asked the same questions in the same order and has to give the
// recorded answers and delays.
TEST(Replay, ScriptAnswersAsRecorded) {
    PcapWriter w;
    w.Udp(kHostIp, kHostPort, kDetIp, 27888, Link(0));
    w.Udp(kDetIp, 27888, kHostIp, kHostPort, Link(0, 1));  // occupied
    // The next record is another handshake, a second later, so no answer belongs to this one.
    w.Udp(kHostIp, kHostPort, kDetIp, 27888, Link(0));     // unanswered
    w.Udp(kHostIp, kHostPort, kDetIp, 27888, Link(0), 1.0);
    w.Udp(kDetIp, 27888, kHostIp, kHostPort, Link(0), 0.02);  // accepted after 20 ms
    const std::vector<uint8_t> a = {'A', 1, 1, 1, 1}, b = {'B', 2, 2, 2, 2}, c = {'C', 3, 3, 3, 3};
    // A is sent twice and acknowledged once, 30 ms after its second
    // transmission: that answers the first one (after 80 ms). B is
    // acknowledged at once, C never.
    w.Udp(kHostIp, kHostPort, kDetIp, 27888, Cmd(1, true, 1, 0, a));
    w.Udp(kHostIp, kHostPort, kDetIp, 27888, Cmd(1, true, 1, 0, a), 0.05);
    w.Udp(kDetIp, 27888, kHostIp, kHostPort, Cmd(2, false, 0, 1), 0.03);
    w.Udp(kHostIp, kHostPort, kDetIp, 27888, Cmd(1, true, 2, 0, b));
    w.Udp(kDetIp, 27888, kHostIp, kHostPort, Cmd(2, false, 0, 2), 0.0);
    w.Udp(kHostIp, kHostPort, kDetIp, 27888, Cmd(1, true, 3, 0, c));
    auto plan = std::make_shared<ReplayPlan>();
    std::string e;
    ASSERT_TRUE(LoadReplayPlanBytes(w.Bytes().data(), w.Bytes().size(), "", plan.get(), &e)) << e;
    // Three handshakes came from the host, of which the second got no answer. Of the requests,
    // only C stays unacknowledged; A counts as answered although one of its two transmissions was
    // not.
    EXPECT_EQ(plan->summary.handshakes, 3u);
    EXPECT_EQ(plan->summary.unanswered, 1u);
    EXPECT_EQ(plan->summary.unacknowledged, 1u);
    CReplayScript script(plan);

    // A value that no recorded answer has, so the 1 below must have been written by the script.
    uint8_t status = 0xEE;
    uint32_t delay = 0;
    EXPECT_TRUE(script.AnswerHandshake(&status, &delay));
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(script.Accepted(nullptr));
    // False means that the host gets no answer at all, unlike the refusal before it, which is an
    // answer with status 1.
    EXPECT_FALSE(script.AnswerHandshake(&status, &delay));
    EXPECT_TRUE(script.AnswerHandshake(&status, &delay));
    EXPECT_EQ(status, 0);
    // The tolerance allows for stamps that are cut to whole microseconds from a floating-point
    // clock.
    EXPECT_NEAR(delay, 20, 2);
    EXPECT_TRUE(script.Accepted(nullptr));
    EXPECT_TRUE(script.AnswerHandshake(&status, &delay)) << "beyond the capture: the ordinary answer";
    EXPECT_EQ(status, 0);

    struct Step {
        std::vector<uint8_t> payload;
        bool repeat;
        bool ack;
        uint32_t delayMs;
    };
    const std::vector<uint8_t> unknown = {'X', 0, 0, 0, 0};
    // repeat marks a resend of the request before it. A's first transmission is answered after 50
    // + 30 = 80 ms and its second not at all, which then also holds for a third.
    const std::vector<Step> steps = {
        {a, false, true, 80}, {a, true, false, 0}, {a, true, false, 0},  // more resends than recorded: as the last
        {unknown, false, true, 0},  // not in the capture: acknowledged at once
        {b, false, true, 0},        {c, false, false, 0},
        {a, false, true, 0},        // A again, after the capture's commands: unmatched
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        uint32_t d = 999;
        EXPECT_EQ(script.AnswerRequest(steps[i].payload.data(), steps[i].payload.size(), 1, steps[i].repeat, &d),
                  steps[i].ack);
        // Without an acknowledgement the delay has no meaning, so d is compared only when one is
        // due.
        if (steps[i].ack) {
            EXPECT_NEAR(d, steps[i].delayMs, 2);
        }
    }
    // A, B and C matched; the unknown request and the late A did not. The two resends of A add to
    // neither count.
    EXPECT_EQ(script.GetCounts().matched, 3u);
    EXPECT_EQ(script.GetCounts().unmatched, 2u);
}

TEST(Replay, RequestsAreRenumberedForTheNewSession) {
    // Recorded: 1, 2, 3 in the first session; 5, 5, 2, 9 (a repeat and a late
    // one) in the second; and a capture that begins in mid-session at 1234.
    PcapWriter w;
    w.Udp(kHostIp, kHostPort, kDetIp, 27888, Link(0));
    w.Udp(kDetIp, 27888, kHostIp, kHostPort, Link(0));
    // The loader finds the session borders by the handshakes, so these three requests and the five
    // after the second handshake form two groups.
    for (uint32_t s : {1u, 2u, 3u}) w.Udp(kDetIp, 27888, kHostIp, kHostPort, Cmd(1, true, s, 0, {1, 2, 3, 4, 5}));
    w.Udp(kHostIp, kHostPort, kDetIp, 27888, Link(0));
    w.Udp(kDetIp, 27888, kHostIp, kHostPort, Link(0));
    for (uint32_t s : {5u, 5u, 2u, 9u, 0u})
        w.Udp(kDetIp, 27888, kHostIp, kHostPort, Cmd(1, true, s, 0, {1, 2, 3, 4, 5}));
    auto plan = std::make_shared<ReplayPlan>();
    std::string e;
    ASSERT_TRUE(LoadReplayPlanBytes(w.Bytes().data(), w.Bytes().size(), "", plan.get(), &e)) << e;
    ASSERT_EQ(plan->requests.size(), 8u);

    const auto run = [&](bool rehandshake) {
        // A new script for each run, since the numbering depends on the handshakes and requests it
        // has already seen.
        CReplayScript script(plan);
        uint8_t st;
        uint32_t d;
        script.AnswerHandshake(&st, &d);
        std::vector<uint32_t> got;
        for (uint64_t i = 0; i < plan->requests.size(); ++i) {
            // Request 3 is the first one recorded after the second handshake, so the host's new
            // handshake comes at the same place as in the capture.
            if (i == 3 && rehandshake) script.AnswerHandshake(&st, &d);
            got.push_back(script.Renumber(i, plan->requests[i].seq));
        }
        return got;
    };
    // In the second session the smallest number apart from 0 is 2. It becomes 1, so all move down
    // by one: 5, 5, 2, 9 turn into 4, 4, 1, 8. The 0 stays 0 in both runs.
    EXPECT_EQ(run(true), (std::vector<uint32_t>{1, 2, 3, 4, 4, 1, 8, 0}))
        << "each session from 1, the repeat and the late request kept";
    // The first session ended at 3, so the 2 becomes 4 and all move up by two: 5, 5, 2, 9 turn
    // into 7, 7, 4, 11.
    EXPECT_EQ(run(false), (std::vector<uint32_t>{1, 2, 3, 7, 7, 4, 11, 0}))
        << "without the host's second handshake the numbers go on";

    PcapWriter mid;
    for (uint32_t s : {1234u, 1235u}) mid.Udp(kDetIp, 27888, kHostIp, kHostPort, Cmd(1, true, s, 0, {1, 2, 3, 4, 5}));
    mid.Udp(kDetIp, 27889, kHostIp, kHostPort + 1, HeartBeat());
    // No SYN comes before it, so the stream has to begin at the first segment seen, here with
    // number 1000.
    mid.Tcp(kDetIp, 27999, kHostIp, kImgHostPort, Segment(0));
    auto midPlan = std::make_shared<ReplayPlan>();
    ASSERT_TRUE(LoadReplayPlanBytes(mid.Bytes().data(), mid.Bytes().size(), "", midPlan.get(), &e)) << e;
    EXPECT_EQ(midPlan->summary.imageBytes, 100u) << "a connection open before the capture began";
    CReplayScript script(midPlan);
    uint8_t st;
    uint32_t d;
    script.AnswerHandshake(&st, &d);
    // The base is taken from the capture's first request, so 1234 becomes 1 and 1235 becomes 2.
    EXPECT_EQ(script.Renumber(0, 1234), 1u);
    EXPECT_EQ(script.Renumber(1, 1235), 2u);
}

// Played to a raw host: the stream leaves out what the capture lacks (no
// invented bytes) or, with stopAtGap, ends before it; the replay names the
// gap by its stream offset.
TEST(Replay, PlayedStreamPassesOverGapsOrStopsThere) {
    PcapWriter removed;
    Begin(removed);
    Img(removed, Segment(0));
    Img(removed, Segment(1), false);
    Img(removed, Segment(2));
    // Ethernet 14 + IPv4 20 + TCP 20 + 60 bytes of each 100-byte segment.
    PcapWriter cut(1, 14 + 20 + 20 + 60);
    Begin(cut);
    for (int i = 0; i < 2; ++i) Img(cut, Segment(i));
    struct Case {
        const char* name;
        const PcapWriter* capture;
        bool stopAtGap;
        std::vector<uint8_t> stream;
        const char* gapLine;
    };
    const Case cases[] = {
        {"removed segment, passed over", &removed, false, Concat({Segment(0), Segment(2)}),
         "capture gap at image connection 1, offset 100: 100 bytes not captured: the bytes after it follow at once"},
        {"removed segment, stop at the gap", &removed, true, Segment(0),
         "capture gap at image connection 1, offset 100: 100 bytes not captured: the image stream ends here"},
        {"snap-length cut, stop at the gap", &cut, true, Segment(0, 60),
         "capture gap at image connection 1, offset 60: 40 bytes cut by the snap length: the image stream ends here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempPath("played");
        c.capture->Save(path);
        // The event log may be called from another thread while the test goes on. The lock and the
        // lines are declared before the simulator, so they outlive it and a late call still finds
        // them.
        std::mutex linesLock;
        std::vector<std::string> lines;
        SimConfig cfg;
        cfg.ip = fpdtest::LoopbackAddress();
        cfg.eventLog = [&](const std::string& t) {
            std::lock_guard<std::mutex> lock(linesLock);
            lines.push_back(t);
        };
        ReplaySettings rs;
        rs.path = path;
        rs.fast = true;
        rs.stopAtGap = c.stopAtGap;
        CReplaySimulator replay(cfg, rs);
        std::string e;
        ASSERT_TRUE(replay.Start(&e)) << e;
        const std::string hostIp = fpdtest::LoopbackAddress();
        // Takes the port the host had in the capture and binds port + 1 too, where the heartbeat
        // is expected further down.
        fpdtest::RawHost host(hostIp, kHostPort);
        host.SendCmd(Link(0), cfg.ip, 27888);
        fpdtest::Datagram d;
        ASSERT_TRUE(host.ReceiveCmd(&d, 2000));
        EXPECT_EQ(d.bytes, Link(0, 0, 0)) << "accepted";
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        s.open(boost::asio::ip::tcp::v4());
        // Port 0 lets the system pick a free port, so the replay has to serve a connection that
        // does not come from the recorded 50000.
        s.bind({boost::asio::ip::make_address(hostIp), 0});
        s.connect({boost::asio::ip::make_address(cfg.ip), 27999});
        std::vector<uint8_t> got;
        ASSERT_TRUE(replay.WaitForDone(5000));  // everything it plays has been sent
        // At most 200 bytes are due, so asking for 300 keeps the read going until the stream ends
        // or 500 ms pass, and surplus bytes would show up in got.
        fpdtest::ReadFor(s, io, &got, 300, 500);  // more than is recorded: nothing extra comes
        EXPECT_EQ(got, c.stream);
        EXPECT_EQ(replay.Progress().gaps, 1u);
        EXPECT_EQ(replay.Progress().stoppedAtGap, c.stopAtGap);
        // The request stands before the image data in the capture, so it is played even when the
        // stream stops at the gap.
        EXPECT_EQ(replay.Progress().requests, 1u);
        // The recorded heartbeat went to the host's heartbeat port.
        EXPECT_TRUE(host.ReceiveHb(&d, 1000));
        EXPECT_EQ(d.bytes, HeartBeat());
        replay.Stop();
        std::remove(path.c_str());
        // Taken after Stop: held earlier, it could block a callback that Stop has to wait for.
        std::lock_guard<std::mutex> lock(linesLock);
        // Compares whole lines and wants exactly one, so a gap reported twice fails as well.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(c.gapLine)), 1) << testing::PrintToString(lines);
    }
}

// With loop the capture plays again on the host's connection.
TEST(Replay, LoopPlaysTheCaptureAgain) {
    PcapWriter w;
    Begin(w);
    Img(w, Segment(0));
    Img(w, Segment(1));
    const std::string path = TempPath("loop");
    w.Save(path);
    SimConfig cfg;
    cfg.ip = fpdtest::LoopbackAddress();
    ReplaySettings rs;
    rs.path = path;
    rs.fast = true;
    rs.loop = true;
    CReplaySimulator replay(cfg, rs);
    std::string e;
    ASSERT_TRUE(replay.Start(&e)) << e;
    const std::string hostIp = fpdtest::LoopbackAddress();
    fpdtest::RawHost host(hostIp, kHostPort);
    host.SendCmd(Link(0), cfg.ip, 27888);
    fpdtest::Datagram d;
    ASSERT_TRUE(host.ReceiveCmd(&d, 2000));
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.open(boost::asio::ip::tcp::v4());
    s.bind({boost::asio::ip::make_address(hostIp), 0});
    s.connect({boost::asio::ip::make_address(cfg.ip), 27999});
    std::vector<uint8_t> got;
    // One round has 200 image bytes, so 600 make three rounds. The read may return more, because
    // the last chunk can reach into the next round; only the first 600 are compared.
    fpdtest::ReadFor(s, io, &got, 600, 5000);
    const auto round = Concat({Segment(0), Segment(1)});
    ASSERT_GE(got.size(), 600u);
    for (size_t r = 0; r < 3; ++r)
        EXPECT_TRUE(std::equal(round.begin(), round.end(), got.begin() + static_cast<long>(r * round.size())));
    // A looped replay has no end of its own, so it must still be running here and needs the Stop
    // below.
    EXPECT_FALSE(replay.Done());
    // Two rounds must be complete once bytes of the third have arrived; the third itself need not
    // be counted yet.
    EXPECT_GE(replay.Progress().rounds, 2u);
    replay.Stop();
    std::remove(path.c_str());
}
