// Text as it goes into the server's log lines: a peer's words cut and
// escaped, an error's text bounded.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"

namespace server {

// Text a peer chose (a bind address, a domain, a user name) as it goes
// into a log line: cut first, then escaped, so it stays one short line.
inline std::string LoggedPeerText(std::string_view s) { return base::EscapeControls(base::PeerText(s)); }

// An error's text in a log line. The errors of our own layers already cut
// what they quote of a peer, but a failed login lists every attempt's
// reason: the bound is a backstop, long enough that our own words after
// the quotes survive it.
inline constexpr size_t kLoggedErrorLimit = 4096;
inline std::string LoggedError(const base::Error& e) {
  return base::EscapeControls(base::PeerText(e.Message(), kLoggedErrorLimit));
}

}  // namespace server
