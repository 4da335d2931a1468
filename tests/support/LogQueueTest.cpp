// The log's queue and writer thread: lines formatted later read as if
// formatted at once; order per thread and in time; what a full queue drops
// and reports; the size limit under a flood from several threads; lines in
// the file when Flush, Close and the destructor return.
#include "common/ScopedEnv.h"
#include "connection/ConnUdpTcp.h"
#include "support/Log.h"
#include "support/LogFormat.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string QueueTempPath(const char* name) {
    return std::string(::testing::TempDir()) + name + std::to_string(::getpid()) + ".log";
}

std::string QueueReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> QueueLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t QueueCount(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Captured, then rendered: what the writer thread makes of a call.
std::wstring QueueRendered(const wchar_t* format, ...) {
    alignas(8) unsigned char captured[8192];
    size_t used = 0;
    va_list args;
    va_start(args, format);
    const bool ok = fpd::logformat::CaptureArguments(format, args, captured, sizeof captured, &used);
    va_end(args);
    if (!ok) return L"<refused>";
    std::wstring out;
    fpd::logformat::RenderCaptured(format, captured, used, &out);
    return out;
}

// "YYYY-MM-DD hh:mm:ss.mmm [level] [tid] message": the stamp, the thread id
// and the message.
struct QueueParsed {
    std::string stamp, level, tid, message;
};
bool QueueParse(const std::string& line, QueueParsed* p) {
    if (line.size() < 24) return false;
    p->stamp = line.substr(0, 23);
    const size_t l1 = line.find('[', 23), l2 = line.find(']', l1);
    const size_t t1 = line.find('[', l2), t2 = line.find(']', t1);
    if (l1 == std::string::npos || l2 == std::string::npos || t1 == std::string::npos || t2 == std::string::npos) {
        return false;
    }
    p->level = line.substr(l1 + 1, l2 - l1 - 1);
    p->tid = line.substr(t1 + 1, t2 - t1 - 1);
    p->message = line.substr(t2 + 2);
    return true;
}

}  // namespace

TEST(LogFormat, CapturedArgumentsFormatAsAtOnce) {
    const std::wstring big(1500, L'y');  // longer than a formatting's stack buffer
    const wchar_t* none = nullptr;
    struct Case {
        std::wstring rendered, direct;
    };
    const Case cases[] = {
        {QueueRendered(L"DestIP = %s, DestPort = %d", L"192.168.10.2", 27888),
         FormatWide(L"DestIP = %s, DestPort = %d", L"192.168.10.2", 27888)},
        {QueueRendered(L"%S|%hs|%%s|%-6s|%02X|%u", "narrow", "hs", L"ab", 0xA5, 4294967295u),
         FormatWide(L"%S|%hs|%%s|%-6s|%02X|%u", "narrow", "hs", L"ab", 0xA5, 4294967295u)},
        {QueueRendered(L"%5d|%-5d|%05d|%+d|%x|%#o", -42, 42, 42, 7, 0xBEEFu, 8u),
         FormatWide(L"%5d|%-5d|%05d|%+d|%x|%#o", -42, 42, 42, 7, 0xBEEFu, 8u)},
        {QueueRendered(L"%ld|%lu|%lld|%llu|%zu|%hd|%hhu", -5L, 6UL, -7LL, 8ULL, size_t{9}, 70000, 300),
         FormatWide(L"%ld|%lu|%lld|%llu|%zu|%hd|%hhu", -5L, 6UL, -7LL, 8ULL, size_t{9}, 70000, 300)},
        {QueueRendered(L"%.2s|%ls|%s|%c|%lc", L"abcdef", L"wide", none, 'q', static_cast<wint_t>(L'z')),
         FormatWide(L"%.2s|%ls|%s|%c|%lc", L"abcdef", L"wide", none, 'q', static_cast<wint_t>(L'z'))},
        {QueueRendered(L"%f|%.3e|%g|%p", 1.5, 12345.678, 0.0001, static_cast<void*>(nullptr)),
         FormatWide(L"%f|%.3e|%g|%p", 1.5, 12345.678, 0.0001, static_cast<void*>(nullptr))},
        {QueueRendered(L"<%s>", big.c_str()), FormatWide(L"<%s>", big.c_str())},
        {QueueRendered(L"no conversions"), FormatWide(L"no conversions")},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rendered, c.direct);
    // What capture does not cover is formatted at the call instead.
    for (const wchar_t* refused : {L"%*d", L"%n", L"%Lf", L"trailing %", L"%lS", L"%k"}) {
        EXPECT_EQ(QueueRendered(refused, 1, 2), L"<refused>") << refused;
    }
}

