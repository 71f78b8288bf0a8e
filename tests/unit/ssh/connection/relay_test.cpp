// The relays between real TCP sockets and channels: a bulk stream each
// way arrives intact with its end, idle relays wake for their socket and
// their channel, and a stream of tiny packets is gathered and delivered in
// order.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "base/async_event.h"
#include "base/io_pool.h"
#include "ssh/connection/relay.h"
#include "ssh/crypto/random.h"
#include "tests/unit/ssh/pair_fixture.h"

namespace {

using ssh::Channel;
using ssh::test::Fixture;
using ssh::test::RunPairOverLoopback;
using tcp = asio::ip::tcp;

// A connected loopback socket pair on ex.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> SocketPair(asio::any_io_executor ex) {
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ex);
  auto [cec] = co_await a.async_connect(acc.local_endpoint(), base::kUseTuple);
  EXPECT_FALSE(cec);
  auto [aec, b] = co_await acc.async_accept(base::kUseTuple);
  EXPECT_FALSE(aec);
  co_return std::make_pair(std::move(a), std::move(b));
}

// Reads a socket to its end.
asio::awaitable<base::Bytes> ReadToEnd(tcp::socket& s) {
  base::Bytes out;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), base::kUseTuple);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    if (ec) break;
  }
  co_return out;
}

// Echoes a socket until its peer ends, then ends the echo.
asio::awaitable<void> Echo(tcp::socket& s) {
  std::vector<uint8_t> buf(100 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), base::kUseTuple);
    if (n > 0) co_await asio::async_write(s, asio::buffer(buf.data(), n), base::kUseTuple);
    if (ec) break;
  }
  asio::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// A relay of the next channel the peer opens: the channel (null when the
// connection ended first) and the far end of the relay's socket, which
// plays the service (or the visitor).
struct Relayed {
  std::shared_ptr<Channel> ch;
  tcp::socket far;
};

asio::awaitable<Relayed> RelayNextChannel(ssh::Connection& conn, ssh::RelaySpread spread) {
  auto ex = co_await asio::this_coro::executor;
  auto ch = co_await ssh::test::AcceptFirst(conn);
  if (!ch) co_return Relayed{nullptr, tcp::socket(ex)};
  auto [near, far] = co_await SocketPair(ex);
  ssh::StartRelay(std::make_shared<tcp::socket>(std::move(near)), ch, {}, spread);
  co_return Relayed{ch, std::move(far)};
}

// A relay of a channel this side opens; the channel is null when the open
// failed.
asio::awaitable<Relayed> OpenRelayedChannel(ssh::Connection& conn, ssh::RelaySpread spread) {
  auto ex = co_await asio::this_coro::executor;
  auto ch = co_await conn.OpenChannel("relay", {});
  EXPECT_TRUE(ch);
  if (!ch) co_return Relayed{nullptr, tcp::socket(ex)};
  auto [near, far] = co_await SocketPair(ex);
  ssh::StartRelay(std::make_shared<tcp::socket>(std::move(near)), *ch, {}, spread);
  co_return Relayed{*ch, std::move(far)};
}

// Two loops on threads of their own, for the relay directions that move.
asio::any_io_executor TestLoop() {
  static base::IoPool* loops = [] {
    auto* p = new base::IoPool(2);
    p->RunInBackground();
    return p;
  }();
  return loops->Next().get_executor();
}

// Where a relay's directions run: on the channel's executor throughout, or
// moved to a loop of their own at once or once they are busy.
struct RelayPlacement {
  const char* name;
  ssh::RelaySpread spread;
};

class RelayPlacementTest : public ::testing::TestWithParam<RelayPlacement> {
 protected:
  ssh::RelaySpread Spread() const { return GetParam().spread; }
};

// A relay at each end of one channel, as a tunnel has: the test writes into
// the client's outer socket, the server's far socket echoes, and the echo
// comes back through both relays, ends of data included.
TEST_P(RelayPlacementTest, BulkBothWaysWithHalfClose) {
  Fixture f;
  base::Bytes data(24 * 1024 * 1024 + 5);
  ssh::crypto::RandomBytes(data);
  base::Bytes echoed;
  auto r = RunPairOverLoopback(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        auto relayed = co_await RelayNextChannel(*conn, Spread());
        if (!relayed.ch) co_return;
        co_await Echo(relayed.far);
        co_await conn->Wait();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        auto relayed = co_await OpenRelayedChannel(*conn, Spread());
        if (!relayed.ch) co_return;
        auto ex = co_await asio::this_coro::executor;
        auto& outer = relayed.far;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              co_await asio::async_write(outer, asio::buffer(data), base::kUseTuple);
              asio::error_code ignored;
              outer.shutdown(tcp::socket::shutdown_send, ignored);
            },
            asio::detached);
        echoed = co_await ReadToEnd(outer);
        co_await relayed.ch->WaitClosed();
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
}

