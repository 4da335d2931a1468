// Logging layer (filtering, wide "%s", file lines) and the packet trace.
#include "common/hooks/CLogAbleTestHook.h"
#include "common/ScopedEnv.h"
#include "connection/ConnUdpTcp.h"
#include "support/Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Holds what the line hook hands over, level beside formatted text, so a test can check which
// lines passed the filter without reading the file.
struct Captured {
    std::vector<std::pair<LogLevel, std::wstring>> lines;
};

// Counts hits by resuming one character past the last one, so overlapping hits count too: "aa" in
// "aaa" gives 2. The rotation test uses it to prove that no line was lost.
size_t LogDirCount(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The process id keeps test processes running at the same time out of each other's files. Within
// one process the name alone separates the files, so each test needs its own.
std::string TempPath(const char* name) {
    return std::string(::testing::TempDir()) + name + std::to_string(::getpid()) + ".log";
}

}  // namespace

TEST(WideFormat, PercentSTakesAWideString) {
    std::wstring addr = L"192.168.10.2";
    EXPECT_EQ(FormatWide(L"DestIP = %s, DestPort = %d", addr.c_str(), 27888),
              L"DestIP = 192.168.10.2, DestPort = 27888");
    // %S and %hs take narrow strings while plain %s takes a wide one; %%s must come out as literal
    // text without using up an argument, or every later value would shift by one.
    EXPECT_EQ(FormatWide(L"%S|%hs|%%s|%-6s|%02X|%u", "narrow", "hs", L"ab", 0xA5, 4294967295u),
              L"narrow|hs|%s|ab    |A5|4294967295");
    // Longer than the stack buffer.
    std::wstring big(3000, L'x');
    // 3000 filler characters plus the two angle brackets make 3002, so nothing is cut off.
    EXPECT_EQ(FormatWide(L"<%s>", big.c_str()).size(), 3002u);
}

TEST(Log, PriorityFiltersBeforeFormattingAndAlwaysPasses) {
    const std::string path = TempPath("fpd_log_filter");
    std::remove(path.c_str());
    {
        // The inner scope destroys the log before the file is read below, which is why no Flush is
        // needed here.
        CLog log(fpd::platform::AnsiToWide(path.c_str()));
        Captured cap;
        log.SetLineHookForTest([&](LogLevel l, const std::wstring& s) { cap.lines.emplace_back(l, s); });
        struct Case { int priority; int expected; };  // lines written of debug, info, alarm, warn, always
        // A line passes when its level is at or above the priority: 2 lets alarm, warn and always
        // through, hence 3. Values outside the range behave like the nearest end: -3 passes all
        // five like 0, and 99 still passes always, like 4.
        for (Case c : {Case{0, 5}, Case{1, 4}, Case{2, 3}, Case{3, 2}, Case{4, 1}, Case{99, 1}, Case{-3, 5}}) {
            cap.lines.clear();
            log.SetPriority(c.priority);
            log.debug(L"d"); log.info(L"i"); log.alarm(L"a"); log.warn(L"w"); log.always(L"A");
            EXPECT_EQ(static_cast<int>(cap.lines.size()), c.expected) << "priority " << c.priority;
        }
        log.SetPriority(0);
        // Goes to the file as well as to the hook; the wide address must survive the conversion to
        // the file's narrow text.
        log.warn(L"Setup Cmd connection failed! SrcIP = %s, SrcPort = %d", L"127.0.0.1", 5000);
    }
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    // time stamp, level, thread id, message; the wide address printed whole
    EXPECT_NE(text.find("[warn] ["), std::string::npos);
    EXPECT_NE(text.find("] Setup Cmd connection failed! SrcIP = 127.0.0.1, SrcPort = 5000\n"), std::string::npos);
    std::remove(path.c_str());
}

TEST(Log, AFileThatCannotBeOpenedWritesNowhereAndSaysSoOnce) {
    std::vector<std::string> records;
    // Set before the log is constructed, because the failed open happens in the constructor and
    // its record would otherwise be missed.
    yall::ProcessLogger().SetHookForTest([&](int, const std::string& r) { records.push_back(r); });
    {
        CLog log(L"/nonexistent-dir-fpd/x.log");
        EXPECT_FALSE(log.IsWriting());
        log.always(L"goes nowhere %s", L"x");
    }
    // The process logger outlives this test and the hook refers to a local vector, so the hook is
    // removed before the first ASSERT can return early.
    yall::ProcessLogger().SetHookForTest(nullptr);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("Log file cannot be opened: /nonexistent-dir-fpd/x.log (No such file or directory)"),
              std::string::npos)
        << records[0];
}

