// Receive windows and the buffer budgets between two real stacks: a reader
// that never reads holds no more than the initial window; the window grows
// only while the reader drains, and only within the connection's and the
// process's budgets; a channel that used the budget up and stopped reading
// does not starve another; channels opened once the first windows fill
// the budget start with a small window; the accounting returns to zero
// with the channels.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/async_event.h"
#include "tests/unit/ssh/pair_fixture.h"

namespace {

using ssh::Channel;
using ssh::Connection;
using ssh::test::Fixture;
using ssh::test::RunPair;

constexpr size_t kMiB = 1024 * 1024;

// The server side of every case: accepts channels and writes `each` bytes
// on each (until the channel closes), then EOF.
asio::awaitable<void> WriteToEveryChannel(std::shared_ptr<ssh::ServerConn> sc, size_t each) {
  auto conn = sc->StartConnection();
  auto ex = conn->GetTransport().get_executor();
  while (auto nc = co_await conn->AcceptChannel()) {
    auto ch = nc->Accept();
    if (!ch) break;
    asio::co_spawn(
        ex,
        [c = *ch, each]() -> asio::awaitable<void> {
          base::Bytes block(256 * 1024, 0x42);
          for (size_t sent = 0; sent < each; sent += block.size())
            if (!co_await c->Write(block)) co_return;
          (void)c->CloseWrite();
          co_await c->WaitClosed();
        },
        asio::detached);
  }
}

// A connection whose channels start at initial and may grow to 16 MiB
// within the given budgets.
ssh::ConnectionConfig Budgeted(uint32_t initial, size_t budget, size_t process_budget) {
  ssh::ConnectionConfig cfg;
  cfg.channel.initial_window = initial;
  cfg.channel.max_window = 16 * kMiB;
  cfg.buffer_budget = budget;
  cfg.process_buffer_budget = process_budget;
  return cfg;
}

struct Sampled {
  size_t read = 0;
  uint32_t max_window = 0;
  size_t max_held = 0;
};

// Reads ch until EOF or `limit` bytes, noting the largest window and the
// largest count held against the connection's budget after each read.
asio::awaitable<void> ReadSampling(Channel& ch, Connection& conn, Sampled& s, size_t limit) {
  std::vector<uint8_t> buf(64 * 1024);
  while (s.read < limit) {
    auto n = co_await ch.Read(std::span<uint8_t>(buf.data(), std::min(buf.size(), limit - s.read)));
    if (!n) break;
    s.read += *n;
    s.max_window = std::max(s.max_window, ch.Window());
    s.max_held = std::max(s.max_held, conn.HeldBytes());
  }
}

TEST(WindowTest, ReaderThatNeverReadsPinsLittle) {
  // A peer's writer (a tunnel visitor's data) stalls once the initial
  // window is used up: what we hold for a reader that never reads is that
  // window, at most OpenSSH's 2 MiB.
  Fixture f;
  size_t buffered = 0;
  uint32_t window = 0;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) { return WriteToEveryChannel(sc, 64 * kMiB); },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        auto ch = co_await conn->OpenChannel("sink", {});
        if (!ch) co_return;
        asio::steady_timer t(conn->GetTransport().get_executor(), std::chrono::milliseconds(1500));
        co_await t.async_wait(base::kUseTuple);
        buffered = (*ch)->Buffered();
        window = (*ch)->Window();
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_GT(buffered, 0u);
  EXPECT_LE(buffered, 2 * kMiB);
  EXPECT_EQ(window, ssh::ChannelConfig{}.initial_window);
  EXPECT_EQ(Connection::ProcessHeldBytes(), 0u);
}

TEST(WindowTest, GrowsWhileTheReaderDrainsWithinTheBudget) {
  struct Case {
    const char* name;
    size_t budget;          // the connection's
    size_t process_budget;  // the process's
  } cases[] = {
      {"default budgets", ssh::ConnectionConfig{}.buffer_budget, ssh::ConnectionConfig{}.process_buffer_budget},
      {"small connection budget", 512 * 1024, ssh::ConnectionConfig{}.process_buffer_budget},
      {"small process budget", ssh::ConnectionConfig{}.buffer_budget, 512 * 1024},
      {"no budget", 0, ssh::ConnectionConfig{}.process_buffer_budget},
  };
  constexpr uint32_t kInitial = 64 * 1024;
  constexpr size_t kData = 48 * kMiB;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Sampled s;
    auto r = RunPair(
        f.Server(), f.Client(),
        [&](std::shared_ptr<ssh::ServerConn> sc) { return WriteToEveryChannel(sc, kData); },
        [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
          auto conn = cc->StartConnection(Budgeted(kInitial, c.budget, c.process_budget));
          auto ch = co_await conn->OpenChannel("bulk", {});
          if (!ch) co_return;
          co_await ReadSampling(**ch, *conn, s, kData);
          (*ch)->Close();
          conn->Close();
        });
    ASSERT_TRUE(r.server && r.client);
    // Every byte arrives, whatever the budget.
    EXPECT_EQ(s.read, kData);
    size_t budget = std::min(c.budget, c.process_budget);
    EXPECT_LE(s.max_held, budget);
    EXPECT_LE(s.max_window, kInitial + budget);
    // A reader that keeps up makes the window grow, up to what is free;
    // with no budget at all the channel opens with the small window of a
    // connection under pressure and keeps it.
    if (budget == 0) {
      EXPECT_EQ(s.max_window, ssh::ChannelConfig{}.pressed_window);
    } else {
      EXPECT_GT(s.max_window, kInitial);
    }
    EXPECT_EQ(Connection::ProcessHeldBytes(), 0u);
  }
}

