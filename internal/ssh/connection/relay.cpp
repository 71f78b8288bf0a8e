// Relay copy loops. Neither direction holds a buffer while its connection
// is idle: the socket side waits for readability before it takes a block,
// and the channel side writes straight from the channel's received
// packets.
//
// Both directions start on the channel's executor, where a short exchange
// costs no hop between threads. A direction that keeps moving full blocks
// moves to a loop of its own (when the relay was given some): it then
// reads or writes a duplicate of the socket's descriptor on that loop's
// thread, so the kernel's copies of a bulk stream run beside the
// connection's framing and crypto, and each step that touches the channel
// hops to the channel's executor and back.
#include "ssh/connection/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/buffer_pool.h"
#include "base/spawn.h"
#include "ssh/connection/channel_data.h"

namespace ssh {

namespace {
// The most data read from a socket into one packet.
constexpr size_t kMaxChunk = 128 * 1024;
// Received packets written to the socket in one gathered write.
constexpr size_t kMaxGather = 16;
// A gathered write at least this large counts as a full block.
constexpr size_t kFullWrite = 64 * 1024;

// Where the channel's side of a step runs: inline when the copy loop runs
// on the channel's executor, else on that executor.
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

// One relay's shared state; touched on the channel's executor only.
struct RelayState {
  std::shared_ptr<asio::ip::tcp::socket> sock;
  std::shared_ptr<Channel> ch;
  RelaySpread spread;
  // The duplicates the directions that moved use, each on its own loop.
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> moved;
  int running = 2;

  void closeBoth() {
    asio::error_code ignored;
    sock->close(ignored);
    for (auto& m : moved) {
      asio::post(m->get_executor(), [m] {
        asio::error_code e;
        m->close(e);
      });
    }
    ch->Close();
  }
  void directionEnded(bool socket_ok) {
    if (!socket_ok) closeBoth();
    if (--running > 0) return;
    closeBoth();
  }

  // A duplicate of the socket's descriptor served by a loop of its own, for
  // a direction that moves there; null when there is none to move to.
  std::shared_ptr<asio::ip::tcp::socket> moveOut() {
    auto loop = spread.pick ? spread.pick() : asio::any_io_executor();
    if (!loop || loop == ch->GetExecutor() || !sock->is_open()) return nullptr;
    asio::error_code ec;
    auto endpoint = sock->local_endpoint(ec);
    if (ec) return nullptr;
    int fd = ::fcntl(sock->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto dup = std::make_shared<asio::ip::tcp::socket>(loop);
    dup->assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return nullptr;
    }
    moved.push_back(dup);
    return dup;
  }
  bool mayMove(int full_in_a_row) const { return spread.pick && full_in_a_row >= spread.move_after; }
};

// st is the relay's state while the loop runs on the channel's executor
// and may still move; null once it has moved (or for a bare copy).
asio::awaitable<bool> copySocketToChannel(asio::ip::tcp::socket& from, Channel& to, std::atomic<uint64_t>* moved,
                                          ChannelSide side, RelayState* st) {
  asio::error_code ec;
  // Relayed bytes go out as they come: small requests are not held back.
  from.set_option(asio::ip::tcp::no_delay(true), ec);
  from.non_blocking(true, ec);
  if (ec) co_return false;
  // After a read that filled its packet more is likely waiting: read again
  // at once. Otherwise wait for readability first, and read only what is
  // there, so an idle connection holds no block.
  bool busy = false;
  int full = 0;
  auto room = co_await onChannel(side, sendThenWaitRoom(to, Bytes()));
  for (;;) {
    if (!room) co_return true;
    if (st && st->mayMove(full)) {
      if (auto there = st->moveOut()) {
        co_return co_await asio::co_spawn(there->get_executor(),
                                          copySocketToChannel(*there, to, moved, to.GetExecutor(), nullptr),
                                          asio::use_awaitable);
      }
      st = nullptr;
    }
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
    full = busy ? full + 1 : 0;
    if (moved) moved->fetch_add(n, std::memory_order_relaxed);
    packet.resize(kChannelDataOffset + n);
    room = co_await onChannel(side, sendThenWaitRoom(to, std::move(packet)));
  }
}

asio::awaitable<bool> copyChannelToSocket(Channel& from, asio::ip::tcp::socket& to, std::atomic<uint64_t>* moved,
                                          ChannelSide side, RelayState* st) {
  std::array<asio::const_buffer, kMaxGather> bufs;
  size_t written = 0;
  int full = 0;
  for (;;) {
    if (st && st->mayMove(full)) {
      if (auto there = st->moveOut()) {
        if (written > 0) from.Consume(written);
        co_return co_await asio::co_spawn(there->get_executor(),
                                          copyChannelToSocket(from, *there, moved, from.GetExecutor(), nullptr),
                                          asio::use_awaitable);
      }
      st = nullptr;
    }
    // The views stay valid until the next Consume, which only this loop
    // makes, on the channel's side, after the write.
    auto count = co_await onChannel(side, consumeThenPeek(from, written, bufs));
    if (!count) co_return true;
    auto view = std::span<const asio::const_buffer>(bufs.data(), *count);
    full = asio::buffer_size(view) >= kFullWrite ? full + 1 : 0;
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

}  // namespace

asio::awaitable<bool> CopySocketToChannel(asio::ip::tcp::socket& from, Channel& to, std::atomic<uint64_t>* moved) {
  return copySocketToChannel(from, to, moved, std::nullopt, nullptr);
}

asio::awaitable<bool> CopyChannelToSocket(Channel& from, asio::ip::tcp::socket& to, std::atomic<uint64_t>* moved) {
  return copyChannelToSocket(from, to, moved, std::nullopt, nullptr);
}

void StartRelay(std::shared_ptr<asio::ip::tcp::socket> sock, std::shared_ptr<Channel> ch, RelayCounters counters,
                RelaySpread spread) {
  auto st = std::make_shared<RelayState>();
  st->sock = std::move(sock);
  st->ch = std::move(ch);
  st->spread = spread;
  auto ex = st->sock->get_executor();
  // The completion handlers keep the state (and so the socket and the
  // channel the loops refer to) alive until the loops have returned. A
  // loop that threw ends with socket_ok false, which closes both ends: an
  // escape ends this relay only.
  asio::co_spawn(ex, copySocketToChannel(*st->sock, *st->ch, counters.socket_to_channel, std::nullopt, st.get()),
                 [st](std::exception_ptr e, bool socket_ok) {
                   (void)st->ch->CloseWrite();
                   st->directionEnded(socket_ok && !e);
                 });
  asio::co_spawn(ex, copyChannelToSocket(*st->ch, *st->sock, counters.channel_to_socket, std::nullopt, st.get()),
                 [st](std::exception_ptr e, bool socket_ok) {
                   asio::error_code ignored;
                   st->sock->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                   st->directionEnded(socket_ok && !e);
                 });
}

}  // namespace ssh
