// The metadata document: the exact bytes the encoder writes (member order,
// every escape), the decoder's reading rules as a table, and a differential
// check of the decoder against an independent model built on Python's json
// module (metadata_model.py).
#include "tunnelproto/metadata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tunnelproto/protocol.h"

namespace tunnelproto {
namespace {

// Fixes the exact text EncodeTunnelRequest writes and the set of documents DecodeTunnelRequest
// accepts. decodeCases serves two tests: the table test compares the fields directly, and the
// differential test sends the same documents, plus cut and altered ones from differentialInputs,
// to a Python script. Documents go out as one hex line each and verdicts come back one per line,
// paired by position alone. verdictOf writes the decoder's result in the script's format, so the
// two are compared as plain strings.
TEST(EncodeTunnelRequestTest, ExactBytes) {
  struct Case {
    const char* name;
    TunnelRequest req;
    std::string doc;
  };
  const Case cases[] = {
      {"no credentials", {"x", "", ""}, R"({"domain":"x"})"},
      {"empty domain is still written", {"", "", ""}, R"({"domain":""})"},
      {"both credentials", {"app.example.org", "u", "p"},
       R"({"domain":"app.example.org","auth_user":"u","auth_pass":"p"})"},
      {"user only", {"x", "u", ""}, R"({"domain":"x","auth_user":"u"})"},
      {"password only", {"x", "", "p"}, R"({"domain":"x","auth_pass":"p"})"},
      {"quote and backslash", {"a\"b\\c", "", ""}, R"({"domain":"a\"b\\c"})"},
      {"short escapes", {"\b\t\n\f\r", "", ""}, R"({"domain":"\b\t\n\f\r"})"},
      {"other controls lower-case hex", {std::string("\x00\x01\x0b\x1a\x1f", 5), "", ""},
       R"({"domain":"\u0000\u0001\u000b\u001a\u001f"})"},
      {"DEL and slash unchanged", {"\x7f/", "", ""}, "{\"domain\":\"\x7f/\"}"},
      {"html characters", {"x", "", "<a>&"}, R"({"domain":"x","auth_pass":"\u003ca\u003e\u0026"})"},
      {"line and paragraph separators", {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "", ""},
       R"({"domain":"a\u2028b\u2029"})"},
      {"valid multi-byte unchanged", {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "", ""},
       "{\"domain\":\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\"}"},
      {"invalid byte", {"a\xff" "b", "", ""}, R"({"domain":"a\ufffdb"})"},
      {"cut-off sequence, one per byte", {"\xe2\x82", "", ""}, R"({"domain":"\ufffd\ufffd"})"},
      {"lone continuation byte", {"\x80", "", ""}, R"({"domain":"\ufffd"})"},
      {"overlong form", {"\xc0\xaf", "", ""}, R"({"domain":"\ufffd\ufffd"})"},
      {"encoded surrogate", {"\xed\xa0\x80", "", ""}, R"({"domain":"\ufffd\ufffd\ufffd"})"},
      {"above U+10FFFF", {"\xf4\x90\x80\x80", "", ""}, R"({"domain":"\ufffd\ufffd\ufffd\ufffd"})"},
      {"invalid byte before an escape", {"\xff<", "", ""}, R"({"domain":"\ufffd\u003c"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeTunnelRequest(c.req), c.doc);
  }
}

TEST(EncodeTunnelRequestTest, RoundTripsValidText) {
  const TunnelRequest cases[] = {
      {"app.example.org", "", ""},
      {"App.Example.COM", "admin", "s3cr\"t<>&\\"},
      {"d\xe2\x80\xa8", "\x01\x1f", "\xf0\x9f\x98\x80"},
      {"x", "user only", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Domain);
    auto back = DecodeTunnelRequest(EncodeTunnelRequest(c));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->Domain, c.Domain);
    EXPECT_EQ(back->AuthUser, c.AuthUser);
    EXPECT_EQ(back->AuthPass, c.AuthPass);
  }
}

// With ok false the last three fields are not looked at, so failing rows leave them empty.
struct DecodeCase {
  const char* name;
  std::string doc;
  bool ok;
  std::string domain;
  std::string user;
  std::string pass;
};

// total must be at least the two lengths together; the subtraction is unsigned, and a smaller
// total would wrap to a huge filler size.
std::string padTo(std::string prefix, std::string suffix, size_t total) {
  std::string filler(total - prefix.size() - suffix.size(), 'a');
  return prefix + filler + suffix;
}

std::vector<DecodeCase> decodeCases() {
  // The prefix has 31 bytes and the suffix 2, so for 4096 bytes the filler is 4063 letters. They
  // sit under an unknown key, so the padding does not show in the decoded record.
  std::string exact4096 = padTo(R"({"domain":"big.example","pad":")", R"("})", kMaxMetadataBytes);
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "[";
  for (int i = 0; i < 40; ++i) deep += "]";
  // Keys match in any letter case and are applied in document order, so
  // {"DOMAIN":"a","domain":"b","Domain":"c"} yields c, while a null leaves the earlier value in
  // place. Unknown keys are skipped, but their values must still be valid JSON. The last row is
  // also 4096 bytes long: a quote replaces the closing brace, so it fails on syntax and not on
  // length.
  return {
      {"domain only", R"({"domain":"x"})", true, "x", "", ""},
      {"all three", R"({"domain":"d","auth_user":"u","auth_pass":"p"})", true, "d", "u", "p"},
      {"members in another order", R"({"auth_pass":"p","domain":"d","auth_user":"u"})", true, "d", "u", "p"},
      {"blanks, tabs, CR and LF around", " \t\r\n{\"domain\":\"x\"} \t\r\n", true, "x", "", ""},
      {"blanks inside", "{ \"domain\" : \"x\" , \"auth_user\" :\t\"u\"\n}", true, "x", "u", ""},
      {"trailing line feed", "{\"domain\":\"x\"}\n", true, "x", "", ""},
      {"empty object", "{}", true, "", "", ""},
      {"top-level null", "null", true, "", "", ""},
      {"top-level null with blanks", " null\n", true, "", "", ""},
      {"key Domain", R"({"Domain":"x"})", true, "x", "", ""},
      {"key AUTH_USER", R"({"domain":"x","AUTH_USER":"u","Auth_Pass":"p"})", true, "x", "u", "p"},
      {"a folded key is applied in order too", R"({"domain":"exact","DOMAIN":"folded"})", true, "folded", "", ""},
      {"last value wins", R"({"domain":"first","domain":"second"})", true, "second", "", ""},
      {"folded key later wins", R"({"DOMAIN":"a","domain":"b","Domain":"c"})", true, "c", "", ""},
      {"null leaves a field unchanged", R"({"domain":"x","domain":null})", true, "x", "", ""},
      {"null domain alone", R"({"domain":null})", true, "", "", ""},
      {"null credentials", R"({"domain":"x","auth_user":null,"auth_pass":null})", true, "x", "", ""},
      {"unknown key skipped", R"({"extra":"y","domain":"x"})", true, "x", "", ""},
      {"unknown key with nested values", R"({"extra":{"a":[1,2.5e3,-0,true,false,null,{"b":"c"}]},"domain":"x"})",
       true, "x", "", ""},
      {"unknown key with a non-string", R"({"port":8080,"domain":"x"})", true, "x", "", ""},
      {"deep nesting under an unknown key", "{\"n\":" + deep + ",\"domain\":\"x\"}", true, "x", "", ""},
      {"keys near the known ones are unknown", R"({"domain ":"a","auth-user":"u","authpass":"p"})", true, "", "",
       ""},
      {"escapes decoded", R"({"domain":"a\"\\\/\b\f\n\r\t\u0041\u00e9"})", true, "a\"\\/\b\f\n\r\tA\xc3\xa9", "",
       ""},
      {"html escapes decoded", R"({"domain":"x","auth_pass":"\u003c\u003e\u0026"})", true, "x", "", "<>&"},
      {"surrogate pair", R"({"domain":"\ud83d\ude00"})", true, "\xf0\x9f\x98\x80", "", ""},
      {"lone surrogate as U+FFFD", R"({"domain":"\ud800x"})", true, "\xef\xbf\xbdx", "", ""},
      {"invalid UTF-8 byte as U+FFFD", "{\"domain\":\"a\xff\"}", true, "a\xef\xbf\xbd", "", ""},
      {"empty domain decodes", R"({"domain":""})", true, "", "", ""},
      {"a document of exactly 4096 bytes", exact4096, true, "big.example", "", ""},
      // Failures.
      {"empty input", "", false, "", "", ""},
      {"blanks only", " \t\r\n", false, "", "", ""},
      {"two documents", R"({"domain":"a"}{"domain":"b"})", false, "", "", ""},
      {"two documents on two lines", "{\"domain\":\"a\"}\n{\"domain\":\"b\"}\n", false, "", "", ""},
      {"cut off", R"({"domain":"x")", false, "", "", ""},
      {"cut off in a string", R"({"domain":"x)", false, "", "", ""},
      {"cut off after a comma", R"({"domain":"x",)", false, "", "", ""},
      {"text after the value", R"({"domain":"x"} x)", false, "", "", ""},
      {"form feed around", "\f{\"domain\":\"x\"}", false, "", "", ""},
      {"number for domain", R"({"domain":1})", false, "", "", ""},
      {"true for a password", R"({"domain":"x","auth_pass":true})", false, "", "", ""},
      {"object for a folded key", R"({"domain":"x","Auth_User":{}})", false, "", "", ""},
      {"array for domain", R"({"domain":["x"]})", false, "", "", ""},
      {"top-level array", R"([{"domain":"x"}])", false, "", "", ""},
      {"top-level string", R"("x")", false, "", "", ""},
      {"top-level number", "1", false, "", "", ""},
      {"trailing comma", R"({"domain":"x",})", false, "", "", ""},
      {"single quotes", "{'domain':'x'}", false, "", "", ""},
      {"unquoted key", "{domain:\"x\"}", false, "", "", ""},
      {"raw control character in a string", "{\"domain\":\"a\tb\"}", false, "", "", ""},
      {"bad escape", R"({"domain":"\x"})", false, "", "", ""},
      {"short \\u escape", R"({"domain":"\u00"})", false, "", "", ""},
      {"leading zero under an unknown key", R"({"n":01,"domain":"x"})", false, "", "", ""},
      {"NaN under an unknown key", R"({"n":NaN,"domain":"x"})", false, "", "", ""},
      {"byte order mark", "\xef\xbb\xbf{\"domain\":\"x\"}", false, "", "", ""},
      {"over 4096 bytes cut to 4096", exact4096.substr(0, kMaxMetadataBytes - 1) + "\"", false, "", "", ""},
  };
}

