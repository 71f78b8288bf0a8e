// ecdh-sha2-nistp256, -nistp384 and -nistp521 (RFC 5656 section 4): Q_C and
// Q_S are uncompressed points (0x04 || X || Y, SEC1 2.3.3), a peer point is
// validated before use (section 4: on the curve, not infinity, right
// order), and K is the x coordinate of the shared point as an mpint.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "ssh/crypto/handles.h"
#include "ssh/kex/kex_internal.h"

namespace ssh::kex::internal {
namespace {

// Runs one side of an ECDH agreement over a NIST curve. NewEcdh generates the key pair and stores
// its encoded point; SharedSecret checks the length and first byte of a peer's point, has peerKey
// turn it into a validated libcrypto key, and derives the shared x coordinate. The sizes all
// follow from the coordinate width: 32, 48 or 66 bytes, giving points of 65, 97 or 133. Any other
// group name falls through to 66, so callers must pass one of the three.
size_t fieldBytes(std::string_view group) {
  if (group == "P-256") return 32;
  if (group == "P-384") return 48;
  // 521 bits do not fit in 65 bytes (520 bits), so a coordinate takes 66.
  return 66;  // P-521
}

class Ecdh final : public KexMethod {
 public:
  Ecdh(const char* group, crypto::HashAlg hash, crypto::PkeyPtr key, Bytes public_value)
      : group_(group), hash_(hash), key_(std::move(key)), public_(std::move(public_value)) {}

  crypto::HashAlg Hash() const override { return hash_; }
  const Bytes& PublicValue() const override { return public_; }

  Expected<SecretBytes> SharedSecret(ByteView peer_public) override {
    size_t field = fieldBytes(group_);
    // Only uncompressed points, of this curve's size: a point of another
    // curve or a compressed or infinity encoding fails here.
    if (peer_public.size() != 1 + 2 * field) return std::unexpected(BadPeerValue("wrong length"));
    if (peer_public[0] != 0x04) return std::unexpected(BadPeerValue("not an uncompressed point"));
    TRY(crypto::PkeyPtr peer, peerKey(peer_public));
    crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
      ERR_clear_error();
      return std::unexpected(BadPeerValue("point refused"));
    }
    // libcrypto writes x at the full coordinate width, leading zeros included, so n must equal
    // field; EncodeSharedSecret drops those zeros later.
    SecretBytes x(field);
    size_t n = x.size();
    if (EVP_PKEY_derive(ctx.get(), x.data(), &n) != 1 || n != field) {
      ERR_clear_error();
      return std::unexpected(BadPeerValue("ECDH derivation failed"));
    }
    return EncodeSharedSecret(x.view());
  }

 private:
  Expected<crypto::PkeyPtr> peerKey(ByteView point) const {
    // A failure here lies with libcrypto and not with the peer, so it is reported as an OpenSSL
    // error and not as a bad peer value.
    crypto::PkeyCtxPtr fctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!fctx || EVP_PKEY_fromdata_init(fctx.get()) != 1)
      return std::unexpected(crypto::OpenSslError("ssh: key exchange: EC"));
    // The casts only satisfy the constructors' non-const parameters; the import reads these
    // buffers. Size 0 for the group name means its length is taken from the terminating NUL.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group_), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(fctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || !raw) {
      ERR_clear_error();
      return std::unexpected(BadPeerValue("not a point of the curve"));
    }
    // Owned from here on, so a failing check below still frees the key.
    crypto::PkeyPtr peer(raw);
    crypto::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
      ERR_clear_error();
      return std::unexpected(BadPeerValue("not a point of the curve"));
    }
    return peer;
  }

  // Held as a pointer, not copied: the string must outlive the object, as the literals in the
  // method table do.
  const char* group_;
  crypto::HashAlg hash_;
  crypto::PkeyPtr key_;
  Bytes public_;
};

}  // namespace

std::unique_ptr<KexMethod> NewEcdh(const char* group, crypto::HashAlg hash) {
  crypto::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
  if (!key) std::abort();
  Bytes pub(1 + 2 * fieldBytes(group));
  // Set to the encoded length by the call. Anything but a full uncompressed point aborts, since a
  // peer applying the rules of SharedSecret would refuse it.
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(),
                                      pub.size(), &n) != 1 ||
      n != pub.size() || pub[0] != 0x04)
    std::abort();
  return std::make_unique<Ecdh>(group, hash, std::move(key), std::move(pub));
}

}  // namespace ssh::kex::internal
