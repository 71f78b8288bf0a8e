// authorized_keys lines (sshd(8) AUTHORIZED_KEYS FILE FORMAT), options
// included. Input: one line.
#include <string_view>

#include "fuzz_support.h"
#include "ssh/keys/authorized_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto entry = ssh::keys::ParseAuthorizedKey(line);
  if (!entry) return 0;
  FUZZ_CHECK(entry->key != nullptr, "key present");
  // The key's own text parses back to the same key.
  auto again = ssh::keys::ParseAuthorizedKey(entry->key->AuthorizedKeyText());
  FUZZ_CHECK(again.has_value() && *again->key == *entry->key, "key text reparses");
  return 0;
}