TEST(DecodeTunnelRequestTest, Table) {
  for (const auto& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    auto got = DecodeTunnelRequest(c.doc);
    // This has to be an ASSERT, since the lines below read got and must not run on a failed
    // result. It also ends the whole table at the first wrong verdict.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "decoded" : got.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(got->Domain, c.domain);
    EXPECT_EQ(got->AuthUser, c.user);
    EXPECT_EQ(got->AuthPass, c.pass);
  }
}

TEST(DecodeTunnelRequestTest, DecodesIntoAFreshRecord) {
  // Each call starts empty: nothing carries over from an earlier document.
  ASSERT_TRUE(DecodeTunnelRequest(R"({"domain":"a","auth_user":"u","auth_pass":"p"})").has_value());
  // Only the domain is given, so a user or password left from the first document would show up
  // here.
  auto second = DecodeTunnelRequest(R"({"domain":"b"})");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->AuthUser, "");
  EXPECT_EQ(second->AuthPass, "");
}

TEST(DecodeTunnelRequestTest, SkipsDeepNestingUnderAnUnknownKey) {
  // Any valid value under an unknown key is skipped, however deep, as long
  // as the document fits its 4096 bytes.
  for (size_t depth : {10u, 64u, 65u, 200u, 1000u, 2000u}) {
    SCOPED_TRACE(depth);
    // The greatest depth, 2000, gives 5 + 4000 + 14 = 4019 bytes, still within the limit. The
    // domain comes after the nested value, which shows that the decoder finds its place again once
    // the skip is done.
    std::string doc = "{\"n\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"domain\":\"x\"}";
    ASSERT_LE(doc.size(), kMaxMetadataBytes);
    auto got = DecodeTunnelRequest(doc);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Domain, "x");
  }
}

