// Route status lines as the client reads and logs them.
#include "client/route_lines.h"

#include "base/files.h"
#include "base/strings.h"
#include "tunnelproto/route_status.h"

namespace client {

// Turns the bytes of the metadata channel into log lines and a route state. RouteStatusLog::Feed
// passes each chunk to the splitter, which keeps an unfinished line between calls and hands back
// complete ones before it returns. line() then decodes each, logs it through a limiter and stores
// the state under the session's number. Chunks must arrive in order, since a line may span
// several.
const char* RouteStateName(RouteState s) {
  switch (s) {
    case RouteState::kPublished: return "published";
    case RouteState::kRefused: return "refused";
    case RouteState::kRemoved: return "removed";
    case RouteState::kUnknown: break;
  }
  // Also reached for a value outside the enumerators, so the result is never null.
  return "unknown";
}

// Chunk borders carry no meaning: "ab" followed by "c\nd" gives one on_line call with "abc" and
// leaves "d" held. The view given to on_line points into partial_ and is valid only during the
// call.
void RouteLineSplitter::Feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line,
                             const std::function<void()>& on_dropped) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view{} : bytes.substr(nl + 1);
    bool ended = nl != std::string_view::npos;
    // Tested before appending, so partial_ never grows past the bound; a line of exactly that
    // length still passes, its line feed not counted.
    if (!dropping_ && partial_.size() + piece.size() > tunnelproto::kMaxRouteStatusLine) {
      partial_.clear();
      // clear() alone would keep the buffer's capacity.
      partial_.shrink_to_fit();
      dropping_ = true;
      on_dropped();
    }
    if (!dropping_) partial_.append(piece);
    if (!ended) continue;
    // A dropped line ends here silently, having been reported when it crossed the bound; the
    // resets below let the next line start afresh.
    if (!dropping_) on_line(partial_);
    partial_.clear();
    dropping_ = false;
  }
}

namespace {

// A server's text in one of our lines: cut, and escaped so it stays one line.
std::string shown(std::string_view s) { return base::EscapeControls(base::PeerText(s, 512)); }

}  // namespace

// A hostile or broken server may send line after line: a few warnings a
// minute say so.
RouteStatusLog::RouteStatusLog(std::shared_ptr<RouteTracker> tracker, uint64_t session)
    : tracker_(std::move(tracker)), session_(session), warnings_("", 3, std::chrono::minutes(1)) {}


void RouteStatusLog::Feed(std::string_view bytes) {
  splitter_.Feed(
      bytes, [this](std::string_view l) { line(l); },
      [this] {
        LIMITED_WARNF(warnings_, "ignored a route status line longer than %zu bytes from the server",
                      tunnelproto::kMaxRouteStatusLine);
      });
}

void RouteStatusLog::line(std::string_view text) {
  // Blank lines are skipped without a warning and leave the state alone.
  if (base::TrimSpace(text).empty()) return;
  auto status = tunnelproto::DecodeRouteStatus(text);
  if (!status) {
    // An unreadable line returns before the tracker is told, so the last known state stands.
    LIMITED_WARNF(warnings_, "ignored a route status line from the server: %s: %s",
                  status.error().Message().c_str(), base::QuotePeer(text).c_str());
    return;
  }
  RouteState state = RouteState::kUnknown;
  switch (status->kind) {
    case tunnelproto::RouteStatus::Kind::kPublished:
      if (status->basic_auth)
        LIMITED_LOGF(lines_, "Route published: %s (Basic authentication)", shown(status->url).c_str());
      else
        LIMITED_LOGF(lines_, "Route published: %s", shown(status->url).c_str());
      state = RouteState::kPublished;
      break;
    case tunnelproto::RouteStatus::Kind::kRemoved:
      LIMITED_LOGF(lines_, "Route removed: %s", shown(status->url).c_str());
      state = RouteState::kRemoved;
      break;
    case tunnelproto::RouteStatus::Kind::kRefused:
      LIMITED_LOGF(lines_, "Route not published: %s", shown(status->reason).c_str());
      state = RouteState::kRefused;
      break;
  }
  // Reached even when the limiter suppressed the log line, so the reported state does not depend
  // on what was logged.
  if (tracker_) tracker_->Set(session_, state);
}

}  // namespace client
