// The client's cutting of the metadata channel's bytes into route status
// lines: lines split across reads, several in one read, and a line past
// the bound dropped whole with nothing of it kept.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/route_lines.h"
#include "client/route_state.h"
#include "tunnelproto/route_status.h"

namespace {

// Runs lists of reads through a fresh splitter per table row and compares the lines handed out and
// the number of drops with what the row expects. A second test steps a tracker through two
// sessions and checks which updates reach its state.
struct Cut {
  std::vector<std::string> lines;
  int dropped = 0;
};

Cut cut(const std::vector<std::string>& reads) {
  client::RouteLineSplitter splitter;
  Cut out;
  // One splitter serves all reads of a row, so a line begun in one read can end in a later one.
  // Each view is copied into a string during the callback, so the result doesn't depend on the
  // splitter's storage.
  for (const auto& r : reads)
    splitter.Feed(
        r, [&](std::string_view l) { out.lines.emplace_back(l); }, [&] { ++out.dropped; });
  return out;
}

TEST(RouteLineSplitterTest, Table) {
  const size_t max = tunnelproto::kMaxRouteStatusLine;
  // The table cuts this string at 500, and substr throws if the bound is ever set below that.
  std::string longest(max, 'a');
  struct Row {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    int dropped;
  };
  // A drop is counted once per line, however many reads it spans: longest + "b", "more" and the
  // newline make one drop, and "next" survives. The last row has no newline at all, yet expects
  // one drop.
  std::vector<Row> rows = {
      {"one line", {"abc\n"}, {"abc"}, 0},
      {"split across reads", {"a", "b", "c\n"}, {"abc"}, 0},
      {"two in one read, a third begun", {"a\nb\nc"}, {"a", "b"}, 0},
      {"an empty line", {"\n"}, {""}, 0},
      {"the longest line kept", {longest.substr(0, 500), longest.substr(500) + "\n"}, {longest}, 0},
      {"one byte more dropped, the next kept", {longest + "b", "more", "\nnext\n"}, {"next"}, 1},
      {"a long line in one read", {std::string(3 * max, 'x') + "\nok\n"}, {"ok"}, 1},
      {"two long lines", {std::string(max + 1, 'x') + "\n" + std::string(max + 1, 'y') + "\n"}, {}, 2},
      {"no end", {std::string(max, 'x'), std::string(max, 'x')}, {}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cut got = cut(row.reads);
    EXPECT_EQ(got.lines, row.lines);
    EXPECT_EQ(got.dropped, row.dropped);
  }
}

TEST(RouteTrackerTest, LateLinesOfAnEndedSessionChangeNothing) {
  client::RouteTracker t;
  EXPECT_EQ(t.State(), client::RouteState::kUnknown);
  uint64_t first = t.BeginSession();
  t.Set(first, client::RouteState::kPublished);
  EXPECT_EQ(t.State(), client::RouteState::kPublished);
  t.EndSession(first);
  EXPECT_EQ(t.State(), client::RouteState::kUnknown);
  uint64_t second = t.BeginSession();
  // The first id is stale here, so the second session stays at kUnknown until an update carries
  // its own id.
  t.Set(first, client::RouteState::kRemoved);
  EXPECT_EQ(t.State(), client::RouteState::kUnknown);
  t.Set(second, client::RouteState::kRefused);
  EXPECT_EQ(t.State(), client::RouteState::kRefused);
  EXPECT_STREQ(client::RouteStateName(t.State()), "refused");
}

}  // namespace