// The differential check: the C++ decoder and the Python model must agree
// on every document of the table, on every prefix of a few documents and
// on a few byte-level mutations.
std::string toHex(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // unsigned char matters: where plain char is signed, a byte such as 0xe9 would be negative and c
  // >> 4 would index before the table.
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A failure is reduced to one word, so error texts take no part in the comparison. An empty field
// is written as "-", which hex never produces, and this keeps four words on each success line:
// {"domain":"x"} gives "ok 78 - -".
std::string verdictOf(std::string_view doc) {
  auto got = DecodeTunnelRequest(doc);
  if (!got) return "fail";
  auto field = [](const std::string& s) { return s.empty() ? std::string("-") : toHex(s); };
  return "ok " + field(got->Domain) + " " + field(got->AuthUser) + " " + field(got->AuthPass);
}

// A seed of L bytes adds L + 1 prefixes, L deletions and 7 * L replacements, so "null" adds 5 + 4
// + 28 = 37 documents. Some repeat, for instance where a replacement equals the byte already
// there; that does no harm, as each document has its own verdict line.
std::vector<std::string> differentialInputs() {
  std::vector<std::string> docs;
  for (const auto& c : decodeCases()) docs.push_back(c.doc);
  const std::string seeds[] = {
      R"({"domain":"app.example.org","auth_user":"admin","auth_pass":"p\u0026w"})",
      R"({"x":[{"y":null}],"Domain":"d"} )",
      "null",
  };
  for (const auto& s : seeds) {
    // n runs from 0 to the full size, so both the empty document and the whole seed are included.
    // The empty one becomes a blank line in the script's input, and that line needs a verdict too.
    for (size_t n = 0; n <= s.size(); ++n) docs.push_back(s.substr(0, n));
    for (size_t i = 0; i < s.size(); ++i) {
      std::string dropped = s;
      dropped.erase(i, 1);
      docs.push_back(dropped);
      for (char repl : {' ', '"', ',', '}', '\n', '0', 'n'}) {
        std::string changed = s;
        changed[i] = repl;
        docs.push_back(changed);
      }
    }
  }
  // Cases that cutting and altering the seeds would hardly reach: number forms, surrogates in the
  // wrong order, broken UTF-8 and bytes after the value. The NUL is appended as a char because a
  // literal converted to a string would lose it.
  const std::string extra[] = {
      R"({"AUTH_PASS":"a","auth_pass":"b","Auth_Pass":"c"})",
      R"({"auth_user":"exact","AUTH_USER":null})",
      R"({"domain":"x","":"empty key"})",
      R"({"domain":"\u0000"})",
      R"({"n":1e400,"domain":"x"})",
      R"({"n":-1.5E-3,"domain":"x"})",
      R"({"n":-,"domain":"x"})",
      R"({"n":1.,"domain":"x"})",
      R"({"n":.5,"domain":"x"})",
      R"({"n":+1,"domain":"x"})",
      R"({"n":tru,"domain":"x"})",
      R"({"n":"\ud800\u0041","domain":"x"})",
      R"({"domain":"\udc00\ud800"})",
      "{\"domain\":\"\xe2\x82\"}",
      "{\"domain\":\"\xc0\xaf\"}",
      "{\"domain\":\"\xed\xa0\x80\"}",
      "{\"domain\":\"\x7f\"}",
      "{\"domain\":\"x\"}\r\n",
      std::string(R"({"domain":"x"})") + '\0',
      "{\"domain\":\"x\"}\xc2\xa0",
  };
  for (const auto& s : extra) docs.push_back(s);
  return docs;
}

TEST(DecodeTunnelRequestTest, AgreesWithIndependentModel) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) {
    const char* ci = std::getenv("CI");
    // getenv returns null for an unset variable, hence the test before the string is built. FAIL
    // returns from the test, so the skip below is reached only when CI is not "true".
    if (ci && std::string(ci) == "true") FAIL() << python << " is missing (CI=true: a missing peer is a failure)";
    GTEST_SKIP() << python << " is missing";
  }
  std::vector<std::string> docs = differentialInputs();
  std::string dir_template = testing::TempDir() + "metadata-model-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the path
  // can be copied only after the call.
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  std::string dir = dir_template;
  std::string in_path = dir + "/in.txt";
  std::string out_path = dir + "/out.txt";
  {
    // The block closes the stream, which flushes it, before the script reads the file. Hex keeps
    // each document on one line although many contain line feeds or a NUL.
    std::ofstream in(in_path);
    for (const auto& d : docs) in << toHex(d) << "\n";
  }
  std::string cmd = std::string(python) + " " + TUNNEL_SOURCE_DIR + "/tests/unit/tunnelproto/metadata_model.py < " +
                    in_path + " > " + out_path;
  // system returns only after the shell command has ended, so the output file is complete when it
  // is read below.
  int status = std::system(cmd.c_str());
  std::vector<std::string> verdicts;
  {
    std::ifstream out(out_path);
    for (std::string line; std::getline(out, line);) verdicts.push_back(line);
  }
  // The clean-up comes before the assertions because a failed ASSERT returns at once and would
  // leave the files behind. rmdir removes only an empty directory, so both files go first.
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  rmdir(dir.c_str());
  ASSERT_EQ(status, 0) << cmd;
  // The loop below indexes verdicts by document number; without equal counts it could read past
  // the end or compare a document with another one's verdict.
  ASSERT_EQ(verdicts.size(), docs.size());
  size_t disagreements = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    std::string mine = verdictOf(docs[i]);
    if (mine == verdicts[i]) continue;
    // At most 20 disagreements are printed, because a single wrong rule can affect a large share
    // of the altered documents. ADD_FAILURE does not end the test, so the loop goes on to show the
    // others.
    if (++disagreements > 20) break;
    ADD_FAILURE() << "document (hex) " << toHex(docs[i]) << ": decoder says " << mine << ", model says "
                  << verdicts[i];
  }
}

}  // namespace
}  // namespace tunnelproto