namespace {

// A file that does not exist reads as an empty string, which lets a caller poll for text before
// the file is there.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace

TEST(Log, SizeLimitComesFromTheEnvironment) {
    const uint64_t MiB = 1024 * 1024;
    struct Case { const char* text; uint64_t bytes; bool valid; };
    // Absent text is valid and means the 64 MiB default; text that doesn't parse gives the same
    // default but returns false. "0" is valid and stays 0, the value for no limit. The
    // twenty-digit number exceeds 64 bits and must be rejected, not wrapped.
    for (Case c : {Case{nullptr, 64 * MiB, true}, Case{"0", 0, true}, Case{"1", MiB, true},
                   Case{"512", 512 * MiB, true}, Case{"", 64 * MiB, false}, Case{"-1", 64 * MiB, false},
                   Case{"10MB", 64 * MiB, false}, Case{"99999999999999999999", 64 * MiB, false}}) {
        // Starts at a value no case expects, so a call that leaves the output unwritten fails the
        // check.
        uint64_t bytes = 1;
        EXPECT_EQ(ParseLogSizeLimit(c.text, &bytes), c.valid) << (c.text ? c.text : "(absent)");
        EXPECT_EQ(bytes, c.bytes) << (c.text ? c.text : "(absent)");
    }
    const std::string path = TempPath("fpd_log_limit");
    std::vector<std::string> records;
    yall::ProcessLogger().SetHookForTest([&](int, const std::string& r) { records.push_back(r); });
    {
        // The variable has to be set before the log is constructed, since the limit is already
        // fixed when SizeLimit is asked.
        fpdtest::ScopedEnv env("FPDCONN_LOG_MAX_MB", "3");
        EXPECT_EQ(CLog(fpd::platform::AnsiToWide(path.c_str())).SizeLimit(), 3 * MiB);
    }
    {
        fpdtest::ScopedEnv env("FPDCONN_LOG_MAX_MB", "lots");
        EXPECT_EQ(CLog(fpd::platform::AnsiToWide(path.c_str())).SizeLimit(), 64 * MiB);
    }
    yall::ProcessLogger().SetHookForTest(nullptr);
    ASSERT_EQ(records.size(), 1u);  // the text that is not a number is named
    EXPECT_NE(records[0].find("FPDCONN_LOG_MAX_MB=\"lots\" is not a number of MiB; the log's size limit is 64 MiB"),
              std::string::npos)
        << records[0];
    std::remove(path.c_str());
}

// With a limit of 1 MiB: the file that reaches it becomes <name>.1 (an older
// one replaced), the new file starts with the line that says so, and no
// line is lost or split between the two.
TEST(Log, RotatesAtTheSizeLimit) {
    const std::string path = TempPath("fpd_log_rotate");
    const std::string older = path + ".1";
    std::remove(path.c_str());
    { std::ofstream(older) << "an older rotation\n"; }
    const std::wstring filler(1000, L'x');
    // Each line is a little over 1000 bytes, so the total passes 1 MiB once but stays below 2 MiB.
    // More lines could cause a second rotation, which would replace the first rotated file and
    // break the count below.
    constexpr int kLines = 1600;  // about 1.6 MiB
    {
        fpdtest::ScopedEnv env("FPDCONN_LOG_MAX_MB", "1");
        CLog log(fpd::platform::AnsiToWide(path.c_str()));
        ASSERT_TRUE(log.IsWriting());
        for (int i = 0; i < kLines; ++i) log.warn(L"line %d %s", i, filler.c_str());
    }
    const std::string first = ReadFile(older), second = ReadFile(path);
    EXPECT_EQ(first.find("an older rotation"), std::string::npos);
    EXPECT_LE(first.size(), 1024u * 1024u);
    // The rotated file must be nearly full: the gap left is less than 1100 bytes, about one line,
    // because rotation happens only when the next line no longer fits.
    EXPECT_GT(first.size(), 1024u * 1024u - 1100u);
    const size_t newline = second.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_NE(second.substr(0, newline).find("[always]"), std::string::npos);
    EXPECT_NE(second.substr(0, newline).find(
                  "Log file reached its size limit of 1 MiB; the earlier lines are in fpd_log_rotate"),
              std::string::npos)
        << second.substr(0, newline);
    // The spaces around the word matter: the rotation notice says "earlier lines" and so is not
    // counted as one of the 1600.
    const size_t inFirst = LogDirCount(first, " line "), inSecond = LogDirCount(second, " line ");
    EXPECT_EQ(inFirst + inSecond, static_cast<size_t>(kLines));
    EXPECT_NE(first.find(" line 0 x"), std::string::npos);
    EXPECT_NE(second.find(" line " + std::to_string(kLines - 1) + " x"), std::string::npos);

    // 0: no limit; the same amount stays in one file.
    std::remove(path.c_str());
    // With the rotated file gone, its absence at the end shows that no rotation took place.
    std::remove(older.c_str());
    {
        fpdtest::ScopedEnv env("FPDCONN_LOG_MAX_MB", "0");
        CLog log(fpd::platform::AnsiToWide(path.c_str()));
        for (int i = 0; i < kLines; ++i) log.warn(L"line %d %s", i, filler.c_str());
    }
    EXPECT_EQ(LogDirCount(ReadFile(path), " line "), static_cast<size_t>(kLines));
    EXPECT_FALSE(std::ifstream(older).good());
    std::remove(path.c_str());
}

// Gives each test its own connection object with a real log, and collects the lines in memory
// through the hook, so the tests compare exact text without time stamps or thread ids.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        obj_.reset(new CConnUdpTcp);
        path_ = TempPath("fpd_trace");
        obj_->CreateLogger(fpd::platform::AnsiToWide(path_.c_str()));
        obj_->Logger()->SetLineHookForTest([this](LogLevel l, const std::wstring& s) { lines_.emplace_back(l, s); });
    }
    void TearDown() override {
        // The connection goes first, while the vector its log's hook writes to still exists, and
        // before its file is removed.
        obj_.reset();
        std::remove(path_.c_str());
    }
    std::unique_ptr<CConnUdpTcp> obj_;
    std::string path_;
    std::vector<std::pair<LogLevel, std::wstring>> lines_;
};

