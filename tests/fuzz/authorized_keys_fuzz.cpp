// authorized_keys lines (sshd(8) AUTHORIZED_KEYS FILE FORMAT), options
// included. Input: one line.
#include <string_view>

#include "fuzz_support.h"
#include "ssh/keys/authorized_keys.h"
#include "ssh/keys/key_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The matchers take the raw bytes too: as a pattern list, a CIDR list
  // and an expiry time; none may crash whatever they are given.
  (void)ssh::keys::AddressMatchesPatternList("10.1.2.3", line);
  (void)ssh::keys::AddressInCidrList("::ffff:10.1.2.3", line);
  (void)ssh::keys::ParseExpiryTime(line, 3600);
  auto entry = ssh::keys::ParseAuthorizedKey(line);
  if (!entry) return 0;
  FUZZ_CHECK(entry->key != nullptr, "key present");
  // The key's own text parses back to the same key.
  auto again = ssh::keys::ParseAuthorizedKey(entry->key->AuthorizedKeyText());
  FUZZ_CHECK(again.has_value() && *again->key == *entry->key, "key text reparses");
  auto opts = ssh::keys::ParseKeyOptions(entry->options);
  if (!opts) return 0;
  // An accepted from= list is well formed for every address.
  if (opts->from) {
    FUZZ_CHECK(ssh::keys::AddressMatchesPatternList("192.0.2.1", *opts->from).has_value(), "from= v4");
    FUZZ_CHECK(ssh::keys::AddressMatchesPatternList("2001:db8::1", *opts->from).has_value(), "from= v6");
  }
  if (opts->permit_listen) {
    for (const auto& p : *opts->permit_listen) {
      FUZZ_CHECK(!p.host.empty() && (!p.port || *p.port <= 65535), "listen permit in range");
      if (p.port) FUZZ_CHECK(ssh::keys::ListenPermitted(*opts->permit_listen, p.host, *p.port), "permit admits itself");
    }
  }
  return 0;
}
