// Wiping and constant-time comparison, from libcrypto.
#include "base/bytes.h"

#include <openssl/crypto.h>

namespace base {

void SecureWipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
