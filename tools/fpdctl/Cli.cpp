/*
 * Shared helpers of the fpdctl commands: they sort the command line into named values, turn option
 * text into checked numbers, addresses and bytes, choose local ports and addresses, and print
 * results. Args::Parse checks only option names and whether a value is present; what a value may
 * contain is left to the separate ParseUint, ParseSize, ParseIpv4, ParseSeconds and ParseHex.
 * Those return false with a message in *error and leave their outputs untouched on failure.
 * Console shares one mutex between its printing methods, so that ordinary lines and the redrawn
 * progress line do not mix.
 */
#include "Cli.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace fpdctl {

// Accepts "--name value" and "--name=value" and stops at the first bad argument. Options read
// before that one stay stored, so a false return does not mean an empty object.
bool Args::Parse(int argc, char** argv, int first, const std::vector<OptionDef>& table, std::string* error) {
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            *error = "unexpected argument '" + a + "'";
            return false;
        }
        std::string name = a.substr(2), value;
        bool inlineValue = false;
        // Only the first '=' splits, so "--a=b=c" is option a with value "b=c". "--a=" counts as
        // an inline empty value and does not consume the next argument.
        const size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        const OptionDef* opt = nullptr;
        for (const auto& s : table)
            if (name == s.name) opt = &s;
        if (opt == nullptr) {
            *error = "unknown option '--" + name + "'";
            return false;
        }
        if (opt->arg == nullptr) {
            if (inlineValue) {
                *error = "option '--" + name + "' takes no value";
                return false;
            }
        } else if (!inlineValue) {
            if (i + 1 >= argc) {
                *error = "option '--" + name + "' needs a value (" + opt->arg + ")";
                return false;
            }
            // The next argument is taken as it is, even when it starts with "--".
            value = argv[++i];
        }
        auto& slot = m_values[name];
        if (!slot.empty() && !opt->repeatable) {
            *error = "option '--" + name + "' given twice";
            return false;
        }
        // An option without a value stores an empty string, which is how its presence is recorded
        // and how a second use is noticed.
        slot.push_back(value);
    }
    return true;
}

// For a repeated option the last value wins. An option given without a value yields an empty
// string, not the fallback.
std::string Args::Get(const std::string& name, const std::string& fallback) const {
    auto it = m_values.find(name);
    return it == m_values.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> Args::GetAll(const std::string& name) const {
    auto it = m_values.find(name);
    return it == m_values.end() ? std::vector<std::string>() : it->second;
}

std::string HelpText(const std::string& command, const std::string& summary, const std::vector<OptionDef>& table,
                     const std::string& epilogue) {
    std::ostringstream out;
    out << "Usage: fpdctl " << command << " [options]\n\n" << summary << "\n\nOptions:\n";
    size_t width = 0;
    for (const auto& s : table)
        width = std::max(width, std::strlen(s.name) + (s.arg ? std::strlen(s.arg) + 1 : 0));
    for (const auto& s : table) {
        std::string left = std::string("--") + s.name + (s.arg ? std::string(" ") + s.arg : std::string());
        // width leaves out the leading "--", so the padding never goes negative and the longest
        // entry still gets 4 spaces: with "port N" as the longest, width is 6, left has 8
        // characters, and 6 + 4 - 8 + 2 = 4.
        out << "  " << left << std::string(width + 4 - left.size() + 2, ' ') << s.help << "\n";
    }
    if (!epilogue.empty()) out << "\n" << epilogue << "\n";
    return out.str();
}

int UsageError(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "fpdctl %s: %s\nTry 'fpdctl %s --help'.\n", command.c_str(), message.c_str(),
                 command.c_str());
    return kExitUsage;
}

bool ParseUint(const std::string& option, const std::string& text, uint64_t min, uint64_t max, uint64_t* out,
               std::string* error) {
    // Nineteen digits always fit in 64 bits, so std::stoull cannot throw. Testing the digits first
    // also keeps out the signs and leading blanks it would accept.
    const bool digits = !text.empty() && text.size() <= 19 &&
                        std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
    const uint64_t v = digits ? std::stoull(text) : 0;
    if (!digits || v < min || v > max) {
        *error = "--" + option + ": '" + text + "' is not a number from " + std::to_string(min) + " to " +
                 std::to_string(max);
        return false;
    }
    *out = v;
    return true;
}

