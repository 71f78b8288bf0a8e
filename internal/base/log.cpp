// Log line writer.
#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "base/strings.h"

namespace base {

// Builds log lines and writes them to standard error, with an optional limiter in front. Logf
// formats its arguments and hands the text to LogLine, which adds the time and place.
// LogLimiter::Allow decides beforehand whether a place may log, keeping a window and two counters
// per place under mu_. Held-back counts go straight to LogLine through writeSummary, when a place
// logs again after its window or at Flush, which the destructor also calls.
void LogLine(const char* file, int line, std::string_view message) {
  const char* slash = std::strrchr(file, '/');
  const char* base_name = slash ? slash + 1 : file;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out;
  out.reserve(message.size() + 64);
  out += stamp;
  out += ' ';
  out += base_name;
  out += ':';
  out += std::to_string(line);
  out += ": ";
  out += message;
  out += '\n';
  // One write so concurrent lines do not interleave.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    // A failed write ends the loop and drops the rest of the line; a partial one continues from
    // where it stopped.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Logf(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VSprintf(fmt, ap);
  va_end(ap);
  LogLine(file, line, msg);
}

}  // namespace base

namespace base {

LogLimiter::LogLimiter(std::string context, int burst, std::chrono::steady_clock::duration window, Clock now)
    : context_(std::move(context)), burst_(burst), window_(window), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

LogLimiter::~LogLimiter() { Flush(); }

// Call with mu_ held. Resetting the count keeps a later Flush from reporting the same lines twice.
void LogLimiter::writeSummary(Group& g) {
  if (g.suppressed == 0) return;
  std::string msg = Sprintf("(%llu similar lines suppressed)", static_cast<unsigned long long>(g.suppressed));
  if (!context_.empty()) {
    msg += ' ';
    msg += context_;
  }
  LogLine(g.file, g.line, msg);
  g.suppressed = 0;
}

bool LogLimiter::Allow(const char* file, int line) {
  std::lock_guard lock(mu_);
  auto now = now_();
  Group* g = nullptr;
  for (auto& candidate : groups_) {
    // The file is compared by pointer, and Group stores that pointer, so it must stay valid as
    // long as the limiter, as a __FILE__ literal does.
    if (candidate.line == line && candidate.file == file) {
      g = &candidate;
      break;
    }
  }
  if (!g) {
    groups_.push_back(Group{file, line, now});
    g = &groups_.back();
  } else if (now - g->window_start >= window_) {
    writeSummary(*g);
    g->window_start = now;
    g->written = 0;
  }
  if (g->written < burst_) {
    ++g->written;
    return true;
  }
  ++g->suppressed;
  return false;
}

void LogLimiter::Flush() {
  std::lock_guard lock(mu_);
  for (auto& g : groups_) writeSummary(g);
}

}  // namespace base
