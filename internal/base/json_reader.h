// A strict forward-only reader of RFC 8259 JSON text: a cursor walks one
// value at a time, so a caller reads the members it knows and skips the
// rest without building a tree. Error texts are those of Go's
// encoding/json ("json: unexpected end of JSON input", ...), code kParse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// What a value is, told from its first byte; a malformed value of that
// kind fails only when it is read or skipped.
enum class JsonKind { kString, kNumber, kBool, kNull, kArray, kObject };

// How a string treats bytes that are not UTF-8 and \u escapes of a lone
// surrogate half.
enum class JsonUtf8 {
  kReplace,  // each becomes U+FFFD, as encoding/json does
  kReject,   // the text fails to read
};

class JsonReader;

// A cursor on one value of a JsonReader's text. It reads or skips its value
// once; it lives no longer than the reader and the text.
class JsonValue {
 public:
  JsonKind Kind() const { return kind_; }

  // The decoded text of a string; fails on a malformed string and on any
  // other kind.
  Expected<std::string> String();
  // A true or false; fails on a malformed literal and on any other kind.
  Expected<bool> Bool();
  // Validates the value, whatever its kind, and steps past it. Arrays and
  // objects nest at most kJsonMaxDepth levels.
  Expected<void> Skip();

  // For an object: calls on_member(const std::string& key, JsonValue&
  // value) for each member in order, duplicates included, and steps past
  // the value of any member the callback leaves unread. The first error,
  // the callback's or the text's, ends the walk. Fails on any other kind.
  template <class OnMember>
  Expected<void> Members(OnMember&& on_member);

 private:
  friend class JsonReader;
  JsonValue(JsonReader* reader, JsonKind kind, int depth) : reader_(reader), kind_(kind), depth_(depth) {}

  JsonReader* reader_;
  JsonKind kind_;
  int depth_;
  bool done_ = false;
};

// Nesting allowed below the top-level value: a 4096-byte text nests at most
// 2048 levels.
inline constexpr int kJsonMaxDepth = 2048;

// Reads one JSON text. The text must outlive the reader.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text, JsonUtf8 utf8 = JsonUtf8::kReplace) : s_(text), utf8_(utf8) {}

  // The top-level value; fails on empty input or a byte no value starts
  // with.
  Expected<JsonValue> Top();
  // Succeeds if nothing but white space follows the top-level value; call
  // after that value was read or skipped.
  Expected<void> End();

 private:
  friend class JsonValue;

  std::unexpected<Error> fail(std::string_view what) const;
  void skipSpace();
  Expected<JsonValue> value(int depth);
  Expected<void> expect(char c);
  Expected<void> literal(std::string_view word);
  Expected<std::string> string();
  Expected<uint32_t> hex4();
  Expected<void> number();
  Expected<void> skip(JsonKind kind, int depth);
  // After an object's opening brace: reads the next key and its colon.
  // Returns false at the closing brace.
  Expected<bool> nextKey(bool first, std::string* key);

  std::string_view s_;
  JsonUtf8 utf8_;
  size_t pos_ = 0;
};

template <class OnMember>
Expected<void> JsonValue::Members(OnMember&& on_member) {
  if (kind_ != JsonKind::kObject || done_) return reader_->fail("cannot read members of a non-object value");
  done_ = true;
  ++reader_->pos_;  // '{'
  std::string key;
  for (bool first = true;; first = false) {
    TRY(bool more, reader_->nextKey(first, &key));
    if (!more) return {};
    TRY(JsonValue member, reader_->value(depth_ + 1));
    TRY_VOID(on_member(static_cast<const std::string&>(key), member));
    if (!member.done_) TRY_VOID(member.Skip());
  }
}

}  // namespace base
