// Bulk throughput of the packet ciphers: Seal then DecryptLength + Open of
// 32 KiB payloads, one direction, one thread, in MB/s of payload.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ssh/crypto/packet_cipher.h"

namespace {

using ssh::crypto::DirectionKeys;

DirectionKeys keysFor(const std::string& cipher, const std::string& mac) {
  DirectionKeys k;
  const auto* c = ssh::crypto::FindCipher(cipher);
  k.key = base::SecretBytes(c->key_len);
  k.iv = base::SecretBytes(c->iv_len);
  if (!c->aead) k.mac_key = base::SecretBytes(ssh::crypto::FindMac(mac)->key_len);
  for (size_t i = 0; i < k.key.size(); ++i) k.key.data()[i] = static_cast<uint8_t>(i);
  return k;
}

}  // namespace

int main() {
  const size_t kPayload = 32 * 1024;
  const size_t kTotal = size_t{1} << 30;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : ssh::crypto::SupportedCiphers()) {
    if (ssh::crypto::FindCipher(c)->aead)
      rows.emplace_back(c, "");
    else
      for (const auto& m : ssh::crypto::SupportedMacs()) rows.emplace_back(c, m);
  }
  // The payload and the packet buffer must not sit a multiple of 4 KiB apart:
  // the copy into the packet then suffers 4K aliasing and runs at a tenth of
  // its speed, which would measure the allocator instead of the ciphers.
  base::Bytes payload(kPayload, 0x5a);
  base::Bytes spacer(2000);
  base::Bytes wire;
  wire.reserve(kPayload + 256);
  for (const auto& [cipher, mac] : rows) {
    auto keys = keysFor(cipher, mac);
    auto tx = ssh::crypto::NewPacketCipher(cipher, mac, keys);
    auto rx = ssh::crypto::NewPacketCipher(cipher, mac, keys);
    if (!tx || !rx) return 1;
    auto start = std::chrono::steady_clock::now();
    uint32_t seq = 0;
    for (size_t done = 0; done < kTotal; done += kPayload, ++seq) {
      wire.clear();
      (*tx)->Seal(seq, payload, wire);
      auto len = (*rx)->DecryptLength(seq, std::span<uint8_t>(wire).first((*rx)->HeaderSize()));
      if (!len) return 2;
      auto p = (*rx)->Open(seq, std::span<uint8_t>(wire).first(4 + *len + (*rx)->MacSize()));
      if (!p || p->size() != kPayload) return 3;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-32s %-32s %8.0f MB/s\n", cipher.c_str(), mac.empty() ? "-" : mac.c_str(),
                kTotal / secs / 1e6);
  }
  return 0;
}
