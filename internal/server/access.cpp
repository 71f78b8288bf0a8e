// The authorized-keys file with its options, and the decision on each key a
// client offers.
#include "server/access.h"

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/net.h"
#include "base/strings.h"
#include "server/ssh_server.h"
#include "ssh/crypto/hash.h"
#include "ssh/keys/authorized_keys.h"
#include "tunnelproto/protocol.h"

namespace server {
namespace {

using ssh::keys::KeyOptions;
using ssh::keys::PublicKey;

// The principal a certificate must list when its CA line names none: the
// user every tunnel client logs in as.
constexpr std::string_view kDefaultPrincipal = tunnelproto::kTunnelUser;

// Certificate critical options this server knows. source-address is
// enforced; force-command and verify-required have no effect on a server
// that runs no commands and takes no security keys.
constexpr std::string_view kSourceAddress = "source-address";
constexpr std::string_view kPermitPortForwarding = "permit-port-forwarding";

// Far above any real file (hundreds of thousands of keys). A larger one is
// not read: its lines would be parsed under the lock every login waits on,
// and held at several times its size.
constexpr size_t kMaxAuthorizedKeysBytes = 64 * 1024 * 1024;

std::string hostOf(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  return hp ? hp->host : std::string(addr);
}

// What a domain is compared by when it may be bound: its tunnel key, so
// that a domain differing from a bound one only where the key has "-"
// cannot take that key (and the bound domain's route), trailing dots left
// out, as Traefik's Host() matches a name with and without one alike (and
// the longer rule would win).
std::string boundForm(std::string_view domain) {
  domain = base::TrimSpace(domain);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return SanitizeDomain(domain);
}

bool sameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string joinNumbers(const std::vector<int>& numbers) {
  std::string out;
  for (int n : numbers) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n);
  }
  return out;
}

base::Error refusal(std::string text) { return base::Error(std::move(text), base::ErrorCode::kAuth); }

// The options of a line that apply to any key it admits: from= and
// expiry-time=. Returns the option that refuses, empty when none does.
std::string lineRefusal(const KeyOptions& o, const std::string& host, int64_t now) {
  if (o.from) {
    auto match = ssh::keys::AddressMatchesPatternList(host, *o.from);
    if (!match || !*match) return "from=" + base::Quote(*o.from) + " does not match " + host;
  }
  if (o.expiry_time && now > *o.expiry_time) return "expiry-time has passed";
  return {};
}

// What a certificate signed by the CA of line may do, or the reason it may
// not log in.
base::Expected<std::string> certRefusalOrForwarding(const AuthorizedKeys::Line& line, const PublicKey& cert,
                                                    const std::string& host, int64_t now) {
  const ssh::keys::Certificate& c = *cert.Cert();
  if (auto ok = ssh::keys::CheckCertificate(cert, 1, static_cast<uint64_t>(now < 0 ? 0 : now)); !ok)
    return std::unexpected(refusal(ok.error().Message()));
  if (line.options.principals) {
    bool listed = false;
    for (auto name : base::Split(*line.options.principals, ','))
      for (const auto& p : c.valid_principals)
        if (p == name) listed = true;
    if (!listed)
      return std::unexpected(
          refusal("certificate lists none of the principals " + base::Quote(*line.options.principals)));
  } else if (!ssh::keys::CertAdmitsPrincipal(c, kDefaultPrincipal)) {
    return std::unexpected(refusal("certificate does not list the principal " + base::Quote(kDefaultPrincipal)));
  }
  for (const auto& opt : ssh::keys::CertOptions(c.critical_options)) {
    if (opt.name == kSourceAddress) {
      auto in = ssh::keys::AddressInCidrList(host, opt.value);
      if (!in || !*in)
        return std::unexpected(refusal("certificate source-address " + base::QuotePeer(opt.value) +
                                       " does not match " + host));
    } else if (opt.name != "force-command" && opt.name != "verify-required") {
      return std::unexpected(refusal("certificate has the unknown critical option " + base::QuotePeer(opt.name)));
    }
  }
  for (const auto& ext : ssh::keys::CertOptions(c.extensions))
    if (ext.name == kPermitPortForwarding) return std::string();
  return std::string("the certificate has no permit-port-forwarding extension");
}

}  // namespace

std::vector<AuthorizedKeys::Line> ReadAuthorizedKeys(std::string_view text, int64_t local_offset_seconds) {
  std::vector<AuthorizedKeys::Line> lines;
  std::vector<int> commands, permit_opens;
  int number = 0;
  for (auto piece : base::Split(text, '\n')) {
    ++number;
    std::string_view trimmed = base::TrimSpace(piece);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    auto parsed = ssh::keys::ParseAuthorizedKey(trimmed);
    if (!parsed) {
      WARNF("skipping bad authorized key: line %d: %s", number, base::EscapeControls(parsed.error().Message()).c_str());
      continue;
    }
    auto options = ssh::keys::ParseKeyOptions(parsed->options, local_offset_seconds);
    if (!options) {
      WARNF("skipping bad authorized key: line %d: %s", number,
            base::EscapeControls(options.error().Message()).c_str());
      continue;
    }
    if (options->has_command) commands.push_back(number);
    if (options->has_permit_open) permit_opens.push_back(number);
    lines.push_back(AuthorizedKeys::Line{number, std::string(base::AsText(parsed->key->Blob())), std::move(*options)});
  }
  if (!commands.empty())
    LOGF("authorized_keys: command= has no effect on this server, which runs no commands (line %s)",
         joinNumbers(commands).c_str());
  if (!permit_opens.empty())
    LOGF("authorized_keys: permitopen= has no effect on this server, which opens no connections (line %s)",
         joinNumbers(permit_opens).c_str());
  return lines;
}

