// The Win32 platform layer: critical sections, events, ticks, text, files,
// socket settings and the link probe, as the channels use them.
#include "platform/AdapterSend.h"
#include "platform/FineTimer.h"
#include "platform/LinkProbe.h"
#include "platform/Platform.h"
#include "platform/SocketTuning.h"

#include <winsock2.h>
#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace fpd::platform;
using Clock = std::chrono::steady_clock;

TEST(Win32CriticalSection, HolderEntersAgainOthersWaitUntilFullyLeft) {
    CCriticalSection cs(1024);
    EXPECT_EQ(cs.SpinCount(), 1024u);
    cs.Enter();
    {
        CsLock nested(cs);  // re-entry by the holder, through lock_guard
        EXPECT_TRUE(cs.TryEnter());
        cs.Leave();
    }
    std::atomic<bool> otherGot{true};
    std::thread([&] {
        otherGot = cs.TryEnter();
        if (otherGot) cs.Leave();
    }).join();
    EXPECT_FALSE(otherGot.load()) << "still held once by this thread";

    // A blocked Enter on another thread proceeds once the holder leaves.
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        cs.Enter();
        entered = true;
        cs.Leave();
    });
    SleepMs(30);
    EXPECT_FALSE(entered.load());
    cs.Leave();
    waiter.join();
    EXPECT_TRUE(entered.load());
}

TEST(Win32CriticalSection, GuardsACounterAcrossThreads) {
    CCriticalSection cs;
    long counter = 0;  // guarded by cs
    std::thread workers[4];
    for (auto& w : workers) {
        w = std::thread([&] {
            for (int i = 0; i < 20000; ++i) {
                CsLock outer(cs);
                CsLock inner(cs);
                ++counter;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(counter, 80000);
}

TEST(Win32AutoResetEvent, TimesOutSignalsOnceAndResets) {
    CAutoResetEvent ev;
    auto t0 = Clock::now();
    EXPECT_FALSE(ev.Wait(50));
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(40));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));

    ev.Set();
    ev.Set();                  // not counted: one signal
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_FALSE(ev.Wait(0));  // consumed by the first wait

    ev.Set();
    ev.Reset();
    EXPECT_FALSE(ev.Wait(10));

    std::thread setter([&] {
        SleepMs(20);
        ev.Set();
    });
    t0 = Clock::now();
    EXPECT_TRUE(ev.Wait(5000));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(4000));
    setter.join();
}

TEST(Win32AutoResetEvent, OneSetReleasesOneWaiter) {
    CAutoResetEvent ev;
    std::atomic<int> released{0};
    std::thread a([&] { released += ev.Wait(300) ? 1 : 0; });
    std::thread b([&] { released += ev.Wait(300) ? 1 : 0; });
    SleepMs(30);
    ev.Set();
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 1);
}

TEST(Win32TickCount, CountsMilliseconds) {
    const uint32_t before = TickCount();
    SleepMs(300);
    const uint32_t age = TickCount() - before;
    EXPECT_GE(age, 280u);
    EXPECT_LT(age, 5000u);
}

TEST(Win32Sleep, SleepWaitsAndYieldReturns) {
    auto t0 = Clock::now();
    SleepMs(25);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));
    t0 = Clock::now();
    for (int i = 0; i < 100; ++i) YieldThread();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
}

TEST(Win32Threads, IdsDifferAndPriorityChangesAreHarmless) {
    const int64_t mine = CurrentThreadId();
    int64_t other = 0;
    std::thread([&] {
        other = CurrentThreadId();
        SetThreadPriorityOf(other, 1);     // above normal
        SetThreadPriorityOf(other, 12345); // not a priority: refused, no harm
    }).join();
    EXPECT_NE(mine, 0);
    EXPECT_NE(other, 0);
    EXPECT_NE(mine, other);
    SetThreadPriorityOf(0x7FFFFFF0, 1);  // no such thread
}

