// Fuzz target: any bytes as datagrams received by a connection's command
// and heartbeat sockets, through classification, the sender check, the
// sequence filter, the response and the receive queue.
//
// One connection object lives for the whole run, its two UDP sockets bound
// to 127.0.0.1 and run by this thread (it is their I/O thread): each
// datagram of an input is really sent over loopback, from the detector's
// address (127.0.0.1) or a stranger's (127.0.0.2), and received by the
// connection's own pending receive. The sequence state (N) carries over
// from input to input; an input may also start from an N of its own.
//
// After every datagram the effects are checked against the rules:
//   - strangers (outside broadcast mode), short, oversize and foreign
//     datagrams change nothing: no response, no entry, N unchanged;
//   - a request (command magic, type 1, whole header) is accepted, repeated
//     or late by its number s against N; an accepted one sets N to s + 1
//     (1 for s = 0); accepted and repeated ones with byNeedResp 1 get
//     exactly one 24-byte response to the detector's port whose
//     uBuddySeqNo is s; an accepted one queues its payload behind the
//     header (with the sender's address and port);
//   - a handshake reply sets the handshake result to 0 or 2; an accepted
//     one (status 0) sets N back to 0 when a handshake asked for that;
//   - a request of the host that waits for the acknowledgement of its S is
//     released exactly by a response or an accepted request whose
//     uBuddySeqNo is S, and by nothing else;
//   - a heartbeat-port datagram from the detector is queued whole;
//   - the queue, drained at the end of each input, returns exactly the
//     entries that were stored, in order.
// A payload whose first two bytes are 0 may be refused as a duplicate; the
// receive-queue target checks that rule in detail.
//
// Input: byte 0 flags (bit 0: start from N = the next four bytes, little
// endian; bit 1: broadcast mode, every sender accepted), then datagrams:
// a control byte, a 16-bit little endian length (the low 11 bits: 0..2047),
// the bytes (zeros beyond the input's end). Control bits: 0 from the
// stranger, 1 to the heartbeat port, 2 a request of the host waits before
// this datagram, for S = bytes 20..23 of it (bit 3: S + 1, a mismatch),
// 4 a handshake waits and asks for N to be set back.
#include "wire/Packets.h"
#include "connection/ConnUdpTcp.h"
#include "common/hooks/CCmdChannelTestHook.h"
#include "common/hooks/CConnUdpTcpTestHook.h"
#include "common/hooks/CHeartBeatChannelTestHook.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace wire = fpd::wire;
namespace bip = boost::asio::ip;
using CmdHook = CCmdChannelTestHook;
using ConnHook = CConnUdpTcpTestHook;

// The carried state as this input found it: a failure may depend on it, so
// it is printed with the failure (replayed alone, an input starts from N = 0
// unless its flags set N).
struct StartState {
    uint32_t n = 0;
    bool waiting = false;
    uint32_t awaited = 0;
    bool resetAsked = false;
} g_start;

[[noreturn]] void Fail(const char* what, uint32_t a = 0, uint32_t b = 0) {
    std::fprintf(stderr, "fuzz_cmd_datagram: %s (%u, %u); at the input's start N=%u, %s %u, N reset %s\n", what, a,
                 b, g_start.n, g_start.waiting ? "a request waited for" : "no request waited; last S", g_start.awaited,
                 g_start.resetAsked ? "asked" : "not asked");
    std::abort();
}

const char kDetectorIp[] = "127.0.0.1";
const char kStrangerIp[] = "127.0.0.2";

struct ExpectedEntry {
    std::vector<uint8_t> data;
    const char* ip;
    uint16_t port;
};

