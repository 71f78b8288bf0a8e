// Name lookups and connects of the local service.
#include "client/dial.h"

#include <exception>
#include <utility>

#include "base/deadline.h"

namespace client {

LookupResult SystemLookup(const std::string& host, uint16_t port) {
  // The resolver needs a context; its synchronous resolve only calls
  // getaddrinfo on this thread, so one context serves every thread and is
  // never run.
  static asio::io_context* context = new asio::io_context;
  asio::ip::tcp::resolver resolver(*context);
  LookupResult out;
  auto results = resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service, out.error);
  if (!out.error)
    for (const auto& entry : results) out.endpoints.push_back(entry.endpoint());
  return out;
}

HostLookups::HostLookups(unsigned threads, LookupFn lookup)
    : threads_(threads == 0 ? 1 : threads), lookup_(std::move(lookup)) {}

HostLookups::~HostLookups() {
  if (pool_) pool_->join();
}

asio::thread_pool& HostLookups::pool() {
  std::call_once(started_, [this] { pool_ = std::make_unique<asio::thread_pool>(threads_); });
  return *pool_;
}

asio::awaitable<LookupResult> HostLookups::Resolve(std::string host, uint16_t port) {
  asio::error_code not_literal;
  auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) co_return LookupResult{{}, {asio::ip::tcp::endpoint(literal, port)}};
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(LookupResult)>(
      [this](auto handler, std::string host, uint16_t port) {
        // The caller's executor is kept busy until the result is back, and
        // the result is handed over there, never on the pool thread.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool(), [this, host = std::move(host), port, home = std::move(home),
                           handler = std::move(handler)]() mutable {
          LookupResult r;
          try {
            r = lookup_(host, port);
          } catch (const std::exception&) {
            r = LookupResult{asio::error::no_memory, {}};
          }
          asio::post(home, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(host), port);
}

HostLookups& ProcessHostLookups() {
  static HostLookups* lookups = new HostLookups(kLookupThreads);
  return *lookups;
}

namespace {

// One connect; its own outcome, success included, is the value: only the
// deadline makes it fail.
asio::awaitable<base::Expected<asio::error_code>> connectOnce(asio::ip::tcp::socket& socket,
                                                              asio::ip::tcp::endpoint ep) {
  auto [ec] = co_await socket.async_connect(ep, base::kUseTuple);
  co_return ec;
}

}  // namespace

asio::awaitable<ConnectResult> ConnectFirst(std::shared_ptr<asio::ip::tcp::socket> socket,
                                            std::vector<asio::ip::tcp::endpoint> endpoints,
                                            std::chrono::milliseconds timeout) {
  ConnectResult out;
  out.error = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    asio::error_code ignored;
    socket->close(ignored);
    out.tried = ep;
    auto timed_connect = base::WithDeadline(
        timeout, connectOnce(*socket, ep),
        [socket] {
          asio::error_code ignored;
          socket->close(ignored);
        },
        "i/o timeout");
    auto connected = co_await std::move(timed_connect);
    out.timed_out = !connected;
    out.error = connected ? *connected : asio::error::timed_out;
    if (!out.error) co_return out;
  }
  co_return out;
}

}  // namespace client
