// Known-hosts checking (sshd(8) SSH_KNOWN_HOSTS FILE FORMAT): host patterns
// with "*", "?" and "!" as OpenSSH's match_pattern, hashed names
// "|1|salt|HMAC-SHA1(salt, name)", the @revoked and @cert-authority markers
// (host certificates, PROTOCOL.certkeys).
// Only ASCII space and tab separate fields.
#include "ssh/hostkeys/known_hosts.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "ssh/crypto/handles.h"
#include "ssh/keys/key_options.h"

namespace ssh::hostkeys {
namespace {

using base::ErrorCode;

// Far above any real file; keeps a runaway file from being read whole.
constexpr size_t kMaxKnownHostsBytes = 64 * 1024 * 1024;
// SHA-1 output size: OpenSSH requires salt and hash of exactly this length.
constexpr size_t kHashedNameBytes = 20;

bool isSep(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerString(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The fields of a line, split at runs of blanks.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSep(s[i])) ++i;
    if (i == s.size()) break;
    size_t j = i;
    while (j < s.size() && !isSep(s[j])) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<base::Bytes> hmacSha1(base::ByteView key, std::string_view data) {
  crypto::MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return std::nullopt;
  crypto::MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  base::Bytes out(EVP_MAX_MD_SIZE);
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1)
    return std::nullopt;
  out.resize(len);
  return out;
}

// "|1|base64(salt)|base64(hash)"; malformed entries never match.
bool hashedMatch(std::string_view name, std::string_view entry) {
  std::string_view rest = entry.substr(3);
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = keys::Base64Decode(rest.substr(0, bar));
  auto hash = keys::Base64Decode(rest.substr(bar + 1));
  if (!salt || !hash || salt->size() != kHashedNameBytes || hash->size() != kHashedNameBytes) return false;
  auto mac = hmacSha1(*salt, name);
  return mac && base::ConstantTimeEqual(*mac, *hash);
}

// OpenSSH match_hostname: some pattern matches and no negated one does.
bool hostMatches(std::string_view name, std::string_view patterns) {
  bool matched = false;
  for (std::string_view p : base::Split(patterns, ',')) {
    bool negated = !p.empty() && p.front() == '!';
    if (negated) p.remove_prefix(1);
    if (p.empty()) continue;
    bool hit = p.starts_with("|1|") ? hashedMatch(name, p) : keys::PatternMatch(name, p);
    if (!hit) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

enum class Marker { kNone, kRevoked, kCertAuthority };

struct Entry {
  Marker marker = Marker::kNone;
  std::string_view patterns;
  std::string_view type;
  std::string_view key_b64;
};

// A parsed line, or nullopt for blank, comment and invalid lines.
std::optional<Entry> parseLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto f = fields(line);
  if (f.empty() || f[0].front() == '#') return std::nullopt;
  Entry e;
  size_t i = 0;
  if (f[0].front() == '@') {
    if (f[0] == "@revoked") {
      e.marker = Marker::kRevoked;
    } else if (f[0] == "@cert-authority") {
      e.marker = Marker::kCertAuthority;
    } else {
      return std::nullopt;
    }
    i = 1;
  }
  if (f.size() < i + 3) return std::nullopt;
  // A second marker is not a host pattern.
  if (f[i].front() == '@') return std::nullopt;
  e.patterns = f[i];
  e.type = f[i + 1];
  e.key_b64 = f[i + 2];
  return e;
}

// The entry's key, or nullptr when it does not decode or its declared type
// is not the blob's type; such lines count as absent.
std::shared_ptr<const keys::PublicKey> entryKey(const Entry& e) {
  auto blob = keys::Base64Decode(e.key_b64);
  if (!blob) return nullptr;
  auto parsed = keys::PublicKey::Parse(*blob);
  if (!parsed || (*parsed)->Type() != e.type) return nullptr;
  return *parsed;
}

}  // namespace

std::string KnownHostsName(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return std::string(addr);
    host = addr.substr(1, close - 1);
    std::string_view after = addr.substr(close + 1);
    if (after.empty()) return std::string(host);
    if (after.front() != ':') return std::string(addr);
    port = after.substr(1);
  } else {
    size_t colon = addr.rfind(':');
    // No port, or an unbracketed IPv6 literal: looked up as written.
    if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (port.empty() || port == "22") return std::string(host);
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  out.push_back('[');
  out.append(host).append("]:").append(port);
  return out;
}

namespace {

// The bare host of a dialled address, without brackets or port: the name a
// host certificate's principals are matched against.
std::string bareHost(std::string_view addr) {
  std::string name = KnownHostsName(addr);
  if (name.size() > 2 && name.front() == '[') {
    size_t close = name.find("]:");
    if (close != std::string::npos) return name.substr(1, close - 1);
  }
  return name;
}

// Whether a @revoked line lists key, whatever host patterns it names.
bool isRevoked(std::string_view contents, const keys::PublicKey& key) {
  for (std::string_view line : base::Split(contents, '\n')) {
    auto e = parseLine(line);
    if (!e || e->marker != Marker::kRevoked) continue;
    auto revoked = entryKey(*e);
    if (revoked && *revoked == key) return true;
  }
  return false;
}

// The ordinary lines: whether key is listed for name.
base::Expected<void> checkPlain(std::string_view contents, const std::string& name, const keys::PublicKey& key) {
  bool name_listed = false;
  for (std::string_view line : base::Split(contents, '\n')) {
    auto e = parseLine(line);
    if (!e || e->marker != Marker::kNone || !hostMatches(name, e->patterns)) continue;
    auto listed = entryKey(*e);
    if (!listed) continue;
    if (*listed == key) return {};
    name_listed = true;
  }
  if (name_listed) return base::Fail("knownhosts: key mismatch", ErrorCode::kHostKeyMismatch);
  return base::Fail("knownhosts: key is unknown", ErrorCode::kHostKeyUnknown);
}

// A host certificate for name (its principal host) against the
// @cert-authority lines, as OpenSSH's check_host_cert: a line matching the
// name lists the CA, the CA signature holds, it is a host certificate
// valid at now, it names the host and it has no critical options. The
// error says which of these failed.
base::Expected<void> checkHostCert(std::string_view contents, const std::string& name, const std::string& host,
                                   const keys::PublicKey& cert, uint64_t now) {
  const keys::Certificate& c = *cert.Cert();
  bool trusted = false;
  for (std::string_view line : base::Split(contents, '\n')) {
    auto e = parseLine(line);
    if (!e || e->marker != Marker::kCertAuthority || !hostMatches(name, e->patterns)) continue;
    auto ca = entryKey(*e);
    if (ca && *ca == *c.signature_key) {
      trusted = true;
      break;
    }
  }
  if (!trusted) return base::Fail("no @cert-authority line for " + name + " lists its CA");
  if (auto ok = keys::CheckCertificate(cert, 2, now); !ok) {
    std::string why = ok.error().Message();
    if (why.starts_with("ssh: ")) why.erase(0, 5);
    return base::Fail(why);
  }
  if (!keys::CertAdmitsPrincipal(c, host)) return base::Fail("principal " + base::Quote(host) + " not listed");
  if (!c.critical_options.empty()) {
    auto critical = keys::CertOptions(c.critical_options);
    return base::Fail(critical.empty() ? std::string("malformed critical options")
                                       : "critical option " + base::QuotePeer(critical.front().name) +
                                             " is not supported");
  }
  return {};
}

}  // namespace

base::Expected<void> CheckKnownHosts(std::string_view contents, std::string_view addr, const keys::PublicKey& key,
                                     uint64_t now) {
  // ssh lowers host names before lookup, and hashed entries hash that form.
  std::string name = lowerString(KnownHostsName(addr));
  // A revoked key is refused whatever else the file says: for a
  // certificate, the certificate itself, its certified key or its CA.
  const keys::PublicKey& plain = key.Underlying();
  if (isRevoked(contents, key) || isRevoked(contents, plain))
    return base::Fail("knownhosts: key is revoked", ErrorCode::kHostKeyRevoked);
  if (!key.IsCertificate()) return checkPlain(contents, name, key);
  if (isRevoked(contents, *key.Cert()->signature_key))
    return base::Fail("knownhosts: host certificate refused: its CA key is revoked", ErrorCode::kHostKeyRevoked);
  auto cert_ok = checkHostCert(contents, name, lowerString(bareHost(addr)), key, now);
  if (cert_ok) return {};
  // As OpenSSH: a certificate not accepted leaves its certified key to the
  // ordinary lines.
  auto plain_ok = checkPlain(contents, name, plain);
  if (plain_ok) return {};
  // The code is the ordinary lines' verdict: unknown or mismatched.
  return base::Fail(plain_ok.error().Message() + "; host certificate refused: " + cert_ok.error().Message(),
                    plain_ok.error().Code());
}

base::Expected<void> CheckKnownHosts(std::string_view contents, std::string_view addr,
                                     const keys::PublicKey& key) {
  return CheckKnownHosts(contents, addr, key, static_cast<uint64_t>(std::time(nullptr)));
}

HostKeyCallback KnownHostsCallback(std::string path) {
  return [path = std::move(path)](std::string_view addr, const keys::PublicKey& key) -> base::Expected<void> {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f)
      return base::Fail(base::Sprintf("knownhosts: open %s: %s", path.c_str(), std::strerror(errno)),
                        ErrorCode::kHostKey);
    std::string contents;
    char buf[8192];
    for (;;) {
      size_t n = std::fread(buf, 1, sizeof buf, f.get());
      contents.append(buf, n);
      if (contents.size() > kMaxKnownHostsBytes)
        return base::Fail(base::Sprintf("knownhosts: %s is too large", path.c_str()), ErrorCode::kHostKey);
      if (n < sizeof buf) break;
    }
    if (std::ferror(f.get()))
      return base::Fail(base::Sprintf("knownhosts: read %s: %s", path.c_str(), std::strerror(errno)),
                        ErrorCode::kHostKey);
    return CheckKnownHosts(contents, addr, key);
  };
}

}  // namespace ssh::hostkeys
