// Pieces of the key-exchange methods shared between their files and
// reachable by tests: the mpint form of a shared secret and the methods'
// factories, including ones with a fixed private key for known answers.
// Private to internal/ssh/kex and its tests.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/kex/kex_method.h"

namespace ssh::kex::internal {

// The mpint wire form (uint32 length and bytes) of an unsigned big-endian
// integer: leading zero bytes dropped, a 0x00 prepended when the top bit is
// set, zero as the empty string (RFC 4251 section 5).
SecretBytes EncodeSharedSecret(ByteView magnitude);

// curve25519-sha256 with a fresh key, or with the given 32-byte private
// scalar (nullptr if it is not 32 bytes).
std::unique_ptr<KexMethod> NewCurve25519();
std::unique_ptr<KexMethod> NewCurve25519WithPrivate(ByteView private_key);

// ecdh-sha2-nistp256/384/521 (group "P-256", "P-384", "P-521").
std::unique_ptr<KexMethod> NewEcdh(const char* group, crypto::HashAlg hash);

// A fixed failure text for a refused peer value: what was wrong matters
// only to the log.
inline base::Error BadPeerValue(const char* why) {
  return base::Error(std::string("ssh: key exchange: bad peer public value: ") + why,
                     base::ErrorCode::kProtocol);
}

}  // namespace ssh::kex::internal
