// Binary packet protection for one direction (RFC 4253 section 6): the
// ciphers chacha20-poly1305@openssh.com (PROTOCOL.chacha20poly1305),
// aes128-gcm@openssh.com and aes256-gcm@openssh.com (RFC 5647 as amended by
// OpenSSH), aes128-ctr and aes256-ctr (RFC 4344) with hmac-sha2-256 and
// hmac-sha2-512 (RFC 6668) or their -etm@openssh.com forms, and the
// unprotected "none" state before the first NEWKEYS.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ssh::crypto {

using base::Bytes;
using base::ByteView;
using base::Expected;
using base::SecretBytes;

// The largest packet_length accepted from a peer or produced locally.
inline constexpr uint32_t kMaxPacketLength = 256 * 1024 + 1024;

struct CipherInfo {
  std::string_view name;
  size_t key_len;
  size_t iv_len;
  size_t block_size;  // padding alignment (at least 8)
  bool aead;          // MAC implied; the negotiated MAC is ignored
};
struct MacInfo {
  std::string_view name;
  size_t key_len;
  size_t mac_len;
  bool etm;
};

// Lookups in the algorithm tables; nullptr for an unknown name.
const CipherInfo* FindCipher(std::string_view name);
const MacInfo* FindMac(std::string_view name);
// Names in this library's preference order.
std::vector<std::string> SupportedCiphers();
std::vector<std::string> SupportedMacs();

// The keys of one direction, derived by key exchange (RFC 4253 section 7.2).
struct DirectionKeys {
  SecretBytes iv;
  SecretBytes key;
  SecretBytes mac_key;
};

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;

  // Bytes to read before the packet length is known (4, or one cipher block
  // when the length is encrypted together with the start of the packet).
  virtual size_t HeaderSize() const = 0;
  // Bytes of MAC or tag that follow the 4 + packet_length bytes.
  virtual size_t MacSize() const = 0;
  // Reads packet_length from the first HeaderSize() bytes of a packet with
  // sequence number seq (decrypting in place where needed). Fails when the
  // length is out of bounds (< 5, > kMaxPacketLength, or misaligned), with
  // the same text as a MAC failure. Open continues from the state this
  // leaves, so both are called for each packet, in order. (AES-GCM orders
  // packets by its own invocation counter and does not use seq.)
  virtual Expected<uint32_t> DecryptLength(uint32_t seq, std::span<uint8_t> header) = 0;
  // Authenticates and decrypts the whole packet (4 + packet_length +
  // MacSize() bytes, header as passed to DecryptLength) in place, and
  // returns a view of the payload inside packet. Every failure (MAC, padding)
  // reads "ssh: MAC failure" with ErrorCode::kProtocol.
  virtual Expected<ByteView> Open(uint32_t seq, std::span<uint8_t> packet) = 0;
  // Appends the protected packet for payload (sequence number seq) to out,
  // with random padding of at least 4 bytes. A payload too large for
  // kMaxPacketLength is a caller bug (std::length_error).
  virtual void Seal(uint32_t seq, ByteView payload, Bytes& out) = 0;
};

// The unprotected state before the first NEWKEYS (block size 8, no MAC).
std::unique_ptr<PacketCipher> NewNoneCipher();

// A cipher for one direction. mac_name is ignored for AEAD ciphers. Fails
// for unknown names or keys of the wrong size.
Expected<std::unique_ptr<PacketCipher>> NewPacketCipher(std::string_view cipher_name,
                                                        std::string_view mac_name,
                                                        const DirectionKeys& keys);

}  // namespace ssh::crypto
