// Shared internals of the front end and the tunnel registry: the state one
// SSH connection keeps on its strand, and the tunnel listener.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/async_event.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "server/port_pool.h"
#include "server/ssh_server.h"
#include "ssh/connection/connection.h"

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

class TunnelListener {
 public:
  TunnelListener(asio::ip::tcp::acceptor acceptor, std::shared_ptr<PortPool> pool, int64_t port)
      : acceptor_(std::move(acceptor)), pool_(std::move(pool)), port_(port) {}
  asio::ip::tcp::acceptor& Acceptor() { return acceptor_; }
  // Closes the socket and then gives the port back, once; call on the
  // listener's own strand. The accept task then ends.
  void CloseAndReleaseNow() {
    asio::error_code ec;
    closed_ = true;
    acceptor_.close(ec);
    if (!released_) {
      released_ = true;
      pool_->Release(port_);
    }
  }
  // The same from another strand: the socket closes on its own strand
  // before the port goes back, so nobody is handed a port still listened on.
  void CloseAndRelease() {
    asio::post(acceptor_.get_executor(), [self = weak_self_.lock()] {
      if (self) self->CloseAndReleaseNow();
    });
  }
  bool IsClosed() const { return closed_; }
  static std::shared_ptr<TunnelListener> Make(asio::ip::tcp::acceptor a, std::shared_ptr<PortPool> pool,
                                              int64_t port) {
    auto l = std::make_shared<TunnelListener>(std::move(a), std::move(pool), port);
    l->weak_self_ = l;
    return l;
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<PortPool> pool_;
  int64_t port_;
  std::weak_ptr<TunnelListener> weak_self_;
  bool closed_ = false;
  bool released_ = false;
};

// One metadata channel as the forward handler needs to see it.
struct MetadataChannel {
  std::shared_ptr<ssh::Channel> channel;
  bool first_read_done = false;
  bool processing = false;
};

// Per SSH connection; touched only on the connection's strand.
struct SSHServer::ConnState {
  ConnState(std::string k, asio::any_io_executor ex) : key(std::move(k)), log("(conn=" + key + ")"), wake(ex) {}
  std::string key;
  // The lines a peer's repeated requests and channels cause.
  base::LogLimiter log;
  // Metadata channels still open; each leaves when it ends.
  std::vector<std::shared_ptr<MetadataChannel>> metadata_channels;
  // Metadata channels handed to their task before it has run (so that
  // pipelined opens are counted at once).
  int metadata_starting = 0;
  // Forwarded channels opened to the client and not yet answered.
  int forwards_unanswered = 0;
  // Why the connection's latest document was refused; empty when it was
  // stored (or none was sent).
  std::string metadata_refused;
  int forwards_in_flight = 0;
  // Every listener the connection opened: its clean-up closes them and
  // frees their ports first, before it waits for anything.
  std::vector<std::shared_ptr<TunnelListener>> listeners;
  base::AsyncEvent wake;  // metadata handled, forward finished
};

}  // namespace server
