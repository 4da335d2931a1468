// fpdctl as a user runs it: bad options fail cleanly, a failed Open names its
// code, the demo passes with a small frame count, connect and sim work
// against the other side.
//
// Addresses: simulators on 127.0.3.5x, hosts on 127.0.3.15x, host ports 431xx.
#include "DemoSink.h"
#include "DetectorSimulator.h"
#include "fpdconn/FpdConnection.h"
#include "fpdconn/Version.h"
#include "sim/RawHost.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#ifndef FPDCTL_PATH
#error "FPDCTL_PATH names the fpdctl program under test"
#endif

namespace fs = std::filesystem;
using namespace fpd::sim;

namespace {

struct RunResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// A directory of the test's own, emptied first.
fs::path TestDir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    fs::path d = fs::temp_directory_path() / (std::string("fpdctl-test-") + info->test_suite_name() + "-" + info->name());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Runs fpdctl with the arguments (a shell word list); fpdctl ends by itself.
RunResult RunFpdctl(const std::string& arguments, const fs::path& dir) {
    const fs::path out = dir / "output.txt";
    const std::string cmd = std::string("\"") + FPDCTL_PATH + "\" " + arguments + " >\"" + out.string() + "\" 2>&1";
    const int status = std::system(cmd.c_str());
    RunResult r;
#ifdef _WIN32
    r.exitCode = status;
#else
    // A wait status: the exit code sits in the second byte when the program exited.
    r.exitCode = (status & 0x7F) == 0 ? (status >> 8) & 0xFF : -1;
#endif
    std::ifstream in(out);
    r.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Fpdctl, BadOptionsFailWithAMessage) {
    const fs::path dir = TestDir();
    struct Case { const char* args; const char* message; };
    const Case cases[] = {
        {"", "Usage: fpdctl <command>"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"demo --frames", "option '--frames' needs a value"},
        {"demo --frames none", "--frames: 'none' is not a number"},
        {"demo --frames 0", "--frames: '0' is not a number from 1"},
        {"demo --size 100", "--size: '100' is not a size WIDTHxHEIGHT"},
        {"demo --bogus", "unknown option '--bogus'"},
        {"demo --progress fancy", "--progress: 'fancy'"},
        {"demo --no-png=yes", "option '--no-png' takes no value"},
        {"demo --frames 3 --frames 4", "option '--frames' given twice"},
        {"demo stray", "unexpected argument 'stray'"},
        {"sim --handshake maybe", "--handshake: 'maybe'"},
        {"sim --ip 300.1.2.3", "--ip: '300.1.2.3' is not an IPv4 address"},
        {"connect --remote-ip 127.0.3.52", "--local-ip is required"},
        {"connect --local-ip 127.0.3.151 --remote-ip 127.0.3.52 --send 01020304", "a command is 5 to 1448 bytes"},
        {"connect --local-ip 127.0.3.151 --remote-ip 127.0.3.52 --send 0102zz0405", "is not hex bytes"},
    };
    for (const Case& c : cases) {
        const RunResult r = RunFpdctl(c.args, dir);
        EXPECT_EQ(r.exitCode, 2) << c.args << "\n" << r.output;
        EXPECT_TRUE(Contains(r.output, c.message)) << c.args << "\n" << r.output;
    }
    // Each command names its help.
    EXPECT_TRUE(Contains(RunFpdctl("sim --bogus", dir).output, "Try 'fpdctl sim --help'."));
    for (const char* cmd : {"demo", "sim", "connect"}) {
        const RunResult r = RunFpdctl(std::string(cmd) + " --help", dir);
        EXPECT_EQ(r.exitCode, 0) << cmd;
        EXPECT_TRUE(Contains(r.output, std::string("Usage: fpdctl ") + cmd + " [options]")) << r.output;
        EXPECT_TRUE(Contains(r.output, "Exit status:")) << r.output;
    }
}

TEST(Fpdctl, VersionOnEveryCommandIsTheLibrarysVersion) {
    const fs::path dir = TestDir();
    const std::string expected = std::string("fpdctl ") + FPDCONN_VERSION_STRING + "\n";
    for (const char* args : {"--version", "demo --version", "sim --version", "connect --version",
                             "sim --ip 127.0.3.59 --version"}) {
        const RunResult r = RunFpdctl(args, dir);
        EXPECT_EQ(r.exitCode, 0) << args;
        EXPECT_EQ(r.output, expected) << args;
    }
}

TEST(Fpdctl, FailedOpenNamesTheCodeAndItsMeaning) {
    const fs::path dir = TestDir();
    // An occupied detector, and a local port already taken.
    SimConfig cfg;
    cfg.ip = "127.0.3.54";
    cfg.handshakeMode = HandshakeMode::Occupied;
    CDetectorSimulator sim(cfg);
    ASSERT_TRUE(fpdtest::Started(sim));
    boost::asio::io_context io;
    boost::asio::ip::udp::socket taken(io, {boost::asio::ip::make_address("127.0.3.155"), 43120});

    struct Case { std::string args; const char* code; };
    const std::string log = " --log-dir " + dir.string() + " --listen 0";
    const Case cases[] = {
        {"connect --local-ip 127.0.3.154 --local-port 43110 --remote-ip 127.0.3.54" + log,
         "Open failed: 1008 (detector occupied"},
        {"connect --local-ip 127.0.3.155 --local-port 43120 --remote-ip 127.0.3.54" + log,
         "Open failed: 45 (local port in use"},
        {"connect --local-ip 127.0.3.153 --local-port 43112 --remote-ip 127.0.3.53" + log,  // nobody there
         "Open failed: 32 (general failure"},
    };
    for (const Case& c : cases) {
        const RunResult r = RunFpdctl(c.args, dir);
        EXPECT_EQ(r.exitCode, 3) << c.args << "\n" << r.output;
        EXPECT_TRUE(Contains(r.output, c.code)) << c.args << "\n" << r.output;
    }
}

TEST(Fpdctl, DemoWithAFewFramesVerifiesEveryFrame) {
    const fs::path dir = TestDir();
    const fs::path png = dir / "demo.png";
    const RunResult r = RunFpdctl("demo --frames 5 --size 320x240 --sim-ip 127.0.3.56 --local-ip 127.0.3.156 "
                            "--local-port 43130 --heartbeat-ms 100 --progress lines --png " + png.string() +
                                " --log-dir " + dir.string(),
                            dir);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* line : {"connection: command channel: Ok", "connection: image channel: Ok (4)",
                             "5 of 5 verified, 0 failed", "0 CRC, 0 order", "PASS: every frame verified",
                             "connection: image channel: Closed (0)", "release notice",
                             "picture of frame 4 written to"}) {
        EXPECT_TRUE(Contains(r.output, line)) << line << "\n" << r.output;
    }
    std::ifstream in(png, std::ios::binary);
    char sig[8] = {0};
    in.read(sig, 8);
    EXPECT_EQ(std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8), 0) << "a PNG file at " << png;
}

