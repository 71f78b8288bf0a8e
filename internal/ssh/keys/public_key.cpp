// Public-key blobs (RFC 4253 section 6.6, RFC 5656 section 3.1, RFC 8709
// section 4, RFC 8332) and OpenSSH certificates (PROTOCOL.certkeys):
// strict decoding, encoding from EVP keys, and signature verification.
#include "ssh/keys/public_key.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "base/strings.h"
#include "ssh/crypto/hash.h"
#include "ssh/keys/key_internal.h"
#include "ssh/wire/codec.h"

namespace ssh::keys {
namespace {

using base::ErrorCode;
using base::Sprintf;

// One row per supported curve; CurveByKeyType and CurveByGroup return pointers into this table,
// which stay valid for the life of the program. The last column is the byte length of one
// coordinate: 521 bits do not fit in 65 bytes (520 bits), so that row has 66. Point and signature
// sizes are derived from it.
constexpr EcCurve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", "P-256", 32},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", "P-384", 48},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", "P-521", 66},
};

// DSA is parsed so that such keys can be named and refused cleanly; the
// bounds only keep arithmetic on hostile values small.
constexpr int kMaxDsaBits = 10000;

// Used for refused key material and for certificate fields with bad values; signature and
// certificate-use refusals go through verifyFail, so callers can tell the two apart by code.
std::unexpected<base::Error> parseFail(std::string msg) {
  return base::Fail(std::move(msg), ErrorCode::kParse);
}
std::unexpected<base::Error> verifyFail(std::string msg) {
  return base::Fail(std::move(msg), ErrorCode::kAuth);
}

// The length of pk is checked by readKeyFields before the call. The returned pointer owns the EVP
// key and releases it through PkeyFree.
Expected<std::shared_ptr<EVP_PKEY>> ed25519Public(ByteView pk) {
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
  if (!p) return std::unexpected(crypto::OpenSslError("ssh: ed25519 public key"));
  return std::shared_ptr<EVP_PKEY>(p, crypto::PkeyFree{});
}

// Turns the point string of an ECDSA blob into an EVP key. For P-256 the point must be 1 + 2 * 32
// = 65 bytes beginning with 0x04, for P-521 it must be 133 bytes.
Expected<std::shared_ptr<EVP_PKEY>> ecPublic(const EcCurve& c, ByteView q) {
  // Only the uncompressed form (RFC 5656 section 3.1 via SEC1 2.3.3); this
  // also rules out the point at infinity.
  if (q.size() != 1 + 2 * c.field_bytes || q[0] != 0x04)
    return parseFail(Sprintf("ssh: invalid %s public point", c.ssh_name));
  ParamBldPtr bld = NewParamBld();
  // The zero length makes OpenSSL take the length of the group name from its terminating null.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, c.group_name, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()))
    return std::unexpected(crypto::OpenSslError("ssh: build EC key"));
  auto pkey = PkeyFromParams("EC", EVP_PKEY_PUBLIC_KEY, bld.get());
  if (!pkey) return parseFail(Sprintf("ssh: %s point is not on the curve", c.ssh_name));
  crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
  // The public check is made explicitly, so acceptance of a point does not rest on what the import
  // alone verifies.
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
    // The error returned here is built without OpenSSL's text, so the thread's error queue is
    // emptied by hand; otherwise a later, unrelated OpenSslError could report this failure.
    ERR_clear_error();
    return parseFail(Sprintf("ssh: %s point is not on the curve", c.ssh_name));
  }
  return pkey;
}

// Takes e before n, which is the order on the wire, whereas CheckRsaPublic takes n first. Both are
// ByteViews, so swapping them would still compile.
Expected<std::shared_ptr<EVP_PKEY>> rsaPublic(ByteView e_bytes, ByteView n_bytes) {
  TRY(crypto::BnPtr e, BnFromBytes(e_bytes, false));
  TRY(crypto::BnPtr n, BnFromBytes(n_bytes, false));
  // The bounds are applied before OpenSSL builds the key. They also refuse empty fields, which
  // become the number zero.
  TRY_VOID(CheckRsaPublic(n.get(), e.get()));
  ParamBldPtr bld = NewParamBld();
  // The builder refers to the numbers until PkeyFromParams turns it into parameters, so n and e
  // must outlive that call; as locals of this function they do.
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return std::unexpected(crypto::OpenSslError("ssh: build RSA key"));
  return PkeyFromParams("RSA", EVP_PKEY_PUBLIC_KEY, bld.get());
}

