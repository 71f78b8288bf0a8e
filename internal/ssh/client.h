// Client side of the SSH-2 library: dialling, the handshake with host-key
// check and public-key user authentication (a plain or certificate signer).
#pragma once

#include "base/asio.h"
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/connection/connection.h"
#include "ssh/hostkeys/known_hosts.h"
#include "ssh/keys/signer.h"
#include "ssh/transport/algorithms.h"
#include "ssh/transport/stream.h"
// The rest of the client side's public surface: the connection features a
// client builds on, and the library's random source.
#include "ssh/connection/exec.h"
#include "ssh/connection/forward.h"
#include "ssh/connection/keepalive.h"
#include "ssh/connection/relay.h"
#include "ssh/crypto/random.h"

namespace ssh {

class Transport;

struct ClientConfig {
  std::string user;
  // The signers of the one "publickey" method, tried in order.
  std::vector<std::shared_ptr<keys::Signer>> signers;
  // Receives the dialled address and the server's host key; required.
  hostkeys::HostKeyCallback host_key_callback;
  // Identification string without CR LF; empty for the library default.
  std::string client_version;
  Algorithms algorithms;  // empty lists mean the library defaults
  TransportLimits limits;
  // Bound on TCP connect plus handshake; zero means none.
  std::chrono::milliseconds handshake_timeout{0};
};

class ClientConn {
 public:
  explicit ClientConn(std::shared_ptr<Transport> t) : transport_(std::move(t)) {}
  // The transport, borrowed (this object keeps it alive); TransportPtr
  // shares its ownership.
  Transport& GetTransport() const { return *transport_; }
  const std::shared_ptr<Transport>& TransportPtr() const { return transport_; }
  // Starts the connection protocol on the transport (once). By default
  // channel opens without a handler are refused with reason 3 and every
  // global request is declined.
  std::shared_ptr<Connection> StartConnection(ConnectionConfig cfg = {}) {
    if (!conn_) {
      conn_ = std::make_shared<Connection>(transport_, cfg);
      conn_->Start();
    }
    return conn_;
  }

 private:
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Connection> conn_;
};

// Runs the client handshake on a connected socket; call it from a coroutine
// running on the socket's executor (one handler at a time: a loop run by
// one thread, or a strand). addr is the dialled
// address as given ("host:port"), passed to the host-key callback. Errors
// read "ssh: handshake failed: %w"; a refused key gives "ssh: unable to
// authenticate, attempted methods [none publickey], no supported methods
// remain" inside it.
asio::awaitable<base::Expected<std::shared_ptr<ClientConn>>> ClientHandshake(
    asio::ip::tcp::socket socket, std::string addr, ClientConfig config);
// The same over any stream (tests run it over in-memory ones).
asio::awaitable<base::Expected<std::shared_ptr<ClientConn>>> ClientHandshake(
    std::unique_ptr<Stream> stream, std::string addr, ClientConfig config);

// Resolves and connects to addr ("host:port", IPv6 hosts in brackets) with
// a socket on the calling coroutine's executor (which must run one handler
// at a time), then runs ClientHandshake. TCP errors read "dial tcp %s: %s";
// the caller adds its context. handshake_timeout bounds both steps.
asio::awaitable<base::Expected<std::shared_ptr<ClientConn>>> Dial(std::string addr,
                                                                  ClientConfig config);

}  // namespace ssh
