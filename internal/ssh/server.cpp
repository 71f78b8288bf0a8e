// Server handshake: transport, then user authentication, under a deadline
// for the whole login and a shorter one for the peer's version line.
#include "ssh/server.h"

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

  // The authentication deadline races the whole handshake.
  auto timed_out = std::make_shared<bool>(false);
  auto deadline = std::make_shared<asio::steady_timer>(t->get_executor(), config->auth_timeout);
  std::weak_ptr<Transport> weak = t;
  deadline->async_wait([weak, timed_out](const asio::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) {
      *timed_out = true;
      // Closes once the DISCONNECT is written (or after its grace period).
      s->Disconnect(wire::kDisconnectProtocolError, "authentication timeout");
    }
  });
  // The version line has a shorter deadline of its own: a peer that
  // connects and stays silent is let go long before the login deadline.
  auto version_timed_out = std::make_shared<bool>(false);
  auto version_deadline = std::make_shared<asio::steady_timer>(t->get_executor(), config->version_timeout);
  version_deadline->async_wait([weak, version_timed_out](const asio::error_code& ec) {
    if (ec) return;
    auto s = weak.lock();
    if (s && s->PeerVersion().empty()) {
      *version_timed_out = true;
      s->Close();
    }
  });
  auto fail = [&](base::Error e) -> base::Expected<std::shared_ptr<ServerConn>> {
    deadline->cancel();
    version_deadline->cancel();
    t->CloseGracefully();
    if (*version_timed_out) return base::Fail("ssh: version exchange timeout", base::ErrorCode::kTimeout);
    if (*timed_out) return base::Fail("ssh: authentication timeout", base::ErrorCode::kTimeout);
    return std::unexpected(std::move(e));
  };

  auto hs = co_await t->Handshake();
  if (!hs) co_return fail(hs.error());
  version_deadline->cancel();

  ConnMetadata meta;
  meta.remote_addr = EndpointText(t->RemoteEndpoint());
  meta.client_version = t->ClientVersion();
  meta.server_version = t->ServerVersion();
  meta.session_id = t->SessionId();
  auth::ServerAuthPolicy policy;
  policy.public_key_callback = config->public_key_callback;
  policy.max_auth_tries = config->max_auth_tries;
  auto result = co_await auth::ServerAuthenticate(*t, policy, meta);
  if (!result) co_return fail(result.error());
  if (*timed_out) co_return fail(base::Error("ssh: authentication timeout"));
  deadline->cancel();
  meta.user = result->user;
  auto conn = std::make_shared<ServerConn>(t, std::move(meta));
  conn->SetAuthenticatedKey(result->key);
  conn->SetPermissions(std::move(result->permissions));
  co_return conn;
}

}  // namespace ssh
