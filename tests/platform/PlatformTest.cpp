// The platform layer: locks, events, ticks, text conversion, link probe.
#include "platform/AdapterSend.h"
#include "platform/LinkProbe.h"
#include "platform/Platform.h"

#include "connection/NetLab.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace fpd::platform;

TEST(CriticalSection, HolderMayEnterAgainOthersWait) {
    CCriticalSection cs(1024);
    EXPECT_EQ(cs.SpinCount(), 1024u);
    cs.Enter();
    cs.Enter();  // re-entry by the holder
    std::atomic<bool> otherGot{false};
    std::thread other([&] {
        // A try on the holding thread would prove nothing, because the holder may enter again.
        // Ownership is per thread, so the question has to come from another one.
        otherGot = cs.TryEnter();
        if (otherGot) cs.Leave();
    });
    other.join();
    EXPECT_FALSE(otherGot.load());
    // Two Enter calls need two Leave calls. The next thread's try succeeds only if the lock is
    // fully released by then.
    cs.Leave();
    cs.Leave();
    std::thread again([&] {
        otherGot = cs.TryEnter();
        if (otherGot) cs.Leave();
    });
    again.join();
    EXPECT_TRUE(otherGot.load());
}

TEST(AutoResetEvent, TimesOutSignalsOnceAndResets) {
    CAutoResetEvent ev;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ev.Wait(50));
    // The bound sits 5 ms below the requested 50, so a wait that ends slightly early through timer
    // rounding still passes.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
    ev.Set();
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_FALSE(ev.Wait(0));  // auto-reset: consumed
    // Reset withdraws a signal nobody has taken yet, so the following Wait runs out its 10 ms.
    ev.Set();
    ev.Reset();
    EXPECT_FALSE(ev.Wait(10));
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ev.Set();
    });
    // Either order works: normally the wait is already blocked when Set comes after 20 ms, and an
    // earlier Set would stay pending until the wait takes it.
    EXPECT_TRUE(ev.Wait(2000));
    setter.join();
}

TEST(TickCount, CountsMilliseconds) {
    const uint32_t before = TickCount();
    SleepMs(40);
    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x18 gives 40.
    const uint32_t age = TickCount() - before;
    EXPECT_GE(age, 35u);
    EXPECT_LT(age, 5000u);
}

