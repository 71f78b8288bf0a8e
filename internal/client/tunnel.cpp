// The client's tunnel session.
#include "client/tunnel.h"

#include "base/async_event.h"
#include "base/files.h"
#include "base/log.h"
#include "base/spawn.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "client/route_lines.h"
#include "ssh/connection/forward.h"
#include "ssh/connection/keepalive.h"
#include "ssh/connection/relay.h"
#include "tunnelproto/metadata.h"
#include "tunnelproto/protocol.h"

namespace client {

asio::awaitable<base::Expected<void>> sendMetadata(std::shared_ptr<ssh::Connection> sshClient, std::string domain,
                                                   std::string authUser, std::string authPass,
                                                   std::shared_ptr<RouteTracker> route, uint64_t session) {
  auto opened = co_await sshClient->OpenChannel(tunnelproto::kTunnelRequestChannel, {});
  if (!opened) co_return base::FailWrap("open tunnel-request channel", opened.error());
  std::shared_ptr<ssh::Channel> ch = *opened;
  tunnelproto::TunnelRequest req{domain, authUser, authPass};
  std::string doc = tunnelproto::EncodeTunnelRequest(req);
  // The document goes in one write, so the server reads it in one read.
  base::ByteView bytes = base::AsBytes(doc);
  auto written = co_await ch->Write(bytes);
  base::SecureWipe(doc.data(), doc.size());
  if (!written) {
    ch->Close();
    co_return base::FailWrap("write metadata", written.error());
  }
  if (!authUser.empty())
    LOGF("Sent tunnel metadata: domain=%s (with basicauth)", domain.c_str());
  else
    LOGF("Sent tunnel metadata: domain=%s", domain.c_str());
  // The server tells what became of the route on the channel; anything
  // else it sends there is read and dropped.
  asio::co_spawn(
      sshClient->GetTransport().get_executor(),
      [ch, domain, route, session]() -> asio::awaitable<void> {
        RouteStatusLog status(route, session);
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto n = co_await ch->Read(buf);
          if (!n) break;
          status.Feed(base::AsText(base::ByteView(buf.data(), *n)));
        }
        LOGF("Metadata channel closed for %s", domain.c_str());
      },
      base::LogEscapes{"metadata reader"});
  co_return base::Expected<void>{};
}

asio::awaitable<void> forwardToLocal(std::shared_ptr<ssh::Channel> remoteConn, int64_t localPort) {
  base::ScopeExit closeRemote([remoteConn] { remoteConn->Close(); });
  auto ex = co_await asio::this_coro::executor;
  std::string localAddr = base::Sprintf("127.0.0.1:%lld", static_cast<long long>(localPort));
  if (localPort < 0 || localPort > 65535) {
    LOGF("failed to connect to local service at %s: dial tcp: address %lld: invalid port", localAddr.c_str(),
         static_cast<long long>(localPort));
    co_return;
  }
  auto localConn = std::make_shared<asio::ip::tcp::socket>(ex);
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(localPort));
  auto [ec] = co_await localConn->async_connect(ep, base::kUseTuple);
  if (ec) {
    LOGF("failed to connect to local service at %s: dial tcp %s: connect: %s", localAddr.c_str(), localAddr.c_str(),
         base::ErrnoText(ec.value()).c_str());
    co_return;
  }
  // The end of either side's data is passed on: a visitor that closes
  // reaches the local service as end-of-data, so the service can close
  // too instead of holding the connection open.
  closeRemote.Release();
  ssh::StartRelay(std::move(localConn), std::move(remoteConn));
}

asio::awaitable<base::Expected<void>> SetupTunnel(std::shared_ptr<ssh::Connection> sshClient, std::string domain,
                                                  int64_t localPort, std::string authUser, std::string authPass,
                                                  std::shared_ptr<RouteTracker> route) {
  uint64_t session = route ? route->BeginSession() : 0;
  base::ScopeExit routeGone([&] {
    if (route) route->EndSession(session);
  });
  auto sent = co_await sendMetadata(sshClient, domain, authUser, authPass, route, session);
  if (!sent) co_return base::FailWrap("send metadata", sent.error());
  auto listener = co_await ssh::ListenRemote(sshClient, domain + ":0");
  if (!listener) co_return base::FailWrap("reverse listen", listener.error());
  std::shared_ptr<ssh::RemoteListener> l = std::move(*listener);
  base::ScopeExit closeListener([l] { l->Close(); });
  LOGF("Reverse tunnel established: %s -> localhost:%lld", domain.c_str(), static_cast<long long>(localPort));
  auto ex = sshClient->GetTransport().get_executor();
  for (;;) {
    auto ch = co_await l->Accept();
    if (!ch) co_return base::FailWrap("tunnel accept", ch.error());
    asio::co_spawn(ex, forwardToLocal(*ch, localPort), base::LogEscapes{"forwardToLocal"});
  }
}

asio::awaitable<void> keepAlive(std::shared_ptr<ssh::Connection> sshClient, std::chrono::milliseconds interval) {
  co_await ssh::KeepAlive(std::move(sshClient), interval, 3);
}

}  // namespace client
