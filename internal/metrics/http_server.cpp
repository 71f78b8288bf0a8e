// The metrics responder: request heads read under a size bound and a
// deadline, answered by Respond, one request per connection.
#include "metrics/http_server.h"

#include <algorithm>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/net.h"
#include "base/scope_exit.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "metrics/registry.h"

namespace metrics {

namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// RFC 9110 section 5.6.2.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Where the head ends (just past its empty line) in data, looking only at
// bytes from `from` on (less the three a terminator may straddle); npos
// while it has not ended.
size_t headEnd(std::string_view data, size_t from) {
  size_t start = from > 3 ? from - 3 : 0;
  for (size_t i = start; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

}  // namespace

Response TextResponse(int status, std::string text) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(text);
  r.body.push_back('\n');
  return r;
}

Response Respond(std::string_view head, const Endpoints& endpoints) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return TextResponse(400, "bad request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty() || version.size() != 8 || !version.starts_with("HTTP/1.") ||
      version[7] < '0' || version[7] > '9')
    return TextResponse(400, "bad request line");
  if (method != "GET" && method != "HEAD") {
    Response r = TextResponse(405, "only GET and HEAD");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  std::string_view path = target.substr(0, target.find('?'));
  Response r;
  if (path == "/metrics") {
    r.contentType = std::string(kContentType);
    r.body = endpoints.metrics ? endpoints.metrics() : std::string();
  } else if (path == "/healthz") {
    Health h = endpoints.health ? endpoints.health() : Health{false, "no health check"};
    r = TextResponse(h.ok ? 200 : 503, std::move(h.text));
  } else {
    r = TextResponse(404, "not found; try /metrics or /healthz");
  }
  r.omitBody = method == "HEAD";
  return r;
}

std::string Serialize(const Response& r) {
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", r.status, reasonPhrase(r.status));
  if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
  out += base::Sprintf("Content-Length: %zu\r\n", r.body.size());
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!r.omitBody) out += r.body;
  return out;
}

base::Expected<asio::ip::tcp::endpoint> ParseListenAddress(std::string_view addr) {
  TRY(base::HostPort hp, base::SplitHostPort(addr));
  auto port = base::ParseDecimal(hp.port, nullptr);
  if (!port || *port < 0 || *port > 65535 || hp.port.empty() || hp.port[0] == '+' || hp.port[0] == '-')
    return base::Fail("invalid port " + base::Quote(hp.port));
  asio::ip::address host = asio::ip::address_v4::any();
  if (!hp.host.empty()) {
    asio::error_code ec;
    host = asio::ip::make_address(hp.host, ec);
    if (ec) return base::Fail("host " + base::Quote(hp.host) + " is not an IP address");
  }
  return asio::ip::tcp::endpoint(host, static_cast<uint16_t>(*port));
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return base::JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

base::Expected<std::shared_ptr<HttpServer>> HttpServer::Listen(asio::any_io_executor ex,
                                                               const asio::ip::tcp::endpoint& ep, Endpoints endpoints,
                                                               HttpLimits limits) {
  auto strand = asio::make_strand(ex);
  asio::ip::tcp::acceptor acceptor(strand);
  auto openBind = [&](const asio::ip::tcp::endpoint& at, bool dual) -> asio::error_code {
    asio::error_code e;
    acceptor.open(at.protocol(), e);
    if (e) return e;
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), e);
    if (dual) acceptor.set_option(asio::ip::v6_only(false), e);
    acceptor.bind(at, e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      asio::error_code ignored;
      acceptor.close(ignored);
    }
    return e;
  };
  asio::error_code ec;
  if (ep.address().is_v4() && ep.address().to_v4().is_unspecified()) {
    ec = openBind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), ep.port()), true);
    // Without IPv6 on the machine, the IPv4 wildcard alone.
    if (ec == asio::error::address_family_not_supported || ec == std::errc::address_not_available)
      ec = openBind(ep, false);
  } else {
    ec = openBind(ep, false);
  }
  if (ec)
    return base::Fail("listen on " + EndpointText(ep) + ": bind: " + base::ErrnoText(ec.value()), base::ErrorCode::kIo);
  return std::make_shared<HttpServer>(std::move(acceptor), std::move(endpoints), limits);
}

base::Expected<std::shared_ptr<HttpServer>> Serve(asio::any_io_executor ex, const asio::ip::tcp::endpoint& ep,
                                                  Endpoints endpoints, HttpLimits limits) {
  TRY(auto srv, HttpServer::Listen(std::move(ex), ep, std::move(endpoints), limits));
  srv->Start();
  // The address as configured (a dual-stack socket would show "[::]"),
  // with the port actually taken.
  asio::ip::tcp::endpoint shown(ep.address(), srv->LocalEndpoint().port());
  LOGF("Metrics server listening on %s", EndpointText(shown).c_str());
  return srv;
}

