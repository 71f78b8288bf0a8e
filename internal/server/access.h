// Who may log in and what each key may publish: the authorized-keys file
// read with OpenSSH's options (from=, expiry-time=, restrict,
// no-port-forwarding, permitlisten=, cert-authority with principals= and
// user certificates), re-read when it changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/log.h"
#include "ssh/keys/key_options.h"
#include "ssh/keys/public_key.h"

namespace server {

// What one logged-in key may do; shared by its connection's requests.
struct KeyGrant {
  // Who logged in, as the log lines name it: "SHA256:..." for a plain key,
  // the certified key's fingerprint with the certificate's ID and CA for a
  // certificate.
  std::string who;
  // The fingerprint that counts the key's live tunnels (the certified key
  // for a certificate).
  std::string fingerprint;
  int line = 0;  // the authorized-keys line that let it in
  // Empty when forwards are allowed; otherwise what disallows them.
  std::string forwarding_refused_by;
  // The domains (forward bind hosts) it may publish; nullopt: any that no
  // other key's permitlisten= binds.
  std::optional<std::vector<ssh::keys::ListenPermit>> permit_listen;
};

// The refusals of keys that no line lists (Authorize).
inline constexpr std::string_view kUnknownKey = "unknown public key";
inline constexpr std::string_view kNoKeysConfigured = "no authorized keys configured";

// A key as the log lines name it: "SHA256:..." (as ssh-keygen -l prints
// it) for a plain key; for a certificate "certificate SHA256:... (ID "...",
// CA SHA256:...)" with the certified key's fingerprint.
std::string KeyLogName(const ssh::keys::PublicKey& key);

// The authorized-keys file and the grants of its lines. Every method may be
// called from any thread.
class AuthorizedKeys {
 public:
  explicit AuthorizedKeys(std::string path);

  // Reads the file again when its identity, size or modification time
  // changed since the last read (and on the first call), logging "Loaded %d
  // authorized key(s)". A file that cannot be read keeps the keys read
  // before (none at first) with a WARN, once per failure.
  void Refresh();

  // The grant of key for a client at remote_addr ("host:port", an IPv6
  // host in brackets) at now (seconds since the epoch). The first line that
  // lists key (for a certificate: its CA, on a cert-authority line) and
  // whose options admit the client decides. A key no line lists fails with
  // "unknown public key" ("no authorized keys configured" while the file
  // has never been read); a listed key the options refuse fails with the
  // option that refused it, and one line names the key and the option.
  // Errors carry ErrorCode::kAuth.
  base::Expected<std::shared_ptr<const KeyGrant>> Authorize(std::string_view remote_addr,
                                                            const ssh::keys::PublicKey& key, int64_t now);

  // Whether some line's permitlisten= names domain (with any port), or a
  // domain with the same tunnel key (trailing dots aside): such a domain
  // belongs to the keys permitted to publish it. A host pattern of "*"
  // alone binds nothing.
  bool DomainBound(std::string_view domain);

  struct Line {
    int number = 0;
    std::string key_blob;  // the listed key's wire form
    ssh::keys::KeyOptions options;
  };

 private:
  struct Loaded {
    std::vector<Line> lines;
    // Line indexes by key blob, in file order for a key listed twice.
    std::multimap<std::string, size_t> by_blob;
    // The host patterns of every permitlisten= entry but "*", in the form
    // domains are compared by (DomainBound).
    std::vector<std::string> bound;
    size_t distinct_keys = 0;
    bool read = false;  // false until the file could be read once
  };
  std::shared_ptr<const Loaded> current();
  void load();

  std::string path_;
  std::mutex mu_;
  std::shared_ptr<const Loaded> loaded_;
  bool warned_unreadable_ = false;
  struct stat seen_ {};
  // The last read came within kRacySeconds of the file's last change, so
  // an unchanged stat may hide a rewrite; digest_ tells whether the bytes
  // changed.
  static constexpr long kRacySeconds = 2;
  bool racy_ = false;
  base::Bytes digest_;
  // Refusals of listed keys: one line each, but a flood of attempts must
  // not flood the log.
  base::LogLimiter refusal_log_{"", 64, std::chrono::seconds(10)};
};

// Reads the lines of an authorized-keys file's text. A line that does not
// parse, or whose options are unknown or malformed, is skipped with a WARN
// naming its number and the reason; command= and permitopen= are noted in
// one line as having no effect here.
std::vector<AuthorizedKeys::Line> ReadAuthorizedKeys(std::string_view text, int64_t local_offset_seconds);

}  // namespace server
