// The client's tunnel session.
#include "client/tunnel.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "base/async_event.h"
#include "base/files.h"
#include "base/log.h"
#include "base/spawn.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "client/client_metrics.h"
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

base::Expected<std::string> ParseTargetHost(std::string_view value) {
  if (value.empty() || std::any_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '/';
      }))
    return base::Fail("a host name, an IPv4 address or a bracketed IPv6 address ([::1]) is expected");
  if (value.front() == '[') {
    if (value.back() != ']')
      return base::Fail("an IPv6 address goes in brackets, without a port ([::1]); the port is TUNNEL_PORT");
    std::string inner(value.substr(1, value.size() - 2));
    asio::error_code ec;
    asio::ip::make_address_v6(inner, ec);
    if (ec) return base::Fail("brackets hold an IPv6 address only ([::1])");
    return inner;
  }
  if (value.find(':') != std::string_view::npos) {
    asio::error_code ec;
    asio::ip::make_address_v6(std::string(value), ec);
    if (!ec) return base::Fail("an IPv6 address goes in brackets ([" + std::string(value) + "])");
    return base::Fail("no port here: the port is TUNNEL_PORT");
  }
  return std::string(value);
}

std::string TargetAddress(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return base::Sprintf("[%s]:%lld", host.c_str(), static_cast<long long>(port));
  return base::Sprintf("%s:%lld", host.c_str(), static_cast<long long>(port));
}

namespace {

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  return TargetAddress(ep.address().to_string(), ep.port());
}

}  // namespace

asio::awaitable<void> forwardToLocal(std::shared_ptr<ssh::Channel> remoteConn, int64_t localPort,
                                     std::string targetHost) {
  base::ScopeExit closeRemote([remoteConn] { remoteConn->Close(); });
  auto ex = co_await asio::this_coro::executor;
  std::string localAddr = TargetAddress(targetHost, localPort);
  if (localPort < 0 || localPort > 65535) {
    LOGF("failed to connect to local service at %s: dial tcp: address %lld: invalid port", localAddr.c_str(),
         static_cast<long long>(localPort));
    co_return;
  }
  std::vector<asio::ip::tcp::endpoint> endpoints;
  asio::error_code parse_ec;
  auto literal = asio::ip::make_address(targetHost, parse_ec);
  if (!parse_ec) {
    endpoints.emplace_back(literal, static_cast<uint16_t>(localPort));
  } else {
    // A name is looked up anew for every connection: a container's address
    // changes when it is recreated. The resolver works on a thread of its
    // own, so a slow lookup holds this connection only.
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(targetHost, std::to_string(localPort),
                                                          asio::ip::resolver_base::numeric_service, base::kUseTuple);
    if (rec) {
      LOGF("failed to connect to local service at %s: dial tcp: lookup %s: %s", localAddr.c_str(), targetHost.c_str(),
           rec.message().c_str());
      co_return;
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) {
      LOGF("failed to connect to local service at %s: dial tcp: lookup %s: no address", localAddr.c_str(),
           targetHost.c_str());
      co_return;
    }
  }
  auto localConn = std::make_shared<asio::ip::tcp::socket>(ex);
  asio::error_code ec;
  std::string tried;
  for (const auto& ep : endpoints) {
    asio::error_code ignored;
    localConn->close(ignored);
    tried = endpointText(ep);
    std::tie(ec) = co_await localConn->async_connect(ep, base::kUseTuple);
    if (!ec) break;
  }
  if (ec) {
    LOGF("failed to connect to local service at %s: dial tcp %s: connect: %s", localAddr.c_str(), tried.c_str(),
         base::ErrnoText(ec.value()).c_str());
    co_return;
  }
  // The end of either side's data is passed on: a visitor that closes
  // reaches the local service as end-of-data, so the service can close
  // too instead of holding the connection open.
  closeRemote.Release();
  auto& counts = Metrics();
  counts.relayed_connections.Add();
  ssh::StartRelay(std::move(localConn), std::move(remoteConn),
                  {counts.relayed_bytes_out.Cell(), counts.relayed_bytes_in.Cell()});
}

asio::awaitable<base::Expected<void>> SetupTunnel(std::shared_ptr<ssh::Connection> sshClient, std::string domain,
                                                  int64_t localPort, std::string authUser, std::string authPass,
                                                  std::string targetHost, std::shared_ptr<RouteTracker> route) {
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
  // The default target keeps the line's usual "localhost" form.
  std::string target = targetHost == kDefaultTargetHost ? base::Sprintf("localhost:%lld", static_cast<long long>(localPort))
                                                        : TargetAddress(targetHost, localPort);
  LOGF("Reverse tunnel established: %s -> %s", domain.c_str(), target.c_str());
  Metrics().forwarding.store(true, std::memory_order_relaxed);
  base::ScopeExit notForwarding([] { Metrics().forwarding.store(false, std::memory_order_relaxed); });
  auto ex = sshClient->GetTransport().get_executor();
  for (;;) {
    auto ch = co_await l->Accept();
    if (!ch) co_return base::FailWrap("tunnel accept", ch.error());
    asio::co_spawn(ex, forwardToLocal(*ch, localPort, targetHost), base::LogEscapes{"forwardToLocal"});
  }
}

asio::awaitable<void> keepAlive(std::shared_ptr<ssh::Connection> sshClient, std::chrono::milliseconds interval) {
  co_await ssh::KeepAlive(std::move(sshClient), interval, 3);
}

}  // namespace client