TEST(Win32Text, AnsiCodePageToWideAndWideToUtf8) {
    EXPECT_EQ(AnsiToWide(nullptr), L"");
    EXPECT_EQ(AnsiToWide(""), L"");
    EXPECT_EQ(AnsiToWide("127.0.5.1"), L"127.0.5.1");
    EXPECT_EQ(AnsiToWide("C:\\logs\\fpd"), L"C:\\logs\\fpd");
    // Byte 0xE9 is a single character in every Western and Cyrillic ANSI
    // code page: one wide character, never dropped.
    EXPECT_EQ(AnsiToWide("caf\xE9").size(), 4u);
    EXPECT_EQ(AnsiToWide("caf\xE9").substr(0, 3), L"caf");

    EXPECT_EQ(WideToUtf8(L"caf\u00E9"), "caf\xC3\xA9");
    EXPECT_EQ(WideToUtf8(L"\u20AC"), "\xE2\x82\xAC");
    // wchar_t is UTF-16 here: a surrogate pair is one character.
    EXPECT_EQ(WideToUtf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(WideToUtf8(L""), "");
}

TEST(Win32Files, ExistenceTestMarkerPathAndSeparators) {
    namespace fs = std::filesystem;
    const fs::path file = fs::temp_directory_path() / "fpdconn-win-exists.tmp";
    { std::ofstream(file) << "x"; }
    EXPECT_TRUE(FileExists(file.string().c_str()));
    fs::remove(file);
    EXPECT_FALSE(FileExists(file.string().c_str()));
    EXPECT_FALSE(FileExists(nullptr));

    EXPECT_EQ(DebugMarkerPath(), "c:\\FpdDebug.dbg");
    SetDebugMarkerPathForTest("d:\\x\\y.dbg");
    EXPECT_EQ(DebugMarkerPath(), "d:\\x\\y.dbg");
    SetDebugMarkerPathForTest("");
    EXPECT_EQ(DebugMarkerPath(), "c:\\FpdDebug.dbg");

    EXPECT_EQ(PathSeparator(), L'\\');
    EXPECT_TRUE(IsPathSeparator(L'\\'));
    EXPECT_TRUE(IsPathSeparator(L'/'));
    EXPECT_FALSE(IsPathSeparator(L':'));
}

TEST(Win32Sockets, KeepAliveTimingAndBufferSizesOnRealSockets) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket tcp(io);
    tcp.open(boost::asio::ip::tcp::v4());
    tcp.set_option(boost::asio::socket_base::keep_alive(true));
    EXPECT_TRUE(SetKeepAliveTiming(tcp.native_handle(), 3000, 1000));
    EXPECT_GE(SetSocketBufferSize(tcp.native_handle(), true, 25165824), 1);
    EXPECT_GE(SetSocketBufferSize(tcp.native_handle(), false, 4194304), 1);
    // Windows keeps the fixed receive size of the image socket.
    const ReceiveBufferResult recv = SetReceiveBufferSize(tcp.native_handle(), 25165824);
    EXPECT_EQ(recv.mode, ReceiveBufferMode::Plain);
    EXPECT_GE(recv.effective, 1);
    EXPECT_EQ(SetReceiveBufferSize(static_cast<NativeSocket>(~0ull), 4096).effective, -1);

    boost::asio::ip::udp::socket udp(io);
    udp.open(boost::asio::ip::udp::v4());
    EXPECT_GE(SetSocketBufferSize(udp.native_handle(), true, 102400), 102400);
    EXPECT_GE(SetSocketBufferSize(udp.native_handle(), false, 102400), 102400);
    // Keep-alive timing is a TCP setting: a datagram socket refuses it.
    EXPECT_FALSE(SetKeepAliveTiming(udp.native_handle(), 3000, 1000));
    // A handle that is no socket is refused, not a crash.
    EXPECT_EQ(SetSocketBufferSize(static_cast<NativeSocket>(~0ull), true, 4096), -1);
    EXPECT_FALSE(SetKeepAliveTiming(static_cast<NativeSocket>(~0ull), 3000, 1000));
}