// Several threads write warn lines (never dropped) numbered per thread into
// a log with a 1 MiB limit, about 1.6 MiB in all: every line is in the two
// files, each thread's in order, the stamps never go back, and neither file
// passes the limit. (ThreadSanitizer runs this too.)
TEST(LogQueue, FloodFromSeveralThreadsKeepsOrderAndTheSizeLimit) {
    const std::string path = QueueTempPath("fpd_log_flood");
    const std::string older = path + ".1";
    std::remove(path.c_str());
    std::remove(older.c_str());
    constexpr int kThreads = 4, kLines = 1500;
    const std::wstring filler(220, L'f');
    {
        fpdtest::ScopedEnv env("FPDCONN_LOG_MAX_MB", "1");
        CLog log(fpd::platform::AnsiToWide(path.c_str()));
        ASSERT_TRUE(log.IsWriting());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) log.warn(L"t%d n%d %s", t, i, filler.c_str());
            });
        }
        for (std::thread& th : threads) th.join();
        EXPECT_EQ(log.DroppedLines(), 0u);
    }
    const std::string first = QueueReadFile(older), second = QueueReadFile(path);
    EXPECT_LE(first.size(), 1024u * 1024u);
    EXPECT_LE(second.size(), 1024u * 1024u);
    // The older file holds the earlier lines: per thread the numbers run
    // from 0 without a gap through both.
    std::map<int, std::string> threadOf;
    std::string lastStamp;
    int seen = 0, last[kThreads];
    std::fill(last, last + kThreads, -1);
    for (const std::string& text : {first, second}) {
        for (const std::string& line : QueueLines(text)) {
            QueueParsed p;
            ASSERT_TRUE(QueueParse(line, &p)) << line;
            EXPECT_GE(p.stamp, lastStamp) << line;
            lastStamp = p.stamp;
            int t = -1, n = -1;
            if (std::sscanf(p.message.c_str(), "t%d n%d", &t, &n) != 2) continue;  // the rotation line
            ASSERT_TRUE(t >= 0 && t < kThreads);
            EXPECT_EQ(n, last[t] + 1) << line;
            last[t] = n;
            if (threadOf.count(t) == 0) threadOf[t] = p.tid;
            EXPECT_EQ(threadOf[t], p.tid);
            ++seen;
        }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last[t], kLines - 1) << "thread " << t;
    EXPECT_EQ(seen, kThreads * kLines);
    EXPECT_NE(second.find("the earlier lines are in fpd_log_flood"), std::string::npos);
    std::remove(path.c_str());
    std::remove(older.c_str());
}

// The writer is held: debug and info lines beyond the queue are dropped
// and counted, warn lines are all kept, and once the writer goes on one
// line reports how many were dropped.
TEST(LogQueue, AFullQueueDropsOnlyDebugAndInfoAndSaysHowMany) {
    const std::string path = QueueTempPath("fpd_log_full");
    std::remove(path.c_str());
    constexpr int kLow = 21000, kEvery = 70, kWarn = kLow / kEvery;
    uint64_t dropped = 0;
    {
        CLog log(fpd::platform::AnsiToWide(path.c_str()));
        ASSERT_TRUE(log.IsWriting());
        std::mutex m;
        std::condition_variable cv;
        bool held = false, release = false;
        log.SetBeforeBatchForTest([&] {
            std::unique_lock<std::mutex> lock(m);
            held = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        });
        log.info(L"wakes the writer");
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return held; }));
        }
        for (int i = 0; i < kLow; ++i) {
            if (i % kEvery == 0) log.warn(L"kept %d", i / kEvery);
            (i % 2 == 0 ? log.debug(L"low %d", i) : log.info(L"low %d", i));
        }
        dropped = log.DroppedLines();
        log.SetBeforeBatchForTest(nullptr);
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        log.Flush();
        EXPECT_EQ(log.DroppedLines(), dropped);
    }
    const std::string text = QueueReadFile(path);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(QueueCount(text, "] kept "), static_cast<size_t>(kWarn));
    EXPECT_EQ(QueueCount(text, "] low "), kLow - dropped);
    // One report here (the writer went on within the second): the count.
    const size_t at = text.find(" log lines dropped: the writer fell behind\n");
    ASSERT_NE(at, std::string::npos) << "no report";
    const size_t start = text.rfind("] ", at) + 2;
    EXPECT_EQ(text.substr(start, at - start), std::to_string(dropped));
    EXPECT_EQ(QueueCount(text, "log lines dropped"), 1u);
    std::remove(path.c_str());
}

// Everything logged before Close or the destructor returns is in the file
// when it returns (no flush interval to wait for).
TEST(LogQueue, LinesAreInTheFileWhenCloseAndDestroyReturn) {
    const std::string path = QueueTempPath("fpd_log_close");
    for (bool destroy : {false, true}) {
        std::remove(path.c_str());
        std::unique_ptr<CConnUdpTcp> obj(new CConnUdpTcp);
        obj->CreateLogger(fpd::platform::AnsiToWide(path.c_str()));
        for (int i = 0; i < 2000; ++i) obj->Logger()->debug(L"line %d", i);
        if (destroy) {
            obj.reset();
        } else {
            obj->Close();
        }
        const std::string text = QueueReadFile(path);
        EXPECT_EQ(QueueCount(text, "] line "), 2000u) << (destroy ? "destroy" : "close");
        EXPECT_NE(text.find("] line 1999\n"), std::string::npos);
    }
    std::remove(path.c_str());
}

// The process-wide records reach standard error on their own and at Flush.
TEST(LogQueue, ProcessRecordsReachStandardError) {
    const std::string path = QueueTempPath("fpd_records");
    std::fflush(stderr);
    const int saved = ::dup(2);
    std::FILE* capture = std::fopen(path.c_str(), "w");
    ASSERT_NE(capture, nullptr);
    ::dup2(::fileno(capture), 2);
    yall::ProcessLogger()(2, yall::yall_string(2, "ConnUdpTcp", 7, L"record %d", 1));
    bool soon = false;
    for (int i = 0; i < 200 && !soon; ++i) {
        soon = QueueReadFile(path).find("fpdconn [2] ConnUdpTcp:7 record 1\n") != std::string::npos;
        if (!soon) fpd::platform::SleepMs(5);
    }
    yall::ProcessLogger()(2, yall::yall_string(2, "ConnUdpTcp", 8, L"record %d", 2));
    yall::ProcessLogger().Flush();
    const std::string text = QueueReadFile(path);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(capture);
    EXPECT_TRUE(soon);
    EXPECT_NE(text.find("fpdconn [2] ConnUdpTcp:8 record 2\n"), std::string::npos) << text;
    std::remove(path.c_str());
}
