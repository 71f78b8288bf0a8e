// The identification-line reader: line endings, the length caps, characters,
// protocol versions and the lines a server may send first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/transport/version_line.h"

namespace {

using ssh::VersionLine;
using ssh::VersionLineReader;
using ssh::VersionSender;
using namespace std::string_literals;

// Runs VersionLineReader over the same inputs in two ways, all bytes at once and one byte at a
// time, and expects the same result from both. Each helper keeps one reader for the whole input,
// calls Next with just the bytes not yet taken, and moves forward by the consumed count of each
// step. The steps are folded into one Outcome, which ends as an error, a version or need_more. A
// table covers line content and length, and a second test covers the limit on lines before the
// version.
struct Outcome {
  size_t skipped = 0;
  bool need_more = false;
  std::string version;
  std::string software_version;
  std::string error;
  size_t consumed = 0;  // bytes of the input taken, skipped lines included
};

// Feeds all of input at once, as a transport would after one large read.
Outcome Read(VersionSender sender, const std::string& input, size_t max_pre_lines = 1024) {
  VersionLineReader reader(sender, max_pre_lines);
  Outcome o;
  for (;;) {
    // consumed may reach input.size(), where substr gives an empty view; a reader that claimed
    // more bytes than it was given would make substr throw.
    auto step = reader.Next(base::AsBytes(std::string_view(input).substr(o.consumed)));
    if (!step) {
      o.error = step.error().Message();
      // Refusals must carry kProtocol as well as the right text. Only this helper checks the code;
      // ReadByByte records just the message.
      EXPECT_TRUE(step.error().Is(base::ErrorCode::kProtocol));
      return o;
    }
    o.consumed += step->consumed;
    switch (step->kind) {
      case VersionLine::Kind::kNeedMore:
        // An unfinished line must not be taken in part: the caller offers the same bytes again
        // with more behind them.
        EXPECT_EQ(step->consumed, 0u);
        o.need_more = true;
        return o;
      case VersionLine::Kind::kSkipped:
        ++o.skipped;
        break;
      case VersionLine::Kind::kVersion:
        o.version = step->version;
        o.software_version = step->software_version;
        return o;
    }
  }
}

// Feeds input one byte at a time, as a slow peer would send it.
Outcome ReadByByte(VersionSender sender, const std::string& input, size_t max_pre_lines = 1024) {
  VersionLineReader reader(sender, max_pre_lines);
  Outcome o;
  size_t start = 0;
  // end is one past the last byte that has arrived. It starts at 1, so an empty input never
  // reaches Next and drops through to need_more, the result Read gives too.
  for (size_t end = 1; end <= input.size(); ++end) {
    // One new byte can complete a skipped line, so the reader is asked again before the next byte
    // arrives. start then equals end, and the empty view has to yield kNeedMore to leave this
    // loop.
    for (;;) {
      auto step = reader.Next(base::AsBytes(std::string_view(input).substr(start, end - start)));
      if (!step) {
        o.error = step.error().Message();
        return o;
      }
      start += step->consumed;
      if (step->kind == VersionLine::Kind::kNeedMore) break;
      if (step->kind == VersionLine::Kind::kSkipped) {
        ++o.skipped;
        continue;
      }
      o.version = step->version;
      o.software_version = step->software_version;
      o.consumed = start;
      return o;
    }
  }
  // The input ran out with no verdict. For "banner\r\nmore" start is 8 here and skipped is 1.
  o.need_more = true;
  o.consumed = start;
  return o;
}

TEST(VersionLineTest, Table) {
  // "SSH-2.0-" is 8 bytes, so 8 + 245 = 253, and CR LF makes 255, the longest line accepted.
  // long_line has 254 bytes: with a bare LF it is 255 on the wire but is still refused, because
  // the limit counts a CR LF either way.
  const std::string max_line = "SSH-2.0-" + std::string(253 - 8, 'v');  // 255 with CR LF
  const std::string long_line = max_line + "v";
  struct Case {
    std::string name;
    VersionSender sender;
    std::string input;
    std::string version;           // expected identification line, or empty
    std::string software_version;  // expected software version
    std::string error;             // expected error, or empty
    size_t skipped = 0;
    bool need_more = false;
  };
  const auto kServer = VersionSender::kServer;
  const auto kClient = VersionSender::kClient;
  // Inputs with a NUL byte need the s suffix, or the string would end at that NUL. Lines before
  // the version have a larger cap, 1024 bytes with their LF: 1023 + 1 passes and 1024 + 1 fails.
  const std::vector<Case> cases = {
      {"cr lf", kClient, "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", "SSH-2.0-OpenSSH_9.2p1 Debian-2",
       "OpenSSH_9.2p1", ""},
      {"lf only", kServer, "SSH-2.0-Go\n", "SSH-2.0-Go", "Go", ""},
      {"packet bytes after the line stay", kServer, "SSH-2.0-x\r\n\x00\x00\x01\x0c"s, "SSH-2.0-x", "x", ""},
      {"ssh 1.99 is compatible", kServer, "SSH-1.99-Old\r\n", "SSH-1.99-Old", "Old", ""},
      {"ssh 1.5 refused", kServer, "SSH-1.5-Old\r\n", "", "", "ssh: incompatible protocol version \"SSH-1.5-Old\""},
      {"ssh 3.0 refused", kServer, "SSH-3.0-x\r\n", "", "", "ssh: incompatible protocol version \"SSH-3.0-x\""},
      {"no dash after the version", kServer, "SSH-2.0\r\n", "", "", "ssh: incompatible protocol version \"SSH-2.0\""},
      {"empty software version", kServer, "SSH-2.0-\r\n", "SSH-2.0-", "", ""},
      {"empty software version, comment", kServer, "SSH-2.0- c\r\n", "SSH-2.0- c", "", ""},
      {"255 bytes with cr lf", kServer, max_line + "\r\n", max_line, max_line.substr(8), ""},
      {"256 bytes with cr lf", kServer, long_line + "\r\n", "", "", "ssh: identification line too long"},
      {"255 bytes lf only counts cr lf", kServer, long_line + "\n", "", "", "ssh: identification line too long"},
      {"long line without lf", kServer, std::string("SSH-2.0-") + std::string(400, 'v'), "", "",
       "ssh: identification line too long"},
      {"nul in the line", kServer, "SSH-2.0-a\0b\r\n"s, "", "",
       "ssh: invalid character in identification line"},
      {"tab in the line", kServer, "SSH-2.0-a\tb\r\n", "", "", "ssh: invalid character in identification line"},
      {"cr inside the line", kServer, "SSH-2.0-a\rb\r\n", "", "", "ssh: invalid character in identification line"},
      {"two cr before lf", kServer, "SSH-2.0-a\r\r\n", "", "", "ssh: invalid character in identification line"},
      {"high byte", kServer, "SSH-2.0-\xc3\xa9\r\n", "", "", "ssh: invalid character in identification line"},
      {"server sends lines first", kServer, "hello\r\nbanner \x01\x00 line\n\r\nSSH-2.0-S\r\n"s, "SSH-2.0-S",
       "S", "", 3},
      {"client sends a line first", kClient, "hello\r\nSSH-2.0-C\r\n", "", "",
       "ssh: invalid identification line from client"},
      {"client sends an empty line first", kClient, "\r\nSSH-2.0-C\r\n", "", "",
       "ssh: invalid identification line from client"},
      {"pre-line of 1023 bytes", kServer, std::string(1023, 'x') + "\nSSH-2.0-S\r\n", "SSH-2.0-S", "S", "", 1},
      {"pre-line of 1024 bytes", kServer, std::string(1024, 'x') + "\nSSH-2.0-S\r\n", "", "",
       "ssh: identification line too long"},
      {"partial line waits", kClient, "SSH-2.0-Open", "", "", "", 0, true},
      {"partial pre-line waits", kServer, "banner\r\nmore", "", "", "", 1, true},
      {"nothing yet", kClient, "", "", "", "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool by_byte : {false, true}) {
      SCOPED_TRACE(by_byte ? "one byte at a time" : "all at once");
      Outcome o = by_byte ? ReadByByte(c.sender, c.input) : Read(c.sender, c.input);
      EXPECT_EQ(o.error, c.error);
      EXPECT_EQ(o.version, c.version);
      EXPECT_EQ(o.software_version, c.software_version);
      EXPECT_EQ(o.need_more, c.need_more);
      if (c.error.empty()) {
        EXPECT_EQ(o.skipped, c.skipped);
      }
      if (!c.version.empty()) {
        // The last byte taken must be the LF that ends the version line, so packet bytes behind it
        // stay unread. "SSH-2.0-x\r\n" is 11 bytes: consumed is 11 and index 10 holds the LF.
        EXPECT_EQ(c.input.substr(o.consumed - 1, 1), "\n");
      }
    }
  }
}

// The limit is inclusive and does not count the version line itself: with a maximum of 3, three
// lines pass and a fourth fails, and a maximum of 0 still accepts a version that comes first.
TEST(VersionLineTest, PreLineCount) {
  struct Case {
    size_t lines, max;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{0, 0, true}, {1, 0, false}, {3, 3, true}, {4, 3, false},
                                         {1024, 1024, true}, {1025, 1024, false}}) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines, at most " + std::to_string(c.max));
    std::string input;
    for (size_t i = 0; i < c.lines; ++i) input += "line " + std::to_string(i) + "\r\n";
    input += "SSH-2.0-S\r\n";
    Outcome o = Read(VersionSender::kServer, input, c.max);
    if (c.ok) {
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.version, "SSH-2.0-S");
      EXPECT_EQ(o.skipped, c.lines);
    } else {
      EXPECT_EQ(o.error, "ssh: too many lines before the identification line");
    }
  }
}

}  // namespace
