// The client's tunnel session.
#include "client/tunnel.h"

#include <algorithm>
#include <vector>

#include "base/async_event.h"
#include "base/files.h"
#include "base/io_pool.h"
#include "base/log.h"
#include "base/spawn.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "client/client_metrics.h"
#include "client/dial.h"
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
                                     std::string target_host) {
  base::ScopeExit close_remote([remoteConn] { remoteConn->Close(); });
  auto ex = co_await asio::this_coro::executor;
  std::string localAddr = TargetAddress(target_host, localPort);
  if (localPort < 0 || localPort > 65535) {
    LOGF("failed to connect to local service at %s: dial tcp: address %lld: invalid port", localAddr.c_str(),
         static_cast<long long>(localPort));
    co_return;
  }
  // A name is looked up anew for every connection: a container's address
  // changes when it is recreated. Lookups run on kLookupThreads threads of
  // their own, several at once: a slow lookup holds its own connection, and
  // others only once every thread is busy and they queue behind it. An IP
  // address is used as it is, without a lookup.
  auto looked = co_await ProcessHostLookups().Resolve(target_host, static_cast<uint16_t>(localPort));
  if (looked.error) {
    LOGF("failed to connect to local service at %s: dial tcp: lookup %s: %s", localAddr.c_str(), target_host.c_str(),
         looked.error.message().c_str());
    co_return;
  }
  if (looked.endpoints.empty()) {
    LOGF("failed to connect to local service at %s: dial tcp: lookup %s: no address", localAddr.c_str(),
         target_host.c_str());
    co_return;
  }
  // Each address gets kConnectTimeout: one that never answers (a host that
  // is gone, a service whose accept queue is full) gives way to the next.
  auto localConn = std::make_shared<asio::ip::tcp::socket>(ex);
  auto dialled = co_await ConnectFirst(localConn, std::move(looked.endpoints), kConnectTimeout);
  if (dialled.error) {
    std::string tried = endpointText(dialled.tried);
    if (dialled.timed_out)
      LOGF("failed to connect to local service at %s: dial tcp %s: i/o timeout", localAddr.c_str(), tried.c_str());
    else
      LOGF("failed to connect to local service at %s: dial tcp %s: connect: %s", localAddr.c_str(), tried.c_str(),
           base::ErrnoText(dialled.error.value()).c_str());
    co_return;
  }
  // The end of either side's data is passed on: a visitor that closes
  // reaches the local service as end-of-data, so the service can close
  // too instead of holding the connection open.
  close_remote.Release();
  auto& counts = Metrics();
  counts.relayed_connections.Add();
  ssh::StartRelay(std::move(localConn), std::move(remoteConn),
                  {counts.relayed_bytes_out.Cell(), counts.relayed_bytes_in.Cell()}, {&base::RelayLoops::Next});
}

asio::awaitable<base::Expected<void>> SetupTunnel(std::shared_ptr<ssh::Connection> sshClient, std::string domain,
                                                  int64_t localPort, std::string authUser, std::string authPass,
                                                  std::string target_host, std::shared_ptr<RouteTracker> route) {
  uint64_t session = route ? route->BeginSession() : 0;
  base::ScopeExit route_gone([&] {
    if (route) route->EndSession(session);
  });
  auto sent = co_await sendMetadata(sshClient, domain, authUser, authPass, route, session);
  if (!sent) co_return base::FailWrap("send metadata", sent.error());
  auto listener = co_await ssh::ListenRemote(sshClient, domain + ":0");
  if (!listener) co_return base::FailWrap("reverse listen", listener.error());
  std::shared_ptr<ssh::RemoteListener> l = std::move(*listener);
  base::ScopeExit close_listener([l] { l->Close(); });
  // The default target keeps the line's usual "localhost" form.
  std::string target = target_host == kDefaultTargetHost ? base::Sprintf("localhost:%lld", static_cast<long long>(localPort))
                                                        : TargetAddress(target_host, localPort);
  LOGF("Reverse tunnel established: %s -> %s", domain.c_str(), target.c_str());
  Metrics().forwarding.store(true, std::memory_order_relaxed);
  base::ScopeExit not_forwarding([] { Metrics().forwarding.store(false, std::memory_order_relaxed); });
  auto ex = sshClient->GetTransport().get_executor();
  for (;;) {
    auto ch = co_await l->Accept();
    if (!ch) co_return base::FailWrap("tunnel accept", ch.error());
    asio::co_spawn(ex, forwardToLocal(*ch, localPort, target_host), base::LogEscapes{"forwardToLocal"});
  }
}

asio::awaitable<void> keepAlive(std::shared_ptr<ssh::Connection> sshClient, std::chrono::milliseconds interval,
                                int max_unanswered) {
  // A silent server's connection ends, and the reconnect loop reports
  // that end.
  (void)co_await ssh::KeepAlive(std::move(sshClient), interval, max_unanswered,
                                base::LogEscapes{"keep-alive request"});
}

}  // namespace client
