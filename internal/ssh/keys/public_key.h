// Public keys in their SSH wire form (RFC 4253 section 6.6, RFC 5656,
// RFC 8709, RFC 8332) and OpenSSH certificates (PROTOCOL.certkeys), with
// signature verification.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/crypto/handles.h"
#include "ssh/keys/algorithm_names.h"

namespace ssh::keys {

using base::Bytes;
using base::ByteView;
using base::Expected;

class PublicKey;

// The fields of an OpenSSH certificate (PROTOCOL.certkeys).
struct Certificate {
  std::string cert_type_name;  // e.g. "ssh-ed25519-cert-v01@openssh.com"
  Bytes nonce;
  std::shared_ptr<const PublicKey> key;  // the certified plain key
  uint64_t serial = 0;
  uint32_t type = 0;  // 1 user, 2 host
  std::string key_id;
  std::vector<std::string> valid_principals;
  uint64_t valid_after = 0;
  uint64_t valid_before = 0;
  Bytes critical_options;  // raw, as in the certificate
  Bytes extensions;        // raw
  Bytes reserved;
  std::shared_ptr<const PublicKey> signature_key;  // the CA key; never a certificate
  Bytes signature;                                 // signature blob
};

// Immutable once built; shared freely across threads.
class PublicKey {
 public:
  // Parses a public-key blob: "ssh-ed25519", "ecdsa-sha2-nistp256/384/521",
  // "ssh-rsa", "ssh-dss" and their "-cert-v01@openssh.com" forms. The blob
  // must hold exactly the key's fields; ECDSA points are checked to lie on
  // the named curve; RSA moduli are bounded (2048..16384 bits, e odd,
  // 3 <= e < 2^24). A certificate's signature key must not itself be a
  // certificate, and its type must be user (1) or host (2). The CA
  // signature is not checked here (see VerifyCertificateSignature).
  static Expected<std::shared_ptr<const PublicKey>> Parse(ByteView blob);

  // Builds the plain public key of an EVP key (Ed25519, EC P-256/384/521,
  // RSA, DSA).
  static Expected<std::shared_ptr<const PublicKey>> FromPkey(std::shared_ptr<EVP_PKEY> pkey);

  // The key-format name, e.g. "ssh-rsa" or "ssh-rsa-cert-v01@openssh.com".
  const std::string& Type() const { return type_; }
  // The wire encoding (the blob parsed or built).
  const Bytes& Blob() const { return blob_; }
  bool IsCertificate() const { return cert_ != nullptr; }
  const Certificate* Cert() const { return cert_.get(); }
  // The key that verifies: this one, or the certified key of a certificate.
  const PublicKey& Underlying() const { return cert_ ? *cert_->key : *this; }
  EVP_PKEY* Pkey() const { return Underlying().pkey_.get(); }

  // Signature algorithms this key can verify, in preference order (the
  // accepted rows of kAlgorithmNames for its format): "ssh-ed25519";
  // "ecdsa-sha2-nistpN"; "rsa-sha2-512", "rsa-sha2-256". Never a SHA-1
  // algorithm ("ssh-rsa", "ssh-dss").
  std::vector<std::string> SignatureAlgorithms() const;

  // Verifies signature_blob (string algorithm, string signature; RFC 4253
  // section 6.6) over data. Fails unless the blob's algorithm is one of
  // SignatureAlgorithms() and the signature is valid. For a certificate the
  // certified key verifies. Failures carry ErrorCode::kAuth.
  Expected<void> Verify(ByteView data, ByteView signature_blob) const;

  // Equality of the wire encodings.
  bool operator==(const PublicKey& o) const { return blob_ == o.blob_; }

  // "type base64" (no comment, no line feed), the authorized-keys form.
  std::string AuthorizedKeyText() const;
  // "SHA256:..." fingerprint as ssh-keygen prints it.
  std::string Fingerprint() const;

 private:
  friend class PublicKeyBuilder;
  std::string type_;
  Bytes blob_;
  std::shared_ptr<EVP_PKEY> pkey_;
  std::shared_ptr<const Certificate> cert_;
};

// Checks the CA signature of a certificate (PROTOCOL.certkeys: over every
// field up to and including the signature key) with the signature key. Says
// nothing about validity dates, principals or whether the CA is trusted.
// Fails for a plain key, and for a CA that signed with a SHA-1 algorithm.
Expected<void> VerifyCertificateSignature(const PublicKey& cert);

// One critical option or extension of a certificate. value is the string
// the data holds (critical options carry one), empty when it holds none.
struct CertOption {
  std::string name;
  std::string value;
};
// The entries of Certificate::critical_options or ::extensions, in order.
std::vector<CertOption> CertOptions(ByteView raw);

// Checks a certificate for use at now (seconds since the epoch): the CA's
// signature, the type (1 user, 2 host), and valid_after <= now <
// valid_before. Says nothing about whether the CA is trusted, principals or
// options. Errors carry ErrorCode::kAuth and say what failed.
Expected<void> CheckCertificate(const PublicKey& cert, uint32_t type, uint64_t now);

// Whether name is one of the certificate's principals; an empty list
// admits any name (PROTOCOL.certkeys).
bool CertAdmitsPrincipal(const Certificate& cert, std::string_view name);

// Base64 (standard alphabet, padding required) of RFC 4648.
std::string Base64Encode(ByteView data);
Expected<Bytes> Base64Decode(std::string_view text);

}  // namespace ssh::keys
