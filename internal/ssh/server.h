// Server side of the SSH-2 library: the handshake (version exchange, key
// exchange, public-key user authentication) on an accepted TCP connection.
// The returned connection runs on its socket's executor.
#pragma once

#include "base/asio.h"
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/keys/public_key.h"
#include "ssh/keys/signer.h"
#include "ssh/auth/server_auth.h"
#include "ssh/connection/connection.h"
#include "ssh/transport/algorithms.h"
#include "ssh/transport/stream.h"
// The rest of the server side's public surface: the connection features a
// server builds on, and the authorized_keys format its key check reads.
#include "ssh/connection/forward.h"
#include "ssh/connection/keepalive.h"
#include "ssh/connection/relay.h"
#include "ssh/keys/authorized_keys.h"
#include "ssh/keys/key_options.h"

namespace ssh {

class Transport;

struct ServerConfig {
  // Host keys; the first one whose algorithm the client accepts is used.
  std::vector<std::shared_ptr<keys::Signer>> host_keys;
  // Called once per distinct offered key of a connection (queries and
  // signed attempts share the answer). Accept by returning the key's
  // permissions, which the connection then carries; the error's text
  // becomes the attempt's failure reason.
  PublicKeyCallback public_key_callback;
  // Counted failures after which the server disconnects with reason 2 and
  // "too many authentication failures".
  int max_auth_tries = 6;
  // Connections not authenticated within this time are closed: the whole
  // login, from the accept to the end of user authentication.
  std::chrono::milliseconds auth_timeout{std::chrono::seconds(60)};
  // Connections whose peer has not sent its version line (RFC 4253 section
  // 4.2) within this time are closed; a peer that only opens TCP thus
  // holds its slot far shorter than a slow login may take.
  std::chrono::milliseconds version_timeout{std::chrono::seconds(10)};
  // Identification string without CR LF; empty for the library default.
  std::string server_version;
  Algorithms algorithms;  // empty lists mean the library defaults
  TransportLimits limits;
};

// An authenticated server-side connection.
class ServerConn {
 public:
  explicit ServerConn(std::shared_ptr<Transport> t, ConnMetadata meta)
      : transport_(std::move(t)), meta_(std::move(meta)) {}
  const ConnMetadata& Metadata() const { return meta_; }
  const std::string& User() const { return meta_.user; }
  const std::string& RemoteAddr() const { return meta_.remote_addr; }
  // The key whose signature authenticated the connection.
  std::shared_ptr<const keys::PublicKey> AuthenticatedKey() const { return auth_key_; }
  // The transport, borrowed (this object keeps it alive); TransportPtr
  // shares its ownership.
  Transport& GetTransport() const { return *transport_; }
  const std::shared_ptr<Transport>& TransportPtr() const { return transport_; }
  void SetAuthenticatedKey(std::shared_ptr<const keys::PublicKey> k) { auth_key_ = std::move(k); }
  // What the public-key check granted that key.
  const Permissions& GetPermissions() const { return permissions_; }
  void SetPermissions(Permissions p) { permissions_ = std::move(p); }
  // Starts the connection protocol on the transport (once): the peer's
  // channel opens and global requests are queued for the application.
  std::shared_ptr<Connection> StartConnection(ConnectionConfig cfg = ServerConnectionDefaults()) {
    if (!conn_) {
      conn_ = std::make_shared<Connection>(transport_, cfg);
      conn_->Start();
    }
    return conn_;
  }
  static ConnectionConfig ServerConnectionDefaults() {
    ConnectionConfig c;
    c.queue_channels = true;
    c.queue_global_requests = true;
    return c;
  }

 private:
  std::shared_ptr<Transport> transport_;
  ConnMetadata meta_;
  std::shared_ptr<const keys::PublicKey> auth_key_;
  Permissions permissions_;
  std::shared_ptr<Connection> conn_;
};

// Runs the server handshake on socket. Call it from a coroutine that runs
// on the socket's executor, which must run one handler at a time (a loop
// run by one thread, or a strand): every later operation on
// the connection runs there too. On failure the
// error's text is the reason to log ("[ssh: no auth passed yet, unknown
// public key, ...]" for authentication failures) and the socket is closed.
asio::awaitable<base::Expected<std::shared_ptr<ServerConn>>> ServerHandshake(
    asio::ip::tcp::socket socket, std::shared_ptr<const ServerConfig> config);
// The same over any stream (tests run it over in-memory ones).
asio::awaitable<base::Expected<std::shared_ptr<ServerConn>>> ServerHandshake(
    std::unique_ptr<Stream> stream, std::shared_ptr<const ServerConfig> config);

// The text form of an endpoint: "1.2.3.4:5", "[::1]:5"; an IPv4-mapped IPv6
// address is shown as plain IPv4.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace ssh
