// Default algorithm lists.
#include "ssh/transport/algorithms.h"

#include "ssh/crypto/packet_cipher.h"
#include "ssh/kex/kex_method.h"
#include "ssh/keys/algorithm_names.h"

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
  // A server offers only what its keys can make of these.
  if (a.host_keys.empty()) a.host_keys = keys::HostKeyAlgorithms();
  if (a.ciphers.empty()) a.ciphers = crypto::SupportedCiphers();
  if (a.macs.empty()) a.macs = server ? without(crypto::SupportedMacs(), encryptAndMac) : crypto::SupportedMacs();
  return a;
}

}  // namespace ssh
