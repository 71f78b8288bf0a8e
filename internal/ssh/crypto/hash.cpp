// EVP digests.
#include "ssh/crypto/hash.h"

#include <cstdlib>

namespace ssh::crypto {

const EVP_MD* HashMd(HashAlg alg) {
  switch (alg) {
    case HashAlg::kSha256: return EVP_sha256();
    case HashAlg::kSha384: return EVP_sha384();
    case HashAlg::kSha512: return EVP_sha512();
  }
  // Reached only by a value outside the three enumerators, since each of those returns above.
  return EVP_sha256();
}

size_t HashSize(HashAlg alg) { return static_cast<size_t>(EVP_MD_get_size(HashMd(alg))); }

base::Bytes Digest(HashAlg alg, base::ByteView data) {
  base::Bytes out(HashSize(alg));
  unsigned int n = 0;
  // EVP_Digest takes no output capacity, so the buffer must already have the digest's full size. A
  // libcrypto failure aborts, so callers get a complete digest or none.
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, HashMd(alg), nullptr) != 1) std::abort();
  out.resize(n);
  return out;
}

Hasher::Hasher(HashAlg alg) : alg_(alg), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), HashMd(alg), nullptr) != 1) std::abort();
}

void Hasher::Update(base::ByteView data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) std::abort();
}

base::Bytes Hasher::Final() {
  base::Bytes out(HashSize(alg_));
  unsigned int n = 0;
  // This finalizes the context and nothing here initializes it again, so Update must not follow
  // either.
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1) std::abort();
  out.resize(n);
  return out;
}

}  // namespace ssh::crypto
