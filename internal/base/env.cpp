// Environment helpers.
#include "base/env.h"

#include <cstdlib>
#include <limits>

#include "base/log.h"
#include "base/strings.h"

namespace base {

namespace {
// Maps the null that getenv gives for an unset variable to an empty string, so the single empty()
// test in each caller covers both cases.
std::string getenvOrEmpty(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string envOr(const char* key, const std::string& fallback) {
  std::string v = getenvOrEmpty(key);
  return v.empty() ? fallback : v;
}

std::string envRequired(const char* key) {
  std::string v = getenvOrEmpty(key);
  if (v.empty()) {
    LOGF("Required environment variable %s is not set", key);
    std::exit(1);
  }
  return v;
}

std::optional<int64_t> ParseDecimal(const std::string& s, std::string* error) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) {
    if (error) *error = "invalid syntax";
    return std::nullopt;
  }
  // Accumulate as a negative number so INT64_MIN is reachable.
  int64_t v = 0;
  // Stays set once raised while the scan goes on, so a bad character after too many digits still
  // reports "invalid syntax", not a range error.
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') {
      if (error) *error = "invalid syntax";
      return std::nullopt;
    }
    int d = c - '0';
    // Division truncates toward zero, so this is the smallest v for which v * 10 - d still fits.
    // With v at -922337203685477580, d = 8 gives exactly INT64_MIN and passes, while d = 9 makes
    // the bound ...579 and overflows.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) overflow = true;
    if (!overflow) v = v * 10 - d;
  }
  // INT64_MIN has no positive counterpart: "-9223372036854775808" parses, the same digits unsigned
  // do not.
  if (overflow || (!negative && v == std::numeric_limits<int64_t>::min())) {
    if (error) *error = "value out of range";
    return std::nullopt;
  }
  return negative ? v : -v;
}

int64_t envInt(const char* key, int64_t fallback) {
  std::string v = getenvOrEmpty(key);
  if (v.empty()) return fallback;
  auto parsed = ParseDecimal(v, nullptr);
  if (!parsed) {
    WARNF("invalid %s=%s, using default %lld", key, Quote(v).c_str(),
          static_cast<long long>(fallback));
    return fallback;
  }
  return *parsed;
}

}  // namespace base
