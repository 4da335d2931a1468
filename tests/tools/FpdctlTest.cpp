// fpdctl as a user runs it: bad options fail cleanly, a failed Open names its
// code, the demo passes with a small frame count, connect and sim work
// against the other side.
//
// Addresses: simulators and hosts that open sockets each take an address of
// their own, and a host its ports, from common/Loopback.h.
#include "DemoSink.h"
#include "DetectorSimulator.h"
#include "fpdconn/FpdConnection.h"
#include "fpdconn/Version.h"
#include "common/Loopback.h"
#include "common/TestDir.h"
#include "sim/RawHost.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>
#include <cerrno>

#ifndef FPDCTL_PATH
#error "FPDCTL_PATH names the fpdctl program under test"
#endif

namespace fs = std::filesystem;
using namespace fpd::sim;

namespace {

// What one fpdctl run left behind, filled in by RunFpdctl. The -1 lies outside the 0 to 255 a
// POSIX exit code can hold, so a result that was not filled in cannot pass for success.
struct RunResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// A directory of the test's own, emptied first.
fs::path TestDir() {
    return fpdtest::TestDir("fpdctl-test-");
}

// Runs fpdctl with the arguments (a shell word list), in the current
// directory or in cwd; fpdctl ends by itself.
RunResult RunFpdctl(const std::string& arguments, const fs::path& dir, const fs::path& cwd = fs::path()) {
    // One fixed name per directory: the next run with the same dir overwrites it. Runs in sequence
    // may share a dir because the text is copied into the result; runs side by side need a dir
    // each.
    const fs::path out = dir / "output.txt";
    // The && keeps fpdctl from starting in the wrong place when the cd fails. The shell opens the
    // redirect after the cd, so with cwd given, dir has to be absolute for the output to land
    // where it is read back.
    const std::string cd = cwd.empty() ? "" : "cd \"" + cwd.string() + "\" && ";
    const std::string cmd =
        cd + "\"" + FPDCTL_PATH + "\" " + arguments + " >\"" + out.string() + "\" 2>&1";
    // Blocks until the shell is done, so the output file is complete before it is opened below.
    const int status = std::system(cmd.c_str());
    RunResult r;
#ifdef _WIN32
    r.exitCode = status;
#else
    // A wait status: the exit code sits in the second byte when the program exited.
    r.exitCode = (status & 0x7F) == 0 ? (status >> 8) & 0xFF : -1;
#endif
    // If the file could not be created, the output stays empty and the text checks of the caller
    // fail.
    std::ifstream in(out);
    r.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Runs the table one case after another, which is why a single directory does. Exit code 2 stands
// for options that were turned down, as opposed to 3 for an Open that failed.
TEST(Fpdctl, BadOptionsFailWithAMessage) {
    const fs::path dir = TestDir();
    // The message is a fragment to be found somewhere in the output, so the wording around it may
    // change without touching the table.
    struct Case { const char* args; const char* message; };
    // The fixed 127.0.3.x addresses may repeat here, since these runs are expected to end at the
    // option check. Several values sit just outside a limit: 0 frames where 1 is the least, and
    // 01020304, which is 4 bytes where 5 are needed.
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
        {"connect --local-ip 127.0.3.151", "--remote-ip is required"},
        {"connect --remote-ip 255.255.255.255", "--local-ip is required with the broadcast address"},
        {"help demo extra", "Usage: fpdctl <command>"},
        {"help frobnicate", "unknown command 'frobnicate'"},
        {"connect --local-ip 127.0.3.151 --remote-ip 127.0.3.52 --send 01020304", "a command is 5 to 1448 bytes"},
        {"connect --local-ip 127.0.3.151 --remote-ip 127.0.3.52 --send 0102zz0405", "is not hex bytes"},
        {"connect --local-ip 127.0.3.151 --remote-ip 127.0.3.52 --listen 1.2.3", "--listen: '1.2.3' is not a number of seconds"},
        {"connect --local-ip 127.0.3.151 --remote-ip 127.0.3.52 --stats 0", "--stats: '0' is not a number of seconds"},
    };
    for (const Case& c : cases) {
        // A null-free C string is enough for the arguments: the empty one of the first case runs
        // fpdctl bare, which counts as a usage error too.
        const RunResult r = RunFpdctl(c.args, dir);
        EXPECT_EQ(r.exitCode, 2) << c.args << "\n" << r.output;
        EXPECT_TRUE(Contains(r.output, c.message)) << c.args << "\n" << r.output;
    }
    // Each command names its help.
    EXPECT_TRUE(Contains(RunFpdctl("sim --bogus", dir).output, "Try 'fpdctl sim --help'."));
    for (const char* cmd : {"demo", "sim", "connect"}) {
        // r keeps its own copy of the text, so the second run below may overwrite output.txt and
        // the two texts can still be compared in full.
        const RunResult r = RunFpdctl(std::string(cmd) + " --help", dir);
        EXPECT_EQ(r.exitCode, 0) << cmd;
        EXPECT_TRUE(Contains(r.output, std::string("Usage: fpdctl ") + cmd + " [options]")) << r.output;
        EXPECT_TRUE(Contains(r.output, "Exit status:")) << r.output;
        // "fpdctl help COMMAND" is the same text.
        const RunResult asked = RunFpdctl(std::string("help ") + cmd, dir);
        EXPECT_EQ(asked.exitCode, 0) << cmd;
        EXPECT_EQ(asked.output, r.output) << cmd;
    }
}

// Compares the whole output, not a fragment, so a banner or a warning next to the version line
// fails the test.
TEST(Fpdctl, VersionOnEveryCommandIsTheLibrarysVersion) {
    const fs::path dir = TestDir();
    // Built from the macro in the library's header, so a new version number needs no change here.
    const std::string expected = std::string("fpdctl ") + FPDCONN_VERSION_STRING + "\n";
    // The last case puts an ordinary option first: --version has to win over it, and nothing is
    // simulated at that address, so the command must not go on to run.
    for (const char* args : {"--version", "demo --version", "sim --version", "connect --version",
                             "sim --ip 127.0.3.59 --version"}) {
        const RunResult r = RunFpdctl(args, dir);
        EXPECT_EQ(r.exitCode, 0) << args;
        EXPECT_EQ(r.output, expected) << args;
    }
}

// Each fault a user meets at Open: the code with its meaning, the progress
// while Open waits, the cause in a sentence and the log lines behind it. The
// cases run side by side (each waits up to about 2 s).
TEST(Fpdctl, FailedOpenNamesTheCodeAndTheCause) {
    const fs::path dir = TestDir();
    // Starts a simulator whose behaviour tune sets before construction. The caller holds the
    // returned pointer, which keeps the simulator up until the test ends. EXPECT is used because
    // the fatal ASSERT macros only work in functions that return void.
    auto startSim = [](const char* ip, std::function<void(SimConfig&)> tune) {
        SimConfig cfg;
        cfg.ip = ip;
        tune(cfg);
        auto sim = std::make_unique<CDetectorSimulator>(cfg);
        EXPECT_TRUE(fpdtest::Started(*sim));
        return sim;
    };
    using fpdtest::LoopbackAddress;
    // Separate addresses let the three simulators run at once on the same detector ports.
    const std::string occupiedIp = fpdtest::LoopbackAddress(), ignoringIp = fpdtest::LoopbackAddress(), refusingIp = fpdtest::LoopbackAddress();
    const std::string absentIp = fpdtest::LoopbackAddress();  // nothing answers there
    const std::string takenIp = fpdtest::LoopbackAddress(), takenPort = std::to_string(fpdtest::LoopbackPortPair());
    // The heartbeat port is the command port plus one, so a command port of 47000 goes with 47001.
    // This one is occupied below, while the command port stays free.
    const std::string takenHbPort = std::to_string(std::stoi(takenPort) + 1);
    // Takes a new address and a new port pair on each call. Two calls with the same remote
    // therefore describe two different hosts, which lets the cases run at the same time.
    auto hostArgs = [](const std::string& remote) {
        return "--local-ip " + fpdtest::LoopbackAddress() + " --local-port " + std::to_string(fpdtest::LoopbackPortPair()) +
               " --remote-ip " + remote;
    };
    // Kept in a variable because the expected messages need the port that was drawn; a second
    // hostArgs call would draw another one.
    const std::string unwritableArgs = hostArgs(occupiedIp);
    // "--local-port " is 13 characters long, and the 5 after it takes a five-digit port, so this
    // relies on the pair lying at 10000 or above.
    const std::string unwritablePort = unwritableArgs.substr(unwritableArgs.find("--local-port ") + 13, 5);
    // The three simulators fail a host at successive stages: this one answers the handshake with a
    // refusal, the next does not answer, and the last accepts the handshake but not the image
    // connection.
    const auto occupied = startSim(occupiedIp.c_str(), [](SimConfig& c) { c.handshakeMode = HandshakeMode::Occupied; });
    const auto ignoring = startSim(ignoringIp.c_str(), [](SimConfig& c) { c.handshakeMode = HandshakeMode::Ignore; });
    const auto refusing = startSim(refusingIp.c_str(), [](SimConfig& c) { c.imageAcceptMode = ImageAcceptMode::Refuse; });
    // The context is not run: the socket needs it only for construction, which also binds the
    // port. The socket stays open to the end of the test, so the port is still taken when the runs
    // reach it.
    boost::asio::io_context io;
    // The heartbeat port of the pair is taken.
    boost::asio::ip::udp::socket taken(io, {boost::asio::ip::make_address(takenIp),
                                            static_cast<uint16_t>(std::stoi(takenHbPort))});
    // A plain file used as the parent of a log directory. Opening a path below it fails with
    // ENOTDIR even for root, whom a directory without write permission would not stop.
    const fs::path notADir = dir / "a-file";
    { std::ofstream(notADir) << "x"; }
    // Taken from the system's own error texts, because their wording differs between platforms.
    const std::string inUse = boost::system::error_code(boost::asio::error::address_in_use).message();
    const std::string refused = boost::system::error_code(boost::asio::error::connection_refused).message();
    // The start of the log line written when an attempt times out; its occurrences are counted
    // below.
    const std::string handshakeTimeouts = "[warn] Handshake timeout! DestIP = ";

    struct Case {
        // The name also becomes the run's directory, so it has to be unique and usable as a path.
        std::string name, args;
        // Fragments that must each occur somewhere in the output; their order is not checked.
        std::vector<std::string> expected;
        // The exact number of timeout warnings: 3 where nothing answers, 0 where the detector
        // answers or the bind fails before a handshake is due.
        size_t handshakeTimeouts;
    };
    // The unwritable case targets the occupied detector on purpose: the run must report the lost
    // log and still name the 1008 that ended Open.
    const std::vector<Case> cases = {
        {"occupied", hostArgs(occupiedIp),
         {"Open failed: 1008 (detector occupied", "cause: the detector answered that it serves another host",
          "[warn] Handshake failed(FPD occupied)! DestIP = " + occupiedIp + ", DestPort = 27888"},
         0},
        {"port", "--local-ip " + takenIp + " --local-port " + takenPort + " --remote-ip " + occupiedIp,
         {"Open failed: 45 (local port in use", "cause: the heartbeat port could not be bound",
          "UDP port is in use, errcode = ", "(" + takenIp + ":" + takenHbPort + ": " + inUse + ")",
          "[warn] Setup HeartBeat Connection failed! SrcIP = " + takenIp + ", SrcHeartBeatPort = " + takenHbPort},
         0},
        {"absent", hostArgs(absentIp),
         {"Open failed: 32 (general failure", "Open: handshake attempt 1 of 3", "Open: handshake attempt 3 of 3",
          "cause: nothing answered the handshake (3 attempts)"},
         3},
        {"ignored", hostArgs(ignoringIp),
         {"Open failed: 32 (general failure", "Open: handshake attempt 2 of 3",
          "cause: nothing answered the handshake (3 attempts)"},
         3},
        {"refused", hostArgs(refusingIp),
         {"Open failed: 32 (general failure", "Open: image connection attempt 3 of 3",
          "cause: the detector answered the handshake, but the image connection failed 3 times",
          "[warn] tcp_connect_handler code:" + std::to_string(ECONNREFUSED) + " (" + refused + ")",
          "[warn] Setup Tcp connection failed! DestIP = " + refusingIp + ", DestPort = 27999"},
         0},
        {"unwritable", unwritableArgs + " --log-dir " +
                           (notADir / "logs").string(),
         {"Open failed: 1008", "Log file cannot be opened: " + (notADir / "logs" / ("UdpTcpQ74_" + unwritablePort + ".log")).string() +
                                   " (" + std::generic_category().message(ENOTDIR) + "); logging is off",
          "library log " + (notADir / "logs" / ("UdpTcpQ74_" + unwritablePort + ".log")).string() + ": not written"},
         0},
    };
    // Sized before the threads start, so the vector does not move and each thread writes an
    // element of its own without a lock.
    std::vector<RunResult> results(cases.size());
    std::vector<std::thread> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        // i is copied because the loop changes it while the threads run. The rest is captured by
        // reference and outlives the threads, which are joined below.
        runs.emplace_back([&, i] {
            // A directory per case keeps the parallel runs from overwriting each other's
            // output.txt.
            const fs::path own = dir / cases[i].name;
            fs::create_directories(own);
            // The unwritable case brings its own --log-dir, and adding a second would give an
            // option twice, which fpdctl rejects for --frames in the test above.
            const std::string log = Contains(cases[i].args, "--log-dir") ? "" : " --log-dir " + own.string();
            results[i] = RunFpdctl("connect " + cases[i].args + log + " --listen 0", own);
        });
    }
    // The results may be read only after this, when the threads have finished writing them.
    for (auto& t : runs) t.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const RunResult& r = results[i];
        // 3 is the status of a failed Open, whatever its cause; the causes are told apart by the
        // text alone.
        EXPECT_EQ(r.exitCode, 3) << c.name << "\n" << r.output;
        for (const auto& e : c.expected) EXPECT_TRUE(Contains(r.output, e)) << c.name << ": " << e << "\n" << r.output;
        size_t timeouts = 0;
        // Steps from match to match. With warnings for attempts 1, 2 and 3 the loop body runs
        // three times and the fourth search returns npos.
        for (size_t p = r.output.find(handshakeTimeouts); p != std::string::npos;
             p = r.output.find(handshakeTimeouts, p + 1))
            ++timeouts;
        EXPECT_EQ(timeouts, c.handshakeTimeouts) << c.name << "\n" << r.output;
        // With a usable directory the output must name the log file and quote its lines. The
        // unwritable case has no such file, and its "not written" text is already in its expected
        // list.
        if (c.name != "unwritable") {
            const std::string port = c.args.substr(c.args.find("--local-port ") + 13, 5);
            EXPECT_TRUE(Contains(r.output, "library log " + (dir / c.name / ("UdpTcpQ74_" + port + ".log")).string() +
                                               ", its lines since Open began:"))
                << c.name << "\n" << r.output;
        }
    }
    // To the host this case looks like the absent one. The simulator's count shows that the
    // handshakes did arrive and that the timeouts came from its silence.
    EXPECT_GE(ignoring->Core().Count(HostPacketKind::Handshake), 3u);  // it saw them, and said nothing
}

