// Route status lines of a connection.
#include "server/route_status.h"

#include "base/bytes.h"
#include "base/spawn.h"
#include "ssh/connection/connection.h"

namespace server {

tunnelproto::RouteStatus RoutePublished(std::string_view domain, bool basic_auth) {
  tunnelproto::RouteStatus s;
  s.kind = tunnelproto::RouteStatus::Kind::kPublished;
  s.url = tunnelproto::RouteURL(domain);
  s.basic_auth = basic_auth;
  return s;
}

tunnelproto::RouteStatus RouteRemoved(std::string_view domain) {
  tunnelproto::RouteStatus s;
  s.kind = tunnelproto::RouteStatus::Kind::kRemoved;
  s.url = tunnelproto::RouteURL(domain);
  return s;
}

tunnelproto::RouteStatus RouteRefused(std::string reason) {
  tunnelproto::RouteStatus s;
  s.kind = tunnelproto::RouteStatus::Kind::kRefused;
  s.reason = std::move(reason);
  return s;
}

void RouteStatusWriter::Attach(std::shared_ptr<ssh::Channel> ch) {
  // A line meant for the channel before stays with it.
  if (channel_ != ch) pending_.reset();
  channel_ = std::move(ch);
}

void RouteStatusWriter::Detach() {
  channel_.reset();
  pending_.reset();
}

void RouteStatusWriter::Set(const tunnelproto::RouteStatus& status) {
  if (!channel_ || channel_->IsClosed()) return;
  std::string line = tunnelproto::EncodeRouteStatus(status);
  // Nothing waits: the line goes now when it fits, so it reaches the wire
  // before whatever the caller sends next (a forward's reply).
  if (!writing_ && channel_->TryWrite(base::AsBytes(line))) return;
  pending_ = std::move(line);
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(ex_, drain(), base::LogEscapes{"routeStatus"});
}

void RouteStatusWriter::Post(tunnelproto::RouteStatus status) {
  asio::post(ex_, [self = shared_from_this(), status = std::move(status)] { self->Set(status); });
}

asio::awaitable<void> RouteStatusWriter::drain() {
  auto self = shared_from_this();
  while (pending_ && channel_) {
    std::string line = std::move(*pending_);
    pending_.reset();
    auto ch = channel_;
    // Waits for the client's window; a channel that closes meanwhile ends
    // the wait, and what was still to be written is dropped.
    auto written = co_await ch->Write(base::AsBytes(line));
    if (!written && channel_ == ch) pending_.reset();
  }
  writing_ = false;
}

}  // namespace server