TEST_F(TraceTest, FormatsBytesBehindTheTag) {
    const unsigned char request[5] = {0x70, 0x5F, 0xAB, 0x9D, 0x01};
    fpd::TracePacket(obj_->Logger(), request, 5, ">fpd:", 1);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].first, LogLevel::Info);
    EXPECT_EQ(lines_[0].second, L">fpd:70 5F AB 9D 01 ");
    // Five characters of tag plus three for each of five bytes, the trailing space included: 5 +
    // 15 = 20.
    EXPECT_EQ(lines_[0].second.size(), 20u);
}

// At most 50 bytes are printed, so 1472 bytes give 5 + 50 * 3 = 155 characters, while 24 bytes
// give 5 + 72. A zero or negative length leaves just the tag, and a null tag an empty line, but a
// line is still written. 0xA5 must print as two digits, not as a negative number widened to
// FFFFFFA5.
TEST_F(TraceTest, CapsAt50BytesAndNeverSignExtends) {
    std::vector<unsigned char> big(1472, 0xA5);
    fpd::TracePacket(obj_->Logger(), big.data(), 1472, "fpd>:", 0);
    fpd::TracePacket(obj_->Logger(), big.data(), 24, ">fpd:", 0);
    fpd::TracePacket(obj_->Logger(), big.data(), 0, "t:", 0);
    fpd::TracePacket(obj_->Logger(), big.data(), -5, "t:", 0);
    fpd::TracePacket(obj_->Logger(), big.data(), 0, nullptr, 0);
    ASSERT_EQ(lines_.size(), 5u);
    EXPECT_EQ(lines_[0].second.size(), 5u + 150u);
    EXPECT_EQ(lines_[0].second.substr(5, 3), L"A5 ");
    EXPECT_EQ(lines_[1].second.size(), 5u + 72u);
    EXPECT_EQ(lines_[2].second, L"t:");
    EXPECT_EQ(lines_[3].second, L"t:");
    EXPECT_EQ(lines_[4].second, L"");
}

