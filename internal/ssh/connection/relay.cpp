// Relay copy loops. Neither direction holds a buffer while its connection
// is idle: the socket side waits for readability before it takes a block,
// and the channel side writes straight from the channel's received
// packets.
//
// A relay's socket may run on another loop than its channel: then the
// socket's reads and writes (the kernel's copies) run on the socket's
// loop, and each step that touches the channel runs on the channel's
// executor, one hop there and back per packet or gathered write.
#include "ssh/connection/relay.h"

#include <algorithm>
#include <array>
#include <optional>

#include <unistd.h>

#include "base/buffer_pool.h"
#include "base/spawn.h"
#include "ssh/connection/channel_data.h"

namespace ssh {

namespace {
// The most data read from a socket into one packet.
constexpr size_t kMaxChunk = 128 * 1024;
// Received packets written to the socket in one gathered write.
constexpr size_t kMaxGather = 16;

// Where the channel's side of a step runs: inline when the copy loop runs
// on the channel's executor already, else on that executor.
using ChannelSide = std::optional<asio::any_io_executor>;

template <typename T>
asio::awaitable<T> onChannel(const ChannelSide& side, asio::awaitable<T> step) {
  if (!side) co_return co_await std::move(step);
  co_return co_await asio::co_spawn(*side, std::move(step), asio::use_awaitable);
}

// Sends packet (when it holds data) and waits for room for the next one.
asio::awaitable<Expected<size_t>> sendThenWaitRoom(Channel& ch, Bytes packet) {
  if (!packet.empty()) {
    auto sent = ch.SendPacketData(std::move(packet));
    if (!sent) co_return std::unexpected(sent.error());
  }
  co_return co_await ch.WaitWriteRoom();
}

// Drops the written bytes, waits for more, and fills out with views of
// what is buffered; returns how many views it filled.
asio::awaitable<Expected<size_t>> consumeThenPeek(Channel& ch, size_t written, std::span<asio::const_buffer> out) {
  if (written > 0) ch.Consume(written);
  auto ready = co_await ch.WaitReadable();
  if (!ready) co_return std::unexpected(ready.error());
  co_return ch.PeekBuffers(out);
}

asio::awaitable<bool> copySocketToChannel(asio::ip::tcp::socket& from, Channel& to, std::atomic<uint64_t>* moved,
                                          ChannelSide side) {
  asio::error_code ec;
  // Relayed bytes go out as they come: small requests are not held back.
  from.set_option(asio::ip::tcp::no_delay(true), ec);
  from.non_blocking(true, ec);
  if (ec) co_return false;
  // After a read that filled its packet more is likely waiting: read again
  // at once. Otherwise wait for readability first, and read only what is
  // there, so an idle connection holds no block.
  bool busy = false;
  auto room = co_await onChannel(side, sendThenWaitRoom(to, Bytes()));
  for (;;) {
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
    room = co_await onChannel(side, sendThenWaitRoom(to, std::move(packet)));
  }
}

asio::awaitable<bool> copyChannelToSocket(Channel& from, asio::ip::tcp::socket& to, std::atomic<uint64_t>* moved,
                                          ChannelSide side) {
  std::array<asio::const_buffer, kMaxGather> bufs;
  size_t written = 0;
  for (;;) {
    // The views stay valid until the next Consume, which only this loop
    // makes, on the channel's side, after the write.
    auto count = co_await onChannel(side, consumeThenPeek(from, written, bufs));
    if (!count) co_return true;
    auto view = std::span<const asio::const_buffer>(bufs.data(), *count);
    auto [ec, n] = co_await asio::async_write(to, view, base::kUseTuple);
    written = n;
    if (moved) moved->fetch_add(n, std::memory_order_relaxed);
    if (ec) {
      if (side) {
        asio::post(*side, [ch = from.shared_from_this(), n] { ch->Consume(n); });
      } else {
        from.Consume(n);
      }
      co_return false;
    }
  }
}

// Runs fn on the channel's executor, at once when that is where we are.
template <typename Fn>
void onChannelNow(const ChannelSide& side, Fn fn) {
  if (side) {
    asio::post(*side, std::move(fn));
  } else {
    fn();
  }
}

struct RelayState {
  std::shared_ptr<asio::ip::tcp::socket> sock;
  std::shared_ptr<Channel> ch;
  ChannelSide side;
  int running = 2;

  // On the socket's executor.
  void closeBoth() {
    asio::error_code ignored;
    sock->close(ignored);
    onChannelNow(side, [ch = ch] { ch->Close(); });
  }
  void directionEnded(bool socket_ok) {
    if (!socket_ok) closeBoth();
    if (--running > 0) return;
    closeBoth();
  }
};

// The socket, moved onto loop: the same descriptor, served by that loop's
// reactor from now on. Null when the move failed (the descriptor is then
// closed).
std::shared_ptr<asio::ip::tcp::socket> moveToLoop(std::shared_ptr<asio::ip::tcp::socket> sock,
                                                  const asio::any_io_executor& loop) {
  asio::error_code ec;
  auto endpoint = sock->local_endpoint(ec);
  if (ec) return nullptr;
  auto fd = sock->release(ec);
  if (ec) return nullptr;
  auto moved = std::make_shared<asio::ip::tcp::socket>(loop);
  moved->assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return moved;
}

}  // namespace

asio::awaitable<bool> CopySocketToChannel(asio::ip::tcp::socket& from, Channel& to, std::atomic<uint64_t>* moved) {
  return copySocketToChannel(from, to, moved, std::nullopt);
}

asio::awaitable<bool> CopyChannelToSocket(Channel& from, asio::ip::tcp::socket& to, std::atomic<uint64_t>* moved) {
  return copyChannelToSocket(from, to, moved, std::nullopt);
}

void StartRelay(std::shared_ptr<asio::ip::tcp::socket> sock, std::shared_ptr<Channel> ch, RelayCounters counters,
                asio::any_io_executor socket_loop) {
  ChannelSide side;
  auto channel_ex = ch->GetExecutor();
  if (socket_loop && socket_loop != channel_ex) {
    sock = moveToLoop(std::move(sock), socket_loop);
    if (!sock) {
      ch->Close();
      return;
    }
    side = channel_ex;
  }
  auto st = std::make_shared<RelayState>(RelayState{std::move(sock), std::move(ch), std::move(side)});
  auto ex = st->sock->get_executor();
  // The completion handlers keep the state (and so the socket and the
  // channel the loops refer to) alive until the loops have returned. A
  // loop that threw ends with socket_ok false, which closes both ends: an
  // escape ends this relay only.
  asio::co_spawn(ex, copySocketToChannel(*st->sock, *st->ch, counters.socket_to_channel, st->side),
                 [st](std::exception_ptr e, bool socket_ok) {
                   onChannelNow(st->side, [ch = st->ch] { (void)ch->CloseWrite(); });
                   st->directionEnded(socket_ok && !e);
                 });
  asio::co_spawn(ex, copyChannelToSocket(*st->ch, *st->sock, counters.channel_to_socket, st->side),
                 [st](std::exception_ptr e, bool socket_ok) {
                   asio::error_code ignored;
                   st->sock->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                   st->directionEnded(socket_ok && !e);
                 });
}

}  // namespace ssh