AuthorizedKeys::AuthorizedKeys(std::string path) : path_(std::move(path)), loaded_(std::make_shared<Loaded>()) {}

void AuthorizedKeys::Refresh() {
  std::lock_guard lock(mu_);
  // Once per failure: a login that finds the file unreadable again says
  // nothing new.
  auto unreadable = [&](const std::string& why) {
    if (warned_unreadable_) return;
    warned_unreadable_ = true;
    if (loaded_->read)
      WARNF("cannot read authorized_keys at %s: %s; keeping the %zu key(s) loaded before", path_.c_str(),
            why.c_str(), loaded_->distinct_keys);
    else
      WARNF("cannot read authorized_keys at %s: %s", path_.c_str(), why.c_str());
  };
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0) {
    std::string why = base::ErrnoText(errno);
    unreadable(loaded_->read ? why : "open " + path_ + ": " + why);
    return;
  }
  // File times advance in clock ticks of a few milliseconds: a rewrite of
  // the same size within the tick of the last read leaves every field as
  // it was. Until a read comes after that tick, the file is read again and
  // its contents compared.
  if (loaded_->read && sameStat(now, seen_) && !racy_) return;
  auto contents = base::ReadRegularFile(path_, kMaxAuthorizedKeysBytes);
  if (!contents) {
    unreadable(contents.error().Message());
    return;
  }
  warned_unreadable_ = false;
  struct timespec read_at {};
  ::clock_gettime(CLOCK_REALTIME, &read_at);
  racy_ = read_at.tv_sec - now.st_mtim.tv_sec < kRacySeconds && read_at.tv_sec - now.st_ctim.tv_sec < kRacySeconds;
  seen_ = now;
  base::Bytes digest = ssh::crypto::Digest(ssh::crypto::HashAlg::kSha256, base::AsBytes(*contents));
  if (loaded_->read && digest == digest_) return;
  digest_ = std::move(digest);
  auto next = std::make_shared<Loaded>();
  next->lines = ReadAuthorizedKeys(*contents, ssh::keys::kLocalZone);
  next->read = true;
  for (size_t i = 0; i < next->lines.size(); ++i) {
    const Line& line = next->lines[i];
    // A key listed twice counts once.
    if (!next->by_blob.count(line.key_blob)) ++next->distinct_keys;
    next->by_blob.emplace(line.key_blob, i);
    if (!line.options.permit_listen) continue;
    for (const auto& permit : *line.options.permit_listen)
      if (permit.host != "*") next->bound.push_back(boundForm(permit.host));
  }
  LOGF("Loaded %zu authorized key(s)", next->distinct_keys);
  loaded_ = std::move(next);
}

std::shared_ptr<const AuthorizedKeys::Loaded> AuthorizedKeys::current() {
  Refresh();
  std::lock_guard lock(mu_);
  return loaded_;
}

std::string KeyLogName(const PublicKey& key) {
  std::string name = key.Underlying().Fingerprint();
  if (const ssh::keys::Certificate* cert = key.Cert())
    name = "certificate " + name + " (ID " + base::QuotePeer(cert->key_id) + ", CA " +
           cert->signature_key->Fingerprint() + ")";
  return name;
}

base::Expected<std::shared_ptr<const KeyGrant>> AuthorizedKeys::Authorize(std::string_view remote_addr,
                                                                          const PublicKey& key, int64_t now) {
  auto loaded = current();
  std::string host = hostOf(remote_addr);
  const ssh::keys::Certificate* cert = key.Cert();
  std::string fingerprint = key.Underlying().Fingerprint();
  std::string who = KeyLogName(key);
  std::string first_refusal;
  int first_line = 0;
  std::string blob(base::AsText(cert ? cert->signature_key->Blob() : key.Blob()));
  auto [from, to] = loaded->by_blob.equal_range(blob);
  for (auto it = from; it != to; ++it) {
    const Line& line = loaded->lines[it->second];
    // A certificate is admitted only by its CA's line, a plain key only by
    // a line that is not a CA's (as sshd).
    if (line.options.cert_authority != (cert != nullptr)) continue;
    std::string refused = lineRefusal(line.options, host, now);
    std::string forwarding_refused_by;
    if (refused.empty() && cert) {
      auto checked = certRefusalOrForwarding(line, key, host, now);
      if (!checked)
        refused = checked.error().Message();
      else
        forwarding_refused_by = *checked;
    }
    if (!refused.empty()) {
      if (first_refusal.empty()) {
        first_refusal = std::move(refused);
        first_line = line.number;
      }
      continue;
    }
    auto grant = std::make_shared<KeyGrant>();
    grant->who = std::move(who);
    grant->fingerprint = std::move(fingerprint);
    grant->line = line.number;
    if (!line.options.port_forwarding)
      grant->forwarding_refused_by = "port forwarding is disabled (restrict or no-port-forwarding)";
    else
      grant->forwarding_refused_by = std::move(forwarding_refused_by);
    grant->permit_listen = line.options.permit_listen;
    return std::shared_ptr<const KeyGrant>(std::move(grant));
  }
  if (first_refusal.empty())
    return std::unexpected(refusal(std::string(loaded->read ? kUnknownKey : kNoKeysConfigured)));
  LIMITED_WARNF(refusal_log_, "refused %s from %s: %s (authorized_keys line %d)", who.c_str(), host.c_str(),
                first_refusal.c_str(), first_line);
  return std::unexpected(refusal("key refused: " + first_refusal));
}

bool AuthorizedKeys::DomainBound(std::string_view domain) {
  auto loaded = current();
  std::string form = boundForm(domain);
  for (const std::string& pattern : loaded->bound)
    if (ssh::keys::PatternMatch(form, pattern)) return true;
  return false;
}

}  // namespace server
