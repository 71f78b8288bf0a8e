// Signers over EVP private keys: Ed25519 (RFC 8709 section 6), ECDSA
// (RFC 5656 section 3.1.2), RSA with SHA-2 (RFC 8332 section 3), and the
// certificate signer of PROTOCOL.certkeys. Nonces are OpenSSL's business:
// every signature goes through EVP_DigestSign.
#include "ssh/keys/signer.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "base/strings.h"
#include "ssh/keys/key_internal.h"
#include "ssh/wire/codec.h"

namespace ssh::keys {
namespace {

using base::Sprintf;

// Makes SSH signature blobs from OpenSSL private keys. PkeySigner picks digest and encoding by
// algorithm name, gets the raw signature from digestSign, passes ECDSA results through
// ecdsaDerToSsh, and wraps the bytes with the algorithm name. CertSigner holds another signer,
// offers a certificate in place of its key and leaves the signing to it. The factories at the end
// check their inputs before building either one.
Expected<Bytes> digestSign(EVP_PKEY* pkey, const EVP_MD* md, bool rsa, ByteView data) {
  TRY(crypto::MdCtxPtr ctx, DigestContext(pkey, md, rsa, true));
  const uint8_t* in = DigestInput(data);
  size_t len = 0;
  // With a null output buffer this call only reports the largest size the signature can have.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1)
    return std::unexpected(crypto::OpenSslError("ssh: sign"));
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, in, data.size()) != 1)
    return std::unexpected(crypto::OpenSslError("ssh: sign"));
  // The second call sets len to the real size, which for DER-encoded ECDSA varies with r and s, so
  // the unused tail is cut off.
  sig.resize(len);
  return sig;
}