TEST(WindowTest, ChannelHoldingTheBudgetStarvesNoOther) {
  // Channel A grows its window while read, then its reader stops: A holds
  // what it was granted. Channel B, opened then, still moves all its data
  // (on its initial window, or what A left free), and the connection never
  // holds more than its budget. Closing A gives its share back.
  struct Case {
    const char* name;
    size_t budget;
    size_t process_budget;
  } cases[] = {
      {"connection budget", 2 * kMiB, ssh::ConnectionConfig{}.process_buffer_budget},
      {"process budget", ssh::ConnectionConfig{}.buffer_budget, 2 * kMiB},
  };
  constexpr uint32_t kInitial = 64 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Sampled a, b;
    size_t a_buffered = 0, held_while_stalled = 0, process_while_stalled = 0, held_after_a = 0;
    auto r = RunPair(
        f.Server(), f.Client(),
        [&](std::shared_ptr<ssh::ServerConn> sc) { return WriteToEveryChannel(sc, 512 * kMiB); },
        [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
          auto conn = cc->StartConnection(Budgeted(kInitial, c.budget, c.process_budget));
          auto ex = conn->GetTransport().get_executor();
          auto cha = co_await conn->OpenChannel("a", {});
          if (!cha) co_return;
          // Read A until its window has taken most of the budget.
          std::vector<uint8_t> buf(64 * 1024);
          for (size_t i = 0; i < 4096 && (*cha)->Window() < kInitial + kMiB; ++i) {
            auto n = co_await (*cha)->Read(buf);
            if (!n) break;
            a.read += *n;
          }
          a.max_window = (*cha)->Window();
          // A's reader stops; what A was granted arrives and stays.
          asio::steady_timer t(ex, std::chrono::milliseconds(300));
          co_await t.async_wait(base::kUseTuple);
          a_buffered = (*cha)->Buffered();
          held_while_stalled = conn->HeldBytes();
          process_while_stalled = Connection::ProcessHeldBytes();
          auto chb = co_await conn->OpenChannel("b", {});
          if (!chb) co_return;
          co_await ReadSampling(**chb, *conn, b, 16 * kMiB);
          (*cha)->Close();
          co_await (*cha)->WaitClosed();
          cha->reset();
          held_after_a = conn->HeldBytes();
          (*chb)->Close();
          co_await (*chb)->WaitClosed();
          conn->Close();
        });
    ASSERT_TRUE(r.server && r.client);
    // How far it grows before the loop ends depends on how fast this
    // machine reads; a few doublings show the reader was credited more.
    EXPECT_GE(a.max_window, 4 * kInitial) << "A's window did not grow";
    EXPECT_GT(a_buffered, size_t{kInitial});
    size_t budget = std::min(c.budget, c.process_budget);
    EXPECT_LE(held_while_stalled, budget);
    EXPECT_LE(process_while_stalled, budget);
    // B was not starved, and together they stayed within the budget.
    EXPECT_EQ(b.read, 16 * kMiB);
    EXPECT_LE(b.max_held, budget);
    EXPECT_LE(size_t{b.max_window}, kInitial + budget - std::min(budget, held_while_stalled));
    // A's share went with it: what is left is B's, within what A left free.
    EXPECT_LE(held_after_a, budget - std::min(budget, held_while_stalled));
    EXPECT_EQ(Connection::ProcessHeldBytes(), 0u);
  }
}

// Many readers that never read: once the first windows of the open
// channels fill the connection's budget, the next channels open with the
// small window, so what they can pin stays near the budget.
TEST(WindowTest, ChannelsOpenedUnderPressureStartSmall) {
  constexpr uint32_t kInitial = 64 * 1024;
  constexpr size_t kChannels = 8;
  Fixture f;
  std::vector<uint32_t> windows;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) { return WriteToEveryChannel(sc, kMiB); },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        ssh::ConnectionConfig cfg;
        cfg.channel.initial_window = kInitial;
        cfg.buffer_budget = 4 * kInitial;
        auto conn = cc->StartConnection(cfg);
        std::vector<std::shared_ptr<Channel>> open;
        for (size_t i = 0; i < kChannels; ++i) {
          auto ch = co_await conn->OpenChannel("never-read", {});
          if (!ch) co_return;
          windows.push_back((*ch)->Window());
          open.push_back(*ch);
        }
        // Closing them gives their share back: a new one is full size.
        for (auto& ch : open) ch->Close();
        for (auto& ch : open) co_await ch->WaitClosed();
        open.clear();
        auto again = co_await conn->OpenChannel("after", {});
        if (again) windows.push_back((*again)->Window());
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  uint32_t pressed = ssh::ChannelConfig{}.pressed_window;
  std::vector<uint32_t> want = {kInitial, kInitial, kInitial, kInitial, pressed, pressed, pressed, pressed, kInitial};
  EXPECT_EQ(windows, want);
  EXPECT_EQ(Connection::ProcessHeldBytes(), 0u);
}

}  // namespace
