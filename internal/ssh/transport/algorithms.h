// Algorithm preference lists and transport limits shared by both roles.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ssh {

inline constexpr const char* kDefaultVersion = "SSH-2.0-Quillmere_1.0";

struct Algorithms {
  std::vector<std::string> kex;
  std::vector<std::string> host_keys;  // host-key signature algorithms
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
};

// Fills empty lists with the library defaults. A server offers less by
// default than it supports: no NIST-curve key exchange and no
// encrypt-and-MAC modes, which audits of internet-facing servers flag. A
// client offers everything, so it still reaches older servers; either
// side can be given explicit lists.
Algorithms WithDefaults(Algorithms a, bool server = false);

struct TransportLimits {
  // Re-key after this many bytes in either direction, or this much time.
  uint64_t rekey_bytes = uint64_t{1} << 30;
  std::chrono::seconds rekey_interval{3600};
  // Outbound packets queued while a key exchange holds them back; writers
  // wait beyond this.
  size_t max_pending_packets = 64;
  // Lines before the identification line, and their length.
  size_t max_banner_lines = 1024;
};

}  // namespace ssh
