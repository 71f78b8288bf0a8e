// The tunnel metadata record and its JSON document: the compact encoding
// the client writes, and the server's strict decoding of one document.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tunnelproto {

struct TunnelRequest {
  std::string Domain;
  std::string AuthUser;
  std::string AuthPass;
};

// {"domain":...} then "auth_user" and "auth_pass" when non-empty, no white
// space; quotation mark and backslash escaped with a backslash; \b \t \n \f
// \r; other controls, <, > and & as \u00XX (lower-case hex); U+2028 and
// U+2029 as \u2028 and \u2029; bytes of invalid UTF-8 as \ufffd.
std::string EncodeTunnelRequest(const TunnelRequest& req);

// Decodes one document into a fresh record: exactly one JSON value with
// only blanks, tabs, CR and LF around it; keys matched exactly, else without
// regard to letter case, unknown keys skipped with their values; null
// leaves a field unchanged; a value of another type than string for a known
// key fails; members apply in document order (the last one wins). A
// top-level null gives an empty record. Invalid UTF-8 in strings becomes
// U+FFFD.
base::Expected<TunnelRequest> DecodeTunnelRequest(std::string_view doc);

// The JSON string form of text (quotes included) with the escapes above.
std::string JsonQuote(std::string_view text);

}  // namespace tunnelproto