TEST(Fpdctl, ConnectSendsCommandsAndPrintsWhatArrives) {
    const fs::path dir = TestDir();
    SimConfig cfg;
    cfg.ip = "127.0.3.58";
    cfg.width = 64;
    cfg.height = 32;
    CDetectorSimulator sim(cfg);
    ASSERT_TRUE(fpdtest::Started(sim));
    DemoCommand identify;
    identify.tag = 5;
    identify.code = kCmdIdentify;
    const auto payload = EncodeDemoCommand(identify);
    std::ostringstream hex;
    for (uint8_t b : payload) hex << std::hex << (b < 16 ? "0" : "") << int(b);
    const RunResult r = RunFpdctl("connect --local-ip 127.0.3.158 --local-port 43140 --remote-ip 127.0.3.58 --listen 1 "
                            "--send " + hex.str() + " --image-send 67ab0102 --log-dir " + dir.string(),
                            dir);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "Open: 0 (success)")) << r.output;
    EXPECT_TRUE(Contains(r.output, "command channel: Ok")) << r.output;
    EXPECT_TRUE(Contains(r.output, "packet from 127.0.3.58:27888")) << r.output;
    EXPECT_TRUE(Contains(r.output, "(reply to Identify, tag 5, status 0, 64, 32, 16")) << r.output;
    EXPECT_TRUE(Contains(r.output, "SendImageSyncMsg 67 ab 01 02: returned 4")) << r.output;
    EXPECT_TRUE(sim.Core().WaitForImageBytes(4, 1000));
    EXPECT_TRUE(sim.Core().WaitForReleaseNotices(1, 1000));
}

TEST(Fpdctl, SimServesAConnectionUntilItsDurationEnds) {
    const fs::path dir = TestDir();
    RunResult simRun;
    std::thread simThread([&] {
        simRun = RunFpdctl("sim --ip 127.0.3.59 --duration 3 --size 64x48 --stream 2 --heartbeat-ms 100", dir);
    });
    CDemoSink sink;
    IFpdConnection* conn = CreateFpdConnectionObj();
    ASSERT_NE(conn, nullptr);
    std::vector<FpdAttr> attrs(3);
    attrs[0].id = ATTR_LOCAL_IP;
    std::strcpy(attrs[0].text, "127.0.3.159");
    attrs[1].id = ATTR_REMOTE_IP;
    std::strcpy(attrs[1].text, "127.0.3.59");
    attrs[2].id = ATTR_LOCAL_PORT;
    attrs[2].value = 43150;
    attrs.push_back(FpdAttr{});
    attrs[3].id = ATTR_LOG_DIR;
    std::strncpy(attrs[3].text, dir.string().c_str(), sizeof attrs[3].text - 1);
    FpdAttrList list{static_cast<int32_t>(attrs.size()), attrs.data()};
    int32_t rc = -1;
    for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {  // until the simulator listens
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rc = conn->Open(&list, &sink);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(sink.WaitForFrames(2, 3000));
    EXPECT_EQ(sink.Counters().framesVerified, 2u);
    conn->Close();
    DestroyFpdConnectionObj(conn);
    simThread.join();
    EXPECT_EQ(simRun.exitCode, 0) << simRun.output;
    EXPECT_TRUE(Contains(simRun.output, "handshake from 127.0.3.159:43150")) << simRun.output;
    EXPECT_TRUE(Contains(simRun.output, "1 x release notice")) << simRun.output;
    EXPECT_TRUE(Contains(simRun.output, "the detector sent 2 frames")) << simRun.output;
}
