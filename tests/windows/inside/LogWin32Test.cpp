// Wide log formats under the Windows C runtime: "%s" takes a wide string
// whichever printf rules mingw's runtime follows, and the log file gets the
// line in UTF-8 under a path built with the Windows separator.
#include "connection/ConnUdpTcp.h"
#include "platform/Platform.h"
#include "support/Log.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

TEST(Win32WideFormat, PercentSIsWideAndNarrowFormsStayNarrow) {
    const std::wstring addr = fpd::platform::AnsiToWide("127.0.5.1");
    EXPECT_EQ(FormatWide(L"DestIP = %s, DestPort = %d", addr.c_str(), 45000),
              L"DestIP = 127.0.5.1, DestPort = 45000");
    EXPECT_EQ(FormatWide(L"%S|%hs|%%s|%-6s|%02X|%u", "narrow", "hs", L"ab", 0xA5, 4294967295u),
              L"narrow|hs|%s|ab    |A5|4294967295");
    EXPECT_EQ(FormatWide(L"%s", L"caf\u00E9 \u20AC"), L"caf\u00E9 \u20AC");
    const std::wstring big(3000, L'x');
    EXPECT_EQ(FormatWide(L"<%s>", big.c_str()).size(), 3002u);
}

TEST(Win32Log, LineWithAWideAddressReachesHookAndFile) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "fpdconn-win-log";
    fs::create_directories(dir);
    std::wstring path = dir.wstring();
    if (!fpd::platform::IsPathSeparator(path.back())) path.push_back(fpd::platform::PathSeparator());
    path += L"UdpTcpQ74_45001.log";
    fs::remove(fs::path(path));

    std::unique_ptr<CConnUdpTcp> obj(new CConnUdpTcp);
    obj->CreateLogger(path);
    ASSERT_NE(obj->Logger(), nullptr);
    ASSERT_TRUE(obj->Logger()->IsWriting()) << obj->Logger()->Path();
    std::vector<std::wstring> lines;
    obj->Logger()->SetLineHookForTest([&](LogLevel, const std::wstring& l) { lines.push_back(l); });

    const char remoteIp[16] = "127.0.5.2";
    obj->Logger()->always(L"Open: DestIP = %s, DestPort = %d, local %s:%u",
                          fpd::platform::AnsiToWide(remoteIp).c_str(), 45002,
                          fpd::platform::AnsiToWide("127.0.5.1").c_str(), 45001u);
    obj->Logger()->SetLineHookForTest(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], L"Open: DestIP = 127.0.5.2, DestPort = 45002, local 127.0.5.1:45001");

    obj.reset();  // closes the file
    std::stringstream content;
    {
        std::ifstream in(fs::path(path), std::ios::binary);
        content << in.rdbuf();
    }  // closed before the removal: Windows does not remove an open file
    EXPECT_NE(content.str().find("Open: DestIP = 127.0.5.2, DestPort = 45002, local 127.0.5.1:45001"),
              std::string::npos)
        << content.str();
    fs::remove(fs::path(path));
}

TEST(Win32Records, FormattedRecordWithAWideArgument) {
    std::vector<std::string> records;
    yall::ProcessLogger().SetHookForTest([&](int, const std::string& r) { records.push_back(r); });
    yall::ProcessLogger()(2, yall::yall_string(2, "ConnUdpTcp", 77, L"Bind %s:%d failed",
                                               fpd::platform::AnsiToWide("127.0.5.3").c_str(), 45003));
    yall::ProcessLogger().SetHookForTest(nullptr);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "[2] ConnUdpTcp:77 Bind 127.0.5.3:45003 failed");
}

// A log folder whose name has a character outside ASCII (a user name in the
// profile path, say): the file is created under exactly that name.
TEST(Win32Log, FolderNameOutsideAscii) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / L"fpdconn-caf\u00E9-\u0416";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::wstring path = dir.wstring() + L"\\UdpTcpQ74_45004.log";
    {
        CLog log(path);
        EXPECT_TRUE(log.IsWriting());
        log.always(L"line %s", L"one");
    }
    EXPECT_TRUE(fs::exists(fs::path(path)));
    EXPECT_EQ(fs::file_size(fs::path(path)) > 0, true);
    fs::remove_all(dir);
}


// The size limit's rotation under Windows rules: the full file is renamed
// over an older "<name>.1" (a plain rename would refuse to replace it) and
// logging goes on in a new file that says so first.
TEST(Win32Log, RotationReplacesTheOlderFile) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / L"fpdconn-win-rotate";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::wstring path = dir.wstring() + L"\\UdpTcpQ74_45005.log";
    { std::ofstream(fs::path(path + L".1")) << "an older rotation\n"; }
    ASSERT_EQ(::_putenv_s("FPDCONN_LOG_MAX_MB", "1"), 0);
    {
        CLog log(path);
        ASSERT_TRUE(log.IsWriting());
        EXPECT_EQ(log.SizeLimit(), 1024u * 1024u);
        const std::wstring filler(4000, L'y');
        for (int i = 0; i < 300; ++i) log.warn(L"line %d %s", i, filler.c_str());
    }
    ASSERT_EQ(::_putenv_s("FPDCONN_LOG_MAX_MB", ""), 0);  // removes it
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const std::string older = read(fs::path(path + L".1")), newer = read(fs::path(path));
    EXPECT_EQ(older.find("an older rotation"), std::string::npos);
    EXPECT_LE(older.size(), 1024u * 1024u);
    EXPECT_NE(older.find(" line 0 y"), std::string::npos);
    EXPECT_NE(newer.substr(0, newer.find('\n')).find("Log file reached its size limit of 1 MiB; the earlier lines are "
                                                     "in UdpTcpQ74_45005.log.1"),
              std::string::npos)
        << newer.substr(0, 300);
    EXPECT_NE(newer.find(" line 299 y"), std::string::npos);
    fs::remove_all(dir);
}

// A reparse point (here a symbolic link) at the log's name is refused: the
// log stays off with one record, and the link's target is not written.
TEST(Win32Log, RefusesAReparsePointAtItsName) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / L"fpdconn-win-link";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::wstring target = dir.wstring() + L"\\victim.txt";
    const std::wstring path = dir.wstring() + L"\\UdpTcpQ74_45006.log";
    { std::ofstream(fs::path(target)) << "victim\n"; }
    if (::CreateSymbolicLinkW(path.c_str(), target.c_str(), 0x2 /* unprivileged create */) == 0 &&
        ::CreateSymbolicLinkW(path.c_str(), target.c_str(), 0) == 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "no symbolic links here (error " << ::GetLastError() << ")";
    }
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "the link is not shown as a reparse point here (Wine), attributes " << attributes;
    }
    std::vector<std::string> records;
    yall::ProcessLogger().SetHookForTest([&](int, const std::string& r) { records.push_back(r); });
    {
        CLog log(path);
        EXPECT_FALSE(log.IsWriting());
        log.always(L"must not reach the target");
    }
    yall::ProcessLogger().SetHookForTest(nullptr);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("(a reparse point (a link)); logging is off"), std::string::npos) << records[0];
    std::ifstream in(fs::path(target), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "victim\n");
    in.close();
    fs::remove_all(dir);
}
