// The options field of an authorized-keys line, read as sshd(8) reads it,
// and the address, listen and time matchers its restrictions need.
#include "ssh/keys/key_options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "base/strings.h"

namespace ssh::keys {
namespace {

// Turns the option strings of one key line into a KeyOptions record and answers the questions its
// restrictions raise. ParseKeyOptions splits an entry at its first "=", looks the name up in two
// tables, strips the quotes from a value and hands it to the parser for that option, stopping at
// the first error. A from= list is checked in full at parse time but stored as text, to be
// evaluated later by AddressMatchesPatternList; permitlisten= entries are stored parsed, for
// ListenPermitted. Helpers whose errors get wrapped return them without the "ssh: " prefix, which
// optFail adds once at the outer layer.
std::unexpected<base::Error> optFail(std::string msg) {
  return base::Fail("ssh: " + std::move(msg), base::ErrorCode::kParse);
}

// Folds ASCII letters only and ignores the locale, so bytes above 127 compare as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// A decimal number of at most nine digits, or nullopt.
std::optional<uint32_t> smallNumber(std::string_view s) {
  // Nine digits reach at most 999999999, which fits 32 bits, so the loop below cannot overflow.
  if (!allDigits(s) || s.size() > 9) return std::nullopt;
  uint32_t n = 0;
  for (char c : s) n = n * 10 + static_cast<uint32_t>(c - '0');
  return n;
}

}  // namespace

// Greedy match with one backtrack point: star is the position of the latest "*", resume the text
// position up to which it has swallowed. For text "abcbd" and pattern "a*bd" the star first takes
// nothing, "b" matches, then "c" fails against "d"; the star grows over "b" and "c", after which
// "bd" matches to the end.
bool PatternMatch(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // The star test has to precede the literal comparison, or a "*" in the text would use up the
    // pattern's star as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++t;
      ++p;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one more character and retries what follows it. Earlier stars
      // need no retry, since the latest one can absorb whatever they would have.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Once the text is used up only stars may be left over, so empty text matches "" and "*" but not
  // "?".
  return p == pattern.size();
}

namespace {

// An IPv4 or IPv6 address in network order; an IPv4-mapped IPv6 address
// is kept as the IPv4 address it carries, as sshd sees its peers.
struct Ip {
  bool v6 = false;
  // An IPv4 address fills the first four bytes and the rest stay zero; v6 tells how many of them
  // count.
  std::array<uint8_t, 16> bytes{};
  unsigned Bits() const { return v6 ? 128 : 32; }
};

std::optional<Ip> parseIp(std::string_view text) {
  // INET6_ADDRSTRLEN includes the terminating NUL, hence ">=". The copy that follows is needed
  // because inet_pton reads a NUL-terminated string and a string_view promises none.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string z(text);
  Ip ip;
  if (inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  ip.v6 = true;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, ip.bytes.begin())) {
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), ip.bytes.begin());
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
    ip.v6 = false;
  }
  return ip;
}