bool ParseSize(const std::string& option, const std::string& text, uint16_t* width, uint16_t* height,
               std::string* error) {
    const size_t x = text.find_first_of("xX");
    uint64_t w = 0, h = 0;
    std::string ignored;
    // Each side is checked before the product, which is computed in 64 bits: 65535 x 65535 x 2 is
    // 8589672450 and is refused without wrapping. A second 'x', as in "10x20x30", fails because
    // "20x30" is not all digits. The inner messages are dropped in favour of one that shows the
    // whole text.
    if (x == std::string::npos || !ParseUint(option, text.substr(0, x), 1, 65535, &w, &ignored) ||
        !ParseUint(option, text.substr(x + 1), 1, 65535, &h, &ignored) || w * h * 2 > 0xFFFFFFFFull) {
        *error = "--" + option + ": '" + text + "' is not a size WIDTHxHEIGHT (1 to 65535 each, at most 4 GiB a frame)";
        return false;
    }
    *width = static_cast<uint16_t>(w);
    *height = static_cast<uint16_t>(h);
    return true;
}

bool ParseIpv4(const std::string& option, const std::string& text, std::string* error) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(text, ec);
    if (ec || text.size() > 15) {
        *error = "--" + option + ": '" + text + "' is not an IPv4 address";
        return false;
    }
    return true;
}

bool ParseSeconds(const std::string& option, const std::string& text, double min, double max, double* out,
                  std::string* error) {
    // Digits with at most one point; no sign, exponent or other spelling.
    size_t digits = 0, points = 0;
    bool plain = text.size() <= 20;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c))) ++digits;
        else if (c == '.' && points == 0) ++points;
        else plain = false;
    }
    // At least one digit is required, so "5." and ".5" pass but "." does not. Refused text becomes
    // -1 and is then caught by the range check, which works only while min is above -1.
    const double v = plain && digits > 0 ? std::stod(text) : -1;
    if (v < min || v > max) {
        char range[96];
        std::snprintf(range, sizeof range, "%g to %g", min, max);
        *error = "--" + option + ": '" + text + "' is not a number of seconds from " + range;
        return false;
    }
    *out = v;
    return true;
}

bool ParseHex(const std::string& option, const std::string& text, std::vector<uint8_t>* out, std::string* error) {
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The "0x" prefix is skipped wherever it appears, so "0x1F,0x2A" collects the digits 1F2A
        // and gives two bytes.
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            ++i;
            continue;
        }
        if (c == ' ' || c == ':' || c == ',' || c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            *error = "--" + option + ": '" + text + "' is not hex bytes";
            return false;
        }
        digits += c;
    }
    if (digits.empty() || digits.size() % 2 != 0) {
        *error = "--" + option + ": '" + text + "' is not a whole number of hex bytes";
        return false;
    }
    // The old content is dropped only now that all the text has passed.
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

std::string DescribeResult(int32_t code) {
    const char* text = "unknown result code";
    switch (code) {
    case FPD_OK: text = "success"; break;
    case FPD_ERR_INVALID_IP: text = "invalid IP address: the local or the remote address is not a valid IP address"; break;
    case FPD_ERR_GENERAL:
        text = "general failure: a socket could not be bound, the detector did not answer the handshake, "
               "or the image connection could not be made";
        break;
    case FPD_ERR_PORT_IN_USE: text = "local port in use: the command port or the heartbeat port (port + 1) is taken"; break;
    case FPD_ERR_OCCUPIED: text = "detector occupied: it serves another host"; break;
    default: break;
    }
    return std::to_string(code) + " (" + text + ")";
}

// Returns the even command port of a pair whose next port is free too, or 0 when the address is
// invalid or no pair fits. The sockets close on return, so the pair is not reserved for the
// caller.
uint16_t FindFreePortPair(const std::string& ip, uint32_t seed, bool (*accept)(uint16_t, const void*),
                          const void* context) {
    namespace bip = boost::asio::ip;
    boost::system::error_code ec;
    const bip::address address = bip::make_address(ip, ec);
    if (ec) return 0;
    boost::asio::io_context io;
    constexpr uint32_t kPairs = 1000;
    for (uint32_t i = 0; i < kPairs; ++i) {
        // The seed sets where the search starts, and it then goes once round the even ports 47000
        // to 48998: seed 1234 starts at 47000 + 2 * 234 = 47468.
        const uint16_t port = static_cast<uint16_t>(47000 + 2 * ((seed + i) % kPairs));
        if (accept != nullptr && !accept(port, context)) continue;
        bip::udp::socket command(io), heartBeat(io);
        command.open(bip::udp::v4(), ec);
        if (!ec) command.bind({address, port}, ec);
        if (ec) continue;
        // The command socket stays bound meanwhile, so both ports are free at the same time.
        heartBeat.open(bip::udp::v4(), ec);
        if (!ec) heartBeat.bind({address, static_cast<uint16_t>(port + 1)}, ec);
        if (!ec) return port;
    }
    return 0;
}

