// The rate limit of lines that network input can trigger: the limiter's
// windows on explicit ticks, its count under concurrent use, and the
// limited macros through a log and through the records.
#include "platform/Platform.h"
#include "support/Log.h"
#include "support/RateLimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using fpd::ratelimit::kLinesPerWindow;
using fpd::ratelimit::Limiter;

TEST(RateLimit, TenLinesAWindowThenOneSummary) {
    Limiter limiter;
    uint32_t suppressed = 99;
    // The window opens with the first line, at a tick just before the wrap.
    const uint32_t t0 = 0xFFFFFF00u;
    ASSERT_TRUE(limiter.Admit(t0, &suppressed));
    EXPECT_EQ(suppressed, 0u);
    for (uint32_t i = 1; i < kLinesPerWindow; ++i) EXPECT_TRUE(limiter.Admit(t0 + i, &suppressed)) << i;
    for (int i = 0; i < 25; ++i) EXPECT_FALSE(limiter.Admit(t0 + 500, &suppressed));
    EXPECT_EQ(limiter.TakeDue(t0 + 999), 0u);   // the window still lasts
    EXPECT_EQ(limiter.TakeDue(t0 + 1000), 25u);  // across the wrap
    EXPECT_EQ(limiter.TakeDue(t0 + 1001), 0u);   // taken once

    // The next line opens a new window; what it suppresses comes with the
    // first line of the window after.
    ASSERT_TRUE(limiter.Admit(t0 + 1100, &suppressed));
    EXPECT_EQ(suppressed, 0u);
    for (uint32_t i = 1; i < kLinesPerWindow; ++i) EXPECT_TRUE(limiter.Admit(t0 + 1100, &suppressed));
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(limiter.Admit(t0 + 2099, &suppressed));
    ASSERT_TRUE(limiter.Admit(t0 + 2100, &suppressed));
    EXPECT_EQ(suppressed, 7u);

    // All: taken before the window ends (the closing connection's flush).
    for (uint32_t i = 1; i < kLinesPerWindow + 3; ++i) limiter.Admit(t0 + 2101, &suppressed);
    EXPECT_EQ(limiter.TakeDue(t0 + 2102), 0u);
    EXPECT_EQ(limiter.TakeDue(t0 + 2102, true), 3u);
}

