// aes128-gcm@openssh.com and aes256-gcm@openssh.com (RFC 5647 as OpenSSH
// implements it): the packet_length travels in clear as additional
// authenticated data, the 12-byte nonce is a 4-byte fixed field and an 8-byte
// big-endian invocation counter incremented after every packet, and a
// 16-byte tag follows the ciphertext.
#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "ssh/crypto/packet_cipher_internal.h"

namespace ssh::crypto::internal {
namespace {

constexpr size_t kTagSize = 16;
constexpr size_t kIvSize = 12;

class AesGcm final : public FramedCipher {
 public:
  explicit AesGcm(const DirectionKeys& keys)
      : FramedCipher(16, false, kTagSize), ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_) std::abort();
    const EVP_CIPHER* cipher = keys.key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    CheckOk(EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, keys.key.data(), nullptr, 1));
    std::memcpy(iv_.data(), keys.iv.data(), kIvSize);
  }
  ~AesGcm() override { OPENSSL_cleanse(iv_.data(), iv_.size()); }

  size_t HeaderSize() const override { return 4; }

  Expected<uint32_t> DecryptLength(uint32_t, std::span<uint8_t> header) override {
    if (header.size() < 4) return std::unexpected(MacFailure());
    uint32_t packet_length = LoadBe32(header.data());
    if (!lengthOk(packet_length)) return std::unexpected(MacFailure());
    return packet_length;
  }

 protected:
  void protect(uint32_t, std::span<uint8_t> packet) override {
    size_t body = packet.size() - 4 - kTagSize;
    EVP_CIPHER_CTX* c = ctx_.get();
    CheckOk(EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv_.data(), 1));
    int outl = 0;
    CheckOk(EVP_EncryptUpdate(c, nullptr, &outl, packet.data(), 4));
    CheckOk(EVP_EncryptUpdate(c, packet.data() + 4, &outl, packet.data() + 4,
                              static_cast<int>(body)));
    CheckOk(EVP_EncryptFinal_ex(c, packet.data() + 4 + body, &outl));
    CheckOk(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, packet.data() + 4 + body));
    nextIv();
  }

  Expected<uint32_t> unprotect(uint32_t, std::span<uint8_t> packet) override {
    uint32_t packet_length = LoadBe32(packet.data());
    if (!sizeOk(packet_length, packet.size())) return std::unexpected(MacFailure());
    EVP_CIPHER_CTX* c = ctx_.get();
    uint8_t* body = packet.data() + 4;
    CheckOk(EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv_.data(), 0));
    nextIv();
    int outl = 0;
    CheckOk(EVP_DecryptUpdate(c, nullptr, &outl, packet.data(), 4));
    CheckOk(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, body + packet_length));
    CheckOk(EVP_DecryptUpdate(c, body, &outl, body, static_cast<int>(packet_length)));
    // The tag is checked (in constant time) by the final call; nothing of the
    // plaintext is looked at before it passes, and it is wiped if it fails.
    if (EVP_DecryptFinal_ex(c, body + packet_length, &outl) != 1) {
      OPENSSL_cleanse(body, packet_length);
      return std::unexpected(MacFailure());
    }
    return packet_length;
  }

 private:
  // The invocation counter is the last 8 bytes; it wraps without carrying
  // into the fixed field.
  void nextIv() {
    for (size_t i = kIvSize; i-- > 4;)
      if (++iv_[i] != 0) break;
  }

  CipherCtxPtr ctx_;
  std::array<uint8_t, kIvSize> iv_{};
};

}  // namespace

std::unique_ptr<PacketCipher> NewAesGcm(const DirectionKeys& keys) {
  return std::make_unique<AesGcm>(keys);
}

}  // namespace ssh::crypto::internal