Expected<std::shared_ptr<EVP_PKEY>> dsaPublic(ByteView p_b, ByteView q_b, ByteView g_b, ByteView y_b) {
  TRY(crypto::BnPtr p, BnFromBytes(p_b, false));
  TRY(crypto::BnPtr q, BnFromBytes(q_b, false));
  TRY(crypto::BnPtr g, BnFromBytes(g_b, false));
  TRY(crypto::BnPtr y, BnFromBytes(y_b, false));
  // Only a 160-bit q is taken, with p between 512 and 10000 bits. An empty p or q becomes zero,
  // which has 0 bits, and fails here.
  if (BN_num_bits(p.get()) < 512 || BN_num_bits(p.get()) > kMaxDsaBits || BN_num_bits(q.get()) != 160)
    return parseFail("ssh: invalid DSA key size");
  ParamBldPtr bld = NewParamBld();
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get()))
    return std::unexpected(crypto::OpenSslError("ssh: build DSA key"));
  return PkeyFromParams("DSA", EVP_PKEY_PUBLIC_KEY, bld.get());
}

// Reads the key fields of a plain key type (the part after the type name,
// shared by plain keys and certificates) and appends their wire form to
// plain, so that the plain blob of a certified key can be rebuilt.
Expected<std::shared_ptr<EVP_PKEY>> readKeyFields(std::string_view type, wire::Reader& r,
                                                  wire::Writer& plain) {
  if (type == "ssh-ed25519") {
    TRY(ByteView pk, r.String("ed25519 public key"));
    if (pk.size() != 32) return parseFail(Sprintf("ssh: ed25519 public key is %zu bytes, want 32", pk.size()));
    plain.String(pk);
    return ed25519Public(pk);
  }
  // The curve is named twice in the blob, once in the key type and once in its own field. They
  // must agree: "ecdsa-sha2-nistp256" followed by "nistp384" is refused.
  if (const EcCurve* c = CurveByKeyType(type)) {
    TRY(std::string curve, r.Text("curve"));
    if (curve != c->ssh_name)
      return parseFail(Sprintf("ssh: curve %s does not match key type %s", base::QuotePeer(curve).c_str(),
                               c->key_type));
    TRY(ByteView q, r.String("ecdsa public point"));
    plain.String(curve).String(q);
    return ecPublic(*c, q);
  }
  if (type == "ssh-rsa") {
    TRY(ByteView e, r.Mpint("e"));
    TRY(ByteView n, r.Mpint("n"));
    // The wire order is e, then n. It must be kept, because these bytes become the blob of a
    // certified key and so decide its equality and fingerprint.
    plain.String(e).String(n);
    return rsaPublic(e, n);
  }
  if (type == "ssh-dss") {
    TRY(ByteView p, r.Mpint("p"));
    TRY(ByteView q, r.Mpint("q"));
    TRY(ByteView g, r.Mpint("g"));
    TRY(ByteView y, r.Mpint("y"));
    plain.String(p).String(q).String(g).String(y);
    return dsaPublic(p, q, g, y);
  }
  return parseFail(Sprintf("ssh: unknown key type %s", base::QuotePeer(type).c_str()));
}

// A plain (non-certificate) key blob. Certificates never recurse: their
// signature key goes through here, which refuses certificate types.
Expected<std::shared_ptr<const PublicKey>> parsePlain(ByteView blob) {
  wire::Reader r(blob);
  TRY(std::string type, r.Text("key type"));
  if (!IsPlainKeyType(type)) {
    // A separate message for certificates tells a chained certificate apart from a type that is
    // simply unknown.
    if (type.ends_with(kCertSuffix)) return parseFail("ssh: certificate key where a plain key is required");
    return parseFail(Sprintf("ssh: unknown key type %s", base::QuotePeer(type).c_str()));
  }
  wire::Writer plain;
  plain.String(type);
  TRY(auto pkey, readKeyFields(type, r, plain));
  // Without this check, bytes after the last field would be kept in the stored blob, and two blobs
  // with the same key could compare as different.
  TRY_VOID(r.Done("public key"));
  return PublicKeyBuilder::Make(std::move(type), Bytes(blob.begin(), blob.end()), std::move(pkey), nullptr);
}

