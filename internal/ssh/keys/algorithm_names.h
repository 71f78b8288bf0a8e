// The public-key algorithm names this library knows (RFC 4253 section 6.6,
// RFC 5656 section 3.1, RFC 8709 section 4, RFC 8332, PROTOCOL.certkeys):
// one row per signature algorithm, in preference order, with the key
// format it verifies with, the certificate algorithm that stands for it and
// the digest it signs. Every list of host-key or user-authentication
// algorithms, the plain key types and the certificate names derive from
// these rows.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace ssh::keys {

// The ending of every certificate key format and algorithm name.
inline constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// The digest a signature algorithm signs. Ed25519 hashes inside the
// algorithm (RFC 8032), so it names none.
enum class SignatureDigest { kNone, kSha1, kSha256, kSha384, kSha512 };

struct AlgorithmName {
  std::string_view signature;    // in a signature blob: "rsa-sha2-256"
  std::string_view key_format;   // of the key blob that verifies it: "ssh-rsa"
  std::string_view certificate;  // the certificate algorithm: "rsa-sha2-256-cert-v01@openssh.com"
  std::string_view cert_format;  // that certificate's key format: "ssh-rsa-cert-v01@openssh.com"
  SignatureDigest digest;

  // SHA-1 algorithms are parsed, so that such keys can be named and refused,
  // but this library neither makes nor accepts their signatures.
  constexpr bool Accepted() const { return digest != SignatureDigest::kSha1; }
};

// Preference order: the order host-key algorithms are offered in and a
// key's signature algorithms are tried in.
inline constexpr AlgorithmName kAlgorithmNames[] = {
    {"ssh-ed25519", "ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519-cert-v01@openssh.com",
     SignatureDigest::kNone},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
     "ecdsa-sha2-nistp256-cert-v01@openssh.com", SignatureDigest::kSha256},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com",
     "ecdsa-sha2-nistp384-cert-v01@openssh.com", SignatureDigest::kSha384},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com",
     "ecdsa-sha2-nistp521-cert-v01@openssh.com", SignatureDigest::kSha512},
    {"rsa-sha2-512", "ssh-rsa", "rsa-sha2-512-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com",
     SignatureDigest::kSha512},
    {"rsa-sha2-256", "ssh-rsa", "rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com",
     SignatureDigest::kSha256},
    {"ssh-rsa", "ssh-rsa", "ssh-rsa-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", SignatureDigest::kSha1},
    {"ssh-dss", "ssh-dss", "ssh-dss-cert-v01@openssh.com", "ssh-dss-cert-v01@openssh.com", SignatureDigest::kSha1},
};

namespace algorithm_names_internal {
constexpr bool certOf(std::string_view cert, std::string_view plain) {
  return cert.size() == plain.size() + kCertSuffix.size() && cert.starts_with(plain) && cert.ends_with(kCertSuffix);
}
constexpr bool rowsConsistent() {
  for (const auto& a : kAlgorithmNames)
    if (!certOf(a.certificate, a.signature) || !certOf(a.cert_format, a.key_format)) return false;
  return true;
}
static_assert(rowsConsistent(), "a certificate name is its plain name with kCertSuffix");
}  // namespace algorithm_names_internal

// The row of a signature algorithm ("rsa-sha2-256"), or nullptr.
constexpr const AlgorithmName* FindSignatureAlgorithm(std::string_view signature) {
  for (const auto& a : kAlgorithmNames)
    if (a.signature == signature) return &a;
  return nullptr;
}

// The row of a certificate algorithm ("rsa-sha2-256-cert-v01@openssh.com"),
// or nullptr.
constexpr const AlgorithmName* FindCertAlgorithm(std::string_view certificate) {
  for (const auto& a : kAlgorithmNames)
    if (a.certificate == certificate) return &a;
  return nullptr;
}

// Whether t is a plain (non-certificate) key format: "ssh-ed25519",
// "ecdsa-sha2-nistp256/384/521", "ssh-rsa", "ssh-dss".
constexpr bool IsPlainKeyType(std::string_view t) {
  return std::any_of(std::begin(kAlgorithmNames), std::end(kAlgorithmNames),
                     [&](const AlgorithmName& a) { return a.key_format == t; });
}