TEST(Text, Utf8DecodesAndInvalidBytesFallBackToLatin1) {
    struct Case { const char* in; std::wstring out; };
    // Strict decoding matters here: E2 announces three bytes but only two follow, and C0 AF is a
    // two-byte spelling of a slash. Both then map byte by byte to the code points of the same
    // value.
    const Case cases[] = {
        {"192.168.10.2", L"192.168.10.2"},
        {"C:\\logs\\", L"C:\\logs\\"},
        {"caf\xC3\xA9", L"caf\u00E9"},           // UTF-8
        {"caf\xE9", L"caf\u00E9"},               // Latin-1 byte
        {"\xE2\x82", L"\u00E2\u0082"},           // truncated sequence
        {"\xC0\xAF", L"\u00C0\u00AF"},           // overlong form
        {"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(AnsiToWide(c.in), c.out) << c.in;
    EXPECT_EQ(AnsiToWide(nullptr), L"");
    EXPECT_EQ(WideToUtf8(L"caf\u00E9"), "caf\xC3\xA9");
}

TEST(Files, ExistenceAndMarkerSeam) {
    EXPECT_TRUE(FileExists("/"));
    EXPECT_FALSE(FileExists("/nonexistent-fpd-file"));
    EXPECT_FALSE(FileExists(nullptr));
    const std::string original = DebugMarkerPath();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(original.rfind("/tmp", 0), std::string::npos);  // not a world-writable place
    SetDebugMarkerPathForTest("/x/y");
    EXPECT_EQ(DebugMarkerPath(), "/x/y");
    SetDebugMarkerPathForTest("");
    EXPECT_EQ(DebugMarkerPath(), original);
}

TEST(LinkProbe, LoopbackHasCarrierUnknownAddressesReadDown) {
    EXPECT_TRUE(ProbePhysicalLink("127.0.0.1"));
    EXPECT_TRUE(ProbePhysicalLink("127.0.4.77"));  // held by the loopback interface
    EXPECT_FALSE(ProbePhysicalLink("192.0.2.55"));  // held by no interface
    EXPECT_FALSE(ProbePhysicalLink("not an address"));
    EXPECT_FALSE(ProbePhysicalLink(nullptr));
}

// Repeated probes on one thread ask the interface that last had carrier
// first: they still see its carrier go and come back, and an address that
// moved to an interface without carrier reads down.
TEST(LinkProbe, RepeatedProbesFollowCarrierAndAddress) {
    if (!fpdtest::NetLab::Privileged()) GTEST_SKIP() << "needs root to create network namespaces";
    fpdtest::NetLab lab;
    const std::string ns = lab.Add("probe");
    if (ns.empty()) GTEST_SKIP() << "network namespaces unavailable";
    const std::string in = "-n " + ns + " ";
    using fpdtest::NetLab;
    // A veth end has carrier only while both ends are up. So pa, which holds the address, starts
    // with carrier, and qa is up without it.
    ASSERT_TRUE(NetLab::Ip(in + "link add pa type veth peer name pb") &&
                NetLab::Ip(in + "link add qa type veth peer name qb") &&
                NetLab::Ip(in + "addr add 10.252.0.1/24 dev pa") && NetLab::Ip(in + "link set pa up") &&
                NetLab::Ip(in + "link set pb up") && NetLab::Ip(in + "link set qa up"));  // qb down: qa has no carrier
    NetLab::RunIn(ns, [&] {
        auto probeUntil = [](bool wanted) {
            // Carrier changes can show up after the ip command has returned, so this polls for up
            // to 250 * 20 ms = 5 s.
            for (int i = 0; i < 250; ++i) {
                if (ProbePhysicalLink("10.252.0.1") == wanted) return true;
                SleepMs(20);
            }
            return false;
        };
        EXPECT_TRUE(probeUntil(true));
        EXPECT_TRUE(ProbePhysicalLink("10.252.0.1"));
        // Only the peer goes down. pa itself stays administratively up, so the probe must look at
        // carrier and not at the up flag.
        ASSERT_TRUE(NetLab::Ip(in + "link set pb down"));
        EXPECT_TRUE(probeUntil(false));
        ASSERT_TRUE(NetLab::Ip(in + "link set pb up"));
        EXPECT_TRUE(probeUntil(true));
        ASSERT_TRUE(NetLab::Ip(in + "addr del 10.252.0.1/24 dev pa") &&
                    NetLab::Ip(in + "addr add 10.252.0.1/24 dev qa"));
        // pa still has carrier and was the last to answer, so a probe that skipped checking the
        // address on it would wrongly read up.
        EXPECT_FALSE(ProbePhysicalLink("10.252.0.1"));
    });
}

TEST(AdapterSend, InterfaceOfAnAddress) {
    const uint32_t lo = ::if_nametoindex("lo");
    // InterfaceIndexOf returns 0 for an address nobody holds, so a failed lookup of lo must not
    // become the expected value below.
    ASSERT_NE(lo, 0u);
    // The address is a number with its first octet in the highest byte: 0x7F000507 is 127.0.5.7.
    EXPECT_EQ(InterfaceIndexOf(0x7F000001u), lo);  // 127.0.0.1
    EXPECT_EQ(InterfaceIndexOf(0x7F000507u), lo);  // any 127.0.0.0/8 address is loopback's
    EXPECT_EQ(InterfaceIndexOf(0xC6336401u), 0u);  // 198.51.100.1, held by no interface
}
