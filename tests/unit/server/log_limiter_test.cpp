// The limiter of repeated log lines: the first lines of each place within
// a window are written as they are, the rest counted; the count goes out
// from the same place before that place's next written line or at Flush
// (and when the limiter ends), with the limiter's context.
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The message after "date time file:line: ".
    std::string line = text.substr(start, end - start);
    size_t file = line.find(' ', line.find(' ') + 1);
    out.push_back(line.substr(file + 1));
    start = end + 1;
  }
  return out;
}

struct FakeClock {
  steady_clock::time_point now = steady_clock::time_point{} + seconds(1000);
  LogLimiter::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(LogLimiterTest, BurstThenSummaryBeforeTheNextWindowsLine) {
  FakeClock clock;
  testing::internal::CaptureStderr();
  int here = 0;
  {
    LogLimiter limiter("(conn=1.2.3.4:5)", 3, seconds(10), clock.Fn());
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 10; ++i) {
        here = __LINE__ + 1;
        LIMITED_LOGF(limiter, "request %d.%d", round, i);
      }
      clock.now += seconds(10);
    }
  }
  auto lines = Lines(testing::internal::GetCapturedStderr());
  std::string at = "log_limiter_test.cpp:" + std::to_string(here) + ": ";
  std::vector<std::string> want = {
      at + "request 0.0", at + "request 0.1", at + "request 0.2",
      at + "(7 similar lines suppressed) (conn=1.2.3.4:5)",
      at + "request 1.0", at + "request 1.1", at + "request 1.2",
      // The last window's count, when the limiter ends.
      at + "(7 similar lines suppressed) (conn=1.2.3.4:5)",
  };
  EXPECT_EQ(lines, want);
}

TEST(LogLimiterTest, PlacesCountedApartAndFlushedAtTheEnd) {
  FakeClock clock;
  testing::internal::CaptureStderr();
  {
    LogLimiter limiter("", 2, seconds(10), clock.Fn());
    for (int i = 0; i < 5; ++i) {
      LIMITED_LOGF(limiter, "a%d", i);
      LIMITED_WARNF(limiter, "b%d", i);
    }
    // Within the window: held back until the limiter ends.
    clock.now += seconds(5);
    LIMITED_LOGF(limiter, "c");
  }
  auto lines = Lines(testing::internal::GetCapturedStderr());
  std::vector<std::string> messages;
  for (auto& l : lines) messages.push_back(l.substr(l.find(": ") + 2));
  EXPECT_EQ(messages, (std::vector<std::string>{"a0", "WARN: b0", "a1", "WARN: b1", "c",
                                                 "(3 similar lines suppressed)", "(3 similar lines suppressed)"}));
}

TEST(LogLimiterTest, QuietPlacesWriteEverything) {
  FakeClock clock;
  testing::internal::CaptureStderr();
  {
    LogLimiter limiter("(conn=x)", 2, seconds(10), clock.Fn());
    for (int i = 0; i < 4; ++i) {
      LIMITED_LOGF(limiter, "line %d", i);
      clock.now += seconds(6);
    }
    limiter.Flush();
  }
  auto lines = Lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_NE(lines[i].find("line " + std::to_string(i)), std::string::npos);
}

}  // namespace
}  // namespace base
