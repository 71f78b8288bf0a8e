// Error chains, quoting and decimal parsing.
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/error.h"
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
