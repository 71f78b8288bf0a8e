// Formatting and quoting helpers.
#include "base/strings.h"

#include <cstdio>

namespace base {

// Formats, validates, cuts and quotes text. Utf8Sequence is the shared decoder: ValidUtf8,
// cutPoint and QuoteWith all step through a string by the length it returns, and the latter two
// treat a result of 0 as one invalid byte. PeerText and QuotePeer cut long input through cutPoint
// before adding a mark with the full length. Split and TrimSpace return views into their input,
// which must outlive them.
std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  // The first vsnprintf uses up its argument list, so it gets a copy and ap stays fresh for a
  // second pass.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the closing NUL, so up to 255 characters fit the buffer; 256 or more need the
  // second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  // One extra byte for the NUL that vsnprintf writes; the resize below takes it off again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

bool ValidUtf8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Sequence(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Needs i < s.size(). *cp is written only on success. For E2 82 AC, v goes from 2 to 0x82 to
// 0x20AC, six bits per continuation byte.
size_t Utf8Sequence(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads n - 1 further bytes.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 would decode to 0 in three bytes, and ED
  // A0 80 to the surrogate 0xD800.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return n;
}

namespace {

// The length of s's longest prefix of at most limit bytes that does not
// end inside a valid UTF-8 sequence.
size_t cutPoint(std::string_view s, size_t limit) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = Utf8Sequence(s, i, &cp);
    // An invalid byte counts as one, which keeps the loop moving.
    if (n == 0) n = 1;
    // With a limit of 4, "ab" followed by a three-byte character stops at 2, because 2 + 3 passes
    // the limit.
    if (i + n > limit) break;
    i += n;
  }
  return i;
}

std::string cutMark(size_t full) { return Sprintf("...(%zu bytes)", full); }

}  // namespace

std::string PeerText(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // The mark comes on top of the limit, so the result can be longer than limit bytes.
  return std::string(s.substr(0, cutPoint(s, limit))) + cutMark(s.size());
}

std::string QuotePeer(std::string_view s) {
  if (s.size() <= kPeerTextLimit) return Quote(s);
  // Cutting before quoting means an escape is never split; the limit counts input bytes, and the
  // quoted form can be longer.
  return Quote(s.substr(0, cutPoint(s, kPeerTextLimit))) + cutMark(s.size());
}

bool LogUnsafeRune(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

std::string QuoteWith(std::string_view s, const QuoteRules& rules) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  auto by_number = [&](unsigned char c) {
    out += rules.byte_escape;
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t n = Utf8Sequence(s, i, &cp);
    if (n == 0) {
      if (rules.invalid.empty())
        by_number(c);
      else
        out += rules.invalid;
      // Only one byte is passed over, so a valid sequence right behind it is still recognised.
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\a':
        case '\v':
          if (rules.bell_and_vtab) {
            out += c == '\a' ? "\\a" : "\\v";
            break;
          }
          // Without the short forms, \a and \v are below 0x20 and so are written by number in the
          // default branch.
          [[fallthrough]];
        default:
          if (c < 0x20 || rules.escape_byte(c)) {
            by_number(c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else if (rules.escape_rune(cp)) {
      out += "\\u";
      // Writes exactly four hex digits, highest first, so escape_rune must accept only code points
      // below U+10000. 0x2028 gives 2, 0, 2, 8.
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string Quote(std::string_view s) {
  // The empty third rule sends invalid bytes through the \x form, so they stay visible as their
  // hex value.
  static constexpr QuoteRules kGo{true, "\\x", "", [](unsigned char c) { return c == 0x7f; }, LogUnsafeRune};
  return QuoteWith(s, kGo);
}

// Items are joined unquoted, so one that holds a space cannot be told from two.
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The remainder is added even when empty, so there is at least one part: "" gives one empty
      // part and "a," gives "a" and "".
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Vertical tab and form feed count as space too.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of s, so an s shorter than the prefix compares unequal, and an
  // empty prefix matches.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace base