// The plain key format a certificate key format is for
// ("ssh-rsa-cert-v01@openssh.com" -> "ssh-rsa"); "" for any other name.
constexpr std::string_view CertifiedKeyType(std::string_view cert_type) {
  if (!cert_type.ends_with(kCertSuffix)) return {};
  std::string_view plain = cert_type.substr(0, cert_type.size() - kCertSuffix.size());
  return IsPlainKeyType(plain) ? plain : std::string_view{};
}

// Whether t is a key format: a plain one or its certificate form.
constexpr bool IsKeyTypeName(std::string_view t) { return IsPlainKeyType(t) || !CertifiedKeyType(t).empty(); }

// Whether a host-key or user-authentication algorithm name is one this
// library accepts: an accepted signature algorithm or its certificate form.
constexpr bool IsAcceptedAlgorithm(std::string_view algorithm) {
  const AlgorithmName* a = FindSignatureAlgorithm(algorithm);
  if (!a) a = FindCertAlgorithm(algorithm);
  return a && a->Accepted();
}

// The accepted signature algorithms in preference order: "ssh-ed25519",
// "ecdsa-sha2-nistp256", ..., "rsa-sha2-512", "rsa-sha2-256". What a server
// lists in server-sig-algs (RFC 8308 section 3.1).
inline std::vector<std::string> AcceptedSignatureAlgorithms() {
  std::vector<std::string> out;
  for (const auto& a : kAlgorithmNames)
    if (a.Accepted()) out.emplace_back(a.signature);
  return out;
}

// The host-key algorithms in preference order: the certificate forms of
// the accepted signature algorithms, then those algorithms. Certificates
// come first, as OpenSSH orders them for a host it holds a CA for: a server
// that has one proves its key by it, and a client whose known-hosts file
// lists only the plain key still accepts the key a certificate certifies.
inline std::vector<std::string> HostKeyAlgorithms() {
  std::vector<std::string> out;
  for (const auto& a : kAlgorithmNames)
    if (a.Accepted()) out.emplace_back(a.certificate);
  for (const auto& a : kAlgorithmNames)
    if (a.Accepted()) out.emplace_back(a.signature);
  return out;
}

// The certificate algorithm names and the signature algorithm names they
// stand for in user authentication (PROTOCOL.certkeys):
// "rsa-sha2-256-cert-v01@openssh.com" <-> "rsa-sha2-256", and so on; ""
// when the name has no row.
inline std::string CertAlgorithmFor(std::string_view signature_algorithm) {
  const AlgorithmName* a = FindSignatureAlgorithm(signature_algorithm);
  return a ? std::string(a->certificate) : std::string();
}
inline std::string SignatureAlgorithmForCert(std::string_view cert_algorithm) {
  const AlgorithmName* a = FindCertAlgorithm(cert_algorithm);
  return a ? std::string(a->signature) : std::string();
}

// The signature algorithm a host-key or user-authentication algorithm
// signs with: the plain one for a certificate algorithm
// ("rsa-sha2-512-cert-v01@openssh.com" -> "rsa-sha2-512"); any other name
// as it is.
inline std::string SignatureAlgorithmFor(std::string_view algorithm) {
  const AlgorithmName* a = FindCertAlgorithm(algorithm);
  return std::string(a ? a->signature : algorithm);
}

// The key format a host-key or user-authentication algorithm name belongs
// to: "rsa-sha2-256" -> "ssh-rsa", "rsa-sha2-512-cert-v01@openssh.com" ->
// "ssh-rsa-cert-v01@openssh.com"; any other name as it is.
inline std::string KeyFormatForAlgorithm(std::string_view algorithm) {
  if (const AlgorithmName* a = FindCertAlgorithm(algorithm)) return std::string(a->cert_format);
  if (const AlgorithmName* a = FindSignatureAlgorithm(algorithm)) return std::string(a->key_format);
  return std::string(algorithm);
}

}  // namespace ssh::keys
