// Default algorithm lists.
#include "ssh/transport/algorithms.h"

#include "ssh/crypto/packet_cipher.h"
#include "ssh/kex/kex_method.h"

namespace ssh {

Algorithms WithDefaults(Algorithms a) {
  if (a.kex.empty()) a.kex = kex::SupportedKex();
  if (a.host_keys.empty())
    a.host_keys = {"ssh-ed25519",         "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                   "ecdsa-sha2-nistp521", "rsa-sha2-512",        "rsa-sha2-256"};
  if (a.ciphers.empty()) a.ciphers = crypto::SupportedCiphers();
  if (a.macs.empty()) a.macs = crypto::SupportedMacs();
  return a;
}

}  // namespace ssh
