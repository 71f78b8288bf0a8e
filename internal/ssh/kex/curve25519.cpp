// curve25519-sha256 and curve25519-sha256@libssh.org (RFC 8731): X25519
// (RFC 7748) with 32-byte raw public values; the 32-byte result read as an
// unsigned big-endian integer and encoded as an mpint is K.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

#include "ssh/crypto/handles.h"
#include "ssh/kex/kex_internal.h"

namespace ssh::kex::internal {
namespace {

// Runs one side of an X25519 agreement. Both factories end in fromKey, which reads the raw public
// value out of the private key, so an object holds a matching pair from construction on.
// SharedSecret combines the held key with the peer's 32 bytes and passes the result to
// EncodeSharedSecret for its mpint form. A bad peer value comes back as an error, while failing to
// generate our own key aborts the process.
constexpr size_t kX25519Size = 32;

class Curve25519 final : public KexMethod {
 public:
  Curve25519(crypto::PkeyPtr key, Bytes public_value)
      : key_(std::move(key)), public_(std::move(public_value)) {}

  crypto::HashAlg Hash() const override { return crypto::HashAlg::kSha256; }
  const Bytes& PublicValue() const override { return public_; }

  Expected<SecretBytes> SharedSecret(ByteView peer_public) override {
    if (peer_public.size() != kX25519Size) return std::unexpected(BadPeerValue("wrong length"));
    crypto::PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                     peer_public.data(), peer_public.size()));
    if (!peer) return std::unexpected(BadPeerValue("not an X25519 value"));
    crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
      return std::unexpected(crypto::OpenSslError("ssh: key exchange: X25519"));
    SecretBytes secret(kX25519Size);
    // Capacity going in, bytes written coming out, hence the comparison with the full size after
    // the call.
    size_t n = secret.size();
    // libcrypto refuses a low-order peer value (an all-zero result) here.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1 || n != kX25519Size) {
      // Clears what the failed call left in the thread's error queue, so that a later OpenSSL
      // error report does not pick it up.
      ERR_clear_error();
      return std::unexpected(BadPeerValue("X25519 derivation failed"));
    }
    // Every byte is ORed in with no early exit, so the loop's length does not depend on the
    // secret.
    uint8_t any = 0;
    for (uint8_t b : secret.view()) any |= b;
    if (any == 0) return std::unexpected(BadPeerValue("all-zero X25519 result"));
    return EncodeSharedSecret(secret.view());
  }

 private:
  crypto::PkeyPtr key_;
  Bytes public_;
};

// Takes ownership of key. A null key, as from a failed import, gives nullptr, so callers test only
// the result.
std::unique_ptr<KexMethod> fromKey(crypto::PkeyPtr key) {
  if (!key) return nullptr;
  Bytes pub(kX25519Size);
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1 || n != kX25519Size)
    return nullptr;
  return std::make_unique<Curve25519>(std::move(key), std::move(pub));
}

}  // namespace

std::unique_ptr<KexMethod> NewCurve25519() {
  crypto::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) std::abort();
  auto m = fromKey(std::move(key));
  if (!m) std::abort();
  return m;
}

std::unique_ptr<KexMethod> NewCurve25519WithPrivate(ByteView private_key) {
  if (private_key.size() != kX25519Size) return nullptr;
  return fromKey(crypto::PkeyPtr(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size())));
}

}  // namespace ssh::kex::internal
