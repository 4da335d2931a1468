// Shared pieces of fpdctl's commands: option parsing, value checks, result
// code texts, hex, a console that keeps a progress line apart from event
// lines, and the attribute list for Open.
#ifndef FPDCTL_CLI_H
#define FPDCTL_CLI_H

#include "fpdconn/FpdConnection.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fpdctl {

// A connection object, destroyed through the library.
struct ConnectionDeleter {
    void operator()(IFpdConnection* c) const { DestroyFpdConnectionObj(c); }
};
using ConnectionPtr = std::unique_ptr<IFpdConnection, ConnectionDeleter>;

// Exit codes of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;      // the job ran but did not succeed (e.g. a frame failed)
constexpr int kExitUsage = 2;       // a bad option or value
constexpr int kExitOpenFailed = 3;  // Open returned a non-zero code
constexpr int kExitSimFailed = 4;   // the simulator could not bind its sockets

struct OptionDef {
    const char* name;  // without the leading "--"
    const char* arg;   // the value's name in the help, or nullptr for a flag
    const char* help;
    bool repeatable = false;
};

class Args {
public:
    // Parses argv[first..] as --name value, --name=value and --flag.
    // False with a message for an unknown option, a missing value, a value
    // given to a flag, a repeated option that is not repeatable, or a
    // positional argument.
    bool Parse(int argc, char** argv, int first, const std::vector<OptionDef>& table, std::string* error);
    bool Has(const std::string& name) const { return m_values.count(name) != 0; }
    std::string Get(const std::string& name, const std::string& fallback = "") const;
    std::vector<std::string> GetAll(const std::string& name) const;

private:
    std::map<std::string, std::vector<std::string>> m_values;
};

// "Usage: fpdctl NAME [options]" with the option table.
std::string HelpText(const std::string& command, const std::string& summary, const std::vector<OptionDef>& table,
                     const std::string& epilogue);

// Prints "fpdctl CMD: MESSAGE" and the hint to --help on stderr; returns kExitUsage.
int UsageError(const std::string& command, const std::string& message);

// Value checks: false with a message naming the option.
bool ParseUint(const std::string& option, const std::string& text, uint64_t min, uint64_t max, uint64_t* out,
               std::string* error);
bool ParseSize(const std::string& option, const std::string& text, uint16_t* width, uint16_t* height,
               std::string* error);
bool ParseIpv4(const std::string& option, const std::string& text, std::string* error);
// Seconds with an optional fraction: "5", "0.5", ".25".
bool ParseSeconds(const std::string& option, const std::string& text, double min, double max, double* out,
                  std::string* error);
// Hex bytes, with or without spaces, colons or a 0x prefix: "01 02 0a", "01020A".
bool ParseHex(const std::string& option, const std::string& text, std::vector<uint8_t>* out, std::string* error);

// "32 (general failure: ...)".
std::string DescribeResult(int32_t code);

// A local command port P, from a random start in 47000..48998, such that P
// and P + 1 (the heartbeat port) can both be bound at ip now and accept(P)
// holds; 0 when none is found. Someone else may still take them before Open.
uint16_t FindFreePortPair(const std::string& ip, uint32_t seed, bool (*accept)(uint16_t, const void*) = nullptr,
                          const void* context = nullptr);

// The local address the kernel would send from towards remoteIp:port: a UDP
// socket connected there (which sends nothing) and its local address. Empty
// with a message when there is no route.
std::string LocalAddressTowards(const std::string& remoteIp, uint16_t port, std::string* error);

// The library's log file for a log directory (empty: the current one) and a
// local port, as the library names it; and that path made absolute, to show.
std::string LogFilePath(const std::string& dir, uint64_t port);
std::string ShownPath(const std::string& path);

// Up to maxBytes as "70 5f ab 9d ..." with the count of the rest.
std::string HexDump(const uint8_t* data, size_t length, size_t maxBytes);

// The attribute list for Open; strings are copied into the entries.
class AttrList {
public:
    void AddText(int32_t id, const std::string& text);
    void AddValue(int32_t id, int32_t value);
    const FpdAttrList* Get();

private:
    std::vector<FpdAttr> m_attrs;
    FpdAttrList m_list{};
};

// Standard output shared by a progress line and event lines: an event line
// first clears the progress line, and the next progress update redraws it.
// Safe for concurrent use (the sink prints from the library's threads).
class Console {
public:
    Console();
    void Line(const std::string& text);   // a whole line, with a time stamp when stamped
    void StampedLine(const std::string& text);  // "[  1.234 s] text"
    void Progress(const std::string& text);     // redraws the progress line (terminal only)
    void EndProgress();                          // leaves the progress line as it stands
    void ClearProgress();                        // removes the progress line
    double Seconds() const;                      // since the console was made

private:
    void ClearProgressLocked();
    std::mutex m_lock;  // guards everything below and the writes to stdout
    std::chrono::steady_clock::time_point m_start;
    std::string m_progress;  // shown now (empty: none)
};

}  // namespace fpdctl

#endif