// Without --local-port, connect takes a free pair itself and says which;
// --stats prints rates and counts; heartbeats count once even when shown;
// a normal close reads "closed".
TEST(Fpdctl, ConnectPicksItsPortsAndPrintsStats) {
    const fs::path dir = TestDir();
    SimConfig cfg;
    cfg.ip = fpdtest::LoopbackAddress();
    const std::string hostIp = fpdtest::LoopbackAddress();
    // At one heartbeat per 100 ms, the 1.2 s of listening hold about 12, well over the 3 asked for
    // at the end.
    cfg.heartBeatIntervalMs = 100;
    cfg.width = 64;
    cfg.height = 48;
    CDetectorSimulator sim(cfg);
    ASSERT_TRUE(fpdtest::Started(sim));
    sim.StartStream(0, 64, 48, 50);  // frames flow once the image connection exists
    const RunResult r = RunFpdctl("connect --local-ip " + hostIp + " --remote-ip " + cfg.ip + " --listen 1.2 --stats 0.25 "
                                  "--show-heartbeats --log-dir " + dir.string(),
                                  dir);
    sim.StopStream();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    int command = 0, heartBeat = 0;
    const size_t portsAt = r.output.find("local ports ");
    // Fatal, because npos as an offset would send the sscanf below outside the string.
    ASSERT_NE(portsAt, std::string::npos) << r.output;
    ASSERT_EQ(std::sscanf(r.output.c_str() + portsAt, "local ports %d (command) and %d (heartbeat), a free pair",
                          &command, &heartBeat), 2)
        << r.output;
    // The command port ends at 48998 so that its partner, one higher, still fits at 48999.
    EXPECT_GE(command, 47000);
    EXPECT_LE(command, 48998);
    EXPECT_EQ(heartBeat, command + 1);
    const std::string port = std::to_string(command);
    // The port just parsed has to turn up again in the Open line and in the log's file name, so
    // the three cannot disagree.
    EXPECT_TRUE(Contains(r.output, "Open " + hostIp + ":" + port + " -> " + cfg.ip + ":27888; library log " +
                                       (dir / ("UdpTcpQ74_" + port + ".log")).string()))
        << r.output;
    EXPECT_TRUE(sim.Core().WaitForHandshakes(1, 1000));
    // The simulator's record is the independent witness: the handshake really came from the port
    // that fpdctl printed.
    EXPECT_EQ(sim.Core().Packets(HostPacketKind::Handshake)[0].from.port, command);

    // "stats over S s: image U units/s, M MB/s; C command packets, H heartbeats, N state changes"
    size_t lines = 0;
    double units = 0;
    // Visits each stats line by searching on from one character past the last match.
    for (size_t at = r.output.find("stats over "); at != std::string::npos; at = r.output.find("stats over ", at + 1)) {
        double seconds = 0, rate = 0, mbs = 0;
        int packets = 0, beats = 0, changes = 0;
        ASSERT_EQ(std::sscanf(r.output.c_str() + at,
                              "stats over %lf s: image %lf units/s, %lf MB/s; %d command packets, %d heartbeats, "
                              "%d state changes",
                              &seconds, &rate, &mbs, &packets, &beats, &changes),
                  6)
            << r.output.substr(at, 120);
        ++lines;
        EXPECT_GE(seconds, 0.25);
        // A sum of rates, not a number of units. It serves only to show that at least one interval
        // saw image data.
        units += rate;
    }
    // 1.2 s at 0.25 s per line gives 4 full intervals; the bounds of 2 and 5 leave room for a slow
    // machine and for a last line at the end.
    EXPECT_GE(lines, 2u) << r.output;
    EXPECT_LE(lines, 5u) << r.output;
    EXPECT_GT(units, 0) << r.output;
    // Shown heartbeats are not also counted as command-channel packets.
    const size_t summaryAt = r.output.find("closed; received ");
    ASSERT_NE(summaryAt, std::string::npos) << r.output;
    // Started at -1 so that a value which was not parsed cannot look like the count of 0 expected
    // below.
    int packets = -1, beats = -1;
    ASSERT_EQ(std::sscanf(r.output.c_str() + summaryAt, "closed; received %d command-channel packets, %d heartbeats",
                          &packets, &beats),
              2);
    // No command is sent here, so heartbeats are the traffic to expect on the command channel. A
    // heartbeat counted in both places would make this number positive.
    EXPECT_EQ(packets, 0) << r.output;
    EXPECT_GE(beats, 3) << r.output;
    EXPECT_TRUE(Contains(r.output, "(heartbeat)")) << r.output;
    EXPECT_TRUE(Contains(r.output, "command channel: closed")) << r.output;
    EXPECT_FALSE(Contains(r.output, "not Ok")) << r.output;
}

