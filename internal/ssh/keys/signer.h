// Signers: a private key that offers its public key (or a certificate) and
// signs, and the parsing of private-key files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/keys/public_key.h"

namespace ssh::keys {

class Signer {
 public:
  virtual ~Signer() = default;
  // The key offered to the peer: the plain public key, or a certificate.
  virtual std::shared_ptr<const PublicKey> Public() const = 0;
  // Algorithm names to offer, in preference order. For a plain key the
  // signature algorithms ("rsa-sha2-512", "rsa-sha2-256", "ssh-ed25519",
  // "ecdsa-sha2-nistp256", ...); for a certificate signer the certificate
  // algorithms ("rsa-sha2-512-cert-v01@openssh.com", ...). A DSA key yields
  // "ssh-dss", which this library's verifiers never accept and which Sign
  // refuses too (it would be a SHA-1 signature).
  virtual std::vector<std::string> Algorithms() const = 0;
  // Signs data and returns the signature blob (string algorithm, string
  // signature). algorithm is a signature algorithm ("rsa-sha2-256", never a
  // certificate name). Fails for an algorithm the key cannot make.
  virtual Expected<Bytes> Sign(ByteView data, std::string_view algorithm) const = 0;
};

// Parses private-key bytes: the first PEM block is used, text before it is
// ignored. Accepted: "RSA PRIVATE KEY", "EC PRIVATE KEY", "DSA PRIVATE KEY",
// "PRIVATE KEY" (PKCS #8 RSA, ECDSA, Ed25519) and "OPENSSH PRIVATE KEY"
// (unencrypted, one key: ssh-rsa, ssh-ed25519, ecdsa-sha2-nistp256/384/521).
// Errors: "ssh: no key found", "ssh: this private key is passphrase
// protected", "ssh: unsupported key type %q" (block type), "ssh: unhandled
// key type", "ssh: multi-key files are not supported".
Expected<std::shared_ptr<Signer>> ParsePrivateKey(ByteView data);

// A signer that offers cert and signs with signer's key. Fails when cert is
// not a certificate or its certified key is not signer's public key.
Expected<std::shared_ptr<Signer>> NewCertSigner(std::shared_ptr<const PublicKey> cert,
                                                std::shared_ptr<Signer> signer);

// Fresh keys, for tests and tools.
enum class KeyKind { kEd25519, kEcdsaP256, kEcdsaP384, kEcdsaP521, kRsa2048, kRsa3072 };
Expected<std::shared_ptr<Signer>> GenerateKey(KeyKind kind);

}  // namespace ssh::keys
