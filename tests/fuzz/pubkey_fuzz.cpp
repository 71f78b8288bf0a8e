// Public-key blobs (RFC 4253 section 6.6, RFC 5656, RFC 8709, certificates
// of PROTOCOL.certkeys): parsing, the derived texts, and verification of a
// fixed signature over fixed data with whatever key parsed.
// Input: the blob.
#include "fuzz_support.h"
#include "ssh/keys/public_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto key = ssh::keys::PublicKey::Parse(fuzz::AsView(data, size));
  if (!key) return 0;
  const auto& k = **key;
  FUZZ_CHECK(k.Blob() == base::Bytes(data, data + size), "blob kept as parsed");
  (void)k.Fingerprint();
  (void)k.AuthorizedKeyText();
  // The signer's own signature was made with another key: never valid.
  static const base::Bytes message = {'f', 'u', 'z', 'z'};
  for (const auto& signer : fuzz::FixedSigners()) {
    if (*signer->Public() == k.Underlying()) continue;
    for (const auto& alg : signer->Algorithms()) {
      auto sig = signer->Sign(message, alg);
      if (!sig) continue;
      FUZZ_CHECK(!k.Verify(message, *sig).has_value(), "another key's signature verifies");
      break;
    }
  }
  // Reparsing the blob gives the same key.
  auto again = ssh::keys::PublicKey::Parse(k.Blob());
  FUZZ_CHECK(again.has_value() && **again == k, "blob reparses");
  return 0;
}
