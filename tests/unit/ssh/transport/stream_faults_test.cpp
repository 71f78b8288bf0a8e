// A stream that fails part-way through the handshake: after every N bytes
// in a table, read or written, by either side, the handshake ends with an
// error on at least one side, and neither hangs nor crashes.
#include <gtest/gtest.h>

#include "tests/unit/ssh/pair_fixture.h"
#include "tests/unit/ssh/stream_fixture.h"

namespace {

using ssh::test::FailingStream;
using ssh::test::Fixture;
using ssh::test::kNoLimit;

// How both handshakes ended: "" for success, else the error.
struct Outcome {
  std::string server = "not run";
  std::string client = "not run";
  bool tripped = false;
  bool timed_out = false;
};

enum class Side { kServer, kClient };
enum class Dir { kRead, kWrite };

// Both handshakes on one thread, the chosen side's stream failing after n
// bytes in one direction; bounded in time. The connections go before the
// context they run on.
Outcome Handshake(Fixture& f, Side side, Dir dir, size_t n) {
  asio::io_context io;
  struct {
    base::Expected<std::shared_ptr<ssh::ServerConn>> server = base::Fail("not run");
    base::Expected<std::shared_ptr<ssh::ClientConn>> client = base::Fail("not run");
  } conns;
  auto [s, c] = ssh::test::MemoryStreamPair(io.get_executor(), io.get_executor());
  auto tripped = std::make_shared<bool>(false);
  auto& failing = side == Side::kServer ? s : c;
  failing = std::make_unique<FailingStream>(std::move(failing), dir == Dir::kRead ? n : kNoLimit,
                                            dir == Dir::kWrite ? n : kNoLimit, tripped);
  Outcome out;
  int done = 0;
  asio::steady_timer guard(io, std::chrono::seconds(20));
  guard.async_wait([&](const asio::error_code& ec) {
    if (ec) return;
    out.timed_out = true;
    io.stop();
  });
  auto finish = [&] {
    if (++done < 2) return;
    guard.cancel();
    if (conns.server) (*conns.server)->GetTransport().Close();
    if (conns.client) (*conns.client)->GetTransport().Close();
  };
  asio::co_spawn(
      io,
      [&, st = std::move(s)]() mutable -> asio::awaitable<void> {
        conns.server = co_await ssh::ServerHandshake(std::move(st), f.Server());
        finish();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, ct = std::move(c)]() mutable -> asio::awaitable<void> {
        conns.client = co_await ssh::ClientHandshake(std::move(ct), ssh::test::kMemoryDialAddr, f.Client());
        finish();
      },
      asio::detached);
  io.run();
  out.server = conns.server ? "" : conns.server.error().Message();
  out.client = conns.client ? "" : conns.client.error().Message();
  out.tripped = *tripped;
  return out;
}

TEST(StreamFaultsTest, HandshakeCutAfterNBytesEndsWithAnError) {
  Fixture f;
  // Within the version line, KEXINIT, the ECDH messages, NEWKEYS and
  // user authentication; the largest is past what a handshake needs.
  const size_t kCuts[] = {0, 1, 10, 21, 22, 23, 100, 600, 1000, 1100, 1200, 1400, 1600, 2000, 2500, 3000, 4000};
  const size_t kAlwaysCut = 1000;  // less than either side sends or reads
  for (Side side : {Side::kServer, Side::kClient}) {
    for (Dir dir : {Dir::kRead, Dir::kWrite}) {
      for (size_t n : kCuts) {
        SCOPED_TRACE(std::string(side == Side::kServer ? "server " : "client ") +
                     (dir == Dir::kRead ? "read" : "write") + " fails after " + std::to_string(n));
        Outcome o = Handshake(f, side, dir, n);
        ASSERT_FALSE(o.timed_out);
        if (n <= kAlwaysCut) {
          EXPECT_TRUE(o.tripped);
        }
        if (o.tripped) {
          // A server's last write may fail after its handshake returned;
          // the client then misses that packet. Either way one side fails.
          EXPECT_FALSE(o.server.empty() && o.client.empty()) << "both handshakes succeeded over a failed stream";
        } else {
          EXPECT_EQ(o.server, "");
          EXPECT_EQ(o.client, "");
        }
      }
    }
  }
}

}  // namespace
