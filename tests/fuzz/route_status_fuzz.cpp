// The route status line reader, which reads what a server sends: no crash
// on any input, and a line it accepts, written again, reads back the same
// (the reason may be cut to fit a line, never anything else). Input: one
// line without its line feed.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tunnelproto/metadata.h"
#include "tunnelproto/route_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto status = tunnelproto::DecodeRouteStatus(line);
  if (!status) return 0;
  std::string again = tunnelproto::EncodeRouteStatus(*status);
  FUZZ_CHECK(!again.empty() && again.back() == '\n', "a written line ends with a line feed");
  auto back = tunnelproto::DecodeRouteStatus(std::string_view(again).substr(0, again.size() - 1));
  FUZZ_CHECK(back.has_value(), "a written line does not read back");
  FUZZ_CHECK(back->kind == status->kind, "the route state changed");
  FUZZ_CHECK(back->url == status->url, "the url changed");
  FUZZ_CHECK(back->basic_auth == status->basic_auth, "basic_auth changed");
  FUZZ_CHECK(status->reason.starts_with(back->reason), "the reason is more than a cut of the original");
  // A cut reason did not fit: its whole line is over the limit. (A line
  // short of the limit may still hold a cut reason when the next character
  // escapes to six bytes.)
  if (back->reason != status->reason) {
    size_t whole = again.size() - tunnelproto::JsonQuote(back->reason).size() +
                   tunnelproto::JsonQuote(status->reason).size();
    FUZZ_CHECK(whole > tunnelproto::kMaxRouteStatusLine, "a reason that fits was cut");
  }
  return 0;
}
