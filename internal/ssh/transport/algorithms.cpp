// Default algorithm lists.
#include "ssh/transport/algorithms.h"

#include "ssh/crypto/packet_cipher.h"
#include "ssh/kex/kex_method.h"
#include "ssh/keys/public_key.h"

namespace ssh {

namespace {

std::vector<std::string> without(std::vector<std::string> names, bool (*drop)(const std::string&)) {
  std::erase_if(names, drop);
  return names;
}

bool nistKex(const std::string& name) { return name.starts_with("ecdh-sha2-nistp"); }
// The hmac-* modes that MAC the plaintext (encrypt-and-MAC); the -etm forms stay.
bool encryptAndMac(const std::string& name) {
  return name.starts_with("hmac-") && !name.ends_with("-etm@openssh.com");
}

}  // namespace

Algorithms WithDefaults(Algorithms a, bool server) {
  if (a.kex.empty()) a.kex = server ? without(kex::SupportedKex(), nistKex) : kex::SupportedKex();
  if (a.host_keys.empty()) {
    // Certificates first, as OpenSSH orders them for a host it holds a CA
    // for: a server that has one proves its key by it, and a client whose
    // known-hosts file lists only the plain key still accepts the key a
    // certificate certifies. A server offers only what its keys can make.
    static const char* const kPlain[] = {"ssh-ed25519",         "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                         "ecdsa-sha2-nistp521", "rsa-sha2-512",        "rsa-sha2-256"};
    for (const char* p : kPlain) a.host_keys.push_back(keys::CertAlgorithmFor(p));
    a.host_keys.insert(a.host_keys.end(), std::begin(kPlain), std::end(kPlain));
  }
  if (a.ciphers.empty()) a.ciphers = crypto::SupportedCiphers();
  if (a.macs.empty()) a.macs = server ? without(crypto::SupportedMacs(), encryptAndMac) : crypto::SupportedMacs();
  return a;
}

}  // namespace ssh
