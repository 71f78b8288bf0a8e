// The client's side of the route status lines (tunnelproto/route_status.h):
// the bytes of the metadata channel cut into lines with a bound on what an
// unfinished line may hold, and what the client logs for each line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "client/route_state.h"

namespace client {

// Holds at most tunnelproto::kMaxRouteStatusLine bytes of a line not yet
// ended: a longer line is dropped whole, up to and including its line
// feed, whatever the server sends.
class RouteLineSplitter {
 public:
  // on_line gets each line (without its line feed) that fits the bound;
  // on_dropped is called once for each line that did not.
  void Feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line,
            const std::function<void()>& on_dropped);

 private:
  std::string partial_;
  bool dropping_ = false;
};

// Logs what one session's server says of its route: "Route published: URL
// (Basic authentication)" or without the parenthesis, "Route not
// published: REASON", "Route removed: URL"; a line that cannot be read,
// and one that is too long, as a WARN limited to a few per minute (and
// the lines themselves to the usual burst of 20 in 10 s). Tells
// tracker (may be null) the state for session.
class RouteStatusLog {
 public:
  RouteStatusLog(std::shared_ptr<RouteTracker> tracker, uint64_t session);
  void Feed(std::string_view bytes);

 private:
  void line(std::string_view text);

  std::shared_ptr<RouteTracker> tracker_;
  uint64_t session_;
  RouteLineSplitter splitter_;
  base::LogLimiter warnings_;
  // A server that keeps changing its mind cannot flood the log either.
  base::LogLimiter lines_;
};

}  // namespace client
