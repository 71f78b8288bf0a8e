// Relay copy loops. Neither direction holds a buffer while its connection
// is idle: the socket side waits for readability before it takes a block,
// and the channel side writes straight from the channel's received
// packets. Nor does either hold a coroutine while idle: on the channel's
// executor both are driven by callbacks (Relay, below), which is what an
// idle relayed connection costs.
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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/buffer_pool.h"
#include "base/wake_list.h"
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

// One read from a socket in non-blocking mode into a block with room for
// the data header, at most limit bytes. After a read that filled its
// packet (busy) more is likely waiting, so it reads the most; otherwise
// only what is there, at least one byte so that the end of the stream
// shows. Adds the bytes read to *moved.
struct SocketRead {
  enum Outcome {
    kData,     // packet holds the header's room and the bytes read
    kDrained,  // nothing was there after all
    kEnded,    // the end of the socket's stream
    kFailed,   // a socket error
  };
  Outcome outcome;
  Bytes packet;
  bool full = false;  // the read filled limit
};

SocketRead readSocket(asio::ip::tcp::socket& from, size_t limit, bool busy, std::atomic<uint64_t>* moved) {
  asio::error_code ec;
  size_t want = limit;
  if (!busy) {
    size_t ready = from.available(ec);
    if (ec) return {SocketRead::kFailed, {}};
    want = std::clamp<size_t>(ready, 1, limit);
  }
  Bytes packet = base::TakeBuffer();
  packet.resize(kChannelDataOffset + want);
  size_t n = from.read_some(asio::buffer(packet.data() + kChannelDataOffset, want), ec);
  if (ec || n == 0) {
    base::RecycleBuffer(std::move(packet));
    if (ec == asio::error::would_block || ec == asio::error::try_again) return {SocketRead::kDrained, {}};
    return {ec == asio::error::eof || !ec ? SocketRead::kEnded : SocketRead::kFailed, {}};
  }
  if (moved) moved->fetch_add(n, std::memory_order_relaxed);
  packet.resize(kChannelDataOffset + n);
  return {SocketRead::kData, std::move(packet), n == limit};
}

// The copy loops as coroutines: the public copies, and a relay's direction
// once it has moved to a loop of its own (side is then the channel's
// executor, where each step that touches the channel runs).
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
    if (!busy) {
      auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, base::kUseTuple);
      if (wec) co_return false;
    }
    auto read = readSocket(from, std::min(*room, kMaxChunk), busy, moved);
    if (read.outcome == SocketRead::kDrained) {
      busy = false;
      continue;
    }
    if (read.outcome != SocketRead::kData) co_return read.outcome == SocketRead::kEnded;
    busy = read.full;
    room = co_await onChannel(side, sendThenWaitRoom(to, std::move(read.packet)));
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

// Views of a channel's received packets, owned by the write that sends
// them (the relay keeps none while it waits).
struct Gathered {
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  std::array<asio::const_buffer, kMaxGather> bufs;
  size_t count = 0;
  const_iterator begin() const { return bufs.data(); }
  const_iterator end() const { return bufs.data() + count; }
};

// One relay: the socket, the channel and both directions' state. Touched
// on the channel's executor only (the socket's too).
//
// While a direction runs here it is driven by callbacks, not a coroutine,
// so an idle relay holds this record, one wait for the socket's
// readability (socket to channel) and a link in the channel's list of
// readers (channel to socket), and nothing else: no coroutine frame, no
// block, no timer. Each callback holds a reference to the record; while
// it is linked to the channel the record holds one to itself. Waiting
// for the peer's window or the transport's queue (a busy direction) runs
// in a short coroutine, and a direction that moves to a loop of its own
// runs there as the coroutine loops above.
class Relay final : public std::enable_shared_from_this<Relay>, private base::WakeList::Waiter {
 public:
  Relay(asio::ip::tcp::socket sock, std::shared_ptr<Channel> ch, RelayCounters counters, RelaySpread spread)
      : Waiter(&Relay::readableWake),
        sock_(std::move(sock)),
        ch_(std::move(ch)),
        counters_(counters),
        spread_(spread),
        to_channel_may_move_(spread.pick != nullptr),
        to_socket_may_move_(spread.pick != nullptr) {}
  ~Relay() { ch_->StopListening(*this); }

