// The route status lines: the exact bytes of each kind, a reason cut to
// fit the line bound however it escapes, and what decoding refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnelproto/route_status.h"

namespace {

using tunnelproto::DecodeRouteStatus;
using tunnelproto::EncodeRouteStatus;
using tunnelproto::kMaxRouteStatusLine;
using tunnelproto::RouteStatus;

// Fills all four fields whatever the kind, so a row can set a field that its kind of line does not
// carry and show that the encoder leaves it out.
RouteStatus status(RouteStatus::Kind kind, std::string url, bool auth, std::string reason) {
  RouteStatus s;
  s.kind = kind;
  s.url = std::move(url);
  s.basic_auth = auth;
  s.reason = std::move(reason);
  return s;
}

TEST(EncodeRouteStatusTest, ExactBytes) {
  struct Row {
    const char* name;
    RouteStatus status;
    const char* want;
  };
  std::vector<Row> rows = {
      {"published with auth", status(RouteStatus::Kind::kPublished, tunnelproto::RouteURL("app.example.org"), true, ""),
       "{\"route\":\"published\",\"url\":\"https://app.example.org/\",\"basic_auth\":true}\n"},
      {"published", status(RouteStatus::Kind::kPublished, "https://a.example/", false, "ignored"),
       "{\"route\":\"published\",\"url\":\"https://a.example/\",\"basic_auth\":false}\n"},
      {"removed", status(RouteStatus::Kind::kRemoved, "https://a.example/", true, ""),
       "{\"route\":\"removed\",\"url\":\"https://a.example/\"}\n"},
      {"refused, escaped", status(RouteStatus::Kind::kRefused, "", false, "it holds \"`\"\n<&>"),
       "{\"route\":\"refused\",\"reason\":\"it holds \\\"`\\\"\\n\\u003c\\u0026\\u003e\"}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EncodeRouteStatus(row.status), row.want);
  }
}

TEST(EncodeRouteStatusTest, LongReasonCutToTheBound) {
  struct Row {
    const char* name;
    std::string reason;
  };
  // These 2000 bytes, if written raw, plus 32 bytes of JSON framing and newline make a line of at
  // most 2032. The lower bound below then holds only while kMaxRouteStatusLine is under 2048; a
  // larger bound needs a longer reason here.
  std::string utf8;
  for (int i = 0; i < 1000; ++i) utf8 += "\xc3\xa9";  // U+00E9, two bytes
  std::vector<Row> rows = {
      {"plain", std::string(5000, 'a')},
      {"every byte escaped six-fold", std::string(5000, '<')},
      {"two-byte characters", utf8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string line = EncodeRouteStatus(status(RouteStatus::Kind::kRefused, "", false, row.reason));
    EXPECT_LE(line.size(), kMaxRouteStatusLine);
    // The cut may fall short of the bound, since an escape or a character has to stay whole: with
    // six-byte escapes up to five bytes can be left over. The margin of 16 allows for that but
    // still catches a reason cut far too early.
    EXPECT_GT(line.size(), kMaxRouteStatusLine - 16);
    // Fatal, because the next step drops the last byte on the understanding that it is the
    // newline.
    ASSERT_EQ(line.back(), '\n');
    auto back = DecodeRouteStatus(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // What comes back must be a prefix of the original, so the cut can add no marker of its own.
    // Half of a two-byte character would already have failed to decode above.
    EXPECT_EQ(row.reason.substr(0, back->reason.size()), back->reason);
  }
}

TEST(DecodeRouteStatusTest, Table) {
  struct Row {
    const char* line;
    bool ok;
    // Refused rows leave this as {}; the loop moves on before reading it.
    RouteStatus::Kind kind;
    const char* text;  // url, or reason
    bool auth;
  };
  // Optional keys have defaults: a missing basic_auth reads as false and a missing reason as
  // empty, but a published line without a url is refused. A key that is present with the wrong
  // type is refused too, even an optional one. Rows with raw bytes such as \xff use ordinary
  // literals, since a raw string would keep the backslash as text.
  const Row rows[] = {
      {R"({"route":"published","url":"https://a/","basic_auth":true})", true, RouteStatus::Kind::kPublished,
       "https://a/", true},
      {R"({"url":"https://a/","route":"published","more":[1,{}]})", true, RouteStatus::Kind::kPublished, "https://a/",
       false},
      {R"( {"route":"removed","url":"https://a/"} )", true, RouteStatus::Kind::kRemoved, "https://a/", false},
      {R"({"route":"refused"})", true, RouteStatus::Kind::kRefused, "", false},
      {R"({"route":"refused","reason":"why"})", true, RouteStatus::Kind::kRefused, "why", false},
      {"", false, {}, "", false},
      {"not json", false, {}, "", false},
      {"[\"route\"]", false, {}, "", false},
      {R"({"route":"sideways"})", false, {}, "", false},
      {"{\"route\":1}", false, {}, "", false},
      {R"({"route":"published"})", false, {}, "", false},
      {R"({"route":"removed","url":7})", false, {}, "", false},
      {R"({"route":"published","url":"u","basic_auth":"yes"})", false, {}, "", false},
      {R"({"route":"refused","reason":null})", false, {}, "", false},
      {"{\"route\":\"refused\",\"reason\":\"\xff\"}", false, {}, "", false},
      {R"({"route":"refused"} {})", false, {}, "", false},
      // Of repeated keys the last one counts; keys match exactly.
      {R"({"route":"sideways","route":"removed","url":"u","url":"https://b/"})", true, RouteStatus::Kind::kRemoved,
       "https://b/", false},
      {R"({"route":"refused","route":1})", false, {}, "", false},
      {R"({"Route":"refused"})", false, {}, "", false},
      // Escapes decode; a lone surrogate half, like a byte that is not
      // UTF-8 anywhere in the line, makes the line malformed.
      {R"({"route":"refused","reason":"\u00e9\ud83d\ude00"})", true, RouteStatus::Kind::kRefused,
       "\xc3\xa9\xf0\x9f\x98\x80", false},
      {R"({"route":"refused","reason":"\ud83d"})", false, {}, "", false},
      {"{\"route\":\"refused\",\"other\":\"\xff\"}", false, {}, "", false},
      {"\xef\xbb\xbf{\"route\":\"refused\"}", false, {}, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto got = DecodeRouteStatus(row.line);
    // Fatal, as the checks below dereference the result; a mismatch also ends the test, so later
    // rows do not run.
    ASSERT_EQ(got.has_value(), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(got->kind, row.kind);
    EXPECT_EQ(row.kind == RouteStatus::Kind::kRefused ? got->reason : got->url, row.text);
    EXPECT_EQ(got->basic_auth, row.auth);
  }
  EXPECT_FALSE(DecodeRouteStatus(std::string(kMaxRouteStatusLine + 1, ' ')).has_value());
}

}  // namespace