// Without --local-ip, connect binds to the source address of the route to
// the detector (127.0.0.1 for any loopback address), says so, and the
// detector sees the handshake from there.
TEST(Fpdctl, ConnectWithoutLocalIpTakesTheRoutesAddress) {
    const fs::path dir = TestDir();
    SimConfig cfg;
    cfg.ip = fpdtest::LoopbackAddress();
    CDetectorSimulator sim(cfg);
    ASSERT_TRUE(fpdtest::Started(sim));
    // --local-port is left out as well, so the run also has to find a free port pair at the
    // address it worked out.
    const RunResult r = RunFpdctl("connect --remote-ip " + cfg.ip + " --listen 0.2 --log-dir " + dir.string(), dir);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "local address 127.0.0.1, the route's towards " + cfg.ip + " (--local-ip ADDR to choose)"))
        << r.output;
    // Stops at the colon because the port is not known in advance.
    EXPECT_TRUE(Contains(r.output, "Open 127.0.0.1:")) << r.output;
    // Fatal, since the next line reads the first recorded handshake and needs one to be there.
    ASSERT_TRUE(sim.Core().WaitForHandshakes(1, 1000));
    EXPECT_EQ(sim.Core().Packets(HostPacketKind::Handshake)[0].from.ip, "127.0.0.1");
}

