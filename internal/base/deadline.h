// Time-outs as races: an operation runs against a deadline on the caller's
// executor, and whichever comes first decides the result.
//
// Asio cannot interrupt the operations this code waits for (a handshake, a
// command, a channel open) other than through the resource they use, so the
// deadline does not cancel the operation itself: it calls on_timeout, which
// ends that resource (closes a socket or a connection, wakes a waiter), and
// then waits for the operation to return. Nothing of the race outlives the
// call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/asio.h"
#include "base/error.h"

namespace base {

namespace deadline_internal {

// Shared by the race and its timer's handler, which may run after the race
// is over (with operation_aborted, or with success when the timer came due
// in the same turn as the operation's completion).
template <class OnTimeout>
struct Race {
  explicit Race(OnTimeout fn) : on_timeout(std::move(fn)) {}
  std::optional<OnTimeout> on_timeout;  // released once the race is over
  bool over = false;
  bool timed_out = false;
};

}  // namespace deadline_internal

// Runs op and returns its result, unless limit passes first: then
// on_timeout() is called, on the caller's executor, and once op has
// returned the result is Error(timeout_text, ErrorCode::kTimeout); what op
// returned after the deadline is dropped.
//
// on_timeout must make op return soon (close the socket it reads, say);
// WithDeadline waits for it. It may return bool: false means the deadline
// does not apply after all (the operation has got past the part the
// deadline bounds), and op then runs on without one.
//
// Call from a coroutine on the executor that serves op's resources (a
// strand, or a loop run by one thread): on_timeout runs there. Make the
// race in a statement of its own and co_await it in the next:
//   auto timed = WithDeadline(limit, op(), [sock] { sock->close(); }, "i/o timeout");
//   auto result = co_await std::move(timed);
// With g++ 12, a by-value argument that holds a resource (a lambda with a
// weak_ptr, a long string) can be destroyed twice when the call is itself
// the operand of co_await. A limit of
// zero or less sets no deadline. When WithDeadline returns, its timer is
// cancelled, on_timeout and everything it captured have been destroyed, and
// on_timeout will not be called any more.
template <class T, class OnTimeout>
asio::awaitable<Expected<T>> WithDeadline(std::chrono::steady_clock::duration limit, asio::awaitable<Expected<T>> op,
                                          OnTimeout on_timeout, std::string timeout_text) {
  using Race = deadline_internal::Race<OnTimeout>;
  if (limit <= std::chrono::steady_clock::duration::zero()) co_return co_await std::move(op);
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(std::move(on_timeout));
  asio::steady_timer timer(ex, limit);
  timer.async_wait([race](const asio::error_code& ec) {
    if (ec || race->over) return;
    if constexpr (std::is_same_v<std::invoke_result_t<OnTimeout&>, bool>) {
      race->timed_out = (*race->on_timeout)();
    } else {
      (*race->on_timeout)();
      race->timed_out = true;
    }
  });
  Expected<T> result = co_await std::move(op);
  race->over = true;
  race->on_timeout.reset();
  timer.cancel();
  if (race->timed_out) co_return Fail(std::move(timeout_text), ErrorCode::kTimeout);
  co_return result;
}

}  // namespace base