class Harness {
public:
    Harness() : m_detector(m_peerIo), m_stranger(m_peerIo) {
        yall::ProcessLogger().SetHookForTest([](int, const std::string&) {});  // records: not to stderr
        m_conn = new CConnUdpTcp;
        // A log without a file: every line is still formatted.
        m_conn->CreateLogger(L"/nonexistent-fpdconn-fuzz/fuzz.log");
        m_conn->Logger()->SetPriority(0);
        std::strcpy(ConnHook::RemoteIp(*m_conn), kDetectorIp);
        // The target runs both services itself: no I/O threads.
        CmdHook::StartIo(ConnHook::Cmd(*m_conn), false);
        if (ConnHook::Cmd(*m_conn).SetupCmdConnection(kDetectorIp, 0) != 0) Fail("command socket");
        ConnHook::HeartBeat(*m_conn).StartIo(false);
        if (ConnHook::HeartBeat(*m_conn).SetupHeartBeatConnection(kDetectorIp, 0) != 0) Fail("heartbeat socket");
        m_cmdPort = CmdHook::Socket(ConnHook::Cmd(*m_conn))->local_endpoint().port();
        m_heartBeatPort = CHeartBeatChannelTestHook::Socket(ConnHook::HeartBeat(*m_conn))->local_endpoint().port();

        m_detector.open(bip::udp::v4());
        m_detector.bind(bip::udp::endpoint(bip::make_address(kDetectorIp), 0));
        m_detector.non_blocking(true);
        m_stranger.open(bip::udp::v4());
        m_stranger.bind(bip::udp::endpoint(bip::make_address(kStrangerIp), 0));
        m_detectorPort = m_detector.local_endpoint().port();
        m_strangerPort = m_stranger.local_endpoint().port();
        ConnHook::RemotePort(*m_conn) = m_detectorPort;
    }