TEST(Fpdctl, DemoWithAFewFramesVerifiesEveryFrame) {
    const fs::path dir = TestDir();
    const fs::path png = dir / "demo.png";
    const std::string simIp = fpdtest::LoopbackAddress(), hostIp = fpdtest::LoopbackAddress();
    // Drawn here rather than left to fpdctl, because the log name and the heartbeat port checked
    // below derive from it.
    const uint16_t port = fpdtest::LoopbackPortPair();
    // The log goes into the current directory.
    const RunResult r = RunFpdctl("demo --frames 5 --size 320x240 --sim-ip " + simIp + " --local-ip " + hostIp +
                                  " --local-port " + std::to_string(port) + " --heartbeat-ms 100 --progress lines --png " + png.string(),
                                  dir, dir);
    // Fatal: after a failed demo the checks below would only repeat the same failure.
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const fs::path log = dir / ("UdpTcpQ74_" + std::to_string(port) + ".log");
    // Frames count from 0, so the last of 5 is frame 4. The line break after the log path makes
    // sure that nothing follows the path on its line.
    for (const std::string& line : std::vector<std::string>{"connection: command channel: Ok", "connection: image channel: Ok (4)",
                                   "5 of 5 verified, 0 failed", "0 CRC, 0 order", "PASS: every frame verified",
                                   "connection: image channel: Closed (0)", "release notice",
                                   "picture of frame 4 written to", "connection: command channel: closed",
                                   "heartbeat port " + std::to_string(port + 1) + "; library log " + log.string() + "\n"}) {
        EXPECT_TRUE(Contains(r.output, line)) << line << "\n" << r.output;
    }
    EXPECT_TRUE(fs::exists(log));
    // A run that picks its ports takes a pair whose log file does not exist
    // yet: a file per run.
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    // The runs follow one another, so they can share both addresses. The first leaves a log named
    // after its port pair, and the second must then pass over that pair; reusing it would leave
    // one file instead of two.
    for (int run = 0; run < 2; ++run) {
        const RunResult again = RunFpdctl("demo --frames 1 --size 64x48 --sim-ip " + simIp + " --local-ip " + hostIp +
                                          " --progress none --no-png --quiet-sim --log-dir " + logs.string(),
                                          dir);
        EXPECT_EQ(again.exitCode, 0) << again.output;
    }
    size_t files = 0;
    // Adds 1 for a .log file and 0 for anything else in the directory.
    for (const auto& entry : fs::directory_iterator(logs)) files += entry.path().extension() == ".log";
    EXPECT_EQ(files, 2u);
    std::ifstream in(png, std::ios::binary);
    // Zeroed first, so a missing or too short file fails the comparison with the 8-byte PNG
    // signature instead of comparing stray memory.
    char sig[8] = {0};
    in.read(sig, 8);
    EXPECT_EQ(std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8), 0) << "a PNG file at " << png;
}