// Critical options and extensions: (string name, string data) tuples.
Expected<void> checkOptionList(ByteView raw, const char* field) {
  wire::Reader r(raw);
  while (!r.Empty()) {
    TRY(ByteView name, r.String(field));
    TRY(ByteView data, r.String(field));
    (void)name;
    (void)data;
  }
  return {};
}

// Continues with the reader that Parse has already moved past the type name, while blob is still
// the whole certificate including that name. The fields have no tags, so the reads must stay in
// exactly this order. Views returned by the reader point into the caller's blob, hence the copies
// into cert.
Expected<std::shared_ptr<const PublicKey>> parseCert(std::string type, ByteView blob, wire::Reader& r) {
  std::string base_type(CertifiedKeyType(type));
  if (base_type.empty()) return parseFail(Sprintf("ssh: unknown key type %s", base::QuotePeer(type).c_str()));
  auto cert = std::make_shared<Certificate>();
  cert->cert_type_name = type;
  TRY(ByteView nonce, r.String("nonce"));
  cert->nonce.assign(nonce.begin(), nonce.end());
  wire::Writer plain;
  // The certificate body holds the key fields without the plain type name, so that name is written
  // first; readKeyFields then appends the rest to complete an ordinary key blob.
  plain.String(base_type);
  TRY(auto pkey, readKeyFields(base_type, r, plain));
  TRY(cert->serial, r.Uint64("serial"));
  TRY(cert->type, r.Uint32("certificate type"));
  if (cert->type != 1 && cert->type != 2)
    return parseFail(Sprintf("ssh: unknown certificate type %u", cert->type));
  TRY(cert->key_id, r.Text("key id"));
  TRY(ByteView principals, r.String("valid principals"));
  // The principals are a list packed inside one string, so they get a reader of their own. An
  // empty string gives an empty list, which CertAdmitsPrincipal treats as admitting any name.
  wire::Reader pr(principals);
  while (!pr.Empty()) {
    TRY(std::string p, pr.Text("principal"));
    cert->valid_principals.push_back(std::move(p));
  }
  TRY(cert->valid_after, r.Uint64("valid after"));
  TRY(cert->valid_before, r.Uint64("valid before"));
  TRY(ByteView critical, r.String("critical options"));
  TRY_VOID(checkOptionList(critical, "critical option"));
  cert->critical_options.assign(critical.begin(), critical.end());
  TRY(ByteView extensions, r.String("extensions"));
  TRY_VOID(checkOptionList(extensions, "extension"));
  cert->extensions.assign(extensions.begin(), extensions.end());
  TRY(ByteView reserved, r.String("reserved"));
  cert->reserved.assign(reserved.begin(), reserved.end());
  TRY(ByteView sig_key, r.String("signature key"));
  // Using parsePlain rather than Parse is what stops nesting: a certificate offered as the
  // signature key is refused, so parsing depth stays fixed whatever the input holds.
  TRY_WRAP(cert->signature_key, "ssh: certificate signature key", parsePlain(sig_key));
  TRY(ByteView signature, r.String("signature"));
  cert->signature.assign(signature.begin(), signature.end());
  TRY_VOID(r.Done("certificate"));
  cert->key = PublicKeyBuilder::Make(base_type, plain.Take(), std::move(pkey), nullptr);
  // The outer object gets no EVP key of its own. Verify and Pkey go through Underlying to
  // cert->key, so code that reads pkey_ directly on a certificate would find null.
  return PublicKeyBuilder::Make(std::move(type), Bytes(blob.begin(), blob.end()), nullptr, std::move(cert));
}