    void RunInput(const uint8_t* data, size_t size) {
        CCmdChannel& cmd = ConnHook::Cmd(*m_conn);
        g_start = {CmdHook::BuddySeqNo(cmd).load(), !CmdHook::RespReceived(cmd).IsSet(), m_awaited,
                   CmdHook::BuddySeqResetAsked(cmd).load()};
        size_t pos = 0;
        const uint8_t flags = size > 0 ? data[pos++] : 0;
        if (flags & 1) {
            uint8_t n[4] = {0, 0, 0, 0};
            for (int i = 0; i < 4 && pos < size; ++i) n[i] = data[pos++];
            // N as after a request accepted (flag 4: nothing accepted yet).
            if (flags & 4) {
                CmdHook::BuddySeqNo(cmd).Reset();
            } else {
                CmdHook::BuddySeqNo(cmd).SetAccepted(wire::GetU32(n));
            }
        }
        CmdHook::LastSendBroadcast(cmd) = (flags & 2) != 0;
        std::vector<uint8_t> datagram;
        while (pos < size) {
            const uint8_t control = data[pos++];
            uint8_t l[2] = {0, 0};
            for (int i = 0; i < 2 && pos < size; ++i) l[i] = data[pos++];
            const size_t length = wire::GetU16(l) & 0x7FF;
            const size_t have = std::min(length, size - pos);
            datagram.assign(data + pos, data + pos + have);
            datagram.resize(length, 0);
            pos += have;
            Deliver(datagram, control);
        }
        Drain();
    }

private:
    // Sends one datagram to the connection, lets it be handled, and checks
    // what it did.
    void Deliver(const std::vector<uint8_t>& d, uint8_t control) {
        CCmdChannel& c = ConnHook::Cmd(*m_conn);
        const bool fromStranger = (control & 1) != 0;
        const bool toHeartBeat = (control & 2) != 0;
        if (control & 4) {
            uint8_t field[4] = {0, 0, 0, 0};
            for (size_t i = 0; i < 4 && 20 + i < d.size(); ++i) field[i] = d[20 + i];
            m_awaited = wire::GetU32(field) + ((control & 8) ? 1u : 0u);
            CmdHook::RespReceived(c).ClearFor(m_awaited);
        }
        if (control & 16) CmdHook::BuddySeqResetAsked(c) = true;
        const bool waiting = !CmdHook::RespReceived(c).IsSet();
        const bool resetAsked = CmdHook::BuddySeqResetAsked(c).load();
        const bool accepted = !fromStranger || CmdHook::LastSendBroadcast(c).load();
        const bool fits = d.size() <= wire::kMaxDatagram;
        const uint32_t nBefore = CmdHook::BuddySeqNo(c).load();
        const bool acceptedBefore = CmdHook::BuddySeqNo(c).Accepted();
        const uint32_t pushedBefore = CmdHook::RecvQueue(c).Pushed();
        const bool fullBefore = CmdHook::RecvQueue(c).IsFull();
        CmdHook::HandshakeResult(c) = 1;  // as while a handshake waits
        const uint32_t unstamped = fpd::platform::TickCount() + 0x80000000u;
        CmdHook::LastRecvTick(c) = unstamped;
        ConnHook::HeartBeat(*m_conn).SetLastRecvTick(unstamped);

        // Expected effects.
        uint32_t nAfter = nBefore;
        bool acceptedAfter = acceptedBefore;
        bool answer = false;
        bool queue = false;
        int32_t handshake = 1;
        bool resetAskedAfter = resetAsked;
        bool released = false;
        size_t payloadOffset = 0;
        if (accepted && fits && !toHeartBeat) {
            wire::LinkPacket link;
            wire::CmdHeader h;
            if (wire::ReadLinkPacket(d.data(), d.size(), &link)) {
                if (link.byOperation == wire::kLinkOpHandshake) {
                    handshake = link.byStatus != 0 ? 2 : 0;
                    if (link.byStatus == 0 && resetAsked) {
                        nAfter = 0;
                        acceptedAfter = false;
                    }
                }
            } else if (d.size() >= 4 && wire::GetU32(d.data()) == wire::kCmdMagic &&
                       wire::ReadCmdHeader(d.data(), d.size(), &h)) {
                if (h.byPacketType == wire::kTypeResponse) {
                    released = waiting && h.uBuddySeqNo == m_awaited;
                } else if (h.byPacketType == wire::kTypeRequest) {
                    const uint32_t s = h.uMySeqNo;
                    // Serial comparison once a request was accepted.
                    const bool accept = s == 0 || !acceptedBefore || static_cast<int32_t>(s - nBefore) >= 0;
                    const bool repeat = !accept && s == nBefore - 1;
                    if (accept) {
                        nAfter = s == 0 ? 1 : s + 1;
                        acceptedAfter = true;
                    }
                    answer = (accept || repeat) && h.byNeedResp == 1;
                    queue = accept && d.size() > wire::kCmdHeaderSize;
                    released = accept && waiting && h.uBuddySeqNo == m_awaited;
                    payloadOffset = wire::kCmdHeaderSize;
                }
            }
        }
        // The detector's heartbeats count whatever they hold (not in
        // broadcast mode: the heartbeat channel compares the address only).
        if (toHeartBeat && !fromStranger && fits && !d.empty()) queue = true;
        const bool stampCmd = accepted && fits && !toHeartBeat;
        const bool stampHeartBeat = !fromStranger && fits && toHeartBeat;

        Send(d, fromStranger, toHeartBeat);

        // Nothing may be sent but the response, and only to the detector.
        std::vector<std::vector<uint8_t>> responses = ReceiveAll();
        if (responses.size() != (answer ? 1u : 0u)) Fail("responses", static_cast<uint32_t>(responses.size()), answer);
        if (answer) {
            wire::CmdHeader r;
            const std::vector<uint8_t>& bytes = responses[0];
            if (bytes.size() != wire::kCmdHeaderSize || !wire::ReadCmdHeader(bytes.data(), bytes.size(), &r)) {
                Fail("response size", static_cast<uint32_t>(bytes.size()));
            }
            wire::CmdHeader req;
            wire::ReadCmdHeader(d.data(), d.size(), &req);
            if (r.uMagic != wire::kCmdMagic || r.byPacketType != wire::kTypeResponse || r.byNeedResp != 0) {
                Fail("response header", r.uMagic, r.byPacketType);
            }
            if (r.uBuddySeqNo != req.uMySeqNo) Fail("response does not answer the request", r.uBuddySeqNo, req.uMySeqNo);
            if (r.uMySeqNo != 0) Fail("response number of an unnumbered host", r.uMySeqNo);
            for (size_t i = 6; i < 16; ++i) {
                if (bytes[i] != 0) Fail("response reserved byte", static_cast<uint32_t>(i), bytes[i]);
            }
        }
        if (CmdHook::BuddySeqNo(c).load() != nAfter) Fail("N", CmdHook::BuddySeqNo(c).load(), nAfter);
        if (CmdHook::BuddySeqNo(c).Accepted() != acceptedAfter) Fail("N accepted", acceptedAfter);
        if (CmdHook::HandshakeResult(c).load() != handshake) {
            Fail("handshake result", CmdHook::HandshakeResult(c).load(), handshake);
        }
        if (CmdHook::BuddySeqResetAsked(c).load() != resetAskedAfter) Fail("N reset request", resetAskedAfter);
        if (CmdHook::RespReceived(c).IsSet() != (!waiting || released)) {
            Fail("waiting request released", released, m_awaited);
        }
        if ((CmdHook::LastRecvTick(c).load() != unstamped) != stampCmd) Fail("command activity stamp", stampCmd);
        if ((ConnHook::HeartBeat(*m_conn).LastRecvTick() != unstamped) != stampHeartBeat) {
            Fail("heartbeat stamp", stampHeartBeat);
        }

        const uint32_t stored = CmdHook::RecvQueue(c).Pushed() - pushedBefore;
        if (stored > (queue ? 1u : 0u)) Fail("entries stored", stored, queue);
        if (queue && stored == 0) {
            // Only a zero key (a possible duplicate) or a full queue may refuse.
            const bool zeroKey = d.size() >= payloadOffset + 2 && d[payloadOffset] == 0 && d[payloadOffset + 1] == 0;
            if (!zeroKey && !fullBefore) Fail("payload not stored", static_cast<uint32_t>(d.size()));
        }
        if (stored == 1) {
            m_expected.push_back({std::vector<uint8_t>(d.begin() + static_cast<std::ptrdiff_t>(payloadOffset), d.end()),
                                  fromStranger ? kStrangerIp : kDetectorIp,
                                  fromStranger ? m_strangerPort : m_detectorPort});
        }
    }

