// The checks of a request's Host and Origin headers, which stop DNS
// rebinding: every HTTP request and WebSocket upgrade passes both or gets 403.
#ifndef FPDCTL_VIEW_REQUESTCHECKS_H
#define FPDCTL_VIEW_REQUESTCHECKS_H

#include <cstdint>
#include <string>

namespace fpdctl {
namespace view {

// Whether a Host header names this server: localhost, an IP address, or
// the bound address, each with the server's port.
bool HostAllowed(const std::string& host, uint16_t port);
// Whether an Origin header (empty: none sent) fits the request's Host.
bool OriginAllowed(const std::string& origin, const std::string& host);

}  // namespace view
}  // namespace fpdctl

#endif