// A null md is passed for Ed25519, which does its own hashing. The whole message is handed over in
// one call, as that algorithm requires.
Expected<void> digestVerify(EVP_PKEY* pkey, const EVP_MD* md, bool rsa, ByteView data, ByteView sig) {
  TRY(crypto::MdCtxPtr ctx, DigestContext(pkey, md, rsa, false));
  int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), DigestInput(data), data.size());
  // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors. Both
  // end in the same message, and whatever was queued is dropped so that it cannot surface in a
  // later error.
  ERR_clear_error();
  if (rc != 1) return verifyFail("ssh: signature verification failed");
  return {};
}

// RFC 5656 section 3.1.2: the signature is mpint r, mpint s; OpenSSL wants
// a DER ECDSA-Sig-Value.
Expected<Bytes> ecdsaSigToDer(const EcCurve& c, ByteView sig) {
  wire::Reader r(sig);
  TRY(ByteView rb, r.Mpint("ecdsa r"));
  TRY(ByteView sb, r.Mpint("ecdsa s"));
  TRY_VOID(r.Done("ecdsa signature"));
  // Zero is an empty mpint; r and s lie in [1, n-1] and n fits the field.
  if (rb.empty() || sb.empty() || rb.size() > c.field_bytes + 1 || sb.size() > c.field_bytes + 1)
    return verifyFail("ssh: invalid ecdsa signature");
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* rn = BN_bin2bn(rb.data(), static_cast<int>(rb.size()), nullptr);
  BIGNUM* sn = BN_bin2bn(sb.data(), static_cast<int>(sb.size()), nullptr);
  // On success es takes ownership of rn and sn, so they are freed by hand only on failure. BN_free
  // accepts null, which covers the case where just one was allocated.
  if (!es || !rn || !sn || ECDSA_SIG_set0(es.get(), rn, sn) != 1) {
    BN_free(rn);
    BN_free(sn);
    return std::unexpected(crypto::OpenSslError("ssh: ecdsa signature"));
  }
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_ECDSA_SIG allocates the output buffer itself. That buffer belongs to
  // this function, so it is copied and then released with OPENSSL_free.
  int n = i2d_ECDSA_SIG(es.get(), &der);
  if (n <= 0) return std::unexpected(crypto::OpenSslError("ssh: ecdsa signature"));
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Matches the full name, so a certificate type gives null. The result also serves as the test for
// "is this ECDSA", both for key types and for signature algorithm names.
const EcCurve* CurveByKeyType(std::string_view key_type) {
  for (const auto& c : kCurves)
    if (key_type == c.key_type) return &c;
  return nullptr;
}

// Accepts both "prime256v1" and "P-256" for the same curve, since an EVP key may report its group
// under either name.
const EcCurve* CurveByGroup(std::string_view group_name) {
  for (const auto& c : kCurves)
    if (group_name == c.group_name || group_name == c.nist_name) return &c;
  return nullptr;
}

// Shared bounds for RSA keys, with n first.
Expected<void> CheckRsaPublic(const BIGNUM* n, const BIGNUM* e) {
  int bits = BN_num_bits(n);
  if (bits < kMinRsaBits || bits > kMaxRsaBits)
    return parseFail(Sprintf("ssh: RSA modulus of %d bits is outside %d..%d", bits, kMinRsaBits, kMaxRsaBits));
  // Being odd and above one makes 3 the smallest exponent, and 24 bits makes 2^24 - 1 the largest.
  // The usual 65537 needs 17 bits and passes.
  if (!BN_is_odd(e) || BN_num_bits(e) > 24 || BN_cmp(e, BN_value_one()) <= 0)
    return parseFail("ssh: invalid RSA public exponent");
  return {};
}

// Reads big-endian unsigned bytes; empty input gives zero. With secret set, the number is
// allocated by BN_secure_new, which uses OpenSSL's secure heap when one is set up.
Expected<crypto::BnPtr> BnFromBytes(ByteView bytes, bool secret) {
  crypto::BnPtr bn(secret ? BN_secure_new() : BN_new());
  if (!bn || !BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()))
    return std::unexpected(crypto::OpenSslError("ssh: bignum"));
  return bn;
}

