// Ephemeral key agreement for the key-exchange methods curve25519-sha256
// (and curve25519-sha256@libssh.org, RFC 8731) and ecdh-sha2-nistp256/384/521
// (RFC 5656), the exchange hash and the key derivation of RFC 4253
// section 7.2.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/crypto/hash.h"

namespace ssh::kex {

using base::Bytes;
using base::ByteView;
using base::Expected;
using base::SecretBytes;

class KexMethod {
 public:
  virtual ~KexMethod() = default;
  virtual crypto::HashAlg Hash() const = 0;
  // Our ephemeral public value (Q_C or Q_S) as it goes on the wire.
  virtual const Bytes& PublicValue() const = 0;
  // The shared secret K from the peer's public value, encoded as the mpint
  // that enters the exchange hash and the key derivation (the whole wire
  // form: uint32 length and bytes). Fails for a peer value of the wrong
  // length, a point not on the curve, and an all-zero X25519 result.
  virtual Expected<SecretBytes> SharedSecret(ByteView peer_public) = 0;
};

// A method with a fresh ephemeral key; nullptr for an unknown name.
std::unique_ptr<KexMethod> NewKexMethod(std::string_view name);
// Names in this library's preference order.
std::vector<std::string> SupportedKex();

// H = HASH(V_C || V_S || I_C || I_S || K_S || Q_C || Q_S || K): the first
// seven as strings, K already an mpint (as SharedSecret returns it).
Bytes ExchangeHash(crypto::HashAlg alg, std::string_view client_version,
                   std::string_view server_version, ByteView client_kexinit,
                   ByteView server_kexinit, ByteView host_key_blob, ByteView client_public,
                   ByteView server_public, const SecretBytes& shared_secret_mpint);

// Key derivation: HASH(K || H || letter || session_id), extended with
// HASH(K || H || K1 || ...) to length bytes.
SecretBytes DeriveKey(crypto::HashAlg alg, const SecretBytes& shared_secret_mpint, ByteView h,
                      char letter, ByteView session_id, size_t length);

}  // namespace ssh::kex
