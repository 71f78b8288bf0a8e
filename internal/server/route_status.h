// The route status lines of one connection (tunnelproto/route_status.h):
// written on the "tunnel-request" channel whose document the server
// stored, at most one line waiting behind the one being written, so a
// client that never reads costs at most two lines however often its
// route changes. Lines for a connection without such a channel are
// dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/asio.h"
#include "tunnelproto/route_status.h"

namespace ssh {
class Channel;
}

namespace server {

class RouteStatusWriter : public std::enable_shared_from_this<RouteStatusWriter> {
 public:
  // ex: the connection's strand; every member but Post runs on it.
  explicit RouteStatusWriter(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Lines go on ch from now on (the channel of the latest stored document).
  void Attach(std::shared_ptr<ssh::Channel> ch);
  // No more lines (the connection ends).
  void Detach();
  // Replaces whatever line still waits by this one: only the latest state
  // matters. Written at once when the channel has room, else when the
  // client's window lets it.
  void Set(const tunnelproto::RouteStatus& status);
  // Set, from any thread.
  void Post(tunnelproto::RouteStatus status);

 private:
  asio::awaitable<void> drain();

  asio::any_io_executor ex_;
  std::shared_ptr<ssh::Channel> channel_;
  std::optional<std::string> pending_;
  bool writing_ = false;
};

// The three kinds of line.
tunnelproto::RouteStatus RoutePublished(std::string_view domain, bool basic_auth);
tunnelproto::RouteStatus RouteRemoved(std::string_view domain);
tunnelproto::RouteStatus RouteRefused(std::string reason);

}  // namespace server
