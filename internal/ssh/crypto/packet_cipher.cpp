// The cipher and MAC tables, and the packet framing shared by every mode
// (RFC 4253 section 6: packet_length, padding_length, payload, random
// padding, MAC).
#include "ssh/crypto/packet_cipher.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "ssh/crypto/packet_cipher_internal.h"
#include "ssh/crypto/random.h"

namespace ssh::crypto {
namespace {

using Factory = std::unique_ptr<PacketCipher> (*)(const DirectionKeys&, const MacInfo*,
                                                  const char* digest);

// FindCipher hands out pointers to info, so the rows have to outlive every caller; the table's
// static storage ensures that.
struct CipherRow {
  CipherInfo info;
  Factory make;
  // AES-GCM: first in the preference order only where the CPU has AES and
  // carry-less multiply instructions (see hasAesGcmHardware).
  bool wants_aes_hardware;
};

struct MacRow {
  MacInfo info;
  const char* digest;
};

// In preference order where the CPU lacks AES instructions.
const CipherRow kCipherRows[] = {
    {{"chacha20-poly1305@openssh.com", 64, 0, 8, true},
     [](const DirectionKeys& k, const MacInfo*, const char*) {
       return internal::NewChaCha20Poly1305(k);
     },
     false},
    {{"aes128-gcm@openssh.com", 16, 12, 16, true},
     [](const DirectionKeys& k, const MacInfo*, const char*) { return internal::NewAesGcm(k); },
     true},
    {{"aes256-gcm@openssh.com", 32, 12, 16, true},
     [](const DirectionKeys& k, const MacInfo*, const char*) { return internal::NewAesGcm(k); },
     true},
    {{"aes128-ctr", 16, 16, 16, false},
     [](const DirectionKeys& k, const MacInfo* m, const char* d) {
       // Dereferencing m relies on the row's aead flag being false: NewPacketCipher passes a null
       // MacInfo and digest to aead rows only.
       return internal::NewAesCtrHmac(k, *m, d);
     },
     false},
    {{"aes256-ctr", 32, 16, 16, false},
     [](const DirectionKeys& k, const MacInfo* m, const char* d) {
       return internal::NewAesCtrHmac(k, *m, d);
     },
     false},
};

// SupportedMacs returns the names in this order, so moving a row changes the preference:
// encrypt-then-MAC forms come first.
const MacRow kMacRows[] = {
    {{"hmac-sha2-256-etm@openssh.com", 32, 32, true}, "SHA256"},
    {{"hmac-sha2-512-etm@openssh.com", 64, 64, true}, "SHA512"},
    {{"hmac-sha2-256", 32, 32, false}, "SHA256"},
    {{"hmac-sha2-512", 64, 64, false}, "SHA512"},
};

const CipherRow* findCipherRow(std::string_view name) {
  for (const auto& r : kCipherRows)
    if (r.info.name == name) return &r;
  return nullptr;
}

const MacRow* findMacRow(std::string_view name) {
  for (const auto& r : kMacRows)
    if (r.info.name == name) return &r;
  return nullptr;
}

// AES-GCM beats ChaCha20-Poly1305 only with AES and carry-less multiply
// instructions; without them it is both slower and prone to cache timing.
bool hasAesGcmHardware() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Feature bits are in leaf 1; __get_cpuid returns 0 when the CPU lacks that leaf, which counts
  // as no hardware support.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_AES) != 0 && (c & bit_PCLMUL) != 0;
#elif defined(__aarch64__) && defined(__linux__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
  // On other platforms the table order stands; AES-GCM is still offered, only after
  // ChaCha20-Poly1305.
  return false;
#endif
}

}  // namespace

const CipherInfo* FindCipher(std::string_view name) {
  const CipherRow* r = findCipherRow(name);
  return r ? &r->info : nullptr;
}

const MacInfo* FindMac(std::string_view name) {
  const MacRow* r = findMacRow(name);
  return r ? &r->info : nullptr;
}