TEST(Fpdctl, ConnectSendsCommandsAndPrintsWhatArrives) {
    const fs::path dir = TestDir();
    SimConfig cfg;
    cfg.ip = fpdtest::LoopbackAddress();
    const std::string host = "--local-ip " + fpdtest::LoopbackAddress() + " --local-port " +
                             std::to_string(fpdtest::LoopbackPortPair());
    // The size comes back in the reply to Identify, checked below as "64, 32, 16".
    cfg.width = 64;
    cfg.height = 32;
    CDetectorSimulator sim(cfg);
    ASSERT_TRUE(fpdtest::Started(sim));
    DemoCommand identify;
    // The tag is echoed in the reply, which ties the printed answer to this command.
    identify.tag = 5;
    identify.code = kCmdIdentify;
    const auto payload = EncodeDemoCommand(identify);
    std::ostringstream hex;
    // The 0 in front keeps two digits per byte: 5 becomes "05", where a bare "5" would shift the
    // digits after it. The int conversion prints a number instead of a character.
    for (uint8_t b : payload) hex << std::hex << (b < 16 ? "0" : "") << int(b);
    const RunResult r = RunFpdctl("connect " + host + " --remote-ip " + cfg.ip + " --listen 1 "
                            "--send " + hex.str() + " --image-send 67ab0102 --log-dir " + dir.string(),
                            dir);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "Open: 0 (success)")) << r.output;
    EXPECT_TRUE(Contains(r.output, "command channel: Ok")) << r.output;
    EXPECT_TRUE(Contains(r.output, "packet from " + cfg.ip + ":27888")) << r.output;
    EXPECT_TRUE(Contains(r.output, "(reply to Identify, tag 5, status 0, 64, 32, 16")) << r.output;
    EXPECT_TRUE(Contains(r.output, "SendImageSyncMsg 67 ab 01 02: returned 4")) << r.output;
    // The 4 bytes of 67ab0102 as the simulator received them. fpdctl has ended by now, so the wait
    // covers data still on its way through the simulator.
    EXPECT_TRUE(sim.Core().WaitForImageBytes(4, 1000));
    EXPECT_TRUE(sim.Core().WaitForReleaseNotices(1, 1000));
}

