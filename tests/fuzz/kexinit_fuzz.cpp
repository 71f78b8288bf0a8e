// A peer's KEXINIT (RFC 4253 section 7.1): decoding and negotiation against
// this library's own offer, with the peer as client and as server.
// Input: the KEXINIT payload, message number included.
#include "fuzz_support.h"
#include "ssh/kex/negotiate.h"
#include "ssh/transport/algorithms.h"
#include "ssh/wire/messages.h"

namespace {

// The lists hold the library's defaults, with marker names that depend on the role appended to the
// key exchange list. Negotiation has to pass over these markers.
ssh::wire::KexInitMsg OwnOffer(bool server) {
  ssh::Algorithms a = ssh::WithDefaults({});
  ssh::wire::KexInitMsg m;
  m.kex_algorithms = a.kex;
  m.kex_algorithms.push_back(server ? "kex-strict-s-v00@openssh.com" : "kex-strict-c-v00@openssh.com");
  if (!server) m.kex_algorithms.push_back("ext-info-c");
  m.server_host_key_algorithms = a.host_keys;
  m.encryption_algorithms_client_to_server = a.ciphers;
  m.encryption_algorithms_server_to_client = a.ciphers;
  m.mac_algorithms_client_to_server = a.macs;
  m.mac_algorithms_server_to_client = a.macs;
  m.compression_algorithms_client_to_server = {"none"};
  m.compression_algorithms_server_to_client = {"none"};
  return m;
}

// c must be the client's offer and s the server's, in the same order as Negotiate takes them.
void CheckChoice(const ssh::kex::Negotiated& n, const ssh::wire::KexInitMsg& c,
                 const ssh::wire::KexInitMsg& s) {
  using ssh::kex::Contains;
  FUZZ_CHECK(Contains(c.kex_algorithms, n.kex) && Contains(s.kex_algorithms, n.kex), "kex offered by both");
  // rfind with position 0 can match only at the start, so this is a prefix test, while
  // "kex-strict" is refused anywhere in the name.
  FUZZ_CHECK(n.kex.find("kex-strict") == std::string::npos && n.kex.rfind("ext-info", 0) != 0,
             "pseudo-algorithm never chosen");
  FUZZ_CHECK(Contains(c.encryption_algorithms_client_to_server, n.cipher_c2s) &&
                 Contains(s.encryption_algorithms_client_to_server, n.cipher_c2s),
             "cipher offered by both");
  FUZZ_CHECK(Contains(c.server_host_key_algorithms, n.host_key) &&
                 Contains(s.server_host_key_algorithms, n.host_key),
             "host key offered by both");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto server_offer = OwnOffer(true);
  static const auto client_offer = OwnOffer(false);
  auto peer = ssh::wire::Decode<ssh::wire::KexInitMsg>(fuzz::AsView(data, size));
  if (!peer) return 0;
  // Encoding what was decoded and decoding it again changes nothing.
  base::Bytes again = ssh::wire::Encode(*peer);
  auto peer2 = ssh::wire::Decode<ssh::wire::KexInitMsg>(again);
  // The two encodings are compared with each other, not with the input bytes.
  FUZZ_CHECK(peer2.has_value() && ssh::wire::Encode(*peer2) == again, "kexinit re-encodes");
  // A failed negotiation is an accepted outcome, so only a successful one is checked.
  if (auto n = ssh::kex::Negotiate(*peer, server_offer)) CheckChoice(*n, *peer, server_offer);
  if (auto n = ssh::kex::Negotiate(client_offer, *peer)) CheckChoice(*n, client_offer, *peer);
  return 0;
}