std::vector<std::string> SupportedCiphers() {
  // Probed once, on the first call, and reused for the life of the process.
  static const bool gcm_first = hasAesGcmHardware();
  std::vector<const CipherRow*> rows;
  for (const auto& r : kCipherRows) rows.push_back(&r);
  // The partition is stable, so each group keeps its table order. With hardware support the result
  // is aes128-gcm, aes256-gcm, chacha20-poly1305, aes128-ctr, aes256-ctr. It reorders pointers
  // because the table itself is const.
  if (gcm_first)
    std::stable_partition(rows.begin(), rows.end(), [](const CipherRow* r) { return r->wants_aes_hardware; });
  std::vector<std::string> out;
  for (const CipherRow* r : rows) out.emplace_back(r->info.name);
  return out;
}

std::vector<std::string> SupportedMacs() {
  std::vector<std::string> out;
  for (const auto& r : kMacRows) out.emplace_back(r.info.name);
  return out;
}

Expected<std::unique_ptr<PacketCipher>> NewPacketCipher(std::string_view cipher_name,
                                                        std::string_view mac_name,
                                                        const DirectionKeys& keys) {
  const CipherRow* c = findCipherRow(cipher_name);
  if (!c) return base::Fail("ssh: unknown cipher " + std::string(cipher_name));
  // An iv_len of 0, as in the ChaCha20 row, skips the IV check, so any IV size passes there. The
  // mode constructors read key and IV by fixed offsets and lengths and depend on this check.
  if (keys.key.size() != c->info.key_len || (c->info.iv_len && keys.iv.size() != c->info.iv_len))
    return base::Fail("ssh: wrong key or IV size for " + std::string(cipher_name));
  // Returning before the MAC lookup means an unknown mac_name or an odd mac_key size is no error
  // for an AEAD cipher.
  if (c->info.aead) return c->make(keys, nullptr, nullptr);
  const MacRow* m = findMacRow(mac_name);
  if (!m) return base::Fail("ssh: unknown MAC " + std::string(mac_name));
  if (keys.mac_key.size() != m->info.key_len)
    return base::Fail("ssh: wrong key size for " + std::string(mac_name));
  return c->make(keys, &m->info, m->digest);
}

