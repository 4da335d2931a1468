// fpdctl: the command-line tool of the transport library.
#include "Cli.h"
#include "Commands.h"

#include "fpdconn/Version.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

const char kUsage[] =
    "Usage: fpdctl <command> [options]\n"
    "\n"
    "Commands:\n"
    "  demo      the main job without hardware: a simulated detector in this process streams\n"
    "            frames into a connection; every frame is verified, the last one saved as PNG\n"
    "  sim       the simulated detector alone, until interrupted, with its address and fault options\n"
    "  connect   a connection to a detector: prints state changes and received packets, sends\n"
    "            commands given in hex\n"
    "  view      a live view in the browser: frames, figures, channel states, log and a command\n"
    "            console, of a detector or of a simulated one (--sim)\n"
    "  help      this text; 'fpdctl help COMMAND' or 'fpdctl COMMAND --help' describes a command\n"
    "\n"
    "--version, alone or after any command, prints the version.\n";

// "--version" anywhere after the program name, so every command has it.
bool AsksForVersion(int argc, char** argv) {
    // Starts at 1 to skip the program name. Each argument is compared whole, without regard to its
    // place, so even one standing where an option's value belongs counts.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) return true;
    return false;
}

int Dispatch(int argc, char** argv) {
    const std::string cmd = argv[1];
    if (cmd == "demo") return fpdctl::RunDemo(argc, argv, 2);
    if (cmd == "sim") return fpdctl::RunSim(argc, argv, 2);
    if (cmd == "connect") return fpdctl::RunConnect(argc, argv, 2);
    if (cmd == "view") return fpdctl::RunView(argc, argv, 2);
    if (cmd == "help" && argc == 3 && std::strcmp(argv[2], "help") != 0) {
        // "fpdctl help COMMAND" is "fpdctl COMMAND --help".
        char help[] = "--help";
        char* asked[] = {argv[0], argv[2], help, nullptr};
        return Dispatch(3, asked);
    }
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
        std::fputs(kUsage, argc <= 3 ? stdout : stderr);
        return argc <= 3 ? fpdctl::kExitOk : fpdctl::kExitUsage;
    }
    std::fprintf(stderr, "fpdctl: unknown command '%s'\n\n%s", cmd.c_str(), kUsage);
    return fpdctl::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) {
            std::fputs(kUsage, stderr);
            return fpdctl::kExitUsage;
        }
        if (AsksForVersion(argc, argv)) {
            std::printf("fpdctl %s\n", FPDCONN_VERSION_STRING);
            return fpdctl::kExitOk;
        }
        return Dispatch(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fpdctl: %s\n", e.what());
        return fpdctl::kExitFailed;
    }
}
