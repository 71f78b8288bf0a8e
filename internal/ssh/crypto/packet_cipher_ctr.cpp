// aes128-ctr and aes256-ctr (RFC 4344 section 4: one counter stream for
// the whole direction) with hmac-sha2-256 or hmac-sha2-512 (RFC 6668).
// Encrypt-and-MAC (RFC 4253 section 6.4): the MAC is over uint32 seq and the
// plaintext packet, the length is encrypted with the first block.
// Encrypt-then-MAC (the -etm@openssh.com forms, OpenSSH PROTOCOL 1.5): the
// length stays in clear and the MAC is over uint32 seq, the length and the
// ciphertext, checked before anything is decrypted.
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "ssh/crypto/packet_cipher_internal.h"

namespace ssh::crypto::internal {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kMaxMac = 64;

class AesCtrHmac final : public FramedCipher {
 public:
  AesCtrHmac(const DirectionKeys& keys, const MacInfo& mac, const char* digest)
      : FramedCipher(kBlock, !mac.etm, mac.mac_len),
        etm_(mac.etm),
        mac_len_(mac.mac_len),
        ctx_(EVP_CIPHER_CTX_new()),
        hmac_(EVP_MAC_CTX_new(FetchedMac("HMAC"))) {
    if (!ctx_ || !hmac_ || mac_len_ > kMaxMac) std::abort();
    const EVP_CIPHER* cipher = keys.key.size() == 32 ? EVP_aes_256_ctr() : EVP_aes_128_ctr();
    CheckOk(EVP_EncryptInit_ex(ctx_.get(), cipher, nullptr, keys.key.data(), keys.iv.data()));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    CheckOk(EVP_MAC_init(hmac_.get(), keys.mac_key.data(), keys.mac_key.size(), params));
  }
  ~AesCtrHmac() override { OPENSSL_cleanse(first_block_.data(), first_block_.size()); }

  size_t HeaderSize() const override { return etm_ ? 4 : kBlock; }

  // Encrypt-and-MAC: decrypts the first block in place and keeps it, so that
  // Open continues the counter stream after it.
  Expected<uint32_t> DecryptLength(uint32_t seq, std::span<uint8_t> header) override {
    if (header.size() < HeaderSize()) return std::unexpected(MacFailure());
    if (!etm_) {
      crypt(header.data(), kBlock);
      std::memcpy(first_block_.data(), header.data(), kBlock);
      first_block_seq_ = seq;
      have_first_block_ = true;
    }
    uint32_t packet_length = LoadBe32(header.data());
    if (!lengthOk(packet_length)) return std::unexpected(MacFailure());
    return packet_length;
  }

 protected:
  void protect(uint32_t seq, std::span<uint8_t> packet) override {
    size_t n = packet.size() - mac_len_;
    if (etm_) {
      crypt(packet.data() + 4, n - 4);
      mac(seq, packet.first(n), packet.data() + n);
    } else {
      mac(seq, packet.first(n), packet.data() + n);
      crypt(packet.data(), n);
    }
  }

  Expected<uint32_t> unprotect(uint32_t seq, std::span<uint8_t> packet) override {
    std::array<uint8_t, kMaxMac> expected;
    if (etm_) {
      uint32_t packet_length = LoadBe32(packet.data());
      if (!sizeOk(packet_length, packet.size())) return std::unexpected(MacFailure());
      size_t n = 4 + size_t{packet_length};
      mac(seq, packet.first(n), expected.data());
      if (CRYPTO_memcmp(expected.data(), packet.data() + n, mac_len_) != 0)
        return std::unexpected(MacFailure());
      crypt(packet.data() + 4, packet_length);
      return packet_length;
    }
    if (packet.size() < kBlock) return std::unexpected(MacFailure());
    // The caller may pass the first block as DecryptLength left it or as
    // received; either way the stream has already moved past it.
    if (have_first_block_ && first_block_seq_ == seq)
      std::memcpy(packet.data(), first_block_.data(), kBlock);
    else
      crypt(packet.data(), kBlock);
    have_first_block_ = false;
    uint32_t packet_length = LoadBe32(packet.data());
    if (!sizeOk(packet_length, packet.size())) return std::unexpected(MacFailure());
    size_t n = 4 + size_t{packet_length};
    crypt(packet.data() + kBlock, n - kBlock);
    mac(seq, packet.first(n), expected.data());
    if (CRYPTO_memcmp(expected.data(), packet.data() + n, mac_len_) != 0)
      return std::unexpected(MacFailure());
    return packet_length;
  }

 private:
  void crypt(uint8_t* p, size_t n) {
    int outl = 0;
    CheckOk(EVP_EncryptUpdate(ctx_.get(), p, &outl, p, static_cast<int>(n)));
  }

  // HMAC(mac_key, uint32 seq || data); the keyed context is reset, not
  // re-keyed, for each packet.
  void mac(uint32_t seq, ByteView data, uint8_t* out) {
    uint8_t seq_bytes[4];
    StoreBe32(seq_bytes, seq);
    CheckOk(EVP_MAC_init(hmac_.get(), nullptr, 0, nullptr));
    CheckOk(EVP_MAC_update(hmac_.get(), seq_bytes, sizeof seq_bytes));
    CheckOk(EVP_MAC_update(hmac_.get(), data.data(), data.size()));
    size_t outl = 0;
    CheckOk(EVP_MAC_final(hmac_.get(), out, &outl, mac_len_));
  }

  bool etm_;
  size_t mac_len_;
  CipherCtxPtr ctx_;
  MacCtxPtr hmac_;
  std::array<uint8_t, kBlock> first_block_{};
  uint32_t first_block_seq_ = 0;
  bool have_first_block_ = false;
};

}  // namespace

std::unique_ptr<PacketCipher> NewAesCtrHmac(const DirectionKeys& keys, const MacInfo& mac,
                                            const char* digest) {
  return std::make_unique<AesCtrHmac>(keys, mac, digest);
}

}  // namespace ssh::crypto::internal