namespace internal {

// libcrypto reports success as exactly 1, so both 0 and negative results abort.
void CheckOk(int ok) {
  if (ok != 1) std::abort();
}

base::Error MacFailure() { return base::Error("ssh: MAC failure", base::ErrorCode::kProtocol); }

// Each algorithm is fetched on first use and kept in a function-local static, which C++
// initializes once even with concurrent callers. The returned pointer is borrowed and must not be
// freed. A name other than these two aborts.
EVP_MAC* FetchedMac(const char* name) {
  if (std::strcmp(name, "HMAC") == 0) {
    static const MacPtr hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!hmac) std::abort();
    return hmac.get();
  }
  if (std::strcmp(name, "POLY1305") == 0) {
    static const MacPtr poly(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
    if (!poly) std::abort();
    return poly.get();
  }
  std::abort();
}

FramedCipher::FramedCipher(size_t block_size, bool length_in_alignment, size_t mac_size)
    : block_size_(std::max<size_t>(block_size, 8)),
      length_in_alignment_(length_in_alignment),
      mac_size_(mac_size) {}

FramedCipher::~FramedCipher() { OPENSSL_cleanse(pad_pool_.data(), pad_pool_.size()); }

bool FramedCipher::lengthOk(uint32_t packet_length) const {
  // padding_length and at least 4 bytes of padding.
  if (packet_length < 5 || packet_length > kMaxPacketLength) return false;
  // The bounds check above has to come first: it keeps this 32-bit addition from wrapping. With
  // 16-byte blocks, a length of 28 is aligned when the length field counts (28 + 4 = 32), while 32
  // is aligned when it does not.
  size_t aligned = packet_length + (length_in_alignment_ ? 4 : 0);
  return aligned % block_size_ == 0;
}

bool FramedCipher::sizeOk(uint32_t packet_length, size_t packet_size) const {
  // Widening to size_t keeps the sum out of 32-bit arithmetic. With a 16-byte tag, a packet_length
  // of 32 needs a packet of exactly 52 bytes.
  return lengthOk(packet_length) && packet_size == 4 + size_t{packet_length} + mac_size_;
}

void FramedCipher::randomPadding(std::span<uint8_t> out) {
  // The pool starts out marked as fully used, so the first call fills it. A request larger than
  // the remainder discards the remainder: with 1020 bytes used, asking for 8 drops the last 4 and
  // refills. Requests must fit the 1024-byte pool; Seal asks for at most block_size_ + 3.
  if (out.size() > pad_pool_.size() - pad_pool_used_) {
    RandomBytes(pad_pool_);
    pad_pool_used_ = 0;
  }
  std::memcpy(out.data(), pad_pool_.data() + pad_pool_used_, out.size());
  pad_pool_used_ += out.size();
}

void FramedCipher::Seal(uint32_t seq, ByteView payload, Bytes& out) {
  size_t unpadded = 1 + payload.size() + (length_in_alignment_ ? 4 : 0);
  // Padding ends up between 4 and block_size_ + 3. For a 10-byte payload, 16-byte blocks and a
  // counted length field, unpadded is 15 and padding 1, which is raised to 17; packet_length is
  // then 28, and 4 + 28 fills two blocks.
  size_t padding = block_size_ - unpadded % block_size_;
  if (padding < 4) padding += block_size_;
  size_t packet_length = 1 + payload.size() + padding;
  // Thrown before out is resized, so the caller's buffer is unchanged on failure.
  if (packet_length > kMaxPacketLength) throw std::length_error("ssh: payload too large");
  size_t start = out.size();
  // The resize may reallocate, so p is taken only afterwards and payload must not point into out.
  out.resize(start + 4 + packet_length + mac_size_);
  uint8_t* p = out.data() + start;
  StoreBe32(p, static_cast<uint32_t>(packet_length));
  p[4] = static_cast<uint8_t>(padding);
  if (!payload.empty()) std::memcpy(p + 5, payload.data(), payload.size());
  randomPadding(std::span<uint8_t>(p + 5 + payload.size(), padding));
  // Must come last: protect encrypts in place and computes the MAC, so length, padding and payload
  // have to be complete.
  protect(seq, std::span<uint8_t>(p, 4 + packet_length + mac_size_));
}

void FramedCipher::SealBody(uint32_t seq, ByteView body, Bytes& out) {
  size_t start = out.size();
  out.resize(start + 4 + body.size() + mac_size_);
  uint8_t* p = out.data() + start;
  // The body size goes out as packet_length without the limit or alignment that Seal applies, so a
  // receiver's sizeOk can still reject the packet.
  StoreBe32(p, static_cast<uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(p + 4, body.data(), body.size());
  protect(seq, std::span<uint8_t>(p, 4 + body.size() + mac_size_));
}

Expected<ByteView> FramedCipher::Open(uint32_t seq, std::span<uint8_t> packet) {
  // The smallest packet has the length field, padding_length, 4 bytes of padding and the MAC.
  // Checking this first lets unprotect read the length field without a test of its own.
  if (packet.size() < 4 + mac_size_ + 5) return std::unexpected(MacFailure());
  TRY(uint32_t packet_length, unprotect(seq, packet));
  // Read only after unprotect has succeeded, when this byte is both decrypted and, in modes with a
  // MAC, authenticated.
  uint8_t padding = packet[4];
  // The upper bound keeps the subtraction below from wrapping. With packet_length 28, padding 17
  // leaves a 10-byte payload, 27 leaves an empty one and 28 is rejected.
  if (padding < 4 || padding >= packet_length) return std::unexpected(MacFailure());
  // The view points into the caller's packet buffer, so it is valid only while that buffer is
  // neither freed nor overwritten.
  return ByteView(packet.data() + 5, packet_length - 1 - padding);
}

}  // namespace internal
}  // namespace ssh::crypto
