// Relay copy loops.
#include "ssh/connection/relay.h"

#include <vector>

namespace ssh {

namespace {
constexpr size_t kCopyBuffer = 64 * 1024;
}  // namespace

asio::awaitable<void> CopySocketToChannel(asio::ip::tcp::socket& from, Channel& to) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), base::kUseTuple);
    if (ec || n == 0) co_return;
    auto w = co_await to.Write(base::ByteView(buf.data(), n));
    if (!w) co_return;
  }
}

asio::awaitable<void> CopyChannelToSocket(Channel& from, asio::ip::tcp::socket& to) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto n = co_await from.Read(buf);
    if (!n) co_return;
    auto [ec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), *n), base::kUseTuple);
    (void)written;
    if (ec) co_return;
  }
}

}  // namespace ssh