HttpServer::HttpServer(asio::ip::tcp::acceptor acceptor, Endpoints endpoints, HttpLimits limits)
    : acceptor_(std::move(acceptor)), endpoints_(std::move(endpoints)), limits_(limits) {}

asio::ip::tcp::endpoint HttpServer::LocalEndpoint() const {
  asio::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void HttpServer::Start() {
  // The task holds the server from the start: the caller may let go of it
  // before the task first runs.
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this()), base::LogEscapes{"metrics acceptLoop"});
}

asio::awaitable<void> HttpServer::acceptLoop(std::shared_ptr<HttpServer> self) {
  auto ex = acceptor_.get_executor();
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(ex, base::kUseTuple);
    if (ec) {
      // Passing errors (no descriptors, an aborted connection) would spin.
      pause.expires_after(limits_.acceptErrorPause);
      co_await pause.async_wait(base::kUseTuple);
      continue;
    }
    if (active_ >= limits_.maxConnections) {
      asio::error_code ignored;
      // An evicted connection leaves when its read ends, a moment later:
      // never more than twice the cap are open meanwhile.
      if (waiting_.empty() || active_ >= 2 * limits_.maxConnections) {
        sock.close(ignored);
        continue;
      }
      auto victim = evictionCandidate();
      *victim->evicted = true;
      victim->sock->close(ignored);
      waiting_.erase(victim);
    }
    asio::co_spawn(ex, serveConn(self, std::make_shared<asio::ip::tcp::socket>(std::move(sock))),
                   base::LogEscapes{"metrics serveConn"});
  }
}

std::list<HttpServer::Waiting>::iterator HttpServer::evictionCandidate() {
  // Few entries (the cap): counting afresh each time is cheap.
  std::vector<std::pair<asio::ip::address, int>> counts;
  for (const auto& w : waiting_) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == w.source; });
    if (it == counts.end())
      counts.emplace_back(w.source, 1);
    else
      ++it->second;
  }
  auto most = std::max_element(counts.begin(), counts.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  return std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.source == most->first; });
}

asio::awaitable<void> HttpServer::serveConn(std::shared_ptr<HttpServer> self,
                                            std::shared_ptr<asio::ip::tcp::socket> sock) {
  (void)self;  // held for the connection's life
  ++active_;
  base::ScopeExit release([this] { --active_; });
  // Each phase races its deadline: when the timer fires first the socket
  // is closed, which ends the read or write it waits for.
  asio::steady_timer deadline(sock->get_executor());
  auto arm = [&](std::chrono::milliseconds d) {
    deadline.expires_after(d);
    deadline.async_wait([sock](const asio::error_code& ec) {
      asio::error_code ignored;
      if (!ec) sock->close(ignored);
    });
  };
  arm(limits_.readTimeout);

  bool evicted = false, read = false;
  asio::error_code peer_ec;
  auto peer = sock->remote_endpoint(peer_ec);
  auto waiting = waiting_.insert(waiting_.end(), Waiting{sock, &evicted, peer_ec ? asio::ip::address() : peer.address()});
  auto stopWaiting = [&] {
    if (!evicted && !read) waiting_.erase(waiting);
    read = true;
  };
  base::ScopeExit notWaiting(stopWaiting);
  std::string buf(limits_.maxRequestBytes, '\0');
  size_t have = 0;
  size_t end = std::string_view::npos;
  while (end == std::string_view::npos && have < buf.size()) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf.data() + have, buf.size() - have), base::kUseTuple);
    // The peer went away, the deadline passed or a newer connection took
    // the place: nothing to answer.
    if (ec || evicted) co_return;
    end = headEnd(std::string_view(buf.data(), have + n), have);
    have += n;
  }
  stopWaiting();
  Response r = end == std::string_view::npos ? TextResponse(431, "request head too large")
                                             : Respond(std::string_view(buf.data(), end), endpoints_);
  std::string bytes = Serialize(r);
  arm(limits_.writeTimeout);
  auto [wec, written] = co_await asio::async_write(*sock, asio::buffer(bytes), base::kUseTuple);
  (void)written;
  if (wec) co_return;
  // Closing with unread input would reset the connection and could destroy
  // the response before the client reads it (a body sent with the request,
  // the rest of an oversized head): say we are done, and take what still
  // comes until the client closes, for a little while.
  asio::error_code ec;
  sock->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  arm(limits_.drainTimeout);
  size_t drained = 0;
  while (drained < 64 * 1024) {
    auto [rec, n] = co_await sock->async_read_some(asio::buffer(buf), base::kUseTuple);
    if (rec) break;
    drained += n;
  }
  deadline.cancel();
  sock->close(ec);
}

}  // namespace metrics