    void Send(const std::vector<uint8_t>& d, bool fromStranger, bool toHeartBeat) {
        CConnUdpTcp& c = *m_conn;
        bip::udp::socket& from = fromStranger ? m_stranger : m_detector;
        const uint16_t port = toHeartBeat ? m_heartBeatPort : m_cmdPort;
        boost::system::error_code ec;
        from.send_to(boost::asio::buffer(d), bip::udp::endpoint(bip::make_address(kDetectorIp), port), 0, ec);
        if (ec) Fail("send", static_cast<uint32_t>(ec.value()));
        // Loopback delivers within send_to; the receive completes at the
        // next poll. Bounded wait for a loaded machine all the same.
        CConnUdpTcp::io_context& io =
            toHeartBeat ? CHeartBeatChannelTestHook::IoService(ConnHook::HeartBeat(c)) : *CmdHook::IoService(ConnHook::Cmd(c));
        for (int tries = 0;; ++tries) {
            if (io.poll() != 0) break;
            if (tries == 2000) Fail("datagram not received");
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        io.restart();
    }

    std::vector<std::vector<uint8_t>> ReceiveAll() {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[2048];
        for (;;) {
            bip::udp::endpoint from;
            boost::system::error_code ec;
            const size_t n = m_detector.receive_from(boost::asio::buffer(buf), from, 0, ec);
            if (ec) break;  // would block: nothing more
            if (from.port() != m_cmdPort) Fail("datagram from the heartbeat socket", from.port());
            out.emplace_back(buf, buf + n);
        }
        return out;
    }

    // Takes everything out of the queue, as the dispatch does, and compares.
    void Drain() {
        CCmdChannel::UdpRecvQueue& q = CmdHook::RecvQueue(ConnHook::Cmd(*m_conn));
        while (q.Count() != 0) {
            if (m_expected.empty()) Fail("entry that was never stored", q.Count());
            const CCmdChannel::UdpRecvQueue::Entry& e = q.Front();
            const ExpectedEntry& x = m_expected.front();
            if (e.length != x.data.size() || std::memcmp(e.data, x.data.data(), e.length) != 0) {
                Fail("entry data", e.length, static_cast<uint32_t>(x.data.size()));
            }
            if (e.senderPort != x.port || std::strcmp(e.senderAddress, x.ip) != 0) {
                Fail("entry sender", e.senderPort, x.port);
            }
            q.Advance();
            m_expected.pop_front();
        }
        if (!m_expected.empty()) Fail("stored entries missing", static_cast<uint32_t>(m_expected.size()));
    }

    CConnUdpTcp* m_conn;  // lives for the whole run
    boost::asio::io_context m_peerIo;
    bip::udp::socket m_detector;
    bip::udp::socket m_stranger;
    uint16_t m_cmdPort = 0;
    uint16_t m_heartBeatPort = 0;
    uint16_t m_detectorPort = 0;
    uint16_t m_strangerPort = 0;
    std::deque<ExpectedEntry> m_expected;
    uint32_t m_awaited = 0;  // the S a waiting request of the host awaits
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* harness = new Harness;  // never destroyed: the run ends with the process
    harness->RunInput(data, size);
    return 0;
}
