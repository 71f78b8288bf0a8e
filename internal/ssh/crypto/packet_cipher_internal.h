// Shared machinery of the packet ciphers (RFC 4253 section 6): the framing
// common to every mode (padding, length bounds, padding checks) in a base
// class, and the factories of the individual modes, one file each.
// Private to internal/ssh/crypto and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/crypto/handles.h"
#include "ssh/crypto/packet_cipher.h"

namespace ssh::crypto::internal {

using base::LoadBe32;
using base::StoreBe32;

// Aborts unless a libcrypto call on an already keyed context succeeded:
// such a call fails only when the process is broken.
void CheckOk(int ok);

// The one failure text of every inbound check, so that a peer learns nothing
// from which check failed.
base::Error MacFailure();

// Framing shared by all modes. A mode says how the length is read, how a
// framed packet is protected and how a received one is authenticated and
// decrypted; this class does padding, bounds and the padding checks.
class FramedCipher : public PacketCipher {
 public:
  // block_size: the padding alignment (at least 8). length_in_alignment:
  // whether the 4-byte packet_length counts towards it (false for AEAD and
  // encrypt-then-MAC modes, where the length is not part of the encryption).
  FramedCipher(size_t block_size, bool length_in_alignment, size_t mac_size);
  ~FramedCipher() override;

  size_t MacSize() const final { return mac_size_; }
  Expected<ByteView> Open(uint32_t seq, std::span<uint8_t> packet) final;
  void Seal(uint32_t seq, ByteView payload, Bytes& out) final;

  // Appends a packet whose body (padding_length, payload, padding) is given
  // as is, without any padding checks. For tests that need a well-protected
  // packet with a malformed body.
  void SealBody(uint32_t seq, ByteView body, Bytes& out);

 protected:
  // Whether a decrypted packet_length is acceptable: within bounds and
  // aligned. Callers return MacFailure() otherwise.
  bool lengthOk(uint32_t packet_length) const;
  // lengthOk, and packet holds exactly 4 + packet_length + MacSize() bytes.
  bool sizeOk(uint32_t packet_length, size_t packet_size) const;
  // Encrypts in place and writes the MAC: packet holds 4 + packet_length
  // plaintext bytes followed by MacSize() bytes of room.
  virtual void protect(uint32_t seq, std::span<uint8_t> packet) = 0;
  // Authenticates and decrypts in place a packet of 4 + packet_length +
  // MacSize() bytes whose size the caller has checked against its length.
  // Returns packet_length.
  virtual Expected<uint32_t> unprotect(uint32_t seq, std::span<uint8_t> packet) = 0;

 private:
  // Random padding, drawn from the DRBG in chunks.
  void randomPadding(std::span<uint8_t> out);

  size_t block_size_;
  bool length_in_alignment_;
  size_t mac_size_;
  std::array<uint8_t, 1024> pad_pool_{};  // wiped on destruction
  size_t pad_pool_used_ = sizeof(pad_pool_);
};

// The factories of the modes; key sizes are checked by NewPacketCipher.
std::unique_ptr<PacketCipher> NewChaCha20Poly1305(const DirectionKeys& keys);
std::unique_ptr<PacketCipher> NewAesGcm(const DirectionKeys& keys);
// digest: the OpenSSL name of the HMAC digest ("SHA256", "SHA512").
std::unique_ptr<PacketCipher> NewAesCtrHmac(const DirectionKeys& keys, const MacInfo& mac,
                                            const char* digest);

// The 16-byte OpenSSL "ChaCha20" IV for the original 64-bit-nonce ChaCha20
// that OpenSSH uses: the 64-bit block counter little-endian, then the 8-byte
// nonce as given.
std::array<uint8_t, 16> ChaChaIv(uint64_t block_counter, std::span<const uint8_t, 8> nonce);

// A fetched algorithm, shared by all instances (fetching is costly).
EVP_MAC* FetchedMac(const char* name);

}  // namespace ssh::crypto::internal
