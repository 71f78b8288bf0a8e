// The route status lines: what the server writes on a connection's
// "tunnel-request" channel when the route of that connection's tunnel is
// published, removed or refused. One compact JSON object per line, ended
// by a line feed:
//
//   {"route":"published","url":"https://app.example.org/","basic_auth":true}
//   {"route":"removed","url":"https://app.example.org/"}
//   {"route":"refused","reason":"..."}
//
// A line never carries a password or a hash. A client that reads and
// discards the channel (as the metadata protocol asks) is not affected.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tunnelproto {

// The longest line either side handles: the server cuts a reason to fit,
// the client drops a longer line unread.
inline constexpr size_t kMaxRouteStatusLine = 1024;

struct RouteStatus {
  enum class Kind { kPublished, kRemoved, kRefused };
  Kind kind = Kind::kRefused;
  std::string url;         // published, removed
  bool basic_auth = false;  // published
  std::string reason;      // refused
};

// "https://" + domain + "/": the address the route serves.
std::string RouteURL(std::string_view domain);

// The line of status, line feed included; a reason too long for
// kMaxRouteStatusLine is cut (never inside a UTF-8 sequence).
std::string EncodeRouteStatus(const RouteStatus& status);

// Decodes one line (its line feed taken off): a JSON object whose "route"
// is "published" or "removed" with a string "url" (and for published an
// optional boolean "basic_auth"), or "refused" with an optional string
// "reason". Other members are ignored. Fails (kParse) on anything else.
base::Expected<RouteStatus> DecodeRouteStatus(std::string_view line);

}  // namespace tunnelproto