// Writing a parsed address back out normalises it: "0:0:0:0:0:0:0:1" becomes "::1", the form
// wildcard patterns are compared with.
std::string ipText(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

// Bit 0 is the top bit of the first byte, so the first n bits are the prefix of a "/n" block. i
// must be below 128.
bool bitSet(const Ip& ip, unsigned i) { return (ip.bytes[i / 8] >> (7 - i % 8)) & 1; }

// An address block: "addr/len", or a bare address for a block of one.
struct Cidr {
  Ip net;
  unsigned bits = 0;
  bool Contains(const Ip& ip) const {
    if (ip.v6 != net.v6) return false;
    for (unsigned i = 0; i < bits; ++i)
      if (bitSet(ip, i) != bitSet(net, i)) return false;
    return true;
  }
};

// The block text reads as; nullopt when it is not an address, the length
// is not a number within the family's width, or bits beyond the length
// are set (sshd refuses "10.1.2.3/8").
std::optional<Cidr> parseCidr(std::string_view text) {
  size_t slash = text.find('/');
  // The address is read as written: a mapped IPv6 block stays IPv6.
  std::string_view addr = text.substr(0, slash);
  if (addr.empty() || addr.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string z(addr);
  Cidr c;
  if (inet_pton(AF_INET, z.c_str(), c.net.bytes.data()) != 1) {
    if (inet_pton(AF_INET6, z.c_str(), c.net.bytes.data()) != 1) return std::nullopt;
    c.net.v6 = true;
  }
  // Without a slash the block is the full width of its family, 32 or 128 bits, and so holds one
  // address.
  c.bits = c.net.Bits();
  if (slash != std::string_view::npos) {
    std::string_view len = text.substr(slash + 1);
    auto n = len.size() <= 3 ? smallNumber(len) : std::nullopt;
    if (!n || *n > c.net.Bits()) return std::nullopt;
    c.bits = *n;
  }
  for (unsigned i = c.bits; i < c.net.Bits(); ++i)
    if (bitSet(c.net, i)) return std::nullopt;
  return c;
}

// The pattern-list match of AddressMatchesPatternList, errors without the
// "ssh: " prefix so that option errors can carry them.
Expected<bool> matchPatternList(std::string_view address, std::string_view patterns) {
  // Text that is no address leaves ip empty: no block can then hit, but wildcard entries are still
  // tried on the text as given.
  std::optional<Ip> ip = parseIp(address);
  // A mapped address is matched, wildcards included, in its IPv4 form.
  std::string text = ip ? ipText(*ip) : std::string(address);
  bool positive = false, negative = false;
  for (std::string_view entry : base::Split(patterns, ',')) {
    bool negated = !entry.empty() && entry.front() == '!';
    if (negated) entry.remove_prefix(1);
    bool hit = false;
    // Bare addresses take this branch too and are compared by bits, so their spelling does not
    // matter. Entries such as "10.0.*" are no block and fall through to the pattern match.
    if (std::optional<Cidr> block = parseCidr(entry)) {
      hit = ip && block->Contains(*ip);
    } else if (entry.find('/') != std::string_view::npos) {
      return base::Fail("malformed address block " + base::QuotePeer(entry), base::ErrorCode::kParse);
    } else {
      hit = PatternMatch(text, entry);
    }
    if (hit) (negated ? negative : positive) = true;
  }
  return positive && !negative;
}

// The options sshd knows that take no value.
constexpr std::string_view kFlags[] = {
    "restrict",         "cert-authority",    "no-port-forwarding", "port-forwarding",
    "no-agent-forwarding", "agent-forwarding", "no-X11-forwarding", "X11-forwarding",
    "no-pty",           "pty",               "no-user-rc",         "user-rc",
    "no-touch-required", "verify-required",
};
// Those that need one.
constexpr std::string_view kValued[] = {
    "command", "environment", "from", "expiry-time", "principals", "permitopen", "permitlisten", "tunnel",
};

// The lengths are compared first because the three-iterator std::equal would read past the end of
// a shorter b.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// Returns the table's spelling, not the caller's, so that ParseKeyOptions can compare with plain
// "==" even when the line says "FROM". The view points to static storage; valued is left untouched
// for an unknown name.
std::optional<std::string_view> knownName(std::string_view name, bool* valued) {
  for (std::string_view f : kFlags)
    if (sameName(f, name)) {
      *valued = false;
      return f;
    }
  for (std::string_view v : kValued)
    if (sameName(v, name)) {
      *valued = true;
      return v;
    }
  return std::nullopt;
}

std::string badValue(std::string_view option, std::string_view why) {
  return "bad value for option " + base::Quote(option) + ": " + std::string(why);
}

// The text between the quotes of "..." with \" read as a quote; other
// backslashes stay as they are.
Expected<std::string> dequote(std::string_view option, std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return optFail("option " + base::Quote(option) + " needs a quoted value");
  std::string out;
  for (size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    // The escape has to be tested before the closing quote, or the quote in \" would end the
    // value. A backslash before any other character falls through to the last branch and is
    // copied.
    if (c == '\\' && i + 1 < raw.size() && raw[i + 1] == '"') {
      out.push_back('"');
      ++i;
    } else if (c == '"') {
      // The closing quote must be the last character of the entry.
      if (i + 1 != raw.size())
        return optFail(badValue(option, "text after the closing quote: " + base::QuotePeer(raw.substr(i + 1))));
      return out;
    } else {
      out.push_back(c);
    }
  }
  return optFail(badValue(option, "no closing quote"));
}

// "host:port" or, with bare_port, "port" alone (host "*"). An IPv6 host is
// written in brackets, which are dropped. The port is a number in
// [min_port, 65535] or "*" (nullopt).
Expected<ListenPermit> hostPort(std::string_view value, bool bare_port, uint32_t min_port) {
  // A port that is never assigned stands for any port, which is why "*" can return early below.
  ListenPermit out;
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return base::Fail("no \"]\" after the IPv6 host", base::ErrorCode::kParse);
    if (close + 1 >= value.size() || value[close + 1] != ':')
      return base::Fail("no \":port\" after the host", base::ErrorCode::kParse);
    out.host = std::string(value.substr(1, close - 1));
    port = value.substr(close + 2);
  } else if (size_t colon = value.find(':'); colon != std::string_view::npos) {
    // The first colon splits the value, so an unbracketed "::1:80" gives an empty host and is
    // refused below.
    out.host = std::string(value.substr(0, colon));
    port = value.substr(colon + 1);
  } else if (bare_port) {
    out.host = "*";
    port = value;
  } else {
    return base::Fail("no \":port\" after the host", base::ErrorCode::kParse);
  }
  if (out.host.empty()) return base::Fail("empty host", base::ErrorCode::kParse);
  // sshd's bound on a host name.
  if (out.host.size() > 1024) return base::Fail("host too long", base::ErrorCode::kParse);
  if (port == "*") return out;
  // The low bound differs by caller: permitopen passes 1, permitlisten 0. Five digits can still
  // exceed a port number, hence the second test.
  auto n = port.size() <= 5 ? smallNumber(port) : std::nullopt;
  if (!n || *n < min_port || *n > 65535)
    return base::Fail("bad port " + base::QuotePeer(port), base::ErrorCode::kParse);
  out.port = *n;
  return out;
}

// The largest tunnel device number sshd takes.
constexpr uint32_t kMaxTunnel = 0x7fffffff - 2;

bool validTunnel(std::string_view v) {
  if (v == "any") return true;
  // Ten digits can exceed 32 bits, so the value is built in 64 and compared with the limit
  // afterwards.
  if (!allDigits(v) || v.size() > 10) return false;
  uint64_t n = 0;
  for (char c : v) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n <= kMaxTunnel;
}

// 1970-01-01 counts as month 10 of the March-based year 1969: era 4, yoe 369, doy 306, doe 135080.
// Then 4 * 146097 + 135080 = 719468, and subtracting that constant gives day 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Days since 1970-01-01 in the proleptic Gregorian calendar, counting
  // years from March so that February's length only affects a year's end.
  y -= m <= 2;
  // Rounds towards minus infinity, so that yoe stays within 0 to 399 for January and February of
  // year 0, where y is -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;  // March = 0
  // The fraction yields the days before each month counted from March: 0 for March, 31 for April,
  // 61 for May.
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// m must be 1 to 12, as it indexes the table; expiryTime checks the month before it calls this.
// 2000 is a leap year, 1900 is not.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

Expected<int64_t> expiryTime(std::string_view text, int64_t local_offset_seconds) {
  auto fail = [](std::string why) { return base::Fail(std::move(why), base::ErrorCode::kParse); };
  std::string_view digits = text;
  bool utc = !digits.empty() && (digits.back() == 'Z' || digits.back() == 'z');
  if (utc) digits.remove_suffix(1);
  // This test is what allows field below to dereference smallNumber without a check: each piece is
  // two or four digits.
  if (!(digits.size() == 8 || digits.size() == 12 || digits.size() == 14) || !allDigits(digits))
    return fail("not YYYYMMDD[Z], YYYYMMDDHHMM[Z] or YYYYMMDDHHMMSS[Z]: " + base::QuotePeer(text));
  // Fields beyond the text read as 0, so a bare date means midnight and a missing seconds field
  // means :00.
  auto field = [&](size_t at, size_t n) -> unsigned {
    return at + n <= digits.size() ? *smallNumber(digits.substr(at, n)) : 0;
  };
  const int64_t year = field(0, 4);
  const unsigned month = field(4, 2), day = field(6, 2);
  const unsigned hour = field(8, 2), minute = field(10, 2), second = field(12, 2);
  if (month < 1 || month > 12) return fail("month out of range in " + base::QuotePeer(text));
  if (day < 1 || day > daysInMonth(year, month)) return fail("day out of range in " + base::QuotePeer(text));
  if (hour > 23 || minute > 59 || second > 59) return fail("time of day out of range in " + base::QuotePeer(text));
  // "20240301Z" is day 19783, which gives 1709251200.
  int64_t t = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  if (!utc && local_offset_seconds == kLocalZone) {
    // mktime applies the zone's rules for that date, as sshd reads it.
    std::tm local{};
    local.tm_year = static_cast<int>(year - 1900);
    local.tm_mon = static_cast<int>(month - 1);
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(hour);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    // A negative value makes mktime decide itself whether daylight saving time is in force at that
    // date.
    local.tm_isdst = -1;
    std::time_t at = std::mktime(&local);
    // -1 is mktime's error value, so the local time one second before the epoch is refused with
    // it.
    if (at == static_cast<std::time_t>(-1)) return fail("local time out of range in " + base::QuotePeer(text));
    return static_cast<int64_t>(at);
  }
  // An offset east of UTC is subtracted: 12:00 at 3600 seconds east is 11:00 UTC. The checked
  // subtraction turns an extreme offset into an error instead of signed overflow.
  if (!utc && __builtin_sub_overflow(t, local_offset_seconds, &t)) return fail("local offset out of range");
  return t;
}

}  // namespace