// A socket that is reset in the middle of a transfer ends its relay: the
// channel closes (so the peer's relay ends too) and nothing is left
// waiting, wherever the socket runs.
TEST_P(RelayPlacementTest, ResetSocketClosesTheChannel) {
  Fixture f;
  bool closed = false;
  auto r = RunPairOverLoopback(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        auto relayed = co_await RelayNextChannel(*conn, Spread());
        if (!relayed.ch) co_return;
        auto& far = relayed.far;
        // Some data arrives from the channel, then the far end resets.
        std::vector<uint8_t> buf(64 * 1024);
        auto [ec, n] = co_await far.async_read_some(asio::buffer(buf), base::kUseTuple);
        EXPECT_FALSE(ec);
        EXPECT_GT(n, 0u);
        far.set_option(asio::socket_base::linger(true, 0));
        far.close();
        co_await relayed.ch->WaitClosed();
        closed = true;
        co_await conn->Wait();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        auto ch = co_await conn->OpenChannel("relay", {});
        EXPECT_TRUE(ch);
        if (!ch) co_return;
        // More than the socket buffers hold, so that the relay is busy when
        // its socket goes.
        base::Bytes chunk(1024 * 1024, 0x5a);
        for (int i = 0; i < 64; ++i) {
          if (!co_await (*ch)->Write(chunk)) break;
        }
        co_await (*ch)->WaitClosed();
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_TRUE(closed);
}

// Many relays left idle, as a tunnel's visitors leave them, then each
// echoes a byte through both relays and ends from its visitor's side: an
// idle relay waits on its socket and its channel without a task of its
// own, and wakes for either.
TEST_P(RelayPlacementTest, IdleRelaysEchoAndEnd) {
  Fixture f;
  constexpr int kRelays = 100;
  int echoed = 0;
  int ended = 0;
  auto r = RunPairOverLoopback(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kRelays; ++i) {
          auto relayed = co_await RelayNextChannel(*conn, Spread());
          if (!relayed.ch) break;
          auto service = std::make_shared<tcp::socket>(std::move(relayed.far));
          asio::co_spawn(ex, [service]() -> asio::awaitable<void> { co_await Echo(*service); }, asio::detached);
        }
        co_await conn->Wait();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::shared_ptr<Channel>> channels;
        std::vector<tcp::socket> visitors;
        for (int i = 0; i < kRelays; ++i) {
          auto relayed = co_await OpenRelayedChannel(*conn, Spread());
          if (!relayed.ch) break;
          channels.push_back(relayed.ch);
          visitors.push_back(std::move(relayed.far));
        }
        // Every relay sits idle for a while before its byte comes.
        asio::steady_timer pause(ex, std::chrono::milliseconds(100));
        co_await pause.async_wait(base::kUseTuple);
        for (size_t i = 0; i < visitors.size(); ++i) {
          uint8_t b = static_cast<uint8_t>(i);
          auto [wec, wn] = co_await asio::async_write(visitors[i], asio::buffer(&b, 1), base::kUseTuple);
          EXPECT_FALSE(wec);
          uint8_t back = 0;
          auto [rec, rn] = co_await asio::async_read(visitors[i], asio::buffer(&back, 1), base::kUseTuple);
          if (!rec && back == b) ++echoed;
        }
        // The visitors' ends pass through to the echo service, whose own end
        // comes back.
        for (auto& v : visitors) {
          asio::error_code ignored;
          v.shutdown(tcp::socket::shutdown_send, ignored);
          if ((co_await ReadToEnd(v)).empty()) ++ended;
        }
        for (auto& ch : channels) co_await ch->WaitClosed();
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_EQ(echoed, kRelays);
  EXPECT_EQ(ended, kRelays);
}

// A visitor that resets while its upload waits for the peer's window (the
// far side reads nothing) ends the relay: nothing else waits on its socket
// then, and without a watch for the reset the relay and its descriptors
// would stay until the peer read or closed, which may be never.
TEST_P(RelayPlacementTest, ResetWhileWaitingForWindowEndsTheRelay) {
  Fixture f;
  bool closed = false;
  auto r = RunPairOverLoopback(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        auto relayed = co_await RelayNextChannel(*conn, Spread());
        if (!relayed.ch) co_return;
        auto ex = co_await asio::this_coro::executor;
        // Far more than the window and the socket buffers take: the upload
        // stalls with the relay waiting for room.
        auto visitor = std::make_shared<tcp::socket>(std::move(relayed.far));
        auto upload = std::make_shared<base::Bytes>(16 * 1024 * 1024, 0x33);
        asio::co_spawn(
            ex,
            [visitor, upload]() -> asio::awaitable<void> {
              co_await asio::async_write(*visitor, asio::buffer(*upload), base::kUseTuple);
            },
            asio::detached);
        asio::steady_timer settle(ex, std::chrono::milliseconds(300));
        co_await settle.async_wait(base::kUseTuple);
        visitor->set_option(asio::socket_base::linger(true, 0));
        visitor->close();
        co_await relayed.ch->WaitClosed();
        closed = true;
        co_await conn->Wait();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        auto ch = co_await conn->OpenChannel("relay", {});
        EXPECT_TRUE(ch);
        if (!ch) co_return;
        // Reads nothing; answers the close.
        co_await (*ch)->WaitClosed();
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_TRUE(closed);
}

INSTANTIATE_TEST_SUITE_P(Placements, RelayPlacementTest,
                         ::testing::Values(RelayPlacement{"ChannelLoop", {}}, RelayPlacement{"MovedAtOnce", {&TestLoop, 0}},
                                           RelayPlacement{"MovedWhenBusy", {&TestLoop, 8}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Thousands of one-byte packets are buffered together, a few blocks
// holding them all, and read back in order, through both the copying
// reader and the relay's views.
TEST(RelayTest, TinyPacketsGatheredInOrder) {
  Fixture f;
  constexpr size_t kCount = 20000;
  base::Bytes got;
  size_t buffered_before_read = 0;
  size_t blocks_before_read = 0;
  size_t viewed_before_read = 0;
  auto r = RunPairOverLoopback(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        auto nc = co_await conn->AcceptChannel();
        if (!nc) co_return;
        auto ch = *nc->Accept();
        for (size_t i = 0; i < kCount; ++i) {
          uint8_t b = static_cast<uint8_t>(i * 7);
          EXPECT_TRUE(co_await ch->Write(base::ByteView(&b, 1)));
        }
        EXPECT_TRUE(ch->CloseWrite());
        co_await ch->WaitClosed();
        co_await conn->Wait();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        auto ch = co_await conn->OpenChannel("tiny", {});
        if (!ch) co_return;
        // Let everything arrive before reading any of it.
        for (int i = 0; i < 4000 && !(*ch)->PeerSentEof(); ++i) {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
          co_await t.async_wait(base::kUseTuple);
        }
        buffered_before_read = (*ch)->Buffered();
        // One view per block held: as many as there are packets unless
        // they were gathered.
        std::vector<asio::const_buffer> every(kCount + 1);
        blocks_before_read = (*ch)->PeekBuffers(every);
        for (size_t i = 0; i < blocks_before_read; ++i) viewed_before_read += every[i].size();
        // Half through views, half through Read.
        std::array<asio::const_buffer, 4> views;
        while (got.size() < kCount / 2) {
          size_t n = (*ch)->PeekBuffers(views);
          if (n == 0) {
            ADD_FAILURE() << "no data buffered";
            break;
          }
          const auto* p = static_cast<const uint8_t*>(views[0].data());
          size_t take = std::min(views[0].size(), kCount / 2 - got.size());
          got.insert(got.end(), p, p + take);
          (*ch)->Consume(take);
        }
        std::vector<uint8_t> buf(1000);
        for (;;) {
          auto n = co_await (*ch)->Read(buf);
          if (!n) break;
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
        }
        (*ch)->Close();
        co_await (*ch)->WaitClosed();
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_EQ(buffered_before_read, kCount);
  EXPECT_EQ(viewed_before_read, kCount);
  EXPECT_GT(blocks_before_read, 0u);
  EXPECT_LT(blocks_before_read, kCount / 100) << "the packets were not gathered into blocks";
  ASSERT_EQ(got.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) {
    if (got[i] != static_cast<uint8_t>(i * 7)) {
      ADD_FAILURE() << "byte " << i << " out of order";
      break;
    }
  }
}

}  // namespace
