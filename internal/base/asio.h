// Asio as the project uses it: standalone Asio with C++20 coroutines, and
// the completion token that turns error codes into values.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace base {

// co_await op(..., kUseTuple) yields a tuple (error_code, results...) instead
// of throwing.
inline constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace base
