// Helpers shared by the sources of this folder only: the construction of
// PublicKey values, the named ECDSA curves (RFC 5656 section 10.1), RSA
// parameter bounds and the OpenSSL key-building glue.
#pragma once

#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/crypto/handles.h"
#include "ssh/crypto/hash.h"
#include "ssh/keys/public_key.h"
#include "ssh/keys/signer.h"

namespace ssh::keys {

// Sole constructor of PublicKey values; the fields are trusted as given.
class PublicKeyBuilder {
 public:
  static std::shared_ptr<const PublicKey> Make(std::string type, Bytes blob,
                                               std::shared_ptr<EVP_PKEY> pkey,
                                               std::shared_ptr<const Certificate> cert) {
    auto k = std::make_shared<PublicKey>();
    k->type_ = std::move(type);
    k->blob_ = std::move(blob);
    k->pkey_ = std::move(pkey);
    k->cert_ = std::move(cert);
    return k;
  }
};

// A named curve of RFC 5656: the SSH key type, the curve identifier in the
// blob, OpenSSL's group name and the field size. The signature digest is
// the key type's row in kAlgorithmNames.
struct EcCurve {
  const char* key_type;     // "ecdsa-sha2-nistp256"
  const char* ssh_name;     // "nistp256"
  const char* group_name;   // "prime256v1"
  const char* nist_name;    // "P-256"
  size_t field_bytes;
};
const EcCurve* CurveByKeyType(std::string_view key_type);
// Accepts OpenSSL's short name or the NIST name.
const EcCurve* CurveByGroup(std::string_view group_name);

// Bounds on RSA public parameters: 2048..16384-bit modulus, odd exponent
// with 3 <= e < 2^24. Checked before any arithmetic with the key.
inline constexpr int kMinRsaBits = 2048;
inline constexpr int kMaxRsaBits = 16384;
Expected<void> CheckRsaPublic(const BIGNUM* n, const BIGNUM* e);

// The OpenSSL digest of a signature algorithm's row: nullptr for Ed25519,
// which hashes inside the algorithm. SHA-1 rows are never signed or
// verified and have none either.
const EVP_MD* SignatureMd(SignatureDigest digest);

// A digest context set up to sign (sign) or verify with pkey over md
// (nullptr for Ed25519), with PKCS #1 v1.5 padding for RSA (RFC 8332
// section 3). Errors read "ssh: sign init" or "ssh: verify init".
Expected<crypto::MdCtxPtr> DigestContext(EVP_PKEY* pkey, const EVP_MD* md, bool rsa, bool sign);
// The data pointer to hand EVP_DigestSign and EVP_DigestVerify, which
// refuse a null pointer even for empty input.
const uint8_t* DigestInput(ByteView data);

// A BIGNUM from unsigned big-endian bytes (an mpint's bytes qualify);
// secure when the value is key material.
Expected<crypto::BnPtr> BnFromBytes(ByteView bytes, bool secret);
// The unsigned big-endian bytes of a BIGNUM.
Bytes BnBytes(const BIGNUM* bn);

using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
ParamBldPtr NewParamBld();
// EVP_PKEY_fromdata for keytype ("RSA", "EC", "DSA") with the parameters
// pushed on bld; selection is EVP_PKEY_PUBLIC_KEY or EVP_PKEY_KEYPAIR.
Expected<std::shared_ptr<EVP_PKEY>> PkeyFromParams(const char* keytype, int selection,
                                                   OSSL_PARAM_BLD* bld);

// A signer over a private EVP key of a supported kind; its public key is
// derived from the key itself.
Expected<std::shared_ptr<Signer>> NewPkeySigner(std::shared_ptr<EVP_PKEY> pkey);

// Strict base64 decoding into caller memory (for secrets); out must hold
// text.size() / 4 * 3 bytes. Returns the decoded length.
Expected<size_t> Base64DecodeInto(std::string_view text, uint8_t* out);

}  // namespace ssh::keys
