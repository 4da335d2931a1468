// Neither the send path nor the receive path allocates per packet (with the
// log above the trace levels, as the traces build one text each).
//
// This program's operator new counts the allocations of the threads that
// a test marks.
#include "common/CmdFixture.h"
#include "common/hooks/CCmdChannelTestHook.h"

#include "wire/Packets.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {
thread_local bool t_counted = false;
std::atomic<long> g_allocations{0};

void* CountedAlloc(std::size_t size) {
    if (t_counted) g_allocations.fetch_add(1);
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (t_counted) g_allocations.fetch_add(1);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (t_counted) g_allocations.fetch_add(1);
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace fpdtest;
using CmdHook = CCmdChannelTestHook;
namespace wire = fpd::wire;

TEST(NoAllocation, SendingAndReceivingAllocateNothingPerPacket) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    CCmdChannel* c = ch.cmd();
    CmdHook::Logger(*c)->SetPriority(3);
    CmdHook::MySeqNo(*c) = 1;

    // The detector: answers the host's requests, and sends requests of its own.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    UdpPeer detector(ch.slot().detectorIp, ch.slot().port);
    std::thread peer([&] {
        while (!stop.load()) {
            auto d = detector.Receive(10);
            if (!d || d->bytes.size() < 24 || d->bytes[4] != wire::kTypeRequest) continue;
            detector.SendTo("127.0.0.1", ch.slot().port, MakeResponse(0, wire::GetU32(d->bytes.data() + 16)));
            ++answered;
        }
    });
    const Bytes payload = MakePayload(40, 1);
    // Built beforehand: the test's own buffers are not the library's.
    std::vector<Bytes> requests;
    for (uint32_t s = 1; s <= 250; ++s) requests.push_back(MakeRequest(s, 0, true, MakePayload(30, uint8_t(s))));
    const boost::asio::ip::udp::endpoint host(boost::asio::ip::make_address("127.0.0.1"), ch.slot().port);
    boost::asio::io_context io;
    boost::asio::ip::udp::socket requester(io, boost::asio::ip::udp::endpoint(
                                                   boost::asio::ip::make_address(ch.slot().detectorIp), 0));
    size_t next = 0;
    auto round = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(c->SendCmd(payload.data(), 40, true), 40);
            ASSERT_EQ(c->SendCmd(payload.data(), 40, false), 40);
            requester.send_to(boost::asio::buffer(requests[next++]), host);
        }
    };
    // Count on the command I/O thread from now on.
    boost::asio::post(*CmdHook::IoService(*c), [] { t_counted = true; });

    // Warm-up: the I/O service's handler memory and the like are allocated once.
    round(50);
    ASSERT_TRUE(WaitUntil([&] { return CmdHook::RecvQueue(*c).Count() == 50; }, 3000));
    CmdHook::RecvQueue(*c).Reset();  // the test thread stands in for the consumer; nothing else pushes now

    g_allocations = 0;
    t_counted = true;
    round(200);
    t_counted = false;
    ASSERT_TRUE(WaitUntil([&] { return CmdHook::RecvQueue(*c).Count() == 200; }, 3000));
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 1u + 2 * 250);
    stop = true;
    peer.join();
}