Expected<int64_t> ParseExpiryTime(std::string_view text, int64_t local_offset_seconds) {
  auto t = expiryTime(text, local_offset_seconds);
  if (!t) return optFail("bad expiry time: " + t.error().Message());
  return t;
}

Expected<bool> AddressMatchesPatternList(std::string_view address, std::string_view patterns) {
  auto r = matchPatternList(address, patterns);
  if (!r) return optFail(r.error().Message());
  return r;
}

Expected<bool> AddressInCidrList(std::string_view address, std::string_view list) {
  // An address that does not parse gives false rather than an error, provided the list itself is
  // well formed.
  std::optional<Ip> ip = parseIp(address);
  bool hit = false;
  for (std::string_view entry : base::Split(list, ',')) {
    bool plain = std::all_of(entry.begin(), entry.end(), [](char c) {
      return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == '.' || c == ':' || c == '/';
    });
    std::optional<Cidr> block = plain ? parseCidr(entry) : std::nullopt;
    if (!block) return optFail("malformed source address " + base::QuotePeer(entry));
    // The loop goes on after a hit so that a malformed entry further along still fails the whole
    // list.
    if (ip && block->Contains(*ip)) hit = true;
  }
  return hit;
}

bool ListenPermitted(const std::vector<ListenPermit>& permits, std::string_view host, uint32_t port) {
  // An empty list permits nothing, which is how a lone permitlisten="none" takes effect.
  for (const auto& p : permits)
    if ((!p.port || *p.port == port) && PatternMatch(host, p.host)) return true;
  return false;
}

