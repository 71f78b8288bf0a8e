// Name lookups and connects of the local service.
#include "client/dial.h"

#include <exception>
#include <utility>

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

struct Attempt {
  bool finished = false;
  bool expired = false;
};

}  // namespace

asio::awaitable<ConnectResult> ConnectFirst(std::shared_ptr<asio::ip::tcp::socket> socket,
                                            std::vector<asio::ip::tcp::endpoint> endpoints,
                                            std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  ConnectResult out;
  out.error = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    asio::error_code ignored;
    socket->close(ignored);
    out.tried = ep;
    auto attempt = std::make_shared<Attempt>();
    asio::steady_timer deadline(ex, timeout);
    // A deadline that comes due just as the connect completes finds the
    // attempt finished and leaves the socket alone.
    deadline.async_wait([socket, attempt](const asio::error_code& ec) {
      if (ec || attempt->finished) return;
      attempt->expired = true;
      asio::error_code ignored;
      socket->close(ignored);
    });
    auto [ec] = co_await socket->async_connect(ep, base::kUseTuple);
    attempt->finished = true;
    deadline.cancel();
    out.timed_out = attempt->expired;
    out.error = attempt->expired ? asio::error::timed_out : ec;
    if (!out.error) co_return out;
  }
  co_return out;
}

}  // namespace client
