// Tunnel ports: listening, accepting, and relaying each visitor.
#include "server/forwarder.h"

#include <vector>

#include "base/deadline.h"
#include "base/io_pool.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "server/server_metrics.h"
#include "server/ssh_server.h"
#include "server/tunnel_internal.h"
#include "ssh/connection/relay.h"
#include "ssh/wire/record.h"
#include "tunnelproto/protocol.h"

namespace server {

namespace {

// Opens the channel that relays visitor; one the client answers only once
// visitor is gone (let go at the deadline) is closed again.
asio::awaitable<base::Expected<std::shared_ptr<ssh::Channel>>> openForwardedChannel(
    ssh::Connection& conn, base::Bytes extra, std::shared_ptr<asio::ip::tcp::socket> visitor) {
  auto opened = co_await conn.OpenChannel(tunnelproto::kForwardedTcpipChannel, std::move(extra));
  if (opened && !visitor->is_open()) (*opened)->Close();
  co_return opened;
}

asio::awaitable<void> forwardConnection(asio::ip::tcp::socket conn, std::shared_ptr<ssh::Connection> sshConn,
                                        std::shared_ptr<ConnectionState> state, std::string bindAddr,
                                        uint32_t bindPort, ForwardLimits limits) {
  asio::error_code ec;
  auto ep = conn.remote_endpoint(ec);
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  tunnelproto::forwardedTCPPayload payload{bindAddr, bindPort, ec ? std::string() : a.to_string(),
                                           ec ? 0u : ep.port()};
  base::Bytes extra = ssh::wire::EncodeRecord(payload);
  // A client that leaves its channel opens unanswered must not make the
  // server hold a socket per visitor.
  if (state->forwards_unanswered >= limits.max_unanswered) {
    LIMITED_LOGF(state->log, "failed to open forwarded-tcpip channel: %s",
                 "too many channel opens unanswered by the client");
    conn.close(ec);
    co_return;
  }
  auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(conn));
  // The visitor is let go at the deadline; the open itself waits for the
  // client's answer, and a channel opened too late is closed at once.
  ++state->forwards_unanswered;
  auto timed_open = base::WithDeadline(
      limits.open_timeout, openForwardedChannel(*sshConn, std::move(extra), sock),
      [sock] {
        asio::error_code ignored;
        sock->close(ignored);
      },
      "no answer from the client in time");
  auto opened = co_await std::move(timed_open);
  --state->forwards_unanswered;
  if (!opened) {
    LIMITED_LOGF(state->log, "failed to open forwarded-tcpip channel: %s", LoggedError(opened.error()).c_str());
    sock->close(ec);
    co_return;
  }
  // The end of either side's data is passed on; a TCP peer thus learns of
  // the client's EOF before both directions end.
  auto& counts = Metrics();
  counts.relayed_connections.Add();
  ssh::StartRelay(std::move(sock), *opened, {counts.relayed_bytes_in.Cell(), counts.relayed_bytes_out.Cell()},
                  {&base::RelayLoops::Next});
}

}  // namespace

base::Expected<std::shared_ptr<Tunnel>> Tunnel::Open(asio::any_io_executor ex, std::shared_ptr<PortPool> pool,
                                                     base::LogLimiter& log) {
  constexpr int kListenAttempts = 8;
  // Busy ports go back to the pool when this returns.
  std::vector<std::shared_ptr<PortLease>> busy;
  base::Error last("no port could be listened on");
  for (int attempt = 0; attempt < kListenAttempts; ++attempt) {
    auto next = pool->Allocate();
    if (!next) {
      LIMITED_LOGF(log, "port allocation failed: %s", next.error().Message().c_str());
      return base::Fail(next.error());
    }
    auto lease = std::make_shared<PortLease>(pool, *next);
    std::string listen_addr = base::Sprintf("0.0.0.0:%lld", static_cast<long long>(*next));
    auto listening = ListenTCP(ex, listen_addr);
    if (!listening) {
      LIMITED_LOGF(log, "failed to listen on %s: %s", listen_addr.c_str(), listening.error().Message().c_str());
      last = listening.error();
      busy.push_back(std::move(lease));
      continue;
    }
    return std::make_shared<Tunnel>(std::move(*listening), std::move(lease));
  }
  return base::Fail(last);
}

Tunnel::Tunnel(asio::ip::tcp::acceptor acceptor, std::shared_ptr<PortLease> lease)
    : acceptor_(std::move(acceptor)), lease_(std::move(lease)), port_(lease_->Port()) {
  Metrics().tunnels.Add(1);
}

Tunnel::~Tunnel() {
  if (!closed_) Metrics().tunnels.Add(-1);
}

void Tunnel::Start(std::shared_ptr<ssh::Connection> conn, std::shared_ptr<ConnectionState> state,
                   std::string bindAddr, ForwardLimits limits) {
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(std::move(conn), std::move(state), std::move(bindAddr), limits),
                 base::LogEscapes{"acceptForwardedConnections"});
}

void Tunnel::CloseNow() {
  if (closed_) return;
  closed_ = true;
  Metrics().tunnels.Add(-1);
  asio::error_code ec;
  acceptor_.close(ec);
  // The socket is closed before the port can go back.
  lease_.reset();
}

void Tunnel::Close() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
}

asio::awaitable<void> Tunnel::acceptLoop(std::shared_ptr<ssh::Connection> conn, std::shared_ptr<ConnectionState> state,
                                         std::string bindAddr, ForwardLimits limits) {
  auto self = shared_from_this();
  auto ex = acceptor_.get_executor();
  asio::steady_timer pause(ex);
  for (;;) {
    // While the client has this many opens unanswered, visitors wait in the
    // listen backlog, which costs the server nothing, instead of being
    // accepted and turned away: a burst is served as the client catches up.
    while (state->forwards_unanswered >= limits.max_unanswered && !closed_ && acceptor_.is_open() &&
           !conn->IsClosed()) {
      pause.expires_after(limits.backlog_poll);
      co_await pause.async_wait(base::kUseTuple);
    }
    auto [ec, sock] = co_await acceptor_.async_accept(ex, base::kUseTuple);
    if (ec) {
      if (closed_ || !acceptor_.is_open() || conn->IsClosed()) break;
      // A passing error (descriptors, buffers, an aborted connection):
      // pause and go on; only closing the listener ends the loop.
      pause.expires_after(limits.accept_error_pause);
      co_await pause.async_wait(base::kUseTuple);
      continue;
    }
    asio::co_spawn(ex, forwardConnection(std::move(sock), conn, state, bindAddr, static_cast<uint32_t>(port_), limits),
                   base::LogEscapes{"forwardConnection"});
  }
}

}  // namespace server