  void Start() {
    asio::error_code ec;
    // Relayed bytes go out as they come: small requests are not held back.
    sock_.set_option(asio::ip::tcp::no_delay(true), ec);
    sock_.non_blocking(true, ec);
    if (ec) {
      toChannelEnded(false);
    } else if (to_channel_may_move_ && spread_.move_after <= 0) {
      guarded([this] { moveToChannel(); });
    } else {
      awaitSocket();
    }
    guarded([this] { toSocket(); });
  }

 private:
  // Runs step; an exception (a bug, or memory running out) ends this relay
  // only, as a failed socket does.
  template <class Step>
  void guarded(Step step) {
    try {
      step();
    } catch (...) {
      closeBoth();
    }
  }

  // --- socket to channel

  // Waits for the socket to be readable, holding no block meanwhile.
  void awaitSocket() {
    sock_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return self->toChannelEnded(false);
      self->guarded([&] { self->toChannel(false); });
    });
  }

  // Reads and sends while the peer's window and the transport's queue have
  // room. busy: the last read filled its packet, so more is likely waiting
  // and is read at once; otherwise only what is there is read, at least
  // one byte so that the end of the stream shows.
  void toChannel(bool busy) {
    for (;;) {
      auto room = ch_->WriteRoom();
      if (!room) return toChannelEnded(true);
      if (*room == 0) return awaitRoom(busy);
      if (to_channel_may_move_ && to_channel_full_ >= spread_.move_after) return moveToChannel();
      auto read = readSocket(sock_, std::min(*room, kMaxChunk), busy, counters_.socket_to_channel);
      if (read.outcome == SocketRead::kDrained) return awaitSocket();
      if (read.outcome != SocketRead::kData) return toChannelEnded(read.outcome == SocketRead::kEnded);
      busy = read.full;
      to_channel_full_ = busy ? to_channel_full_ + 1 : 0;
      if (!ch_->SendPacketData(std::move(read.packet))) return toChannelEnded(true);
      if (!busy) return awaitSocket();
    }
  }

  // Waits for the peer's window and the transport's queue, then goes on.
  void awaitRoom(bool busy) {
    watchForReset();
    auto self = shared_from_this();
    asio::co_spawn(
        ch_->GetExecutor(), [self]() -> asio::awaitable<void> { (void)co_await self->ch_->WaitWriteRoom(); },
        [self, busy](std::exception_ptr e) {
          if (e) return self->closeBoth();
          self->guarded([&] { self->toChannel(busy); });
        });
  }

  void moveToChannel() {
    to_channel_may_move_ = false;
    auto there = moveOut();
    if (!there) return toChannel(false);
    // The moved direction waits for room on the channel's side, where
    // nothing else sees the socket.
    watchForReset();
    asio::co_spawn(there->get_executor(),
                   copySocketToChannel(*there, *ch_, counters_.socket_to_channel, ch_->GetExecutor()),
                   asio::bind_executor(ch_->GetExecutor(), [self = shared_from_this()](std::exception_ptr e, bool ok) {
                     self->toChannelEnded(ok && !e);
                   }));
  }

  void toChannelEnded(bool socket_ok) {
    (void)ch_->CloseWrite();
    directionEnded(socket_ok);
  }

  // --- channel to socket

  // Writes what the channel holds, or waits for it without a coroutine.
  void toSocket() {
    if (to_socket_may_move_ && to_socket_full_ >= spread_.move_after) return moveToSocket();
    if (!ch_->Readable()) {
      listening_ = shared_from_this();
      ch_->ListenReadable(*this);
      return;
    }
    // The views stay valid until the next Consume, which only this
    // direction makes, once the write is done.
    Gathered views;
    views.count = ch_->PeekBuffers(views.bufs);
    if (views.count == 0) return toSocketEnded(true);  // the end of the stream
    to_socket_full_ = asio::buffer_size(views) >= kFullWrite ? to_socket_full_ + 1 : 0;
    asio::async_write(sock_, views, [self = shared_from_this()](const asio::error_code& ec, size_t n) {
      if (self->counters_.channel_to_socket)
        self->counters_.channel_to_socket->fetch_add(n, std::memory_order_relaxed);
      self->guarded([&] {
        self->ch_->Consume(n);
        if (ec) return self->toSocketEnded(false);
        self->toSocket();
      });
    });
  }

  // The channel's list woke us: go on outside the channel's own call.
  static void readableWake(base::WakeList::Waiter* w) {
    auto* self = static_cast<Relay*>(w);
    asio::post(self->ch_->GetExecutor(), [keep = std::move(self->listening_)] {
      keep->guarded([&] { keep->toSocket(); });
    });
  }

  void moveToSocket() {
    to_socket_may_move_ = false;
    auto there = moveOut();
    if (!there) return toSocket();
    asio::co_spawn(there->get_executor(),
                   copyChannelToSocket(*ch_, *there, counters_.channel_to_socket, ch_->GetExecutor()),
                   asio::bind_executor(ch_->GetExecutor(), [self = shared_from_this()](std::exception_ptr e, bool ok) {
                     self->toSocketEnded(ok && !e);
                   }));
  }

  void toSocketEnded(bool socket_ok) {
    asio::error_code ignored;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    directionEnded(socket_ok);
  }

  // --- both

  // A failed socket ends both at once: the other direction may be waiting
  // for the peer's window or data that never comes.
  void directionEnded(bool socket_ok) {
    if (!socket_ok) closeBoth();
    if (--running_ > 0) return;
    closeBoth();
  }

  // While the socket-to-channel direction waits for the peer's window (on
  // this loop or, once moved, on the channel's side), no read waits on the
  // socket, and a peer that resets it would go unnoticed until the other
  // direction next writes, which may be never. An error or hang-up wakes
  // every wait on the socket, so one wait of this kind catches it; it
  // stays until the socket has a pending error or closes. A hang-up
  // without an error (both ends shut) ends nothing: unread data still goes
  // on as room comes.
  void watchForReset() {
    if (watching_reset_) return;
    watching_reset_ = true;
    sock_.async_wait(asio::socket_base::wait_error, [self = shared_from_this()](const asio::error_code& ec) {
      self->watching_reset_ = false;
      if (ec || !self->sock_.is_open()) return;
      int err = 0;
      socklen_t len = sizeof(err);
      if (::getsockopt(self->sock_.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        self->closeBoth();
    });
  }

  void closeBoth() {
    asio::error_code ignored;
    sock_.close(ignored);
    for (auto& m : moved_) {
      asio::post(m->get_executor(), [m] {
        asio::error_code e;
        m->close(e);
      });
    }
    ch_->Close();
  }

  // A duplicate of the socket's descriptor served by a loop of its own, for
  // a direction that moves there; null when there is none to move to.
  std::shared_ptr<asio::ip::tcp::socket> moveOut() {
    auto loop = spread_.pick();
    if (!loop || loop == ch_->GetExecutor() || !sock_.is_open()) return nullptr;
    asio::error_code ec;
    auto endpoint = sock_.local_endpoint(ec);
    if (ec) return nullptr;
    int fd = ::fcntl(sock_.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto dup = std::make_shared<asio::ip::tcp::socket>(loop);
    dup->assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return nullptr;
    }
    moved_.push_back(dup);
    return dup;
  }

  asio::ip::tcp::socket sock_;
  std::shared_ptr<Channel> ch_;
  RelayCounters counters_;
  RelaySpread spread_;
  // The duplicates the directions that moved use, each on its own loop.
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> moved_;
  // This record, while it is linked to the channel's list of readers.
  std::shared_ptr<Relay> listening_;
  bool watching_reset_ = false;
  int running_ = 2;
  // Full blocks in a row, in each direction (see RelaySpread).
  int to_channel_full_ = 0;
  int to_socket_full_ = 0;
  bool to_channel_may_move_;
  bool to_socket_may_move_;
};

}  // namespace

asio::awaitable<bool> CopySocketToChannel(asio::ip::tcp::socket& from, Channel& to, std::atomic<uint64_t>* moved) {
  return copySocketToChannel(from, to, moved, std::nullopt);
}

asio::awaitable<bool> CopyChannelToSocket(Channel& from, asio::ip::tcp::socket& to, std::atomic<uint64_t>* moved) {
  return copyChannelToSocket(from, to, moved, std::nullopt);
}

void StartRelay(std::shared_ptr<asio::ip::tcp::socket> sock, std::shared_ptr<Channel> ch, RelayCounters counters,
                RelaySpread spread) {
  auto relay = std::make_shared<Relay>(std::move(*sock), std::move(ch), counters, spread);
  sock.reset();
  relay->Start();
}

}  // namespace ssh
