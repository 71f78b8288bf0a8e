// The tunnel server's SSH front end and tunnel registry: public-key
// authentication against an authorized-keys file, per-connection dispatch
// of channels and global requests, tunnels on ports from the pool, relaying
// of every TCP connection on a tunnel port through a "forwarded-tcpip"
// channel, and the clean-up of a connection's tunnels.
//
// Concurrency: each SSH connection, with its tunnels' listeners, runs on
// one loop, which one thread runs; relays may run on loops of their own. The registry is shared by all connections; its lock
// is held for bookkeeping only. Route changes go to the publisher's queue
// and nobody waits for them. Lock order: registry lock, then the pool's.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/asio.h"
#include "base/error.h"
#include "base/log.h"
#include "server/access.h"
#include "server/forwarder.h"
#include "server/port_pool.h"
#include "server/route_publisher.h"
#include "server/startup_gate.h"
#include "ssh/server.h"

namespace server {

// The tunnel key of a domain: trimmed, ".", ":" and "/" replaced by "-",
// lower case. May be empty.
std::string SanitizeDomain(std::string_view domain);

struct ConnectionState;
class TunnelRegistry;

// The server's own waits: how often clients are probed, how long a
// clean-up waits, how an accept error is paced.
struct ServerTimings {
  // Authenticated clients are probed this often; zero turns the probes off.
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(15)};
  // Probes in a row a client may leave unanswered before it is dropped.
  int keepalive_max_unanswered = 3;
  // How long the clean-up of a connection waits for its withdrawals' first
  // outcome before it writes its lines.
  std::chrono::milliseconds cleanup_wait{std::chrono::seconds(120)};
  // The pause after a failed accept, and the least time between two of its
  // log lines.
  std::chrono::milliseconds accept_error_pause{100};
  std::chrono::milliseconds accept_error_log_interval{std::chrono::seconds(10)};
};

class SSHServer : public std::enable_shared_from_this<SSHServer> {
 public:
  SSHServer(std::shared_ptr<PortPool> pool, std::shared_ptr<RoutePublisher> labels);

  // Listens on addr ("0.0.0.0:%d" means every local address, IPv6 included)
  // and serves for ever. Returns only when listening fails: "listen on %s:
  // %w".
  asio::awaitable<base::Expected<void>> ListenAndServe(std::string addr);

  // Where accepted connections run: each on the loop this returns, which
  // must be run by one thread. Without it, on the acceptor's own loop.
  void SetLoopPicker(std::function<asio::io_context&()> pick) { pick_loop_ = std::move(pick); }
  // Authenticated clients are probed this often and dropped after
  // keepalive_max_unanswered (three) probes in a row go unanswered; zero
  // turns the probes off.
  void SetKeepAliveInterval(std::chrono::milliseconds interval) { timings_.keepalive_interval = interval; }
  // The live tunnels one key may hold when its line has no permitlisten=
  // (with it, one per entry); zero for no limit. Set before serving.
  void SetMaxTunnelsPerKey(size_t n) { max_tunnels_per_key_ = n; }

  // Registry view for tests: the keys held, metadata records as
  // "<conn>-meta".
  std::vector<std::string> RegistryKeys();

 private:
  friend base::Expected<std::shared_ptr<SSHServer>> NewSSHServer(const std::string&, const std::string&,
                                                                std::shared_ptr<PortPool>,
                                                                std::shared_ptr<RoutePublisher>);

  std::function<asio::io_context&()> pick_loop_;
  ServerTimings timings_;

