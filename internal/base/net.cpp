// Host and port splitting with the usual rules.
#include "base/net.h"

#include "base/strings.h"

namespace base {

// Cuts an address into host and port at its last colon and joins the two back. "[::1]:80" gives
// host "::1" and port "80", and JoinHostPort restores the brackets because the host holds a colon.
// The port is not checked to be a number and may be empty, as in "host:".
Expected<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](const char* why) {
    // The precision bounds the print, since a string_view need not end in a NUL.
    return Fail(Sprintf("address %.*s: %s", static_cast<int>(addr.size()), addr.data(), why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  std::string_view host = addr.substr(0, colon);
  hp.port = std::string(addr.substr(colon + 1));
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close != host.size() - 1) {
      // "[host]x:port": the bracket must end the host.
      return fail(close + 1 < host.size() && host[close + 1] == ':' ? "too many colons in address"
                                                                    : "missing port in address");
    }
    host = host.substr(1, close - 1);
  } else {
    // Without brackets the split would be ambiguous, so "::1:80" is refused.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
      return fail("unexpected '[' or ']' in address");
  }
  if (hp.port.find('[') != std::string::npos || hp.port.find(']') != std::string::npos)
    return fail("unexpected '[' or ']' in address");
  hp.host = std::string(host);
  return hp;
}

// Expects the host without brackets, as SplitHostPort returns it; a bracketed IPv6 host would be
// wrapped twice.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.push_back('[');
    out.append(host);
    out.push_back(']');
  } else {
    out.append(host);
  }
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace base
