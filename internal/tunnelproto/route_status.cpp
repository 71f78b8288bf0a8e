// Route status lines: encoding on the server, bounded decoding on the
// client.
#include "tunnelproto/route_status.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json_reader.h"
#include "base/strings.h"
#include "tunnelproto/metadata.h"

namespace tunnelproto {

std::string RouteURL(std::string_view domain) { return "https://" + std::string(domain) + "/"; }

namespace {

std::string line(const RouteStatus& s, std::string_view reason) {
  switch (s.kind) {
    case RouteStatus::Kind::kPublished:
      return std::string(R"({"route":"published","url":)") + JsonQuote(s.url) +
             ",\"basic_auth\":" + (s.basic_auth ? "true" : "false") + "}\n";
    case RouteStatus::Kind::kRemoved:
      return R"({"route":"removed","url":)" + JsonQuote(s.url) + "}\n";
    case RouteStatus::Kind::kRefused:
      break;
  }
  return R"({"route":"refused","reason":)" + JsonQuote(reason) + "}\n";
}

// The longest start of text that ends on a UTF-8 boundary and is at most n
// bytes long.
std::string_view cutUtf8(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// A member the decoder looks at: its kind, and its value if a string or a
// boolean.
struct Member {
  base::JsonKind kind;
  std::string text;
  bool flag = false;
};

base::Expected<Member> readMember(base::JsonValue& value) {
  Member m{value.Kind(), {}, false};
  if (m.kind == base::JsonKind::kString) {
    TRY(m.text, value.String());
  } else if (m.kind == base::JsonKind::kBool) {
    TRY(m.flag, value.Bool());
  } else {
    TRY_VOID(value.Skip());
  }
  return m;
}

std::unexpected<base::Error> malformed(const char* what) {
  return base::Fail(std::string("route status: ") + what, base::ErrorCode::kParse);
}

}  // namespace

std::string EncodeRouteStatus(const RouteStatus& status) {
  std::string out = line(status, status.reason);
  if (out.size() <= kMaxRouteStatusLine) return out;
  // The longest start of the reason whose line fits (escapes make the
  // line's length no simple function of the cut).
  size_t lo = 0, hi = status.reason.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo + 1) / 2;
    if (line(status, cutUtf8(status.reason, mid)).size() <= kMaxRouteStatusLine)
      lo = mid;
    else
      hi = mid - 1;
  }
  return line(status, cutUtf8(status.reason, lo));
}

base::Expected<RouteStatus> DecodeRouteStatus(std::string_view text) {
  if (text.size() > kMaxRouteStatusLine) return malformed("line too long");
  // Strings must be UTF-8 as written: a server quotes every text it sends,
  // so a raw invalid byte or a lone surrogate escape marks a broken line.
  base::JsonReader reader(text, base::JsonUtf8::kReject);
  auto top = reader.Top();
  if (!top) return malformed("not JSON");
  // Keys match exactly; of repeated keys the last one counts.
  std::optional<Member> route, url, reason, basic_auth;
  base::Expected<void> read;
  if (top->Kind() == base::JsonKind::kObject) {
    read = top->Members([&](const std::string& key, base::JsonValue& value) -> base::Expected<void> {
      std::optional<Member>* slot = key == "route"        ? &route
                                    : key == "url"        ? &url
                                    : key == "reason"     ? &reason
                                    : key == "basic_auth" ? &basic_auth
                                                          : nullptr;
      if (slot == nullptr) return value.Skip();
      TRY(Member m, readMember(value));
      *slot = std::move(m);
      return {};
    });
  } else {
    read = top->Skip();
  }
  if (!read || !reader.End()) return malformed("not JSON");
  if (top->Kind() != base::JsonKind::kObject) return malformed("not a JSON object");
  if (!route || route->kind != base::JsonKind::kString) return malformed("no \"route\" text");
  const std::string& kind = route->text;
  RouteStatus s;
  if (kind == "refused") {
    s.kind = RouteStatus::Kind::kRefused;
    if (reason) {
      if (reason->kind != base::JsonKind::kString) return malformed("\"reason\" is not a text");
      s.reason = std::move(reason->text);
    }
    return s;
  }
  if (kind == "published")
    s.kind = RouteStatus::Kind::kPublished;
  else if (kind == "removed")
    s.kind = RouteStatus::Kind::kRemoved;
  else
    return malformed("unknown \"route\"");
  if (!url || url->kind != base::JsonKind::kString) return malformed("no \"url\" text");
  s.url = std::move(url->text);
  if (s.kind == RouteStatus::Kind::kPublished && basic_auth) {
    if (basic_auth->kind != base::JsonKind::kBool) return malformed("\"basic_auth\" is not a boolean");
    s.basic_auth = basic_auth->flag;
  }
  return s;
}

}  // namespace tunnelproto
