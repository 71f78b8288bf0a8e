// The metadata document (RFC 8259 JSON text of one flat record of three
// strings), read with base::JsonReader so every rule of the reading side is
// explicit: one value, member order kept, case-insensitive keys, null.
#include "tunnelproto/metadata.h"

#include <string>

#include "base/json_reader.h"
#include "base/strings.h"

namespace tunnelproto {

namespace {

enum class Field { kNone, kDomain, kAuthUser, kAuthPass };

std::unexpected<base::Error> fail(const std::string& what) {
  return base::Fail("json: " + what, base::ErrorCode::kParse);
}

bool asciiFoldEqual(std::string_view key, std::string_view name) {
  // Case-insensitive with the two non-ASCII letters that fold onto ASCII
  // ones: U+017F (long s) and U+212A (Kelvin sign).
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    char want = name[j];
    if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      if (want != 's') return false;
      i += 2;
    } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
               static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      if (want != 'k') return false;
      i += 3;
    } else {
      char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (lc != want) return false;
      ++i;
    }
    ++j;
  }
  return i == key.size() && j == name.size();
}

Field fieldFor(const std::string& key) {
  static const std::pair<const char*, Field> kFields[] = {
      {"domain", Field::kDomain}, {"auth_user", Field::kAuthUser}, {"auth_pass", Field::kAuthPass}};
  for (const auto& [name, f] : kFields) {
    if (key == name) return f;
  }
  for (const auto& [name, f] : kFields) {
    if (asciiFoldEqual(key, name)) return f;
  }
  return Field::kNone;
}

// One member of the request: a known field takes a string or null (which
// leaves it as it is); any other member is skipped.
base::Expected<void> readMember(const std::string& key, base::JsonValue& value, TunnelRequest& req) {
  Field f = fieldFor(key);
  if (f == Field::kNone) return value.Skip();
  if (value.Kind() == base::JsonKind::kNull) return value.Skip();
  if (value.Kind() != base::JsonKind::kString) {
    TRY_VOID(value.Skip());
    return fail("cannot decode a non-string value into the field " + key);
  }
  std::string* field = f == Field::kDomain ? &req.Domain : f == Field::kAuthUser ? &req.AuthUser : &req.AuthPass;
  TRY(*field, value.String());
  return {};
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  // <, > and & as numbers keep the document inert inside HTML; U+2028 and
  // U+2029 end lines in JavaScript.
  static constexpr base::QuoteRules kJson{false, "\\u00", "\\ufffd",
                                          [](unsigned char c) { return c == '<' || c == '>' || c == '&'; },
                                          [](uint32_t cp) { return cp == 0x2028 || cp == 0x2029; }};
  return base::QuoteWith(text, kJson);
}

std::string EncodeTunnelRequest(const TunnelRequest& req) {
  std::string doc = "{\"domain\":" + JsonQuote(req.Domain);
  if (!req.AuthUser.empty()) doc += ",\"auth_user\":" + JsonQuote(req.AuthUser);
  if (!req.AuthPass.empty()) doc += ",\"auth_pass\":" + JsonQuote(req.AuthPass);
  doc += "}";
  return doc;
}

base::Expected<TunnelRequest> DecodeTunnelRequest(std::string_view doc) {
  base::JsonReader reader(doc);
  TRY(base::JsonValue top, reader.Top());
  TunnelRequest req;
  if (top.Kind() == base::JsonKind::kObject) {
    TRY_VOID(top.Members([&](const std::string& key, base::JsonValue& value) { return readMember(key, value, req); }));
  } else {
    TRY_VOID(top.Skip());
    if (top.Kind() != base::JsonKind::kNull) return fail("cannot decode a non-object value into the tunnel request");
  }
  TRY_VOID(reader.End());
  return req;
}

}  // namespace tunnelproto
