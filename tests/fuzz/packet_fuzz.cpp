// The binary packet decoder of one cipher mode (RFC 4253 section 6), fed
// the way the transport reads: DecryptLength on the first HeaderSize()
// bytes, the length bound checked before anything is sized from it, then
// Open on 4 + packet_length + MacSize() bytes, packet after packet.
//
// Input: the first byte picks the mode of the run.
//  even: the rest is the inbound byte stream, decoded packet by packet;
//  odd:  the rest is a payload (after two bytes naming a bit), sealed with
//        the same keys and then opened: it must come back unchanged, and
//        with the named bit flipped it must be refused (except for "none",
//        which has nothing to detect a flip with).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "ssh/crypto/packet_cipher.h"

namespace {

using ssh::crypto::PacketCipher;

ssh::crypto::DirectionKeys FixedKeys() {
  ssh::crypto::DirectionKeys keys;
  std::string_view cipher = FUZZ_CIPHER;
  std::string_view mac = FUZZ_MAC;
  if (cipher == "none") return keys;
  const auto* ci = ssh::crypto::FindCipher(cipher);
  FUZZ_CHECK(ci != nullptr, "cipher known");
  keys.key = base::SecretBytes(ci->key_len);
  keys.iv = base::SecretBytes(ci->iv_len);
  for (size_t i = 0; i < ci->key_len; ++i) keys.key.data()[i] = static_cast<uint8_t>(0x11 + i);
  for (size_t i = 0; i < ci->iv_len; ++i) keys.iv.data()[i] = static_cast<uint8_t>(0x77 ^ i);
  if (!mac.empty()) {
    const auto* mi = ssh::crypto::FindMac(mac);
    FUZZ_CHECK(mi != nullptr, "mac known");
    keys.mac_key = base::SecretBytes(mi->key_len);
    for (size_t i = 0; i < mi->key_len; ++i) keys.mac_key.data()[i] = static_cast<uint8_t>(0xa5 + 3 * i);
  }
  return keys;
}

std::unique_ptr<PacketCipher> NewCipher() {
  if (std::string_view(FUZZ_CIPHER) == "none") return ssh::crypto::NewNoneCipher();
  auto c = ssh::crypto::NewPacketCipher(FUZZ_CIPHER, FUZZ_MAC, FixedKeys());
  FUZZ_CHECK(c.has_value(), "cipher built");
  return std::move(*c);
}

// Reads packets from stream as Transport::readRawPacket does; returns the
// payloads opened before the first failure or the end of the bytes.
std::vector<base::Bytes> DecodeStream(PacketCipher& cipher, std::vector<uint8_t>& stream,
                                      bool* failed) {
  std::vector<base::Bytes> payloads;
  size_t pos = 0;
  uint32_t seq = 0;
  *failed = false;
  while (stream.size() - pos >= cipher.HeaderSize()) {
    auto len = cipher.DecryptLength(seq, std::span<uint8_t>(stream.data() + pos, cipher.HeaderSize()));
    if (!len) {
      *failed = true;
      break;
    }
    // The bound the transport relies on before it grows its buffer.
    FUZZ_CHECK(*len <= ssh::crypto::kMaxPacketLength, "length bounded by DecryptLength");
    size_t total = 4 + size_t{*len} + cipher.MacSize();
    if (stream.size() - pos < total) break;  // the transport would wait for more
    auto payload = cipher.Open(seq, std::span<uint8_t>(stream.data() + pos, total));
    if (!payload) {
      *failed = true;
      break;
    }
    FUZZ_CHECK(payload->data() >= stream.data() + pos &&
                   payload->data() + payload->size() <= stream.data() + pos + total,
               "payload inside the packet");
    payloads.emplace_back(payload->begin(), payload->end());
    pos += total;
    ++seq;
  }
  return payloads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool sealed_mode = data[0] & 1;
  if (!sealed_mode) {
    std::vector<uint8_t> stream(data + 1, data + size);
    auto cipher = NewCipher();
    bool failed = false;
    DecodeStream(*cipher, stream, &failed);
    return 0;
  }
  if (size < 3) return 0;
  uint16_t flip = static_cast<uint16_t>(data[1] << 8 | data[2]);
  base::ByteView payload(data + 3, size - 3);
  if (payload.empty() || payload.size() > 35000) return 0;
  auto sealer = NewCipher();
  base::Bytes wire;
  sealer->Seal(0, payload, wire);
  {
    std::vector<uint8_t> stream(wire.begin(), wire.end());
    auto opener = NewCipher();
    bool failed = false;
    auto out = DecodeStream(*opener, stream, &failed);
    FUZZ_CHECK(!failed && out.size() == 1, "sealed packet opens");
    FUZZ_CHECK(out[0] == base::Bytes(payload.begin(), payload.end()), "payload survives");
  }
  if (std::string_view(FUZZ_CIPHER) == "none") return 0;
  std::vector<uint8_t> stream(wire.begin(), wire.end());
  size_t bit = flip % (stream.size() * 8);
  stream[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  auto opener = NewCipher();
  bool failed = false;
  auto out = DecodeStream(*opener, stream, &failed);
  FUZZ_CHECK(out.empty(), "a flipped bit is never accepted");
  return 0;
}
