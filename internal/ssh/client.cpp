// Client handshake and dialling.
#include "ssh/client.h"

#include "base/files.h"
#include "base/net.h"
#include "base/strings.h"
#include "ssh/auth/client_auth.h"
#include "ssh/transport/transport.h"

namespace ssh {

namespace {

// Closes the transport when the time is up, and says so.
struct Deadline {
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<bool> expired = std::make_shared<bool>(false);
};

}  // namespace

asio::awaitable<base::Expected<std::shared_ptr<ClientConn>>> ClientHandshake(
    asio::ip::tcp::socket socket, std::string addr, ClientConfig config) {
  return ClientHandshake(NewTcpStream(std::move(socket)), std::move(addr), std::move(config));
}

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

  Deadline d;
  if (config.handshake_timeout.count() > 0) {
    d.timer = std::make_shared<asio::steady_timer>(t->get_executor(), config.handshake_timeout);
    std::weak_ptr<Transport> weak = t;
    d.timer->async_wait([weak, expired = d.expired](const asio::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) {
        *expired = true;
        s->Close();
      }
    });
  }
  auto fail = [&](base::Error e) -> base::Expected<std::shared_ptr<ClientConn>> {
    if (d.timer) d.timer->cancel();
    t->CloseGracefully();
    if (*d.expired) e = base::Error("i/o timeout", base::ErrorCode::kTimeout);
    return base::FailWrap("ssh: handshake failed", std::move(e));
  };

  auto hs = co_await t->Handshake();
  if (!hs) co_return fail(hs.error());
  auto a = co_await auth::ClientAuthenticate(*t, config.user, config.signers);
  if (!a) co_return fail(a.error());
  if (d.timer) d.timer->cancel();
  co_return std::make_shared<ClientConn>(t);
}

asio::awaitable<base::Expected<std::shared_ptr<ClientConn>>> Dial(std::string addr,
                                                                  ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = base::SplitHostPort(addr);
  if (!hp) co_return base::FailWrap("dial tcp " + addr, hp.error());
  auto start = std::chrono::steady_clock::now();

  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hp->host, hp->port,
                                                        base::kUseTuple);
  if (rec) co_return base::Fail("dial tcp " + addr + ": lookup " + hp->host + ": " + rec.message(),
                                base::ErrorCode::kIo);

  asio::ip::tcp::socket socket(ex);
  std::shared_ptr<asio::steady_timer> timer;
  auto expired = std::make_shared<bool>(false);
  if (config.handshake_timeout.count() > 0) {
    timer = std::make_shared<asio::steady_timer>(ex, config.handshake_timeout);
    timer->async_wait([&socket, expired](const asio::error_code& ec) {
      if (ec) return;
      *expired = true;
      asio::error_code ignored;
      socket.close(ignored);
    });
  }
  auto [cec, ep] = co_await asio::async_connect(socket, results, base::kUseTuple);
  if (timer) timer->cancel();
  if (*expired) co_return base::Fail("dial tcp " + addr + ": i/o timeout", base::ErrorCode::kTimeout);
  if (cec)
    co_return base::Fail("dial tcp " + addr + ": connect: " + base::ErrnoText(cec.value()), base::ErrorCode::kIo);
  (void)ep;

  if (config.handshake_timeout.count() > 0) {
    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    config.handshake_timeout = std::max(std::chrono::milliseconds(1), config.handshake_timeout - used);
  }
  co_return co_await ClientHandshake(std::move(socket), std::move(addr), std::move(config));
}

}  // namespace ssh
