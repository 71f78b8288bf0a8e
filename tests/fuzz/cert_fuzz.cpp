// OpenSSH certificates (PROTOCOL.certkeys): parsing, the CA signature
// check, and the fields the server reads. Input: a certificate blob.
#include "fuzz_support.h"
#include "ssh/keys/public_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto key = ssh::keys::PublicKey::Parse(fuzz::AsView(data, size));
  if (!key) return 0;
  const auto& k = **key;
  auto verified = ssh::keys::VerifyCertificateSignature(k);
  if (!k.IsCertificate()) {
    FUZZ_CHECK(!verified.has_value(), "a plain key passes the certificate check");
    return 0;
  }
  const auto* c = k.Cert();
  FUZZ_CHECK(c->key != nullptr && c->signature_key != nullptr, "certificate keys present");
  FUZZ_CHECK(!c->key->IsCertificate() && !c->signature_key->IsCertificate(), "nested certificate");
  FUZZ_CHECK(c->type == 1 || c->type == 2, "certificate type");
  (void)k.SignatureAlgorithms();
  (void)ssh::keys::SignatureAlgorithmForCert(k.Type());
  (void)k.Fingerprint();
  return 0;
}
