// WithDeadline: which of an operation and its deadline decides the result,
// and that the loser is ended and nothing of the race is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.h"
#include "base/deadline.h"
#include "base/error.h"
#include "base/spawn.h"

namespace {

using namespace std::chrono_literals;

// Far beyond any test's run: a timer left armed with it keeps the loop busy.
constexpr auto kNever = std::chrono::hours(1);
// What a run of the loop may take at most before a test gives up on it.
constexpr auto kLoopBound = std::chrono::seconds(20);

// Runs task on a fresh loop until the loop has no work left, and returns
// its result. The loop running out of work within the bound shows that no
// timer or handler of the race was left behind.
template <class T>
std::optional<base::Expected<T>> runToIdle(asio::io_context& io, asio::awaitable<base::Expected<T>> task) {
  std::optional<base::Expected<T>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await std::move(task); }, base::RethrowEscapes{});
  io.run_for(kLoopBound);
  EXPECT_TRUE(io.stopped()) << "work was left on the loop";
  return out;
}

// An operation that waits on timer until its expiry or its cancellation,
// and then returns value or, when the wait was cancelled, a failure.
asio::awaitable<base::Expected<int>> waitFor(asio::steady_timer& timer, int value) {
  auto [ec] = co_await timer.async_wait(base::kUseTuple);
  if (ec) co_return base::Fail("wait ended: " + ec.message(), base::ErrorCode::kCancelled);
  co_return value;
}

asio::awaitable<base::Expected<int>> answerAtOnce(base::Expected<int> answer) { co_return answer; }

// The operation either finishes on its own first or is stopped by the
// deadline; each row says how the race ends.
struct RaceCase {
  const char* name;
  std::chrono::milliseconds op_time;      // when the operation ends by itself
  std::chrono::milliseconds limit;        // the deadline; zero for none
  bool on_timeout_stops;                  // on_timeout cancels the operation's wait
  bool on_timeout_applies;                // what on_timeout returns
  int calls;                              // expected calls of on_timeout
  std::optional<int> value;               // expected value, or a failure
  base::ErrorCode code;                   // the failure's code
  const char* text;                       // the failure's text
};

class WithDeadlineRaceTest : public ::testing::TestWithParam<RaceCase> {};

TEST_P(WithDeadlineRaceTest, DecidesByWhatComesFirst) {
  const RaceCase& c = GetParam();
  asio::io_context io;
  asio::steady_timer op_timer(io, c.op_time);
  int calls = 0;
  auto on_timeout = [&]() -> bool {
    ++calls;
    if (c.on_timeout_stops) op_timer.cancel();
    return c.on_timeout_applies;
  };
  auto out = runToIdle(io, base::WithDeadline(c.limit, waitFor(op_timer, 7), on_timeout, "deadline passed"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(calls, c.calls);
  if (c.value) {
    ASSERT_TRUE(out->has_value()) << out->error().Message();
    EXPECT_EQ(**out, *c.value);
  } else {
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ(out->error().Code(), c.code);
    EXPECT_EQ(out->error().Message(), c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Races, WithDeadlineRaceTest,
    ::testing::Values(
        // The operation is done long before its deadline, which never fires
        // and does not hold the loop for its hour.
        RaceCase{"OperationFirst", 0ms, kNever, true, true, 0, 7, {}, ""},
        // The deadline ends an operation that would take an hour.
        RaceCase{"DeadlineFirst", kNever, 20ms, true, true, 1, std::nullopt, base::ErrorCode::kTimeout,
                 "deadline passed"},
        // An operation that outlives on_timeout still loses: its late
        // value is dropped.
        RaceCase{"LateValueDropped", 200ms, 20ms, false, true, 1, std::nullopt, base::ErrorCode::kTimeout,
                 "deadline passed"},
        // on_timeout declines: the operation runs on to its own end.
        RaceCase{"Declined", 200ms, 20ms, false, false, 1, 7, {}, ""},
        // No deadline at all.
        RaceCase{"NoLimit", 20ms, 0ms, true, true, 0, 7, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The operation's own failure comes back as it was, code and text, when it
// comes before the deadline.
TEST(WithDeadlineTest, OperationsOwnErrorPassesThrough) {
  asio::io_context io;
  int calls = 0;
  auto out = runToIdle(io, base::WithDeadline(kNever, answerAtOnce(base::Fail("refused here", base::ErrorCode::kRejected)),
                                              [&] { ++calls; }, "deadline passed"));
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().Code(), base::ErrorCode::kRejected);
  EXPECT_EQ(out->error().Message(), "refused here");
  EXPECT_EQ(calls, 0);
}

// What on_timeout holds is let go when the race is over, whichever side
// won: a timer handler that runs later keeps nothing alive.
TEST(WithDeadlineTest, ReleasesWhatOnTimeoutHolds) {
  for (bool deadline_wins : {false, true}) {
    SCOPED_TRACE(deadline_wins ? "deadline wins" : "operation wins");
    asio::io_context io;
    asio::steady_timer op_timer(io, deadline_wins ? std::chrono::steady_clock::duration(kNever) : 0ms);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    long use_after_race = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto on_timeout = [held = std::move(held), &op_timer] { op_timer.cancel(); };
          auto timed = base::WithDeadline(deadline_wins ? std::chrono::milliseconds(20) : std::chrono::hours(1),
                                          waitFor(op_timer, 1), std::move(on_timeout), "deadline passed");
          co_await std::move(timed);
          use_after_race = watch.use_count();
        },
        base::RethrowEscapes{});
    io.run_for(kLoopBound);
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(use_after_race, 0);
  }
}

// A real resource: the deadline closes a socket whose peer never writes,
// and the read waiting on it ends with the close rather than being left
// pending.
TEST(WithDeadlineTest, ClosingTheResourceEndsTheRead) {
  asio::io_context io;
  asio::local::stream_protocol::socket reader(io), silent_peer(io);
  asio::local::connect_pair(reader, silent_peer);
  std::optional<asio::error_code> read_ended;
  auto read = [&]() -> asio::awaitable<base::Expected<size_t>> {
    char byte;
    auto [ec, n] = co_await reader.async_read_some(asio::buffer(&byte, 1), base::kUseTuple);
    read_ended = ec;
    if (ec) co_return base::Fail(ec.message(), base::ErrorCode::kIo);
    co_return n;
  };
  auto close_reader = [&] {
    asio::error_code ignored;
    reader.close(ignored);
  };
  auto out = runToIdle(io, base::WithDeadline(20ms, read(), close_reader, "read timed out"));
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().Message(), "read timed out");
  EXPECT_TRUE(out->error().Is(base::ErrorCode::kTimeout));
  ASSERT_TRUE(read_ended.has_value());
  EXPECT_EQ(*read_ended, asio::error::operation_aborted);
}

}  // namespace
