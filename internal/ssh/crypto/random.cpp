// Random bytes.
#include "ssh/crypto/random.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace ssh::crypto {

// Fills the span from RAND_bytes; an empty span returns before libcrypto is called.
void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

}  // namespace ssh::crypto