// Gives the shortest big-endian form, so leading zeros are lost and zero becomes an empty result.
// Where a fixed width is needed, as for EC coordinates, BN_bn2binpad is used instead.
Bytes BnBytes(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// May hold null when allocation fails; callers test it before pushing values.
ParamBldPtr NewParamBld() { return ParamBldPtr(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free); }

// Turns the builder's values into a parameter array and imports that as a key of the named type.
// bld must not be null, and the numbers pushed into it must still be alive. The parameters and
// context are released on return; the key passes to the shared pointer.
Expected<std::shared_ptr<EVP_PKEY>> PkeyFromParams(const char* keytype, int selection, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld),
                                                                 OSSL_PARAM_free);
  crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, keytype, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1)
    return std::unexpected(base::Wrap("ssh: build key", crypto::OpenSslError(keytype)));
  return std::shared_ptr<EVP_PKEY>(pkey, crypto::PkeyFree{});
}

Expected<std::shared_ptr<const PublicKey>> PublicKey::Parse(ByteView blob) {
  wire::Reader r(blob);
  TRY(std::string type, r.Text("key type"));
  // A certificate goes on with r, already past the type. A plain key is handed over as the whole
  // blob, and parsePlain reads the type again.
  if (type.ends_with(kCertSuffix)) return parseCert(std::move(type), blob, r);
  return parsePlain(blob);
}

// Writes the key out as a wire blob and parses that blob. The result therefore holds a newly built
// public key rather than the one passed in, and no private part is carried over even if pkey has
// one.
Expected<std::shared_ptr<const PublicKey>> PublicKey::FromPkey(std::shared_ptr<EVP_PKEY> pkey) {
  EVP_PKEY* p = pkey.get();
  if (!p) return parseFail("ssh: no key");
  wire::Writer w;
  auto bn = [&](const char* name) -> Expected<crypto::BnPtr> {
    // Starting from null makes OpenSSL allocate the number; BnPtr then takes ownership of it.
    BIGNUM* v = nullptr;
    if (EVP_PKEY_get_bn_param(p, name, &v) != 1) return std::unexpected(crypto::OpenSslError(name));
    return crypto::BnPtr(v);
  };
  if (EVP_PKEY_is_a(p, "ED25519")) {
    uint8_t pk[32];
    size_t len = sizeof pk;
    if (EVP_PKEY_get_raw_public_key(p, pk, &len) != 1 || len != 32)
      return std::unexpected(crypto::OpenSslError("ssh: ed25519 public key"));
    w.String("ssh-ed25519").String(ByteView(pk, len));
  } else if (EVP_PKEY_is_a(p, "EC")) {
    char group[64];
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(p, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
      return std::unexpected(crypto::OpenSslError("ssh: EC group"));
    const EcCurve* c = CurveByGroup(std::string_view(group, len));
    if (!c) return parseFail(Sprintf("ssh: unsupported elliptic curve %s", base::QuotePeer(group).c_str()));
    TRY(crypto::BnPtr x, bn(OSSL_PKEY_PARAM_EC_PUB_X));
    TRY(crypto::BnPtr y, bn(OSSL_PKEY_PARAM_EC_PUB_Y));
    Bytes q(1 + 2 * c->field_bytes);
    q[0] = 0x04;
    int fb = static_cast<int>(c->field_bytes);
    // Coordinates are padded on the left to the full field width. A P-256 x that happens to need
    // only 31 bytes must still take 32, or y would start at the wrong offset and the point would
    // have the wrong length.
    if (BN_bn2binpad(x.get(), q.data() + 1, fb) != fb || BN_bn2binpad(y.get(), q.data() + 1 + fb, fb) != fb)
      return parseFail("ssh: invalid EC public point");
    w.String(c->key_type).String(c->ssh_name).String(q);
  } else if (EVP_PKEY_is_a(p, "RSA")) {
    TRY(crypto::BnPtr n, bn(OSSL_PKEY_PARAM_RSA_N));
    TRY(crypto::BnPtr e, bn(OSSL_PKEY_PARAM_RSA_E));
    // The wire has e before n. MpintFromUnsigned is given plain magnitudes, as BnBytes adds no
    // sign byte.
    w.String("ssh-rsa").MpintFromUnsigned(BnBytes(e.get())).MpintFromUnsigned(BnBytes(n.get()));
  } else if (EVP_PKEY_is_a(p, "DSA")) {
    TRY(crypto::BnPtr dp, bn(OSSL_PKEY_PARAM_FFC_P));
    TRY(crypto::BnPtr dq, bn(OSSL_PKEY_PARAM_FFC_Q));
    TRY(crypto::BnPtr dg, bn(OSSL_PKEY_PARAM_FFC_G));
    TRY(crypto::BnPtr dy, bn(OSSL_PKEY_PARAM_PUB_KEY));
    w.String("ssh-dss")
        .MpintFromUnsigned(BnBytes(dp.get()))
        .MpintFromUnsigned(BnBytes(dq.get()))
        .MpintFromUnsigned(BnBytes(dg.get()))
        .MpintFromUnsigned(BnBytes(dy.get()));
  } else {
    return parseFail("ssh: unhandled key type");
  }
  // Going through Parse applies the same bounds as for a peer's blob.
  return Parse(w.Data());
}

// Prepares a context for signing or verifying, with the same settings for both. The pctx pointer
// belongs to ctx and must not be freed here.
Expected<crypto::MdCtxPtr> DigestContext(EVP_PKEY* pkey, const EVP_MD* md, bool rsa, bool sign) {
  const char* what = sign ? "ssh: sign init" : "ssh: verify init";
  crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || (sign ? EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, pkey)
                    : EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, pkey)) != 1)
    return std::unexpected(crypto::OpenSslError(what));
  // The padding is set explicitly because the rsa-sha2 algorithms are defined with PKCS#1 v1.5
  // padding. It applies to RSA keys only, hence the flag.
  if (rsa && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return std::unexpected(crypto::OpenSslError(what));
  return ctx;
}

