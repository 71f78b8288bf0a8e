// The one log line format of both programs: local date and time, the base
// name of the source file and its line, then the message; warnings start
// with "WARN: ". Lines go to standard error, one write per line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Writes one line. file is __FILE__; only its base name is printed.
void LogLine(const char* file, int line, std::string_view message);
void Logf(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Bounds the lines that one source of repeated events (a peer's requests
// on one connection, a flood of connections) can write. Lines are grouped
// by the place that logs them (file and line). Of each group, the first
// `burst` lines within `window` are written; the rest of that window are
// only counted, and the count goes out from the same place as
// "(N similar lines suppressed)", followed by the limiter's context when
// it has one, before the group's next written line or at Flush. Safe to
// use from any thread.
class LogLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LogLimiter(std::string context = {}, int burst = 20,
                      std::chrono::steady_clock::duration window = std::chrono::seconds(10), Clock now = {});
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Whether a line from file:line may be written now (counts it when not).
  bool Allow(const char* file, int line);
  // Writes the counts of lines held back so far.
  void Flush();

 private:
  struct Group {
    const char* file;
    int line;
    std::chrono::steady_clock::time_point window_start;
    int written = 0;
    uint64_t suppressed = 0;
  };
  void writeSummary(Group& g);

  std::string context_;
  int burst_;
  std::chrono::steady_clock::duration window_;
  Clock now_;
  std::mutex mu_;
  std::vector<Group> groups_;  // one per logging place: a handful
};

}  // namespace base

#define LOGF(...) ::base::Logf(__FILE__, __LINE__, __VA_ARGS__)
#define WARNF(fmt, ...) ::base::Logf(__FILE__, __LINE__, "WARN: " fmt __VA_OPT__(,) __VA_ARGS__)
// LOGF and WARNF through a LogLimiter.
#define LIMITED_LOGF(limiter, ...)                                                  \
  do {                                                                              \
    if ((limiter).Allow(__FILE__, __LINE__)) ::base::Logf(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define LIMITED_WARNF(limiter, fmt, ...)                                                               \
  do {                                                                                                 \
    if ((limiter).Allow(__FILE__, __LINE__))                                                           \
      ::base::Logf(__FILE__, __LINE__, "WARN: " fmt __VA_OPT__(,) __VA_ARGS__);                         \
  } while (0)