  // Why a forward of bind host and port may not be had by the
  // connection's key (forwarding disabled, permitlisten=, a domain bound
  // to other keys); empty when it may.
  std::string forwardRefusal(const ConnectionState& state, const std::string& bindAddr, uint32_t bindPort);
  // Counts tunnel against the key's cap (tunnelCap); why it does not fit,
  // empty when it does.
  std::string takeKeySlot(const ConnectionState& state, const std::string& bindAddr,
                          const std::shared_ptr<Tunnel>& tunnel);
  // The live tunnels a key may hold: one per permitlisten= entry, or the
  // server's setting (zero: no limit).
  size_t tunnelCap(const KeyGrant& grant) const;
  // Why the route of domain, forwarded as bindAddr, may not be published
  // for the connection's key; empty when it may.
  std::string routeRefusal(const ConnectionState& state, const std::string& bindAddr, const std::string& domain);
  asio::awaitable<void> handleGlobalRequests(std::shared_ptr<ssh::Connection> sshConn,
                                             std::shared_ptr<ConnectionState> state);
  asio::awaitable<void> handleTunnelChannel(std::unique_ptr<ssh::NewChannel> newChan,
                                            std::shared_ptr<ConnectionState> state);
  // Answers a "tcpip-forward" at once; the route follows in a task of its
  // own, so the connection's next global requests never wait for it.
  void handleForwardRequest(std::unique_ptr<ssh::GlobalRequest> req, std::shared_ptr<ssh::Connection> sshConn,
                            std::shared_ptr<ConnectionState> state);
  asio::awaitable<void> publishRoute(std::shared_ptr<ConnectionState> state, std::shared_ptr<Tunnel> tunnel,
                                     std::string bindAddr);
  // Closes the connection's tunnels at once and withdraws their routes;
  // waits (at most timings_.cleanup_wait) for the withdrawals' first
  // outcome, so its lines tell how they went. Nothing else waits for it.
  asio::awaitable<void> cleanupConnection(std::shared_ptr<ConnectionState> state);
  asio::awaitable<void> waitForEarlierMetadata(std::shared_ptr<ConnectionState> state);
  // Serves one accepted TCP connection, which holds slot until it has
  // authenticated; runs on the socket's loop.
  asio::awaitable<void> handleConn(asio::ip::tcp::socket netConn, StartupGate::Slot slot);

  // What one authenticated connection may hold open: metadata channels
  // (a client needs one), and forwarded channels the client has not
  // answered yet, each holding a visitor's socket (ForwardLimits). Beyond
  // the caps new ones are refused, and a visitor whose channel stays
  // unanswered is closed at the open's deadline.
  static constexpr size_t kMaxMetadataChannels = 256;
  ForwardLimits forward_limits_;

  // Connections that have not authenticated yet: those beyond the caps
  // are closed at once instead of queued.
  StartupGate gate_;
  // Refusals: one line of each kind per 10 s, with the count held back.
  base::LogLimiter refusal_log_{"", 1, std::chrono::seconds(10)};
  // Failed handshakes: each connection's one line, but a flood of
  // connections must not flood the log.
  base::LogLimiter handshake_log_{"", 64, std::chrono::seconds(10)};
  std::chrono::steady_clock::time_point last_accept_error_log_{};

  size_t max_tunnels_per_key_ = 0;
  std::shared_ptr<AuthorizedKeys> authorized_keys_;
  std::shared_ptr<ssh::ServerConfig> config_;
  std::shared_ptr<PortPool> pool_;
  std::shared_ptr<RoutePublisher> labels_;
  std::shared_ptr<TunnelRegistry> registry_;
};

// Loads the authorized keys from authorizedKeysPath (never an error; an
// unreadable file logs a warning and refuses every key until it can be
// read; the file is read again whenever it changes), then the host key
// ("read host key: %w", "parse host key: %w").
base::Expected<std::shared_ptr<SSHServer>> NewSSHServer(const std::string& hostKeyPath,
                                                       const std::string& authorizedKeysPath,
                                                       std::shared_ptr<PortPool> pool,
                                                       std::shared_ptr<RoutePublisher> labels);

// Opens a listening socket for "host:port". The unspecified IPv4 address
// gives one dual-stack socket for IPv4 and IPv6 where the system has IPv6.
base::Expected<asio::ip::tcp::acceptor> ListenTCP(const asio::any_io_executor& ex, const std::string& addr);

}  // namespace server
