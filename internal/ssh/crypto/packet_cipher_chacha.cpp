// chacha20-poly1305@openssh.com (OpenSSH PROTOCOL.chacha20poly1305): the
// 64-byte key splits into K_2 (first half, payload and Poly1305 key) and K_1
// (second half, the 4-byte packet length); the nonce is the sequence number
// as a big-endian uint64; the tag covers the encrypted length and payload.
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <array>

#include "ssh/crypto/packet_cipher_internal.h"

namespace ssh::crypto::internal {

std::array<uint8_t, 16> ChaChaIv(uint64_t block_counter, std::span<const uint8_t, 8> nonce) {
  // OpenSSL's "ChaCha20" takes state words 12..15 as its IV, little-endian,
  // and carries a word-12 overflow into word 13. That is the original layout
  // with a 64-bit counter in words 12-13 and a 64-bit nonce in words 14-15.
  std::array<uint8_t, 16> iv{};
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(block_counter >> (8 * i));
  for (int i = 0; i < 8; ++i) iv[8 + i] = nonce[i];
  return iv;
}

namespace {

constexpr size_t kTagSize = 16;
constexpr size_t kPolyKeySize = 32;

class ChaCha20Poly1305 final : public FramedCipher {
 public:
  explicit ChaCha20Poly1305(const DirectionKeys& keys)
      : FramedCipher(8, false, kTagSize),
        main_(EVP_CIPHER_CTX_new()),
        header_(EVP_CIPHER_CTX_new()),
        poly_(EVP_MAC_CTX_new(FetchedMac("POLY1305"))) {
    if (!main_ || !header_ || !poly_) std::abort();
    const uint8_t* k = keys.key.data();
    CheckOk(EVP_EncryptInit_ex(main_.get(), EVP_chacha20(), nullptr, k, nullptr));
    CheckOk(EVP_EncryptInit_ex(header_.get(), EVP_chacha20(), nullptr, k + 32, nullptr));
  }
  ~ChaCha20Poly1305() override { OPENSSL_cleanse(poly_key_.data(), poly_key_.size()); }

  size_t HeaderSize() const override { return 4; }

  // The header stays encrypted: the tag is computed over the ciphertext.
  Expected<uint32_t> DecryptLength(uint32_t seq, std::span<uint8_t> header) override {
    if (header.size() < 4) return std::unexpected(MacFailure());
    uint32_t packet_length = plainLength(seq, header.data());
    if (!lengthOk(packet_length)) return std::unexpected(MacFailure());
    return packet_length;
  }

 protected:
  void protect(uint32_t seq, std::span<uint8_t> packet) override {
    size_t body = packet.size() - 4 - kTagSize;
    crypt(header_.get(), seq, 0, packet.data(), 4);
    makePolyKey(seq);
    crypt(main_.get(), seq, 1, packet.data() + 4, body);
    tag(packet.first(4 + body), packet.data() + 4 + body);
  }

  Expected<uint32_t> unprotect(uint32_t seq, std::span<uint8_t> packet) override {
    uint32_t packet_length = plainLength(seq, packet.data());
    if (!sizeOk(packet_length, packet.size())) return std::unexpected(MacFailure());
    makePolyKey(seq);
    std::array<uint8_t, kTagSize> expected;
    tag(packet.first(4 + packet_length), expected.data());
    if (CRYPTO_memcmp(expected.data(), packet.data() + 4 + packet_length, kTagSize) != 0)
      return std::unexpected(MacFailure());
    crypt(main_.get(), seq, 1, packet.data() + 4, packet_length);
    return packet_length;
  }

 private:
  // XORs n bytes at p with the key stream of ctx for nonce seq, starting at
  // block counter.
  static void crypt(EVP_CIPHER_CTX* ctx, uint32_t seq, uint64_t counter, uint8_t* p, size_t n) {
    std::array<uint8_t, 8> nonce{};
    StoreBe32(nonce.data() + 4, seq);
    std::array<uint8_t, 16> iv = ChaChaIv(counter, nonce);
    CheckOk(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()));
    int outl = 0;
    CheckOk(EVP_EncryptUpdate(ctx, p, &outl, p, static_cast<int>(n)));
  }

  uint32_t plainLength(uint32_t seq, const uint8_t* encrypted) {
    std::array<uint8_t, 4> len;
    std::copy(encrypted, encrypted + 4, len.begin());
    crypt(header_.get(), seq, 0, len.data(), len.size());
    return LoadBe32(len.data());
  }

  // The Poly1305 key: the first 32 bytes of K_2's key stream at block 0.
  void makePolyKey(uint32_t seq) {
    poly_key_.fill(0);
    crypt(main_.get(), seq, 0, poly_key_.data(), poly_key_.size());
  }

  void tag(ByteView data, uint8_t* out) {
    CheckOk(EVP_MAC_init(poly_.get(), poly_key_.data(), poly_key_.size(), nullptr));
    CheckOk(EVP_MAC_update(poly_.get(), data.data(), data.size()));
    size_t outl = 0;
    CheckOk(EVP_MAC_final(poly_.get(), out, &outl, kTagSize));
    OPENSSL_cleanse(poly_key_.data(), poly_key_.size());
  }

  CipherCtxPtr main_;
  CipherCtxPtr header_;
  MacCtxPtr poly_;
  std::array<uint8_t, kPolyKeySize> poly_key_{};
};

}  // namespace

std::unique_ptr<PacketCipher> NewChaCha20Poly1305(const DirectionKeys& keys) {
  return std::make_unique<ChaCha20Poly1305>(keys);
}

}  // namespace ssh::crypto::internal
