// Relay copy loops. Neither direction holds a buffer while its connection
// is idle: the socket side waits for readability before it takes a block,
// and the channel side writes straight from the channel's received
// packets.
#include "ssh/connection/relay.h"

#include <algorithm>
#include <array>

#include "base/buffer_pool.h"
#include "base/spawn.h"
#include "ssh/connection/channel_data.h"

namespace ssh {

namespace {
// The most data read from a socket into one packet.
constexpr size_t kMaxChunk = 128 * 1024;
// Received packets written to the socket in one gathered write.
constexpr size_t kMaxGather = 16;
}  // namespace

asio::awaitable<bool> CopySocketToChannel(asio::ip::tcp::socket& from, Channel& to, std::atomic<uint64_t>* moved) {
  asio::error_code ec;
  // Relayed bytes go out as they come: small requests are not held back.
  from.set_option(asio::ip::tcp::no_delay(true), ec);
  from.non_blocking(true, ec);
  if (ec) co_return false;
  // After a read that filled its packet more is likely waiting: read again
  // at once. Otherwise wait for readability first, and read only what is
  // there, so an idle connection holds no block.
  bool busy = false;
  for (;;) {
    auto room = co_await to.WaitWriteRoom();
    if (!room) co_return true;
    size_t limit = std::min(*room, kMaxChunk);
    size_t want = limit;
    if (!busy) {
      auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, base::kUseTuple);
      if (wec) co_return false;
      // At least one byte, so that the end of the stream shows.
      size_t ready = from.available(ec);
      if (ec) co_return false;
      want = std::clamp<size_t>(ready, 1, limit);
    }
    Bytes packet = base::TakeBuffer();
    packet.resize(kChannelDataOffset + want);
    size_t n = from.read_some(asio::buffer(packet.data() + kChannelDataOffset, want), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      base::RecycleBuffer(std::move(packet));
      busy = false;
      continue;
    }
    if (ec || n == 0) {
      base::RecycleBuffer(std::move(packet));
      co_return ec == asio::error::eof || (!ec && n == 0);
    }
    busy = n == limit;
    if (moved) moved->fetch_add(n, std::memory_order_relaxed);
    packet.resize(kChannelDataOffset + n);
    if (!to.SendPacketData(std::move(packet))) co_return true;
  }
}

asio::awaitable<bool> CopyChannelToSocket(Channel& from, asio::ip::tcp::socket& to, std::atomic<uint64_t>* moved) {
  std::array<asio::const_buffer, kMaxGather> bufs;
  for (;;) {
    auto ready = co_await from.WaitReadable();
    if (!ready) co_return true;
    size_t count = from.PeekBuffers(bufs);
    auto view = std::span<const asio::const_buffer>(bufs.data(), count);
    auto [ec, written] = co_await asio::async_write(to, view, base::kUseTuple);
    from.Consume(written);
    if (moved) moved->fetch_add(written, std::memory_order_relaxed);
    if (ec) co_return false;
  }
}

namespace {

struct RelayState {
  std::shared_ptr<asio::ip::tcp::socket> sock;
  std::shared_ptr<Channel> ch;
  int running = 2;

  void closeBoth() {
    asio::error_code ignored;
    sock->close(ignored);
    ch->Close();
  }
  void directionEnded(bool socket_ok) {
    if (!socket_ok) closeBoth();
    if (--running > 0) return;
    closeBoth();
  }
};

}  // namespace

void StartRelay(std::shared_ptr<asio::ip::tcp::socket> sock, std::shared_ptr<Channel> ch, RelayCounters counters) {
  auto st = std::make_shared<RelayState>(RelayState{std::move(sock), std::move(ch)});
  auto ex = st->sock->get_executor();
  // The completion handlers keep the state (and so the socket and the
  // channel the loops refer to) alive until the loops have returned. A
  // loop that threw ends with socket_ok false, which closes both ends: an
  // escape ends this relay only.
  asio::co_spawn(ex, CopySocketToChannel(*st->sock, *st->ch, counters.socket_to_channel), [st](std::exception_ptr e, bool socket_ok) {
    (void)st->ch->CloseWrite();
    st->directionEnded(socket_ok && !e);
  });
  asio::co_spawn(ex, CopyChannelToSocket(*st->ch, *st->sock, counters.channel_to_socket), [st](std::exception_ptr e, bool socket_ok) {
    asio::error_code ignored;
    st->sock->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    st->directionEnded(socket_ok && !e);
  });
}

}  // namespace ssh
