// The unprotected packets before the first NEWKEYS (RFC 4253 section 6:
// cipher "none", block size 8, no MAC).
#include "ssh/crypto/packet_cipher.h"
#include "ssh/crypto/packet_cipher_internal.h"

namespace ssh::crypto {
namespace {

// Frames packets with no encryption and no MAC, so the bytes pass through unchanged. DecryptLength
// takes the big-endian length from the 4-byte header and refuses one out of range; unprotect reads
// it again from the packet and checks it against the packet's size.
class NoneCipher final : public internal::FramedCipher {
 public:
  NoneCipher() : FramedCipher(8, true, 0) {}

  size_t HeaderSize() const override { return 4; }

  Expected<uint32_t> DecryptLength(uint32_t, std::span<uint8_t> header) override {
    // LoadBe32 reads four bytes, so a shorter header is refused first.
    if (header.size() < 4) return std::unexpected(internal::MacFailure());
    uint32_t packet_length = internal::LoadBe32(header.data());
    if (!lengthOk(packet_length)) return std::unexpected(internal::MacFailure());
    return packet_length;
  }

 protected:
  void protect(uint32_t, std::span<uint8_t>) override {}

  Expected<uint32_t> unprotect(uint32_t, std::span<uint8_t> packet) override {
    uint32_t packet_length = internal::LoadBe32(packet.data());
    if (!sizeOk(packet_length, packet.size())) return std::unexpected(internal::MacFailure());
    return packet_length;
  }
};

}  // namespace

std::unique_ptr<PacketCipher> NewNoneCipher() { return std::make_unique<NoneCipher>(); }

}  // namespace ssh::crypto
