// Route status lines: encoding on the server, bounded decoding on the
// client.
#include "tunnelproto/route_status.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "tunnelproto/metadata.h"

namespace tunnelproto {

std::string RouteURL(std::string_view domain) { return "https://" + std::string(domain) + "/"; }

namespace {

std::string line(const RouteStatus& s, std::string_view reason) {
  switch (s.kind) {
    case RouteStatus::Kind::kPublished:
      return std::string("{\"route\":\"published\",\"url\":") + JsonQuote(s.url) +
             ",\"basic_auth\":" + (s.basic_auth ? "true" : "false") + "}\n";
    case RouteStatus::Kind::kRemoved:
      return "{\"route\":\"removed\",\"url\":" + JsonQuote(s.url) + "}\n";
    case RouteStatus::Kind::kRefused:
      break;
  }
  return "{\"route\":\"refused\",\"reason\":" + JsonQuote(reason) + "}\n";
}

// The longest start of text that ends on a UTF-8 boundary and is at most n
// bytes long.
std::string_view cutUtf8(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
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
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return malformed("not JSON");
  if (!doc.is_object()) return malformed("not a JSON object");
  auto route = doc.find("route");
  if (route == doc.end() || !route->is_string()) return malformed("no \"route\" text");
  const std::string& kind = route->get_ref<const std::string&>();
  RouteStatus s;
  if (kind == "refused") {
    s.kind = RouteStatus::Kind::kRefused;
    if (auto r = doc.find("reason"); r != doc.end()) {
      if (!r->is_string()) return malformed("\"reason\" is not a text");
      s.reason = r->get<std::string>();
    }
    return s;
  }
  if (kind == "published")
    s.kind = RouteStatus::Kind::kPublished;
  else if (kind == "removed")
    s.kind = RouteStatus::Kind::kRemoved;
  else
    return malformed("unknown \"route\"");
  auto url = doc.find("url");
  if (url == doc.end() || !url->is_string()) return malformed("no \"url\" text");
  s.url = url->get<std::string>();
  if (s.kind == RouteStatus::Kind::kPublished) {
    if (auto a = doc.find("basic_auth"); a != doc.end()) {
      if (!a->is_boolean()) return malformed("\"basic_auth\" is not a boolean");
      s.basic_auth = a->get<bool>();
    }
  }
  return s;
}

}  // namespace tunnelproto
