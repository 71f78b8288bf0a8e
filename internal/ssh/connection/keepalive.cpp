// Keep-alive probes.
#include "ssh/connection/keepalive.h"

#include "base/spawn.h"
#include "base/strings.h"

namespace ssh {

asio::awaitable<Expected<void>> KeepAlive(std::shared_ptr<Connection> conn, std::chrono::milliseconds interval,
                                          int max_unanswered, ProbeEscapeHandler on_probe_escape) {
  auto ex = conn->GetTransport().get_executor();
  auto unanswered = std::make_shared<int>(0);
  auto tick = std::make_shared<asio::steady_timer>(ex);
  // The end of the connection ends the wait at once, so nothing here keeps
  // a finished connection for up to an interval.
  std::weak_ptr<asio::steady_timer> weak_tick = tick;
  conn->OnEnd([weak_tick] {
    if (auto t = weak_tick.lock()) t->cancel();
  });
  while (!conn->IsClosed()) {
    tick->expires_after(interval);
    co_await tick->async_wait(base::kUseTuple);
    if (conn->IsClosed()) break;
    if (*unanswered >= max_unanswered) {
      // That many in a row went unanswered: the peer is gone, and so is
      // any point in flushing what waits for it.
      conn->GetTransport().Close();
      conn->Close();
      co_return base::Fail(base::Sprintf("ssh: no reply to %d keep-alive requests", max_unanswered),
                           base::ErrorCode::kTimeout);
    }
    ++*unanswered;
    // A probe that cannot be queued at once sits behind data the peer has
    // not taken: it stays unanswered.
    if (!conn->GetTransport().Writable()) continue;
    asio::co_spawn(
        ex,
        [conn, unanswered]() -> asio::awaitable<void> {
          Transport& t = conn->GetTransport();
          if (!t.Writable()) co_return;
          // Queued at once (the transport is writable): this is its number.
          uint64_t probe = t.QueuedPackets() + 1;
          auto r = co_await conn->SendGlobalRequest("keepalive@openssh.com", true, {});
          // A decline counts as an answer, but only to a probe that was on
          // the wire: a reply sent blind, ahead of the probe, proves
          // nothing about a peer that does not read.
          if (r && t.WrittenPackets() >= probe) --*unanswered;
        },
        [on_probe_escape](std::exception_ptr e) {
          if (e && on_probe_escape) on_probe_escape(e);
        });
  }
  co_return Expected<void>{};
}

}  // namespace ssh