// An empty view may have a null data pointer. This gives OpenSSL a real address instead; the
// length passed beside it is still zero, so the byte is not read.
const uint8_t* DigestInput(ByteView data) {
  static const uint8_t kEmpty = 0;
  return data.empty() ? &kEmpty : data.data();
}

// Null stands both for "no separate digest" and for SHA-1. Verify does not depend on telling them
// apart, because it checks the algorithm against the accepted list first.
const EVP_MD* SignatureMd(SignatureDigest digest) {
  switch (digest) {
    case SignatureDigest::kSha256: return crypto::HashMd(crypto::HashAlg::kSha256);
    case SignatureDigest::kSha384: return crypto::HashMd(crypto::HashAlg::kSha384);
    case SignatureDigest::kSha512: return crypto::HashMd(crypto::HashAlg::kSha512);
    case SignatureDigest::kNone:
    case SignatureDigest::kSha1: break;
  }
  return nullptr;
}

std::vector<std::string> PublicKey::SignatureAlgorithms() const {
  // Algorithms are tied to the plain key format, so a certificate is looked up by the type of the
  // key it certifies.
  const std::string& t = Underlying().type_;
  std::vector<std::string> out;
  for (const auto& a : kAlgorithmNames)
    if (a.Accepted() && a.key_format == t) out.emplace_back(a.signature);
  return out;
}

Expected<void> PublicKey::Verify(ByteView data, ByteView signature_blob) const {
  wire::Reader r(signature_blob);
  TRY(std::string alg, r.Text("signature algorithm"));
  TRY(ByteView sig, r.String("signature"));
  TRY_VOID(r.Done("signature blob"));
  const PublicKey& k = Underlying();
  auto algs = k.SignatureAlgorithms();
  // The algorithm name comes from the signature, so it must be checked against the key before it
  // selects anything. This keeps an RSA key from being used with an ECDSA name, and the lookup
  // below relies on it when it dereferences its result unchecked.
  if (std::find(algs.begin(), algs.end(), alg) == algs.end())
    return verifyFail(Sprintf("ssh: signature algorithm %s is not accepted for key type %s",
                              base::QuotePeer(alg).c_str(), base::Quote(k.type_).c_str()));
  EVP_PKEY* pkey = k.pkey_.get();
  const EVP_MD* md = SignatureMd(FindSignatureAlgorithm(alg)->digest);
  if (alg == "ssh-ed25519") {
    if (sig.size() != 64) return verifyFail("ssh: invalid ed25519 signature length");
    return digestVerify(pkey, nullptr, false, data, sig);
  }
  // ECDSA algorithm names are the same strings as the key types, so the curve can be found from
  // alg.
  if (const EcCurve* c = CurveByKeyType(alg)) {
    TRY(Bytes der, ecdsaSigToDer(*c, sig));
    return digestVerify(pkey, md, false, data, der);
  }
  // rsa-sha2-256 / rsa-sha2-512.
  size_t mod_bytes = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  if (sig.empty() || sig.size() > mod_bytes) return verifyFail("ssh: invalid RSA signature length");
  if (sig.size() == mod_bytes) return digestVerify(pkey, md, true, data, sig);
  // Some signers drop leading zero bytes; OpenSSH pads them back.
  Bytes padded(mod_bytes - sig.size(), 0);
  padded.insert(padded.end(), sig.begin(), sig.end());
  return digestVerify(pkey, md, true, data, padded);
}

