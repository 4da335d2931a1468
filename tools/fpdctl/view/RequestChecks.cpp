/*
 * Decides from two header strings whether a request may be served. HostAllowed splits the Host
 * value into name and port and checks both; OriginAllowed then compares the Origin with that same
 * Host value.
 */
#include "RequestChecks.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace fpdctl {
namespace view {

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

bool HostAllowed(const std::string& hostHeader, uint16_t port) {
    std::string host = Lower(hostHeader), portText;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return false;
        // For "[::1]:8080" this leaves host "::1" and portText "8080". Without a port portText
        // stays empty, which is refused below.
        portText = close + 1 < host.size() && host[close + 1] == ':' ? host.substr(close + 2) : "";
        if (close + 1 < host.size() && host[close + 1] != ':') return false;
        host = host.substr(1, close - 1);
    } else {
        const size_t colon = host.rfind(':');
        if (colon != std::string::npos) {
            portText = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
    }
    // At most five digits reach stoul, so it neither throws nor overflows, and its result is
    // compared unnarrowed.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoul(portText) != port)
        return false;
    if (host == "localhost") return true;
    // An address, never a name: a name may be made to point here by whoever
    // controls it (DNS rebinding).
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

bool OriginAllowed(const std::string& origin, const std::string& host) {
    return origin.empty() || Lower(origin) == "http://" + Lower(host);
}

}  // namespace view
}  // namespace fpdctl