// OpenSSL's DER ECDSA-Sig-Value to RFC 5656's mpint r, mpint s.
Expected<Bytes> ecdsaDerToSsh(ByteView der) {
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
  if (!es) return std::unexpected(crypto::OpenSslError("ssh: ecdsa signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s point into es: they are valid only while it lives and must not be freed separately.
  ECDSA_SIG_get0(es.get(), &r, &s);
  wire::Writer w;
  // An mpint is signed, so a value with its top bit set needs a leading zero byte: 0x80 is sent as
  // 00 80.
  w.MpintFromUnsigned(BnBytes(r)).MpintFromUnsigned(BnBytes(s));
  return w.Take();
}

class PkeySigner final : public Signer {
 public:
  PkeySigner(std::shared_ptr<EVP_PKEY> pkey, std::shared_ptr<const PublicKey> pub)
      : pkey_(std::move(pkey)), pub_(std::move(pub)) {}

  std::shared_ptr<const PublicKey> Public() const override { return pub_; }

  std::vector<std::string> Algorithms() const override {
    // Listing the name lets a DSA key pass the membership check in Sign and reach the specific
    // SHA-1 refusal there.
    if (pub_->Type() == "ssh-dss") return {"ssh-dss"};
    return pub_->SignatureAlgorithms();
  }

  Expected<Bytes> Sign(ByteView data, std::string_view algorithm) const override {
    auto algs = Algorithms();
    // Ties the name to this key's type, so the branches below can choose by name alone.
    if (std::find(algs.begin(), algs.end(), algorithm) == algs.end())
      return base::Fail(Sprintf("ssh: a %s key cannot sign with %s", pub_->Type().c_str(),
                                base::QuotePeer(algorithm).c_str()));
    Bytes sig;
    const AlgorithmName* row = FindSignatureAlgorithm(algorithm);
    if (algorithm == "ssh-ed25519") {
      // Ed25519 hashes internally, so no digest is passed.
      TRY(sig, digestSign(pkey_.get(), nullptr, false, data));
    } else if (CurveByKeyType(algorithm)) {
      TRY(Bytes der, digestSign(pkey_.get(), SignatureMd(row->digest), false, data));
      TRY(sig, ecdsaDerToSsh(der));
    } else if (row->Accepted()) {
      // rsa-sha2-256 / rsa-sha2-512.
      TRY(sig, digestSign(pkey_.get(), SignatureMd(row->digest), true, data));
    } else {
      // ssh-dss means SHA-1, which this library neither accepts nor makes.
      return base::Fail("ssh: ssh-dss signatures (SHA-1) are not supported; use an ed25519, ecdsa or rsa key");
    }
    // Each string carries a 4-byte length: for ssh-ed25519 the blob is 4 + 11 + 4 + 64 = 83 bytes.
    wire::Writer w;
    w.String(algorithm).String(sig);
    return w.Take();
  }

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
  std::shared_ptr<const PublicKey> pub_;
};

class CertSigner final : public Signer {
 public:
  CertSigner(std::shared_ptr<const PublicKey> cert, std::shared_ptr<Signer> signer)
      : cert_(std::move(cert)), signer_(std::move(signer)) {}

  std::shared_ptr<const PublicKey> Public() const override { return cert_; }

  std::vector<std::string> Algorithms() const override {
    std::vector<std::string> out;
    for (const auto& a : signer_->Algorithms()) {
      // An empty result means the algorithm has no certificate form; it is dropped and the others
      // keep their order.
      std::string c = CertAlgorithmFor(a);
      if (!c.empty()) out.push_back(std::move(c));
    }
    return out;
  }

  // Takes the plain signature name, not one of the certificate names Algorithms() returns, because
  // the wrapped signer checks it against its own list.
  Expected<Bytes> Sign(ByteView data, std::string_view algorithm) const override {
    return signer_->Sign(data, algorithm);
  }

 private:
  std::shared_ptr<const PublicKey> cert_;
  std::shared_ptr<Signer> signer_;
};

}  // namespace

Expected<std::shared_ptr<Signer>> NewPkeySigner(std::shared_ptr<EVP_PKEY> pkey) {
  // Must come before the return, which moves pkey away.
  TRY(auto pub, PublicKey::FromPkey(pkey));
  return std::shared_ptr<Signer>(std::make_shared<PkeySigner>(std::move(pkey), std::move(pub)));
}

Expected<std::shared_ptr<Signer>> NewCertSigner(std::shared_ptr<const PublicKey> cert,
                                                std::shared_ptr<Signer> signer) {
  if (!cert || !cert->IsCertificate()) return base::Fail("ssh: signer certificate is not a certificate");
  if (!signer) return base::Fail("ssh: no signer for the certificate");
  // Compares the keys themselves, not the pointers. Without this match, peers would check
  // signatures against a certified key that did not make them.
  if (!(*cert->Cert()->key == signer->Public()->Underlying()))
    return base::Fail("ssh: certificate is for another key than the signer's");
  return std::shared_ptr<Signer>(std::make_shared<CertSigner>(std::move(cert), std::move(signer)));
}

Expected<std::shared_ptr<Signer>> GenerateKey(KeyKind kind) {
  // Stays null if generation fails or kind matches no case; both end in the error below.
  EVP_PKEY* p = nullptr;
  switch (kind) {
    case KeyKind::kEd25519: p = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case KeyKind::kEcdsaP256: p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case KeyKind::kEcdsaP384: p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case KeyKind::kEcdsaP521: p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"); break;
    // The bit count is read as a size_t from a variadic argument list, so a plain int literal
    // would have the wrong type.
    case KeyKind::kRsa2048: p = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); break;
    case KeyKind::kRsa3072: p = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{3072}); break;
  }
  if (!p) return std::unexpected(crypto::OpenSslError("ssh: generate key"));
  // The shared_ptr owns p from here, so the key is freed even if NewPkeySigner fails.
  return NewPkeySigner(std::shared_ptr<EVP_PKEY>(p, crypto::PkeyFree{}));
}

}  // namespace ssh::keys
