// A wake-up signal for coroutines that share one strand: waiters re-check
// their condition after every wake, so a notify with nobody waiting is not
// lost (there is no suspension point between the check and the wait).
#pragma once

#include "base/asio.h"

namespace base {

class AsyncEvent {
 public:
  explicit AsyncEvent(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  // Suspends until Notify (or cancellation of the timer).
  asio::awaitable<void> Wait() {
    auto [ec] = co_await timer_.async_wait(base::kUseTuple);
    (void)ec;
  }
  // Wakes every current waiter.
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace base
