// Signature blobs (RFC 4253 section 6.6, RFC 5656 section 3.1.2, RFC 8332,
// RFC 8709) against fixed keys and fixed data. Input: the first byte picks
// the key, the rest is the signature blob. ECDSA signatures are randomised,
// so which blobs are valid cannot be predicted: the target looks for
// crashes, leaks and over-reads, and for a SHA-1 algorithm that verifies.
#include <string_view>

#include "fuzz_support.h"
#include "ssh/keys/public_key.h"
#include "ssh/wire/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& signers = fuzz::FixedSigners();
  const auto& signer = signers[data[0] % signers.size()];
  static const base::Bytes message = {'s', 'e', 's', 's', 'i', 'o', 'n'};
  base::ByteView sig = fuzz::AsView(data + 1, size - 1);
  auto ok = signer->Public()->Verify(message, sig);
  if (ok) {
    ssh::wire::Reader r(sig);
    auto alg = r.Text("algorithm");
    FUZZ_CHECK(alg.has_value() && *alg != "ssh-rsa" && *alg != "ssh-dss", "a SHA-1 signature verified");
  }
  return 0;
}
