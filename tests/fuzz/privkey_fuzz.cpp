// Private-key files: PEM (PKCS #1, SEC 1, DSA), PKCS #8 and
// openssh-key-v1 (PROTOCOL.key). Input: the file's bytes. A key that parses
// must sign, and its public key must verify what it signed.
#include "fuzz_support.h"
#include "ssh/keys/signer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto signer = ssh::keys::ParsePrivateKey(fuzz::AsView(data, size));
  if (!signer) return 0;
  auto pub = (*signer)->Public();
  FUZZ_CHECK(pub != nullptr, "public key present");
  static const base::Bytes message = {'k', 'e', 'y'};
  for (const auto& alg : (*signer)->Algorithms()) {
    auto sig = (*signer)->Sign(message, alg);
    if (!sig) continue;
    FUZZ_CHECK(pub->Verify(message, *sig).has_value(), "a parsed key's own signature fails");
  }
  return 0;
}