TEST(RateLimit, ConcurrentCallersShareOneCount) {
    Limiter limiter;
    constexpr int kThreads = 6, kEach = 2000;
    std::atomic<int> written{0}, summarised{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            uint32_t suppressed = 0;
            for (int i = 0; i < kEach; ++i) {
                if (limiter.Admit(5000, &suppressed)) ++written;
                summarised += static_cast<int>(suppressed);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(written.load(), static_cast<int>(kLinesPerWindow));
    EXPECT_EQ(summarised.load(), 0);
    EXPECT_EQ(static_cast<int>(limiter.TakeDue(6000)), kThreads * kEach - static_cast<int>(kLinesPerWindow));
}

namespace {

// A source of limited lines, as the channels are.
class Source : public CLogAble {
public:
    void Line(int i) { LOG_WARN_LIMITED(L"flood line %d", i); }
    void Other(int i) { LOG_WARN_LIMITED(L"other line %d", i); }
    void Pair(int i) {
        if (FPD_LOG_ADMIT(Warn, L"pair line %d")) {
            LOG_WARN(L"pair line %d", i);
            LOG_WARN(L">Lost:%d", i);
        }
    }
    void Record(int i) { FPD_RECORD_LIMITED(L"flood record %d", i); }
};

struct Lines {
    std::vector<std::wstring> all;
    size_t Count(const std::wstring& part) const {
        size_t n = 0;
        for (const auto& l : all) n += l.find(part) != std::wstring::npos;
        return n;
    }
    // The counts that the summaries of one message report.
    uint32_t Suppressed(const std::wstring& name) const {
        uint32_t n = 0;
        for (const auto& l : all) {
            const size_t at = l.find(L" similar lines suppressed: " + name);
            if (at != std::wstring::npos) n += static_cast<uint32_t>(std::stoul(l.substr(0, at)));
        }
        return n;
    }
};

double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// Counts are checked as a sum (written + reported suppressed = calls) and
// the written lines against the windows that can have passed, since a
// loaded machine may stretch the loop over more than one window.
TEST(RateLimit, LimitedLinesPerSiteAndLogWithSummaries) {
    Source a, b;
    const std::string dir = ::testing::TempDir();
    a.CreateLogger(fpd::platform::AnsiToWide((dir + "fpd_ratelimit_a.log").c_str()));
    b.CreateLogger(fpd::platform::AnsiToWide((dir + "fpd_ratelimit_b.log").c_str()));
    Lines la, lb;
    a.Logger()->SetLineHookForTest([&](LogLevel, const std::wstring& l) { la.all.push_back(l); });
    b.Logger()->SetLineHookForTest([&](LogLevel, const std::wstring& l) { lb.all.push_back(l); });

    constexpr int kCalls = 500;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        a.Line(i);
        a.Pair(i);
        b.Line(i);
    }
    a.Other(0);  // a site of its own is not held back by the flood
    const double seconds = SecondsSince(start);
    a.Logger()->FlushSuppressed(true);
    b.Logger()->FlushSuppressed(true);

    const size_t bound = kLinesPerWindow * (static_cast<size_t>(seconds) + 2);
    for (const Lines* l : {&la, &lb}) {
        ASSERT_FALSE(l->all.empty());
        EXPECT_EQ(l->all.front(), L"flood line 0");  // the first occurrence is written
        const size_t written = l->Count(L"flood line ") - l->Count(L"suppressed: flood line");
        EXPECT_LE(written, bound);
        EXPECT_EQ(written + l->Suppressed(L"flood line %d"), static_cast<size_t>(kCalls));
    }
    // The pair is one occurrence: both lines or neither.
    const size_t pairs = la.Count(L"pair line ") - la.Count(L"suppressed: pair line");
    EXPECT_EQ(la.Count(L">Lost:"), pairs);
    EXPECT_EQ(pairs + la.Suppressed(L"pair line %d"), static_cast<size_t>(kCalls));
    EXPECT_EQ(la.Count(L"other line 0"), 1u);

    // A level that is filtered out is neither written nor counted.
    la.all.clear();
    a.Logger()->SetPriority(4);
    for (int i = 0; i < 50; ++i) a.Line(i);
    a.Logger()->FlushSuppressed(true);
    EXPECT_TRUE(la.all.empty());
    a.Logger()->SetLineHookForTest(nullptr);
    b.Logger()->SetLineHookForTest(nullptr);
    std::remove((dir + "fpd_ratelimit_a.log").c_str());
    std::remove((dir + "fpd_ratelimit_b.log").c_str());
}

TEST(RateLimit, RecordsAreLimitedProcessWide) {
    std::vector<std::string> records;
    yall::ProcessLogger().SetHookForTest([&](int, const std::string& r) { records.push_back(r); });
    Source a, b;
    constexpr int kCalls = 300;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) (i % 2 ? a : b).Record(i);
    const double seconds = SecondsSince(start);
    yall::ProcessLogger().FlushSuppressed(true);
    yall::ProcessLogger().SetHookForTest(nullptr);

    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.front().find("] ConnUdpTcp:"), std::string::npos) << records.front();
    EXPECT_NE(records.front().find(" flood record 0"), std::string::npos) << records.front();
    size_t written = 0, suppressed = 0;
    for (const auto& r : records) {
        const size_t at = r.find(" similar records suppressed: flood record %d");
        if (at == std::string::npos) {
            ++written;
            continue;
        }
        const size_t numberAt = r.rfind(' ', at - 1) + 1;  // "[2] ConnUdpTcp:<line> <n> similar ..."
        suppressed += std::stoul(r.substr(numberAt, at - numberAt));
    }
    EXPECT_LE(written, kLinesPerWindow * (static_cast<size_t>(seconds) + 2));
    EXPECT_EQ(written + suppressed, static_cast<size_t>(kCalls));
}