TEST(Win32Sockets, ChannelSocketsAreNotInheritableFromTheirCreation) {
    boost::asio::io_context io;  // starts Winsock
    for (bool datagram : {true, false}) {
        int error = 0;
        const NativeSocket s = CreateSocketV4(datagram, &error);
        ASSERT_NE(s, kInvalidSocket) << error;
        DWORD flags = 0;
        EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << datagram;
        CloseSocket(s);
    }
}

TEST(Win32Sockets, SendThroughTheLoopbackAdapterFromItsAddress) {
    const uint32_t loopback = InterfaceIndexOf(0x7F000001u);
    ASSERT_NE(loopback, 0u);
    EXPECT_EQ(InterfaceIndexOf(0x7F000507u), loopback);  // any 127.0.0.0/8 address
    EXPECT_EQ(InterfaceIndexOf(0xC00002FEu), 0u);        // 192.0.2.254, held by no adapter

    boost::asio::io_context io;
    namespace ip = boost::asio::ip;
    ip::udp::socket receiver(io, ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    ip::udp::socket sender(io, ip::udp::endpoint(ip::address_v4::any(), 0));
    const unsigned char data[5] = {1, 2, 3, 4, 5};
    int error = 0;
    EXPECT_EQ(SendToThrough(sender.native_handle(), data, sizeof data, 0x7F000001u, receiver.local_endpoint().port(),
                            0x7F000001u, loopback, &error),
              5)
        << error;
    const DWORD waitMs = 3000;  // the receive below is bounded
    ::setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&waitMs),
                 sizeof waitMs);
    unsigned char got[16] = {0};
    ip::udp::endpoint from;
    boost::system::error_code ec;
    EXPECT_EQ(receiver.receive_from(boost::asio::buffer(got), from, 0, ec), 5u) << ec.message();
    EXPECT_EQ(from.address().to_string(), "127.0.0.1");
    EXPECT_EQ(got[4], 5);
}

TEST(Win32LinkProbe, LoopbackUpUnknownDown) {
    EXPECT_TRUE(ProbePhysicalLink("127.0.0.1"));
    EXPECT_TRUE(ProbePhysicalLink("127.0.5.7"));  // any 127.0.0.0/8 address is loopback
    EXPECT_FALSE(ProbePhysicalLink("192.0.2.254"));  // held by no adapter
    EXPECT_FALSE(ProbePhysicalLink("127.0.5"));
    EXPECT_FALSE(ProbePhysicalLink("not an address"));
    EXPECT_FALSE(ProbePhysicalLink(""));
    EXPECT_FALSE(ProbePhysicalLink(nullptr));
}

// An adapter address of this machine (the test script passes one in when
// the host has one). Under Wine the NDIS query finds no device, so this is
// the interface row's media state answering for the driver.
TEST(Win32LinkProbe, AdapterAddressReadsLinkUp) {
    const char* ip = std::getenv("FPD_TEST_ADAPTER_IP");
    if (ip == nullptr || *ip == 0) GTEST_SKIP() << "FPD_TEST_ADAPTER_IP not set";
    for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(ProbePhysicalLink(ip)) << ip << " pass " << pass;
}

// With the fine timer held, a 2 ms sleep lasts a few milliseconds, not a
// whole 15.6 ms scheduler tick.
TEST(Win32FineTimer, ShortSleepsStayShortWhileHeld) {
    CFineTimer timer;
    ASSERT_TRUE(timer.Acquire());
    EXPECT_TRUE(timer.Acquire());  // held once only
    EXPECT_EQ(FineTimerRequests(), 1);
    const auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) SleepMs(2);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    EXPECT_LT(took.count(), 20 * 12) << "20 sleeps of 2 ms took " << took.count() << " ms";
    timer.Release();
    timer.Release();
    EXPECT_EQ(FineTimerRequests(), 0);
}