TEST(Fpdctl, SimServesAConnectionUntilItsDurationEnds) {
    const fs::path dir = TestDir();
    const std::string simIp = fpdtest::LoopbackAddress(), hostIp = fpdtest::LoopbackAddress();
    const uint16_t hostPort = fpdtest::LoopbackPortPair();
    // Written by the thread and declared ahead of it; it may be read only after the join.
    RunResult simRun;
    // The simulator runs for its full 3 seconds and RunFpdctl blocks that long, so it needs a
    // thread of its own while the host side runs here.
    std::thread simThread([&] {
        simRun = RunFpdctl("sim --ip " + simIp + " --duration 3 --size 64x48 --stream 2 --heartbeat-ms 100", dir);
    });
    // Declared before the connection is opened and destroyed after it, so the callbacks have a
    // live object to go to.
    CDemoSink sink;
    IFpdConnection* conn = CreateFpdConnectionObj();
    ASSERT_NE(conn, nullptr);
    std::vector<FpdAttr> attrs(3);
    attrs[0].id = ATTR_LOCAL_IP;
    std::strcpy(attrs[0].text, hostIp.c_str());
    attrs[1].id = ATTR_REMOTE_IP;
    std::strcpy(attrs[1].text, simIp.c_str());
    attrs[2].id = ATTR_LOCAL_PORT;
    attrs[2].value = hostPort;
    attrs.push_back(FpdAttr{});
    attrs[3].id = ATTR_LOG_DIR;
    // strncpy adds no terminator when the path fills the field, so one byte less is offered and
    // the last byte of the fresh FpdAttr stays as it was.
    std::strncpy(attrs[3].text, dir.string().c_str(), sizeof attrs[3].text - 1);
    // Holds a bare pointer into attrs, so it is made after the last push_back; a later one could
    // move the elements and leave the pointer dangling.
    FpdAttrList list{static_cast<int32_t>(attrs.size()), attrs.data()};
    // Nonzero so that the loop is entered. It ends at the first successful Open or after five
    // tries, each preceded by a 100 ms pause.
    int32_t rc = -1;
    for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {  // until the simulator listens
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rc = conn->Open(&list, &sink);
    }
    EXPECT_EQ(rc, 0);
    // --stream 2 limits the simulator to two frames, so the count below can be exact.
    EXPECT_TRUE(sink.WaitForFrames(2, 3000));
    EXPECT_EQ(sink.Counters().framesVerified, 2u);
    // Closed while the simulator still runs, since its summary is expected to list the release
    // notice that closing sends.
    conn->Close();
    DestroyFpdConnectionObj(conn);
    simThread.join();
    EXPECT_EQ(simRun.exitCode, 0) << simRun.output;
    EXPECT_TRUE(Contains(simRun.output, "handshake from " + hostIp + ":" + std::to_string(hostPort))) << simRun.output;
    EXPECT_TRUE(Contains(simRun.output, "1 x release notice")) << simRun.output;
    EXPECT_TRUE(Contains(simRun.output, "the detector sent 2 frames")) << simRun.output;
}
