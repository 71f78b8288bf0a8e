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
  std::vector<std::string> host_keys;  // host-key algorithms, certificate forms included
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
  // Reading from the peer stops while this much waits in the outbound
  // queue (each packet counted with a small overhead), so a peer that asks
  // for replies and never reads them cannot pile them up; it resumes once
  // the queue drains below the bound.
  size_t max_outbound_bytes = 8 * 1024 * 1024;
  // A peer whose outbound queue stays over that bound this long is cut off.
  std::chrono::milliseconds max_outbound_stall{std::chrono::seconds(30)};
};

}  // namespace ssh
