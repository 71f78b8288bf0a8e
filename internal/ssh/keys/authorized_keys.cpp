// One line of an authorized-keys file (sshd(8) AUTHORIZED_KEYS FILE
// FORMAT): [options] keytype base64 [comment]. Only ASCII space and tab
// separate fields.
#include "ssh/keys/authorized_keys.h"

#include "base/strings.h"
#include "ssh/keys/key_internal.h"

namespace ssh::keys {
namespace {

std::unexpected<base::Error> lineFail(std::string msg) {
  return base::Fail(std::move(msg), base::ErrorCode::kParse);
}

bool isSep(char c) { return c == ' ' || c == '\t'; }

void skipSeps(std::string_view& s) {
  while (!s.empty() && isSep(s.front())) s.remove_prefix(1);
}

// Cuts the leading word off s but leaves the separator behind it, so skipSeps has to run before
// the next word is taken. An empty result means that s was empty or began with a separator; the
// parser reads it as a missing field.
std::string_view takeWord(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && !isSep(s[n])) ++n;
  std::string_view w = s.substr(0, n);
  s.remove_prefix(n);
  return w;
}

// The options field: comma-separated, ending at the first blank outside
// double quotes; a backslash escapes a quote inside quotes.
Expected<std::vector<std::string>> takeOptions(std::string_view& s) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (!quoted && isSep(c)) break;
    // Backslash and quote are both kept, so an option is stored as written, and the quote does not
    // end the quoted part. Before any other character a backslash is ordinary.
    if (quoted && c == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      cur += "\\\"";
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    // A comma inside quotes falls through to the text: from="a,b",no-pty gives the two options
    // from="a,b" and no-pty.
    if (!quoted && c == ',') {
      if (cur.empty()) return lineFail("ssh: empty option in authorized key");
      out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (quoted) return lineFail("ssh: unterminated quote in authorized key options");
  // Catches a trailing comma, as in "no-pty, ssh-ed25519", where the blank ends the field with
  // nothing collected.
  if (cur.empty()) return lineFail("ssh: empty option in authorized key");
  out.push_back(std::move(cur));
  s.remove_prefix(i);
  return out;
}

}  // namespace

Expected<AuthorizedKey> ParseAuthorizedKey(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  skipSeps(line);
  if (line.empty() || line.front() == '#') return lineFail("ssh: no key found");
  AuthorizedKey out;
  std::string_view rest = line;
  std::string_view probe = rest;
  // Reads the first word from a copy, so that rest still starts at the options when it is no key
  // type. A misspelt type is therefore taken as an option: "ssh-foo AAAA" fails with AAAA as the
  // unknown key type.
  if (!IsKeyTypeName(takeWord(probe))) {
    TRY(out.options, takeOptions(rest));
    skipSeps(rest);
  }
  std::string_view type = takeWord(rest);
  if (type.empty()) return lineFail("ssh: no key found");
  if (!IsKeyTypeName(type)) return lineFail("ssh: unknown key type " + base::Quote(type));
  skipSeps(rest);
  std::string_view b64 = takeWord(rest);
  if (b64.empty()) return lineFail("ssh: authorized key has no key data");
  TRY_WRAP(Bytes blob, "ssh: authorized key", Base64Decode(b64));
  TRY_WRAP(out.key, "ssh: authorized key", PublicKey::Parse(blob));
  // The key data carries its own type, and the line is refused unless the word before it agrees.
  if (out.key->Type() != type)
    return lineFail("ssh: declared key type " + base::Quote(type) + " does not match the key's type " +
                    base::Quote(out.key->Type()));
  // Everything left is the comment, inner blanks included; it is empty when the line ends after
  // the key data.
  skipSeps(rest);
  while (!rest.empty() && isSep(rest.back())) rest.remove_suffix(1);
  out.comment = std::string(rest);
  return out;
}

}  // namespace ssh::keys