std::string LocalAddressTowards(const std::string& remoteIp, uint16_t port, std::string* error) {
    namespace bip = boost::asio::ip;
    boost::system::error_code ec;
    const bip::address_v4 remote = bip::make_address_v4(remoteIp, ec);
    boost::asio::io_context io;
    bip::udp::socket probe(io);
    if (!ec) probe.open(bip::udp::v4(), ec);
    // Connecting a UDP socket sends nothing; it makes the system pick a route and with it the
    // local address read below. The first failing step skips the rest, so ec still holds its
    // reason.
    if (!ec) probe.connect({remote, port}, ec);
    bip::udp::endpoint local;
    if (!ec) local = probe.local_endpoint(ec);
    if (ec) {
        *error = "no local address towards " + remoteIp + ": " + ec.message();
        return std::string();
    }
    return local.address().to_string();
}

std::string LogFilePath(const std::string& dir, uint64_t port) {
    const std::string name = "UdpTcpQ74_" + std::to_string(port) + ".log";
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The path is made absolute and tidied as text only, without following links or needing the file
// to exist. If that fails, the text comes back as given.
std::string ShownPath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path shown = std::filesystem::absolute(path, ec).lexically_normal();
    return ec ? path : shown.string();
}

// Shows at most maxBytes bytes and counts the rest: 20 bytes with a limit of 16 end in "... (4
// more)".
std::string HexDump(const uint8_t* data, size_t length, size_t maxBytes) {
    std::string out;
    char b[4];
    const size_t n = std::min(length, maxBytes);
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", data[i]);
        if (i) out += ' ';
        out += b;
    }
    if (length > n) out += " ... (" + std::to_string(length - n) + " more)";
    return out;
}

void AttrList::AddText(int32_t id, const std::string& text) {
    FpdAttr a{};
    a.id = id;
    // Text that is too long is cut; the zeroed struct and the size less one keep the last byte as
    // terminator.
    std::strncpy(a.text, text.c_str(), sizeof a.text - 1);
    m_attrs.push_back(a);
}

void AttrList::AddValue(int32_t id, int32_t value) {
    FpdAttr a{};
    a.id = id;
    a.value = value;
    m_attrs.push_back(a);
}

// The list points into this object's own storage. A later AddText or AddValue may move the
// entries, so call this after the last one and keep the object alive while the list is in use.
const FpdAttrList* AttrList::Get() {
    m_list.count = static_cast<int32_t>(m_attrs.size());
    m_list.attrs = m_attrs.data();
    return &m_list;
}

Console::Console() : m_start(std::chrono::steady_clock::now()) {}

double Console::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

// The caller must hold m_lock. The line is overwritten with as many blanks as it had characters.
void Console::ClearProgressLocked() {
    if (m_progress.empty()) return;
    std::fputs(("\r" + std::string(m_progress.size(), ' ') + "\r").c_str(), stdout);
    m_progress.clear();
}

void Console::Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A copy is needed because clearing empties m_progress; the progress text is put back under
    // the new line.
    const std::string progress = m_progress;
    ClearProgressLocked();
    std::fputs((text + "\n").c_str(), stdout);
    if (!progress.empty()) {
        std::fputs(progress.c_str(), stdout);
        m_progress = progress;
    }
    std::fflush(stdout);
}

void Console::StampedLine(const std::string& text) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%8.3f s] ", Seconds());
    // Line takes the lock itself; holding it here as well would deadlock, since std::mutex is not
    // recursive.
    Line(stamp + text);
}

void Console::Progress(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string padded = text;
    // A shorter text gets blanks to cover the tail of the previous one: 9 characters after 12 add
    // 3. The unpadded text is what is remembered.
    if (padded.size() < m_progress.size()) padded += std::string(m_progress.size() - padded.size(), ' ');
    std::fputs(("\r" + padded).c_str(), stdout);
    m_progress = text;
    std::fflush(stdout);
}

void Console::ClearProgress() {
    std::lock_guard<std::mutex> lock(m_lock);
    ClearProgressLocked();
    std::fflush(stdout);
}

// Unlike ClearProgress, this leaves the last progress text on the screen and moves below it.
void Console::EndProgress() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_progress.empty()) return;
    std::fputs("\n", stdout);
    m_progress.clear();
    std::fflush(stdout);
}

}  // namespace fpdctl
