// The JSON reader: RFC 8259 grammar, one byte of look-ahead, recursion
// bounded by kJsonMaxDepth.
#include "base/json_reader.h"

#include <cstdint>
#include <utility>

#include "base/strings.h"

namespace base {

namespace {

// Reads JSON text in place through one shared position, pos_, which moves forward as values are
// consumed. value() looks at the first byte of a value and returns a JsonValue cursor without
// consuming anything; String, Bool, Skip or Members then consumes it. A cursor stores no offset of
// its own, so it has to be used while pos_ still stands on its value, before the reader moves on.
// Arrays are walked by skip() and objects by Members, both asking value() for each child at depth
// + 1. The caller's order is Top, then read or skip that value, then End.
constexpr uint32_t kReplacement = 0xFFFD;

// The character a one-letter escape stands for; 0 for any other letter.
char simpleEscape(char e) {
  static constexpr std::pair<char, char> kEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                                       {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
  for (auto [letter, plain] : kEscapes)
    if (letter == e) return plain;
  return 0;
}

// Picks the length by range and spreads the bits six at a time from the right. U+20AC takes the
// three-byte branch: 0x20AC >> 12 is 2, giving E2, then 82 and AC. The caller keeps surrogates
// out, since no check is made here.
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

}  // namespace

Expected<std::string> JsonValue::String() {
  if (kind_ != JsonKind::kString || done_) return reader_->fail("cannot read a non-string value as a string");
  // Set before the read, so a value that fails halfway cannot be tried again from a position
  // inside it.
  done_ = true;
  return reader_->string();
}

Expected<bool> JsonValue::Bool() {
  if (kind_ != JsonKind::kBool || done_) return reader_->fail("cannot read a non-boolean value as a boolean");
  done_ = true;
  // The kind guarantees that pos_ is on 't' or 'f', so one byte picks the word; literal() then
  // checks the whole of it.
  bool v = reader_->s_[reader_->pos_] == 't';
  TRY_VOID(reader_->literal(v ? "true" : "false"));
  return v;
}

Expected<void> JsonValue::Skip() {
  if (done_) return reader_->fail("value already read");
  done_ = true;
  return reader_->skip(kind_, depth_);
}

Expected<JsonValue> JsonReader::Top() {
  pos_ = 0;
  return value(0);
}

Expected<void> JsonReader::End() {
  // Values stop right after their last byte, so trailing white space is still unread here. "1 "
  // passes and "1 2" fails.
  skipSpace();
  if (pos_ != s_.size()) return fail("invalid character after top-level value");
  return {};
}

// The result converts to an Expected of any value type, which lets every parsing method return it
// directly.
std::unexpected<Error> JsonReader::fail(std::string_view what) const {
  return Fail("json: " + std::string(what), ErrorCode::kParse);
}

void JsonReader::skipSpace() {
  while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
}

Expected<JsonValue> JsonReader::value(int depth) {
  // The top-level value has depth 0, so a value at depth 2048 is accepted and one at 2049 fails.
  // This check is what bounds the recursion through skip() and Members.
  if (depth > kJsonMaxDepth) return fail("exceeded max depth");
  skipSpace();
  if (pos_ == s_.size()) return fail("unexpected end of JSON input");
  char c = s_[pos_];
  switch (c) {
    case '"':
      return JsonValue(this, JsonKind::kString, depth);
    case 't':
    case 'f':
      return JsonValue(this, JsonKind::kBool, depth);
    case 'n':
      return JsonValue(this, JsonKind::kNull, depth);
    case '[':
      return JsonValue(this, JsonKind::kArray, depth);
    case '{':
      return JsonValue(this, JsonKind::kObject, depth);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return JsonValue(this, JsonKind::kNumber, depth);
      return fail("invalid character looking for beginning of value");
  }
}

Expected<void> JsonReader::expect(char c) {
  skipSpace();
  if (pos_ == s_.size()) return fail("unexpected end of JSON input");
  if (s_[pos_] != c) return fail("invalid character in JSON");
  ++pos_;
  return {};
}

Expected<void> JsonReader::literal(std::string_view word) {
  // substr clamps at the end of the text, so a short remainder compares unequal instead of reading
  // past it.
  if (s_.substr(pos_, word.size()) != word) {
    // Tells a cut-off word from a wrong one: a text ending in "tru" reports the end of input, one
    // ending in "trx" an invalid literal.
    if (s_.size() - pos_ < word.size() && word.substr(0, s_.size() - pos_) == s_.substr(pos_))
      return fail("unexpected end of JSON input");
    return fail("invalid literal in JSON");
  }
  pos_ += word.size();
  return {};
}

Expected<bool> JsonReader::nextKey(bool first, std::string* key) {
  skipSpace();
  // Only the first call may meet a key with no comma before it. Later calls need a comma or the
  // closing brace.
  if (first) {
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return false;
    }
  } else {
    if (pos_ == s_.size()) return fail("unexpected end of JSON input");
    if (s_[pos_] == '}') {
      ++pos_;
      return false;
    }
    if (s_[pos_] != ',') return fail("invalid character after object key:value pair");
    ++pos_;
    skipSpace();
  }
  if (pos_ == s_.size()) return fail("unexpected end of JSON input");
  // After a comma a closing brace is no longer accepted, so {"a":1,} fails here.
  if (s_[pos_] != '"') return fail("invalid character looking for beginning of object key string");
  TRY(*key, string());
  TRY_VOID(expect(':'));
  skipSpace();
  if (pos_ == s_.size()) return fail("unexpected end of JSON input");
  return true;
}

Expected<std::string> JsonReader::string() {
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    if (pos_ == s_.size()) return fail("unexpected end of JSON input");
    // Unsigned, because a byte of 0x80 or more could be negative as a plain char and be taken for
    // a control character below.
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return fail("invalid character in string literal");
    if (c == '\\') {
      if (++pos_ == s_.size()) return fail("unexpected end of JSON input");
      char e = s_[pos_++];
      if (char plain = simpleEscape(e)) {
        out.push_back(plain);
        continue;
      }
      switch (e) {
        case 'u': {
          TRY(uint32_t u, hex4());
          if (u >= 0xD800 && u <= 0xDFFF) {
            // A high surrogate needs its low half next; anything else is a
            // lone half.
            if (u <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
              size_t save = pos_;
              pos_ += 2;
              TRY(uint32_t lo, hex4());
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
              pos_ = save;
            }
            if (utf8_ == JsonUtf8::kReject) return fail("lone surrogate in \\u escape");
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
    size_t n = Utf8Sequence(s_, pos_, &cp);
    if (n == 0) {
      if (utf8_ == JsonUtf8::kReject) return fail("invalid UTF-8 in string literal");
      appendUtf8(out, kReplacement);
      // Steps over one byte only, so each byte of a broken sequence gets its own replacement and a
      // valid character after it is kept.
      ++pos_;
    } else {
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }
}

Expected<uint32_t> JsonReader::hex4() {
  // Checked once up front, so the four reads below stay inside the text.
  if (s_.size() - pos_ < 4) return fail("unexpected end of JSON input");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = s_[pos_++];
    // Makes room for the next digit, highest first: "00e9" goes 0, 0, 0xE, 0xE9.
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<uint32_t>(c - 'A' + 10);
    else
      return fail("invalid character in \\u escape");
  }
  return v;
}

// Checks the form and steps past it without computing a value. It stops at the first byte that
// cannot continue the number, leaving that byte to the caller: in "01" it stops after the 0, and
// the 1 then fails as a separator or in End.
Expected<void> JsonReader::number() {
  if (s_[pos_] == '-') ++pos_;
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
    // No digit was consumed after the point, so "1." fails; the exponent below is held to the same
    // rule.
    if (pos_ == d) return fail(pos_ == s_.size() ? "unexpected end of JSON input" : "invalid numeric literal");
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    size_t d = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == d) return fail(pos_ == s_.size() ? "unexpected end of JSON input" : "invalid numeric literal");
  }
  return {};
}

Expected<void> JsonReader::skip(JsonKind kind, int depth) {
  switch (kind) {
    case JsonKind::kString: {
      TRY(std::string ignored, string());
      (void)ignored;
      return {};
    }
    case JsonKind::kBool:
      return literal(s_[pos_] == 't' ? "true" : "false");
    case JsonKind::kNull:
      return literal("null");
    case JsonKind::kNumber:
      return number();
    case JsonKind::kArray: {
      ++pos_;  // '['
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      for (;;) {
        // An empty array has already returned, so a value is required here, also after a comma:
        // [1,] fails on the bracket.
        TRY(JsonValue element, value(depth + 1));
        TRY_VOID(element.Skip());
        skipSpace();
        if (pos_ == s_.size()) return fail("unexpected end of JSON input");
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == ']') {
          ++pos_;
          return {};
        }
        return fail("invalid character after array element");
      }
    }
    case JsonKind::kObject: {
      // A fresh cursor is needed because Skip has already marked the original as done and Members
      // would refuse it. The callback reads nothing, so Members skips each member itself.
      JsonValue object(this, JsonKind::kObject, depth);
      return object.Members([](const std::string&, JsonValue&) -> Expected<void> { return {}; });
    }
  }
  return {};
}

}  // namespace base
