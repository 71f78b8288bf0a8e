// Message digests (SHA-256, SHA-384, SHA-512) through EVP, one-shot and
// incremental.
#pragma once

#include <openssl/evp.h>

#include "base/bytes.h"
#include "ssh/crypto/handles.h"

namespace ssh::crypto {

enum class HashAlg { kSha256, kSha384, kSha512 };

const EVP_MD* HashMd(HashAlg alg);
size_t HashSize(HashAlg alg);

base::Bytes Digest(HashAlg alg, base::ByteView data);

// Incremental hashing; Final may be called once.
class Hasher {
 public:
  explicit Hasher(HashAlg alg);
  void Update(base::ByteView data);
  base::Bytes Final();

 private:
  HashAlg alg_;
  MdCtxPtr ctx_;
};

}  // namespace ssh::crypto
