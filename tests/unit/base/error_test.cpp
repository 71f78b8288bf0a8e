// Error chains, quoting and escaping, and decimal parsing.
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/error.h"
#include "base/files.h"
#include "base/strings.h"

namespace {

base::Expected<int> failing() { return base::Fail("boom", base::ErrorCode::kEof); }
base::Expected<int> wrapped() {
  TRY_WRAP(int v, "read host key", failing());
  return v;
}

TEST(ErrorTest, WrapKeepsCauseAndCode) {
  auto r = wrapped();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read host key: boom");
  EXPECT_TRUE(r.error().Is(base::ErrorCode::kEof));
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Message(), "boom");
  EXPECT_EQ(r.error().Root().Message(), "boom");
}

TEST(StringsTest, QuoteLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r", "\"\\n\\t\\r\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {" 8080", "\" 8080\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::Quote(c.in), c.out);
  }
}

// Characters that act on whoever reads a log line: C1 controls, the line
// and paragraph separators, bidirectional controls and U+FEFF. Quote
// writes them as Go does (\uNNNN); EscapeControls escapes their bytes.
// Their neighbours, and invalid UTF-8, are kept as before.
TEST(StringsTest, LogUnsafeRunesEscaped) {
  struct Case {
    std::string in, quoted, escaped;
  } cases[] = {
      {"a\u2028b", "\"a\\u2028b\"", "a\\xe2\\x80\\xa8b"},
      {"\u2029", "\"\\u2029\"", "\\xe2\\x80\\xa9"},
      {"\u0085", "\"\\u0085\"", "\\xc2\\x85"},
      {"\u0080\u009b[31m\u009f", "\"\\u0080\\u009b[31m\\u009f\"", "\\xc2\\x80\\xc2\\x9b[31m\\xc2\\x9f"},
      {"abc\u202edef", "\"abc\\u202edef\"", "abc\\xe2\\x80\\xaedef"},
      {"\u200e\u200f\u202a\u202b\u202c\u202d", "\"\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\"",
       "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
      {"\u2066\u2069", "\"\\u2066\\u2069\"", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"\ufeffx", "\"\\ufeffx\"", "\\xef\\xbb\\xbfx"},
      // Neighbours of the ranges pass unchanged.
      {"\u00a0\u00e9\u2027\u202f\u2065\u206a\u200d\ufefe\U0001f600",
       "\"\u00a0\u00e9\u2027\u202f\u2065\u206a\u200d\ufefe\U0001f600\"",
       "\u00a0\u00e9\u2027\u202f\u2065\u206a\u200d\ufefe\U0001f600"},
      // C0 controls as before, next to a C1 one.
      {"\n\u0085\x1b", "\"\\n\\u0085\\x1b\"", "\\x0a\\xc2\\x85\\x1b"},
      // Invalid UTF-8: a lone C1 byte, a cut U+2028, an overlong NEL.
      {"\x85", "\"\\x85\"", "\x85"},
      {"\xe2\x80", "\"\\xe2\\x80\"", "\xe2\x80"},
      {"\xe0\x82\x85", "\"\\xe0\\x82\\x85\"", "\xe0\x82\x85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::Quote(c.in), c.quoted);
    EXPECT_EQ(base::EscapeControls(c.in), c.escaped);
  }
}

TEST(StringsTest, PeerTextIsCut) {
  std::string long_ascii(300, 'a');
  // 'é' is two bytes: a cut at an odd limit must not split it.
  std::string long_utf8;
  for (int i = 0; i < 100; ++i) long_utf8 += "\xc3\xa9";
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"short", 128, "short"},
      {std::string(128, 'b'), 128, std::string(128, 'b')},
      {long_ascii, 128, std::string(128, 'a') + "...(300 bytes)"},
      {long_utf8, 5, "\xc3\xa9\xc3\xa9...(200 bytes)"},
      {std::string(10, '\xff'), 4, "\xff\xff\xff\xff...(10 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::PeerText(c.in, c.limit), c.out);
  }
  EXPECT_EQ(base::QuotePeer("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(base::QuotePeer(long_ascii), "\"" + std::string(128, 'a') + "\"...(300 bytes)");
  // Escaping cannot grow a cut text past a few hundred bytes.
  EXPECT_LT(base::QuotePeer(std::string(100000, '\x01')).size(), 600u);
}

TEST(EnvTest, ParseDecimal) {
  struct Case {
    std::string in;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},          {"+7", true, 7},
      {"-12", true, -12},      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},          {"+", false, 0},
      {" 1", false, 0},        {"1 ", false, 0},
      {"0x10", false, 0},      {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = base::ParseDecimal(c.in, nullptr);
    EXPECT_EQ(v.has_value(), c.ok);
    if (c.ok && v) {
      EXPECT_EQ(*v, c.value);
    }
  }
}

}  // namespace
