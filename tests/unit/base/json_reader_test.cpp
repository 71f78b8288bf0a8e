// The JSON reader: what each kind reads as, string escapes and surrogate
// pairs, bytes that are not UTF-8 in both modes, nesting depth, bytes after
// the value, and the error text of each malformed input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.h"

namespace {

using base::JsonKind;
using base::JsonReader;
using base::JsonUtf8;
using base::JsonValue;

// These names open each expected string in the table below, so changing one changes the rows that
// use it. The switch has no default, which lets a compiler warn when a new kind is left out; the
// "?" is returned for a value that matches no case.
const char* kindName(JsonKind k) {
  switch (k) {
    case JsonKind::kString:
      return "string";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kBool:
      return "bool";
    case JsonKind::kNull:
      return "null";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  return "?";
}

// One value as "kind" or "kind:value" for strings and booleans; an
// object's members as "{key=value,...}" one level down, deeper values
// skipped.
base::Expected<std::string> describe(JsonValue& v, bool members) {
  // The kind is taken before anything is consumed, and it decides which single read follows:
  // String, Bool, Members or Skip.
  std::string out = kindName(v.Kind());
  if (v.Kind() == JsonKind::kString) {
    TRY(std::string s, v.String());
    return out + ":" + s;
  }
  if (v.Kind() == JsonKind::kBool) {
    TRY(bool b, v.Bool());
    return out + (b ? ":true" : ":false");
  }
  // A nested object arrives with members false and falls through to Skip, so it shows as "object"
  // without braces, while an empty top-level one shows as "object{}".
  if (v.Kind() == JsonKind::kObject && members) {
    out += "{";
    bool first = true;
    // Members are appended as the walk hands them over rather than gathered in a map, so their
    // order and repeated keys show up in the result: {"b":1,"a":"x","b":[{}]} gives
    // b=number,a=string:x,b=array. Passing false keeps the recursion to one level.
    TRY_VOID(v.Members([&](const std::string& key, JsonValue& m) -> base::Expected<void> {
      TRY(std::string d, describe(m, false));
      out += (first ? "" : ",") + key + "=" + d;
      first = false;
      return {};
    }));
    return out + "}";
  }
  // Numbers, nulls, arrays and nested objects end here with only their kind in the result.
  // Skipping still has to parse: "1.x" is expected to fail, and so is a bad byte inside an array
  // under kReject.
  TRY_VOID(v.Skip());
  return out;
}

// Folds the three stages at which a text can fail, Top, describe and End, into one string, so a
// table row can hold either a result or an error. The order matters: End looks at what follows the
// value, so the value must be consumed first.
std::string read(std::string_view text, JsonUtf8 utf8) {
  JsonReader reader(text, utf8);
  auto top = reader.Top();
  if (!top) return "error: " + top.error().Message();
  auto got = describe(*top, true);
  if (!got) return "error: " + got.error().Message();
  // A value that read well is dropped when more bytes follow it: "1x" first describes as "number",
  // then yields the End error.
  if (auto end = reader.End(); !end) return "error: " + end.error().Message();
  return *got;
}

TEST(JsonReaderTest, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;              // with JsonUtf8::kReplace
    const char* strict = nullptr;  // with JsonUtf8::kReject, when it differs
  };
  // The top-level value and kJsonMaxDepth levels below it.
  std::string deep_ok = std::string(2049, '[') + std::string(2049, ']');
  // One bracket pair more than deep_ok, and just as balanced, so depth is the only thing wrong
  // with it; the two rows pin the limit from both sides.
  std::string deep_bad = std::string(2050, '[') + std::string(2050, ']');
  std::string deep_object;
  // Opens 2049 objects, as many levels as the arrays in deep_ok, but the innermost holds the
  // number 1, which sits one level further down. The row expects that extra level to be refused.
  for (int i = 0; i < 2049; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(2049, '}');
  // Some expectations rest on details: a cut sequence of two bytes becomes two U+FFFD, one for
  // each byte, and "01" reads as the number 0, so its error is about the byte after the value.
  const std::vector<Row> rows = {
      // Kinds, read or skipped.
      {"string", "\"hi\"", "string:hi"},
      {"true", " true ", "bool:true"},
      {"false", "false", "bool:false"},
      {"null", "null", "null"},
      {"numbers", "[0,-1,2.5,1e9,-0.5E-3,1E+2]", "array"},
      {"empty object", "{}", "object{}"},
      {"members in order, duplicates kept", R"({"b":1,"a":"x","b":[{}],"c":{"d":[]},"e":null,"f":true})",
       "object{b=number,a=string:x,b=array,c=object,e=null,f=bool:true}"},
      {"white space", " \t\r\n{ \"a\" : \"b\" }\n", "object{a=string:b}"},
      // Escapes and surrogates.
      {"escapes", R"("\"\\\/\b\f\n\r\t")", "string:\"\\/\b\f\n\r\t"},
      {"\\u escapes", R"("\u0041\u00e9\u20AC\u0000")", std::string("string:A\xc3\xa9\xe2\x82\xac") + '\0'},
      {"surrogate pair", R"("\ud83d\ude00")", "string:\xf0\x9f\x98\x80"},
      {"lone high half", R"("\ud83dx")", "string:\xef\xbf\xbdx", "error: json: lone surrogate in \\u escape"},
      {"high half then no low half", R"("\ud83d\u0041")", "string:\uFFFDA",
       "error: json: lone surrogate in \\u escape"},
      {"lone low half", R"("\ude00")", "string:\xef\xbf\xbd", "error: json: lone surrogate in \\u escape"},
      {"raw UTF-8", "\"\xc3\xa9\xf0\x9f\x98\x80\"", "string:\xc3\xa9\xf0\x9f\x98\x80"},
      {"invalid byte", std::string("\"a\xff") + "b\"", "string:a\uFFFDb",
       "error: json: invalid UTF-8 in string literal"},
      {"cut sequence", "\"\xe2\x82\"", "string:\xef\xbf\xbd\xef\xbf\xbd",
       "error: json: invalid UTF-8 in string literal"},
      {"invalid byte in a skipped value", "[\"\xff\"]", "array", "error: json: invalid UTF-8 in string literal"},
      {"bad escape", R"("\x")", "error: json: invalid escape in string literal"},
      {"bad \\u digit", R"("\u00g0")", "error: json: invalid character in \\u escape"},
      {"short \\u", R"("\u00)", "error: json: unexpected end of JSON input"},
      {"control byte", "\"a\nb\"", "error: json: invalid character in string literal"},
      {"open string", "\"abc", "error: json: unexpected end of JSON input"},
      // Depth.
      {"deepest array", deep_ok, "array"},
      {"array too deep", deep_bad, "error: json: exceeded max depth"},
      {"objects too deep", deep_object, "error: json: exceeded max depth"},
      // Bytes after the value, and other malformed input.
      {"empty", "", "error: json: unexpected end of JSON input"},
      {"only space", "  ", "error: json: unexpected end of JSON input"},
      {"second value", "{} {}", "error: json: invalid character after top-level value"},
      {"trailing byte", "1x", "error: json: invalid character after top-level value"},
      {"bad start", "x", "error: json: invalid character looking for beginning of value"},
      {"byte-order mark", "\xef\xbb\xbf{}", "error: json: invalid character looking for beginning of value"},
      {"cut literal", "tru", "error: json: unexpected end of JSON input"},
      {"bad literal", "nul!", "error: json: invalid literal in JSON"},
      {"leading zero", "01", "error: json: invalid character after top-level value"},
      {"bare minus", "-", "error: json: unexpected end of JSON input"},
      {"minus then letter", "-a", "error: json: invalid character in numeric literal"},
      {"no fraction digits", "1.x", "error: json: invalid numeric literal"},
      {"no exponent digits", "1e", "error: json: unexpected end of JSON input"},
      {"key not a string", "{1:2}", "error: json: invalid character looking for beginning of object key string"},
      {"trailing comma in object", "{\"a\":1,}",
       "error: json: invalid character looking for beginning of object key string"},
      {"no colon", "{\"a\" 1}", "error: json: invalid character in JSON"},
      {"no value", "{\"a\":", "error: json: unexpected end of JSON input"},
      {"bad separator", "{\"a\":1;}", "error: json: invalid character after object key:value pair"},
      {"open object", "{\"a\":1", "error: json: unexpected end of JSON input"},
      {"bad array separator", "[1;2]", "error: json: invalid character after array element"},
      {"trailing comma in array", "[1,]", "error: json: invalid character looking for beginning of value"},
  };
  for (const auto& row : rows) {
    // All rows share the two checks below, so without the name a failure would not tell which row
    // it came from.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read(row.text, JsonUtf8::kReplace), row.want);
    // A null strict means both modes must agree, so want is used again; the test is also needed
    // because a std::string cannot be built from a null pointer.
    EXPECT_EQ(read(row.text, JsonUtf8::kReject), row.strict ? std::string(row.strict) : row.want);
  }
}

// A read of the wrong kind must fail without using up the value, so that the same value can still
// be walked or stepped past afterwards.
TEST(JsonReaderTest, ReadingTheWrongKindFails) {
  JsonReader reader(R"({"a":1,"b":"s"})");
  auto top = reader.Top();
  ASSERT_TRUE(top.has_value());
  // Both refusals come before the walk on purpose: Members below succeeds only if they left the
  // object unread.
  EXPECT_FALSE(top->String().has_value());
  EXPECT_FALSE(top->Bool().has_value());
  std::vector<std::string> errors;
  auto walked = top->Members([&](const std::string&, JsonValue& v) -> base::Expected<void> {
    // Only "a" enters this branch, which gives exactly two errors, String's before Members'. They
    // are collected instead of returned, so the callback itself reports success and the walk goes
    // on to "b".
    if (v.Kind() == JsonKind::kNumber) {
      auto s = v.String();
      if (!s) errors.push_back(s.error().Message());
      // The inner callback returns success, so an error here can come only from Members refusing a
      // number.
      auto m = v.Members([](const std::string&, JsonValue&) -> base::Expected<void> { return {}; });
      if (!m) errors.push_back(m.error().Message());
    }
    // Left unread: the walk steps past it.
    return {};
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().Message();
  // Holds only if the walk got past both values, the number after its two refused reads and the
  // string nobody read.
  EXPECT_TRUE(reader.End().has_value());
  EXPECT_EQ(errors, (std::vector<std::string>{"json: cannot read a non-string value as a string",
                                              "json: cannot read members of a non-object value"}));
}

}  // namespace
