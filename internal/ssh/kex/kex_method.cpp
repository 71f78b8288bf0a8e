// The key-exchange method table, the exchange hash and the key derivation
// (RFC 4253 sections 7.2 and 8, RFC 5656 section 4, RFC 8731 section 3).
#include "ssh/kex/kex_method.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "ssh/crypto/handles.h"
#include "ssh/kex/kex_internal.h"
#include "ssh/wire/codec.h"

namespace ssh::kex {
namespace {

// Maps method names to factories and turns an agreed secret into the exchange hash and the keys.
// One table serves both NewKexMethod and SupportedKex, so its order is the preference order and a
// listed name can always be looked up. The secret leaves SharedSecret as an mpint built by
// EncodeSharedSecret, enters ExchangeHash, and then goes with that hash into DeriveKey, called
// once for each IV or key.
struct KexRow {
  std::string_view name;
  std::unique_ptr<KexMethod> (*make)();
};

const KexRow kKexRows[] = {
    {"curve25519-sha256", [] { return internal::NewCurve25519(); }},
    {"curve25519-sha256@libssh.org", [] { return internal::NewCurve25519(); }},
    {"ecdh-sha2-nistp256", [] { return internal::NewEcdh("P-256", crypto::HashAlg::kSha256); }},
    {"ecdh-sha2-nistp384", [] { return internal::NewEcdh("P-384", crypto::HashAlg::kSha384); }},
    {"ecdh-sha2-nistp521", [] { return internal::NewEcdh("P-521", crypto::HashAlg::kSha512); }},
};

// Hashes s as an SSH string, length first: 300 bytes get the prefix 00 00 01 2c. Without the
// prefix, "ab" then "c" would hash the same as "a" then "bc".
void hashString(crypto::Hasher& h, ByteView s) {
  uint8_t len[4] = {static_cast<uint8_t>(s.size() >> 24), static_cast<uint8_t>(s.size() >> 16),
                    static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
  h.Update(len);
  h.Update(s);
}

}  // namespace

std::unique_ptr<KexMethod> NewKexMethod(std::string_view name) {
  for (const auto& r : kKexRows)
    if (r.name == name) return r.make();
  return nullptr;
}

std::vector<std::string> SupportedKex() {
  std::vector<std::string> out;
  for (const auto& r : kKexRows) out.emplace_back(r.name);
  return out;
}

Bytes ExchangeHash(crypto::HashAlg alg, std::string_view client_version,
                   std::string_view server_version, ByteView client_kexinit,
                   ByteView server_kexinit, ByteView host_key_blob, ByteView client_public,
                   ByteView server_public, const SecretBytes& shared_secret_mpint) {
  crypto::Hasher h(alg);
  hashString(h, base::AsBytes(client_version));
  hashString(h, base::AsBytes(server_version));
  hashString(h, client_kexinit);
  hashString(h, server_kexinit);
  hashString(h, host_key_blob);
  hashString(h, client_public);
  hashString(h, server_public);
  // Not through hashString: the mpint already carries its length, and a second prefix would give a
  // hash the peer does not share.
  h.Update(shared_secret_mpint.view());
  return h.Final();
}

SecretBytes DeriveKey(crypto::HashAlg alg, const SecretBytes& shared_secret_mpint, ByteView h,
                      char letter, ByteView session_id, size_t length) {
  const EVP_MD* md = crypto::HashMd(alg);
  size_t hash_len = crypto::HashSize(alg);
  crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  // Whole hash outputs, then cut to length: K1 = HASH(K || H || X ||
  // session_id), Kn = HASH(K || H || K1 || ... || Kn-1).
  SecretBytes out(((length + hash_len - 1) / hash_len) * hash_len);
  auto ok = [](int r) {
    if (r != 1) std::abort();
  };
  // Each round writes one hash output at offset done. With SHA-256, a length of 64 takes two
  // rounds; a length of 12 takes one, and 12 of its 32 bytes are kept. Length 0 runs no round.
  for (size_t done = 0; done < out.size(); done += hash_len) {
    ok(EVP_DigestInit_ex(ctx.get(), md, nullptr));
    ok(EVP_DigestUpdate(ctx.get(), shared_secret_mpint.data(), shared_secret_mpint.size()));
    ok(EVP_DigestUpdate(ctx.get(), h.data(), h.size()));
    if (done == 0) {
      ok(EVP_DigestUpdate(ctx.get(), &letter, 1));
      ok(EVP_DigestUpdate(ctx.get(), session_id.data(), session_id.size()));
    } else {
      // The first done bytes of out are exactly K1 up to the previous block, already joined.
      ok(EVP_DigestUpdate(ctx.get(), out.data(), done));
    }
    unsigned int n = 0;
    ok(EVP_DigestFinal_ex(ctx.get(), out.data() + done, &n));
  }
  SecretBytes result(ByteView(out.data(), length));
  return result;
}

namespace internal {

// The buffer is sized by MpintSize before PutMpint fills it. For example, 00 00 80 loses its
// zeros, gains one for the sign bit and becomes 00 00 00 02 00 80.
SecretBytes EncodeSharedSecret(ByteView magnitude) {
  SecretBytes out(wire::MpintSize(magnitude));
  wire::PutMpint(magnitude, std::span<uint8_t>(out.data(), out.size()));
  return out;
}

}  // namespace internal
}  // namespace ssh::kex
