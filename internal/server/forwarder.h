// The forwarder: a tunnel's port, its listening socket and accept loop,
// and one relay per visitor over a "forwarded-tcpip" channel of the
// tunnel's SSH connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/error.h"
#include "base/log.h"
#include "server/port_pool.h"

namespace ssh {
class Connection;
}

namespace server {

struct ConnectionState;

// What one connection may hold of visitors whose channel the client has
// not answered yet: beyond the cap a visitor is closed at once, and one
// whose open stays unanswered is closed at the deadline.
struct ForwardLimits {
  int max_unanswered = 256;
  std::chrono::seconds open_timeout{30};
  // How often a port whose connection is at the cap looks again, and the
  // pause after a failed accept.
  std::chrono::milliseconds backlog_poll{10};
  std::chrono::milliseconds accept_error_pause{100};
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // Listens on every local address on a free port of pool, on ex. A port
  // that another program holds is kept out of the pool while the next ones
  // are tried, so one busy port does not refuse every tunnel. Logs why a
  // port could not be had through log.
  static base::Expected<std::shared_ptr<Tunnel>> Open(asio::any_io_executor ex, std::shared_ptr<PortPool> pool,
                                                      base::LogLimiter& log);

  Tunnel(asio::ip::tcp::acceptor acceptor, std::shared_ptr<PortLease> lease);
  ~Tunnel();
  int64_t Port() const { return port_; }
  // The port's lease: whoever may still name the port holds it.
  std::shared_ptr<PortLease> Lease() const { return lease_; }

  // Relays every visitor of the port over conn, announcing bindAddr and the
  // port as the forwarded address.
  void Start(std::shared_ptr<ssh::Connection> conn, std::shared_ptr<ConnectionState> state, std::string bindAddr,
             ForwardLimits limits);
  // Stops listening and lets go of the port; relays already running go on.
  // From any thread; the socket closes on its own strand.
  void Close();
  // On the tunnel's strand.
  void CloseNow();

 private:
  asio::awaitable<void> acceptLoop(std::shared_ptr<ssh::Connection> conn, std::shared_ptr<ConnectionState> state,
                                   std::string bindAddr, ForwardLimits limits);

  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<PortLease> lease_;
  int64_t port_;
  bool closed_ = false;
};

}  // namespace server
