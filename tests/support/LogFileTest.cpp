// Log files that cannot be turned against their writer: in a scratch
// directory, each thing that could be waiting at the log's name (or at its
// rotation's) and what the log makes of it.
#include "common/ScopedEnv.h"
#include "platform/Platform.h"
#include "support/Log.h"

#include <gtest/gtest.h>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

class SafetyScratchDir {
public:
    SafetyScratchDir() {
        std::string templ = std::string(::testing::TempDir()) + "fpd_logfile_XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        const char* made = ::mkdtemp(buf.data());
        EXPECT_NE(made, nullptr);
        m_dir = made != nullptr ? made : "/nonexistent";
    }
    ~SafetyScratchDir() { (void)std::system(("rm -rf '" + m_dir + "'").c_str()); }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

std::string SafetyReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void SafetyWriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Opens a log at path, writes a line, closes it; the records it made.
std::vector<std::string> SafetyLogOnce(const std::string& path, bool* writing) {
    std::vector<std::string> records;
    yall::ProcessLogger().SetHookForTest([&](int, const std::string& r) { records.push_back(r); });
    {
        CLog log(fpd::platform::AnsiToWide(path.c_str()));
        *writing = log.IsWriting();
        log.always(L"the log's own line");
    }
    yall::ProcessLogger().SetHookForTest(nullptr);
    return records;
}

}  // namespace

// What lies at the name beforehand: the log opens it or refuses it, and a
// refusal is one record and no file written, never a crash or a hang.
TEST(LogFile, RefusesWhatCouldTurnItAgainstItsWriter) {
    SafetyScratchDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string& log, const std::string& victim)> prepare;
        const char* reason;  // null: opened
        bool rootOnly;
    };
    const Case cases[] = {
        {"nothing there", [](const std::string&, const std::string&) {}, nullptr, false},
        {"a file of ours", [](const std::string& log, const std::string&) { SafetyWriteFile(log, "earlier\n"); }, nullptr,
         false},
        {"a symbolic link",
         [](const std::string& log, const std::string& victim) { ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0); },
         "a symbolic link", false},
        {"a dangling symbolic link",
         [](const std::string& log, const std::string& victim) {
             ASSERT_EQ(::symlink((victim + ".absent").c_str(), log.c_str()), 0);
         },
         "a symbolic link", false},
        {"a hard link to another file",
         [](const std::string& log, const std::string& victim) { ASSERT_EQ(::link(victim.c_str(), log.c_str()), 0); },
         "it has other hard links", false},
        {"a FIFO", [](const std::string& log, const std::string&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
         "No such device or address", false},
        {"another user's file",
         [](const std::string& log, const std::string&) {
             SafetyWriteFile(log, "");
             ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         },
         "owned by another user", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.rootOnly && ::geteuid() != 0) continue;  // only root can give a file away
        const std::string log = dir.Path("UdpTcpQ74_" + std::to_string(++n) + ".log");
        const std::string victim = dir.Path("victim" + std::to_string(n));
        SafetyWriteFile(victim, "victim\n");
        c.prepare(log, victim);
        bool writing = false;
        const std::vector<std::string> records = SafetyLogOnce(log, &writing);
        EXPECT_EQ(SafetyReadFile(victim), "victim\n") << c.name;
        if (c.reason == nullptr) {
            EXPECT_TRUE(writing) << c.name;
            EXPECT_TRUE(records.empty()) << c.name;
            EXPECT_NE(SafetyReadFile(log).find("] the log's own line\n"), std::string::npos) << c.name;
            continue;
        }
        EXPECT_FALSE(writing) << c.name;
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_NE(records[0].find("Log file cannot be opened: " + log + " (" + c.reason + "); logging is off"),
                  std::string::npos)
            << c.name << ": " << records[0];
    }
}

// A new file is created for its owner to write and its group to read
// (0640 before the umask), never more.
TEST(LogFile, CreatesTheFileOwnerWritableOnly) {
    SafetyScratchDir dir;
    const std::string log = dir.Path("UdpTcpQ74_1.log");
    const mode_t old = ::umask(0);
    bool writing = false;
    (void)SafetyLogOnce(log, &writing);
    ::umask(old);
    ASSERT_TRUE(writing);
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Rotation renames without following links: a link waiting at the rotated
// name is replaced, not written through; a log whose name was swapped for a
// link is not renamed, and the link is not opened.
TEST(LogFile, RotationFollowsNoLink) {
    SafetyScratchDir dir;
    const std::string victim = dir.Path("victim");
    const std::wstring filler(1000, L'x');
    struct Case {
        const char* name;
        bool swapName;  // the log's own name becomes a link while it is open
    };
    for (Case c : {Case{"a link at the rotated name", false}, Case{"the log's name swapped for a link", true}}) {
        const std::string log = dir.Path(std::string("UdpTcpQ74_") + (c.swapName ? "2" : "1") + ".log");
        SafetyWriteFile(victim, "victim\n");
        ASSERT_EQ(::symlink(victim.c_str(), (log + ".1").c_str()), 0);
        std::vector<std::string> records;
        yall::ProcessLogger().SetHookForTest([&](int, const std::string& r) { records.push_back(r); });
        auto env = std::make_unique<fpdtest::ScopedEnv>("FPDCONN_LOG_MAX_MB", "1");
        {
            CLog log1(fpd::platform::AnsiToWide(log.c_str()));
            ASSERT_TRUE(log1.IsWriting());
            log1.warn(L"first");
            log1.Flush();
            if (c.swapName) {
                ASSERT_EQ(std::rename(log.c_str(), (log + ".moved").c_str()), 0);
                ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
            }
            for (int i = 0; i < 1500; ++i) log1.warn(L"line %d %s", i, filler.c_str());
        }
        env.reset();
        yall::ProcessLogger().SetHookForTest(nullptr);
        EXPECT_EQ(SafetyReadFile(victim), "victim\n") << c.name;
        struct stat st;
        if (!c.swapName) {
            // The link was replaced by the rotated file; the new file says so.
            ASSERT_EQ(::lstat((log + ".1").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
            EXPECT_NE(SafetyReadFile(log + ".1").find("] first\n"), std::string::npos);
            EXPECT_NE(SafetyReadFile(log).find("the earlier lines are in UdpTcpQ74_1.log.1"), std::string::npos);
            EXPECT_TRUE(records.empty());
        } else {
            // The open file goes on under its old inode; not renamed, the link
            // left alone.
            ASSERT_EQ(::lstat(log.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_NE(SafetyReadFile(log + ".moved").find("cannot be renamed to UdpTcpQ74_2.log.1 (the name no longer "
                                                    "refers to the log file); it goes on"),
                      std::string::npos);
            EXPECT_TRUE(records.empty());
        }
        ::unlink(victim.c_str());
    }
}
