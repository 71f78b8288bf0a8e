// The metadata document (RFC 8259 JSON text of one flat record of three
// strings), with a small strict decoder so every rule of the reading side
// is explicit: one value, member order kept, case-insensitive keys, null.
#include "tunnelproto/metadata.h"

#include "base/strings.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tunnelproto {

namespace {

// A 4096-byte document nests at most 2048 levels; deeper input fails.
constexpr int kMaxDepth = 2048;

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  base::Expected<TunnelRequest> Document() {
    skipSpace();
    if (pos_ == s_.size()) return fail("unexpected end of JSON input");
    TunnelRequest req;
    if (peek() == '{') {
      TRY_VOID(object(req));
    } else if (peek() == 'n') {
      TRY_VOID(literal("null"));
    } else {
      TRY_VOID(skipValue(0));
      return fail("cannot decode a non-object value into the tunnel request");
    }
    skipSpace();
    if (pos_ != s_.size()) return fail("invalid character after top-level value");
    return req;
  }

 private:
  enum class Field { kNone, kDomain, kAuthUser, kAuthPass };

  char peek() const { return s_[pos_]; }
  std::unexpected<base::Error> fail(const char* what) const {
    return base::Fail(std::string("json: ") + what, base::ErrorCode::kParse);
  }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
      ++pos_;
  }
  base::Expected<void> expect(char c) {
    skipSpace();
    if (pos_ == s_.size()) return fail("unexpected end of JSON input");
    if (s_[pos_] != c) return fail("invalid character in JSON");
    ++pos_;
    return {};
  }
  base::Expected<void> literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      if (s_.size() - pos_ < word.size() && word.substr(0, s_.size() - pos_) == s_.substr(pos_))
        return fail("unexpected end of JSON input");
      return fail("invalid literal in JSON");
    }
    pos_ += word.size();
    return {};
  }

  static bool asciiFoldEqual(std::string_view key, std::string_view name) {
    // Case-insensitive with the two non-ASCII letters that fold onto ASCII
    // ones: U+017F (long s) and U+212A (Kelvin sign).
    size_t i = 0, j = 0;
    while (i < key.size() && j < name.size()) {
      unsigned char c = static_cast<unsigned char>(key[i]);
      char want = name[j];
      if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
        if (want != 's') return false;
        i += 2;
      } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
                 static_cast<unsigned char>(key[i + 2]) == 0xAA) {
        if (want != 'k') return false;
        i += 3;
      } else {
        char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        if (lc != want) return false;
        ++i;
      }
      ++j;
    }
    return i == key.size() && j == name.size();
  }

  static Field fieldFor(const std::string& key) {
    static const std::pair<const char*, Field> kFields[] = {
        {"domain", Field::kDomain}, {"auth_user", Field::kAuthUser}, {"auth_pass", Field::kAuthPass}};
    for (const auto& [name, f] : kFields) {
      if (key == name) return f;
    }
    for (const auto& [name, f] : kFields) {
      if (asciiFoldEqual(key, name)) return f;
    }
    return Field::kNone;
  }

  // Parses an object from its opening brace; on_member(key) reads each
  // member's value.
  template <class OnMember>
  base::Expected<void> members(OnMember on_member) {
    ++pos_;  // '{'
    skipSpace();
    if (pos_ < s_.size() && peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      if (pos_ == s_.size()) return fail("unexpected end of JSON input");
      if (peek() != '"') return fail("invalid character looking for beginning of object key string");
      TRY(std::string key, string());
      TRY_VOID(expect(':'));
      skipSpace();
      if (pos_ == s_.size()) return fail("unexpected end of JSON input");
      TRY_VOID(on_member(key));
      skipSpace();
      if (pos_ == s_.size()) return fail("unexpected end of JSON input");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      return fail("invalid character after object key:value pair");
    }
  }

  base::Expected<void> object(TunnelRequest& req) {
    return members([&](const std::string& key) -> base::Expected<void> {
      Field f = fieldFor(key);
      if (f == Field::kNone) return skipValue(1);
      if (peek() == 'n') return literal("null");
      if (peek() != '"') {
        TRY_VOID(skipValue(1));
        return fail(("cannot decode a non-string value into the field " + key).c_str());
      }
      TRY(std::string value, string());
      if (f == Field::kDomain) req.Domain = std::move(value);
      if (f == Field::kAuthUser) req.AuthUser = std::move(value);
      if (f == Field::kAuthPass) req.AuthPass = std::move(value);
      return {};
    });
  }

  base::Expected<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (pos_ == s_.size()) return fail("unexpected end of JSON input");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail("invalid character in string literal");
      if (c == '\\') {
        if (++pos_ == s_.size()) return fail("unexpected end of JSON input");
        char e = s_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            TRY(uint32_t u, hex4());
            if (u >= 0xD800 && u <= 0xDBFF) {
              // A high surrogate needs its low half; alone it is U+FFFD.
              if (s_.substr(pos_, 2) == "\\u") {
                size_t save = pos_;
                pos_ += 2;
                TRY(uint32_t lo, hex4());
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                  appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                  break;
                }
                pos_ = save;
              }
              appendUtf8(out, kReplacement);
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
              appendUtf8(out, kReplacement);
            } else {
              appendUtf8(out, u);
            }
            break;
          }
          default:
            return fail("invalid escape in string literal");
        }
        continue;
      }
      uint32_t cp;
      size_t n = base::Utf8Sequence(s_, pos_, &cp);
      if (n == 0) {
        appendUtf8(out, kReplacement);
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  base::Expected<uint32_t> hex4() {
    if (s_.size() - pos_ < 4) return fail("unexpected end of JSON input");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return fail("invalid character in \\u escape");
    }
    return v;
  }

  base::Expected<void> number() {
    size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (pos_ == s_.size()) return fail("unexpected end of JSON input");
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return fail("invalid character in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      size_t d = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == d) return fail(pos_ == s_.size() ? "unexpected end of JSON input" : "invalid numeric literal");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t d = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == d) return fail(pos_ == s_.size() ? "unexpected end of JSON input" : "invalid numeric literal");
    }
    (void)start;
    return {};
  }

  // Validates and skips one value of any type.
  base::Expected<void> skipValue(int depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    skipSpace();
    if (pos_ == s_.size()) return fail("unexpected end of JSON input");
    char c = peek();
    switch (c) {
      case '"': {
        TRY(std::string ignored, string());
        (void)ignored;
        return {};
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[': {
        ++pos_;
        skipSpace();
        if (pos_ < s_.size() && peek() == ']') {
          ++pos_;
          return {};
        }
        for (;;) {
          TRY_VOID(skipValue(depth + 1));
          skipSpace();
          if (pos_ == s_.size()) return fail("unexpected end of JSON input");
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          if (peek() == ']') {
            ++pos_;
            return {};
          }
          return fail("invalid character after array element");
        }
      }
      case '{':
        return members([&](const std::string&) { return skipValue(depth + 1); });
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail("invalid character looking for beginning of value");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string JsonQuote(std::string_view text) {
  // <, > and & as numbers keep the document inert inside HTML; U+2028 and
  // U+2029 end lines in JavaScript.
  static constexpr base::QuoteRules kJson{false, "\\u00", "\\ufffd",
                                          [](unsigned char c) { return c == '<' || c == '>' || c == '&'; },
                                          [](uint32_t cp) { return cp == 0x2028 || cp == 0x2029; }};
  return base::QuoteWith(text, kJson);
}

std::string EncodeTunnelRequest(const TunnelRequest& req) {
  std::string doc = "{\"domain\":" + JsonQuote(req.Domain);
  if (!req.AuthUser.empty()) doc += ",\"auth_user\":" + JsonQuote(req.AuthUser);
  if (!req.AuthPass.empty()) doc += ",\"auth_pass\":" + JsonQuote(req.AuthPass);
  doc += "}";
  return doc;
}

base::Expected<TunnelRequest> DecodeTunnelRequest(std::string_view doc) { return Parser(doc).Document(); }

}  // namespace tunnelproto