Expected<KeyOptions> ParseKeyOptions(const std::vector<std::string>& options, int64_t local_offset_seconds) {
  KeyOptions out;
  for (const std::string& entry : options) {
    size_t eq = entry.find('=');
    // Without "=" eq is npos and the whole entry is the name. Only the first "=" splits, so
    // environment="A=b" keeps its second one in the value.
    std::string_view written = std::string_view(entry).substr(0, eq);
    bool valued = false;
    std::optional<std::string_view> known = knownName(written, &valued);
    if (!known) return optFail("unknown option " + base::QuotePeer(written));
    const std::string_view name = *known;
    if (!valued) {
      if (eq != std::string::npos) return optFail("option " + base::Quote(name) + " takes no value");
      if (name == "restrict" || name == "no-port-forwarding") out.port_forwarding = false;
      if (name == "port-forwarding") out.port_forwarding = true;
      if (name == "cert-authority") out.cert_authority = true;
      // The rest concern sessions, agents and X11, which this server does
      // not offer; they are read and nothing follows from them.
      continue;
    }
    if (eq == std::string::npos) return optFail("option " + base::Quote(name) + " needs a quoted value");
    TRY(std::string value, dequote(name, std::string_view(entry).substr(eq + 1)));
    // Guards the options that may appear once and runs before their field is set. Other options
    // may repeat; each value is still checked.
    auto once = [&](bool seen) -> Expected<void> {
      if (seen) return optFail("more than one " + base::Quote(name) + " option");
      return {};
    };
    if (name == "command") {
      TRY_VOID(once(out.has_command));
      out.has_command = true;
    } else if (name == "environment") {
      size_t at = value.find('=');
      // The value is checked for its form and then dropped, as KeyOptions has no field for it.
      if (at == std::string::npos || at == 0) return optFail(badValue(name, "not NAME=value"));
    } else if (name == "from") {
      TRY_VOID(once(out.from.has_value()));
      // Any address will do: the list is read whole either way.
      if (auto ok = matchPatternList("127.0.0.1", value); !ok) return optFail(badValue(name, ok.error().Message()));
      out.from = std::move(value);
    } else if (name == "expiry-time") {
      auto t = expiryTime(value, local_offset_seconds);
      if (!t) return optFail(badValue(name, t.error().Message()));
      out.expiry_time = out.expiry_time ? std::min(*out.expiry_time, *t) : *t;
    } else if (name == "principals") {
      TRY_VOID(once(out.principals.has_value()));
      if (value.empty()) return optFail(badValue(name, "empty"));
      out.principals = std::move(value);
    } else if (name == "permitopen") {
      auto p = hostPort(value, false, 1);
      if (!p) return optFail(badValue(name, p.error().Message()));
      out.has_permit_open = true;
    } else if (name == "permitlisten") {
      // The list is created before "none" is looked at, so that "none" leaves it present but
      // empty, unlike an absent option. Next to other entries "none" adds nothing and removes
      // nothing.
      if (!out.permit_listen) out.permit_listen.emplace();
      if (value == "none") continue;
      auto p = hostPort(value, true, 0);
      if (!p) return optFail(badValue(name, p.error().Message()));
      out.permit_listen->push_back(std::move(*p));
    } else if (name == "tunnel") {
      if (!validTunnel(value))
        return optFail(badValue(name, "not a device number or \"any\": " + base::QuotePeer(value)));
    }
  }
  return out;
}

}  // namespace ssh::keys
