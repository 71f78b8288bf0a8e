// Keep-alive probes.
#include "ssh/connection/keepalive.h"

#include "base/spawn.h"

namespace ssh {

asio::awaitable<void> KeepAlive(std::shared_ptr<Connection> conn, std::chrono::milliseconds interval,
                                int max_unanswered) {
  auto ex = conn->GetTransport().get_executor();
  auto unanswered = std::make_shared<int>(0);
  asio::steady_timer tick(ex);
  while (!conn->IsClosed()) {
    tick.expires_after(interval);
    co_await tick.async_wait(base::kUseTuple);
    if (conn->IsClosed()) break;
    if (*unanswered >= max_unanswered) {
      // That many in a row went unanswered: the peer is gone.
      conn->Close();
      break;
    }
    ++*unanswered;
    asio::co_spawn(
        ex,
        [conn, unanswered]() -> asio::awaitable<void> {
          // A decline counts as an answer.
          auto r = co_await conn->SendGlobalRequest("keepalive@openssh.com", true, {});
          if (r) --*unanswered;
        },
        base::LogEscapes{"keep-alive request"});
  }
}

}  // namespace ssh
