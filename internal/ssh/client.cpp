// Client handshake and dialling.
#include "ssh/client.h"

#include "base/deadline.h"
#include "base/files.h"
#include "base/net.h"
#include "base/strings.h"
#include "ssh/auth/client_auth.h"
#include "ssh/transport/transport.h"

namespace ssh {

namespace {

// The transport, then user authentication; either failure ends it.
asio::awaitable<base::Expected<void>> handshakeAndLogin(Transport& t, const ClientConfig& config) {
  // The key exchange must come first, because the signatures made during authentication cover the
  // session id it produces.
  CO_TRY_VOID(co_await t.Handshake());
  CO_TRY_VOID(co_await auth::ClientAuthenticate(t, config.user, config.signers));
  co_return base::Expected<void>{};
}

// The TCP connect to the first of results that accepts; errors read
// "dial tcp ADDR: connect: ...".
asio::awaitable<base::Expected<void>> connectTcp(asio::ip::tcp::socket& socket,
                                                 const asio::ip::tcp::resolver::results_type& results,
                                                 const std::string& addr) {
  // The endpoints are tried in order, so an error here means that none of them accepted, and it is
  // the last one's error that gets reported.
  auto [cec, ep] = co_await asio::async_connect(socket, results, base::kUseTuple);
  (void)ep;
  if (cec)
    co_return base::Fail("dial tcp " + addr + ": connect: " + base::ErrnoText(cec.value()), base::ErrorCode::kIo);
  co_return base::Expected<void>{};
}

}  // namespace

asio::awaitable<base::Expected<std::shared_ptr<ClientConn>>> ClientHandshake(
    asio::ip::tcp::socket socket, std::string addr, ClientConfig config) {
  return ClientHandshake(NewTcpStream(std::move(socket)), std::move(addr), std::move(config));
}

// The stream, addr and config are taken by value and so live in the coroutine's frame.
// handshakeAndLogin holds references to config and the transport, which stay valid because this
// coroutine waits for it to finish.
asio::awaitable<base::Expected<std::shared_ptr<ClientConn>>> ClientHandshake(
    std::unique_ptr<Stream> stream, std::string addr, ClientConfig config) {
  TransportConfig tc;
  tc.role = Role::kClient;
  tc.local_version = config.client_version;
  tc.algorithms = config.algorithms;
  tc.limits = config.limits;
  tc.host_key_callback = config.host_key_callback;
  tc.dial_addr = addr;
  auto t = std::make_shared<Transport>(std::move(stream), std::move(tc));

  // Closing the transport ends whichever step is waiting.
  auto login = base::WithDeadline(
      config.handshake_timeout, handshakeAndLogin(*t, config),
      [weak = std::weak_ptr<Transport>(t)] {
        // The weak pointer keeps the timeout handler from extending the transport's life; if the
        // transport is already gone, there is nothing to close.
        if (auto s = weak.lock()) s->Close();
      },
      "i/o timeout");
  auto done = co_await std::move(login);
  if (!done) {
    // The caller gets only an error, so the transport has to be closed here, after a timeout as
    // well as after a refused login.
    t->CloseGracefully();
    co_return base::FailWrap("ssh: handshake failed", std::move(done).error());
  }
  co_return std::make_shared<ClientConn>(t);
}

asio::awaitable<base::Expected<std::shared_ptr<ClientConn>>> Dial(std::string addr,
                                                                  ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = base::SplitHostPort(addr);
  if (!hp) co_return base::FailWrap("dial tcp " + addr, hp.error());
  // Taken before the lookup, so time spent resolving the name also comes off what the handshake is
  // given.
  auto start = std::chrono::steady_clock::now();

  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hp->host, hp->port,
                                                        base::kUseTuple);
  if (rec) co_return base::Fail("dial tcp " + addr + ": lookup " + hp->host + ": " + rec.message(),
                                base::ErrorCode::kIo);

  asio::ip::tcp::socket socket(ex);
  auto connect = base::WithDeadline(
      config.handshake_timeout, connectTcp(socket, results, addr),
      [&socket] {
        // Closing the socket makes the pending connect complete with an error. The socket outlives
        // this handler's use of it because Dial waits for the connect below.
        asio::error_code ignored;
        socket.close(ignored);
      },
      "dial tcp " + addr + ": i/o timeout");
  auto connected = co_await std::move(connect);
  if (!connected) co_return std::unexpected(std::move(connected).error());

  if (config.handshake_timeout.count() > 0) {
    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Zero would mean no limit, so a spent budget becomes 1 ms instead. With a timeout of 10000
    // ms, 3000 ms used leaves 7000, while 12000 ms used would give -2000 and is raised to 1.
    config.handshake_timeout = std::max(std::chrono::milliseconds(1), config.handshake_timeout - used);
  }
  co_return co_await ClientHandshake(std::move(socket), std::move(addr), std::move(config));
}

}  // namespace ssh
