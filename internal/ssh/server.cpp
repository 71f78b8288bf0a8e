// Server handshake: transport, then user authentication, under a deadline
// for the whole login and a shorter one for the peer's version line.
#include "ssh/server.h"

#include "base/deadline.h"
#include "base/strings.h"
#include "ssh/transport/transport.h"

namespace ssh {

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) return "[" + host + "]:" + std::to_string(ep.port());
  return host + ":" + std::to_string(ep.port());
}

namespace {

// The version exchange and key exchange, then user authentication. The
// version line has a shorter deadline of its own: a peer that connects and
// stays silent is let go long before the login deadline.
asio::awaitable<base::Expected<std::shared_ptr<ServerConn>>> login(std::shared_ptr<Transport> t,
                                                                   const ServerConfig& config) {
  auto version_exchange = base::WithDeadline(
      config.version_timeout, t->Handshake(),
      [weak = std::weak_ptr<Transport>(t)] {
        auto s = weak.lock();
        if (!s || !s->PeerVersion().empty()) return false;
        s->Close();
        return true;
      },
      "ssh: version exchange timeout");
  CO_TRY_VOID(co_await std::move(version_exchange));

  ConnMetadata meta;
  meta.remote_addr = EndpointText(t->RemoteEndpoint());
  meta.client_version = t->ClientVersion();
  meta.server_version = t->ServerVersion();
  meta.session_id = t->SessionId();
  auth::ServerAuthPolicy policy;
  policy.public_key_callback = config.public_key_callback;
  policy.max_auth_tries = config.max_auth_tries;
  CO_TRY(auto result, co_await auth::ServerAuthenticate(*t, policy, meta));
  meta.user = result.user;
  auto conn = std::make_shared<ServerConn>(t, std::move(meta));
  conn->SetAuthenticatedKey(result.key);
  conn->SetPermissions(std::move(result.permissions));
  co_return conn;
}

}  // namespace

asio::awaitable<base::Expected<std::shared_ptr<ServerConn>>> ServerHandshake(
    asio::ip::tcp::socket socket, std::shared_ptr<const ServerConfig> config) {
  return ServerHandshake(NewTcpStream(std::move(socket)), std::move(config));
}

asio::awaitable<base::Expected<std::shared_ptr<ServerConn>>> ServerHandshake(
    std::unique_ptr<Stream> stream, std::shared_ptr<const ServerConfig> config) {
  TransportConfig tc;
  tc.role = Role::kServer;
  tc.local_version = config->server_version;
  tc.algorithms = config->algorithms;
  tc.limits = config->limits;
  tc.host_keys = config->host_keys;
  auto t = std::make_shared<Transport>(std::move(stream), std::move(tc));

  // The authentication deadline races the whole login.
  auto timed_login = base::WithDeadline(
      config->auth_timeout, login(t, *config),
      [weak = std::weak_ptr<Transport>(t)] {
        // Closes once the DISCONNECT is written (or after its grace period).
        if (auto s = weak.lock()) s->Disconnect(wire::kDisconnectProtocolError, "authentication timeout");
      },
      "ssh: authentication timeout");
  auto conn = co_await std::move(timed_login);
  if (!conn) t->CloseGracefully();
  co_return conn;
}

}  // namespace ssh