TEST_F(TraceTest, TraceLevelsMapToLogLevels) {
    const unsigned char b = 1;
    struct Case { int32_t level; LogLevel expected; };
    // Only 0 and 1 have levels of their own; any other value tested, negative included, becomes a
    // warning.
    for (Case c : {Case{0, LogLevel::Debug}, Case{1, LogLevel::Info}, Case{2, LogLevel::Warn},
                   Case{7, LogLevel::Warn}, Case{-1, LogLevel::Warn}}) {
        lines_.clear();
        fpd::TracePacket(obj_->Logger(), &b, 1, "x", c.level);
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(lines_[0].first, c.expected) << "trace level " << c.level;
    }
    // Filtered out: nothing is built or written.
    obj_->Logger()->SetPriority(4);
    lines_.clear();
    fpd::TracePacket(obj_->Logger(), &b, 1, "x", 0);
    EXPECT_TRUE(lines_.empty());
}

TEST(Records, ProcessLoggerFormatsLevelSourceAndLine) {
    std::vector<std::string> records;
    yall::ProcessLogger().SetHookForTest([&](int, const std::string& r) { records.push_back(r); });
    yall::ProcessLogger()(2, yall::yall_string(2, "ConnUdpTcp", 42, L"UDP port is in use, errcode = %d", 10048));
    yall::ProcessLogger().SetHookForTest(nullptr);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "[2] ConnUdpTcp:42 UDP port is in use, errcode = 10048");
}

TEST(LogAble, AccessorWithoutGetterThrows) {
    CLogAble a;
    EXPECT_EQ(a.Logger(), nullptr);
    // The accessor returned null while its getter was in place; without the getter it throws, so
    // callers can tell "no logger" from "not wired".
    CLogAbleTestHook::ClearGetter(a);
    EXPECT_THROW(a.Logger(), std::runtime_error);
}

// Lines reach the file on their own, within the writer's batch interval,
// warn lines as the others; Flush takes every line logged before it to the
// file; each line names the thread that logged it.
TEST(Log, LinesReachTheFileSoonAndAtFlush) {
    const std::string path = TempPath("fpd_log_batches");
    std::remove(path.c_str());
    {
        CLog log(fpd::platform::AnsiToWide(path.c_str()));
        ASSERT_TRUE(log.IsWriting());
        log.SetPriority(0);
        log.info(L"first info");
        log.warn(L"a warning");
        // Without a flush: in the file well within a second.
        for (int i = 0; i < 200 && ReadFile(path).find("] a warning\n") == std::string::npos; ++i) {
            // Up to 200 waits of 5 ms bound the polling to about a second plus the reading time; a
            // log that never writes fails the checks below instead of hanging.
            fpd::platform::SleepMs(5);
        }
        const std::string soon = ReadFile(path);
        EXPECT_NE(soon.find("] first info\n"), std::string::npos);
        EXPECT_NE(soon.find("] a warning\n"), std::string::npos);

        log.debug(L"a debug line");
        // The file is read straight after this call with no polling, so Flush may return only once
        // the debug line is in the file.
        log.Flush();
        EXPECT_NE(ReadFile(path).find("[debug] ["), std::string::npos);
        EXPECT_NE(ReadFile(path).find("] a debug line\n"), std::string::npos);

        std::thread other([&] { log.warn(L"from another thread"); });
        // Joined before the next line is logged, so both lines are complete when the log closes.
        other.join();
        log.warn(L"from this thread");
    }
    const std::string text = ReadFile(path);
    const std::string self = "[" + std::to_string(fpd::platform::CurrentThreadId()) + "] from this thread\n";
    EXPECT_NE(text.find(self), std::string::npos) << text;
    const size_t otherLine = text.find("] from another thread\n");
    ASSERT_NE(otherLine, std::string::npos);
    // The part of self up to its bracket is this thread's id; followed by the other thread's
    // message it must not occur, which proves the id is taken from the logging thread and not from
    // the one that writes the file.
    EXPECT_EQ(text.find(self.substr(0, self.find(']') + 1) + " from another thread"), std::string::npos);
    std::remove(path.c_str());
}