std::string PublicKey::AuthorizedKeyText() const { return type_ + " " + Base64Encode(blob_); }

// A SHA-256 digest of 32 bytes encodes to 44 characters, the last being "="; after trimming, 43
// remain.
std::string PublicKey::Fingerprint() const {
  std::string b64 = Base64Encode(crypto::Digest(crypto::HashAlg::kSha256, blob_));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// Rebuilds the signed bytes by cutting the final field off the stored blob, so it depends on Blob
// being exactly what was parsed.
Expected<void> VerifyCertificateSignature(const PublicKey& cert) {
  const Certificate* c = cert.Cert();
  if (!c) return verifyFail("ssh: not a certificate");
  // The signature is the last field: everything before its string is signed.
  const Bytes& blob = cert.Blob();
  // The 4 is the length prefix of the signature string. An Ed25519 signature blob has 4 + 11 + 4 +
  // 64 = 83 bytes, so 87 are cut from the end.
  size_t tail = 4 + c->signature.size();
  // Both sizes are unsigned, so without this test a short blob would make the subtraction below
  // wrap to a huge length.
  if (blob.size() < tail) return verifyFail("ssh: malformed certificate");
  return c->signature_key->Verify(ByteView(blob.data(), blob.size() - tail), c->signature);
}

std::vector<CertOption> CertOptions(ByteView raw) {
  std::vector<CertOption> out;
  wire::Reader r(raw);
  while (!r.Empty()) {
    auto name = r.Text("option name");
    auto data = r.String("option data");
    if (!name || !data) break;
    CertOption o{std::move(*name), {}};
    wire::Reader dr(*data);
    // The data is itself a packed string: a length of 2 followed by "ls" gives the value "ls". The
    // value is set only when that string fills the data exactly; empty data, as flag-like
    // extensions have, leaves it empty.
    if (auto inner = dr.Text("option value"); inner && dr.Empty()) o.value = std::move(*inner);
    out.push_back(std::move(o));
  }
  return out;
}

// The type and dates are compared before the signature is verified, so a certificate with several
// problems reports the first of these.
Expected<void> CheckCertificate(const PublicKey& cert, uint32_t type, uint64_t now) {
  const Certificate* c = cert.Cert();
  if (!c) return verifyFail("ssh: not a certificate");
  if (c->type != type)
    return verifyFail(type == 1 ? "ssh: certificate is not a user certificate"
                                : "ssh: certificate is not a host certificate");
  if (now < c->valid_after) return verifyFail("ssh: certificate is not yet valid");
  // The end is exclusive. With a range of 100 to 200, 100 and 199 pass while 200 has expired.
  if (now >= c->valid_before) return verifyFail("ssh: certificate has expired");
  if (auto ok = VerifyCertificateSignature(cert); !ok)
    return verifyFail("ssh: certificate signature does not verify: " + ok.error().Message());
  return {};
}

// Names are compared byte for byte, with no patterns or case folding, so "Root" does not match
// "root".
bool CertAdmitsPrincipal(const Certificate& cert, std::string_view name) {
  if (cert.valid_principals.empty()) return true;
  for (const auto& p : cert.valid_principals)
    if (p == name) return true;
  return false;
}

}  // namespace ssh::keys
