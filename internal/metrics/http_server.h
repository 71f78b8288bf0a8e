// The small HTTP/1.1 responder of METRICS_ADDR: GET and HEAD of /metrics
// (the registry's text) and /healthz (200 or 503 with a line of text), one
// request per connection, answered with Connection: close. It is built to
// stay up beside a hostile client: the request head is bounded in size
// (431 beyond), the whole request must arrive within a deadline (the
// connection is closed otherwise), the response must be taken within
// another, and connections beyond a cap are closed at once.
//
// Concurrency: the listener and every connection run on one strand of the
// executor given; the endpoints' functions are called there.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/error.h"

namespace metrics {

struct HttpLimits {
  // The request line and headers, up to and including the empty line.
  size_t maxRequestBytes = 8 * 1024;
  // From the accept to the end of the request head.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(5)};
  // For the response to be taken by the client.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(5)};
  // For what the client still sends after the response, taken and dropped
  // so that closing does not reset the connection.
  std::chrono::milliseconds drainTimeout{std::chrono::seconds(1)};
  // The pause after a failed accept.
  std::chrono::milliseconds acceptErrorPause{100};
  // Connections served at once. When all are taken, a new connection
  // closes the oldest one still waiting for its request head (a peer that
  // holds connections open cannot keep a scraper or the health probe
  // out); when none waits, the new one is closed.
  int maxConnections = 16;
};

// What /healthz says: 200 with text when ok, 503 with text otherwise.
struct Health {
  bool ok = false;
  std::string text;
};

struct Endpoints {
  std::function<std::string()> metrics;  // the body of /metrics
  std::function<Health()> health;
};

// One response, before it is written.
struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  bool omitBody = false;  // HEAD: the headers of the GET, no body
  std::vector<std::pair<std::string, std::string>> headers;
};

// The response to a complete request head (request line and headers,
// either line ending): 400 for a request line that is not
// "METHOD SP target SP HTTP/1.x", 405 for a method other than GET and
// HEAD, 404 for a path other than /metrics and /healthz (a query is
// ignored).
Response Respond(std::string_view head, const Endpoints& endpoints);

// A bare response with a one-line text body (the errors).
Response TextResponse(int status, std::string text);

// The bytes of r, with Content-Length and Connection: close.
std::string Serialize(const Response& r);

// The address METRICS_ADDR names: "host:port" with an IPv4 address, an
// IPv6 address in brackets, or no host for every local address (as
// 0.0.0.0); the port a decimal number up to 65535 (0 picks a free one). Errors say what is
// wrong: "address %s: missing port in address", "invalid port %q",
// "host %q is not an IP address".
base::Expected<asio::ip::tcp::endpoint> ParseListenAddress(std::string_view addr);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Listens on ep ("listen on %s: bind: %s" on failure); the unspecified
  // IPv4 address listens on IPv4 and IPv6 where the system has both, as
  // the SSH port does.
  static base::Expected<std::shared_ptr<HttpServer>> Listen(asio::any_io_executor ex, const asio::ip::tcp::endpoint& ep,
                                                            Endpoints endpoints, HttpLimits limits = {});

  HttpServer(asio::ip::tcp::acceptor acceptor, Endpoints endpoints, HttpLimits limits);

  // The address listened on, the port chosen included.
  asio::ip::tcp::endpoint LocalEndpoint() const;
  // Starts the accept loop; the server keeps itself alive from then on.
  void Start();

 private:
  asio::awaitable<void> acceptLoop(std::shared_ptr<HttpServer> self);
  asio::awaitable<void> serveConn(std::shared_ptr<HttpServer> self, std::shared_ptr<asio::ip::tcp::socket> sock);

  asio::ip::tcp::acceptor acceptor_;
  Endpoints endpoints_;
  HttpLimits limits_;
  int active_ = 0;
  // Connections still reading their request head, oldest first; touched
  // on the acceptor's executor only. evicted is the connection's own flag,
  // set when a newer connection takes its place.
  struct Waiting {
    std::shared_ptr<asio::ip::tcp::socket> sock;
    bool* evicted;
    asio::ip::address source;
  };
  std::list<Waiting> waiting_;
  // The connection a newcomer replaces: the oldest of the source that
  // holds the most, so that one peer holding many cannot push out the
  // others (a health probe among them) however fast it reconnects.
  std::list<Waiting>::iterator evictionCandidate();
};

// Listens on ep and starts serving; logs "Metrics server listening on %s"
// with the address and the port taken. Errors are Listen's.
base::Expected<std::shared_ptr<HttpServer>> Serve(asio::any_io_executor ex, const asio::ip::tcp::endpoint& ep,
                                                  Endpoints endpoints, HttpLimits limits = {});

// The text form of an endpoint: "127.0.0.1:9100", "[::1]:9100".
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace metrics
