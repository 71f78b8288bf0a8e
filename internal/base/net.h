// Host and port texts: splitting "host:port" (IPv6 hosts in brackets) and
// joining them back.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct HostPort {
  std::string host;  // brackets removed
  std::string port;
};

// Splits at the last colon; a host holding a colon must be enclosed in
// square brackets that span the whole host. Errors read
// "address %s: missing port in address", "address %s: too many colons in
// address" and the like.
Expected<HostPort> SplitHostPort(std::string_view addr);

// "host:port", the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace base
