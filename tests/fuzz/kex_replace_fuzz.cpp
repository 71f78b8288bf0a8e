// A whole key exchange (RFC 4253 sections 4.2 and 7 to 9) between a client
// and a server Transport, with a relay in between that replaces one byte
// range of one direction's stream. Either both sides finish and agree on
// the session identifier and the algorithms, or at least one side fails;
// nothing hangs. When the relay changed nothing, both must finish. After a
// finished handshake one packet goes each way: what arrives is what was
// sent, or the reading side fails.
//
// Input: byte 0 (bit 0: the direction edited, client to server or back;
// the rest: key exchange and host-key algorithm of the client's offer),
// byte 1 (cipher and MAC), bytes 2-3 the offset (below 4096), byte 4 the
// number of bytes removed there, then the bytes put in their place.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "transport_pair.h"
#include "ssh/wire/messages.h"

namespace {

constexpr size_t kMaxReplacement = 1024;

// One name of table, or every default for the index past its end.
template <size_t N>
std::vector<std::string> Pick(const char* const (&table)[N], unsigned index) {
  index %= N + 1;
  if (index == N) return {};
  return {table[index]};
}

constexpr const char* kKex[] = {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                                "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"};
constexpr const char* kHostKeys[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                     "ecdsa-sha2-nistp521", "rsa-sha2-256", "rsa-sha2-512"};
constexpr const char* kCiphers[] = {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com",
                                    "aes256-gcm@openssh.com", "aes128-ctr", "aes256-ctr"};
constexpr const char* kMacs[] = {"hmac-sha2-256", "hmac-sha2-512", "hmac-sha2-256-etm@openssh.com",
                                 "hmac-sha2-512-etm@openssh.com"};

// Sends payload from one side and reads one packet on the other.
struct Ping {
  base::Bytes sent;
  std::optional<base::Expected<base::Bytes>> got;
};

// A named coroutine, not a lambda: g++ 12 gives two coroutine lambdas of
// one function the same symbol.
asio::awaitable<void> ReadPing(std::shared_ptr<ssh::Transport> to, Ping* ping) {
  ping->got = co_await to->ReadPacket();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  bool server_to_client = data[0] & 1;
  ssh::Algorithms algs;
  algs.kex = Pick(kKex, (data[0] >> 1) & 0x07);
  algs.host_keys = Pick(kHostKeys, (data[0] >> 4) & 0x0f);
  algs.ciphers = Pick(kCiphers, data[1] & 0x0f);
  algs.macs = Pick(kMacs, data[1] >> 4);
  fuzz::StreamEdit edit;
  edit.offset = (size_t{data[2]} << 8 | data[3]) & 0x0fff;
  edit.removed = data[4];
  edit.replacement.assign(data + 5, data + std::min(size, 5 + kMaxReplacement));

  std::optional<fuzz::StreamEdit> c2s, s2c;
  (server_to_client ? s2c : c2s) = std::move(edit);
  fuzz::TransportPair pair(algs, std::move(c2s), std::move(s2c));

  FUZZ_CHECK(pair.client_result && pair.server_result, "both handshakes end");
  bool client_ok = pair.client_result->has_value();
  bool server_ok = pair.server_result->has_value();
  if (!pair.Changed()) FUZZ_CHECK(client_ok && server_ok, "an unchanged stream completes the handshake");
  if (!client_ok || !server_ok) return 0;

  FUZZ_CHECK(!pair.client->SessionId().empty(), "session identifier set");
  FUZZ_CHECK(pair.client->SessionId() == pair.server->SessionId(), "both sides agree on the session identifier");
  const auto& nc = pair.client->Negotiated();
  const auto& ns = pair.server->Negotiated();
  FUZZ_CHECK(nc.kex == ns.kex && nc.host_key == ns.host_key && nc.cipher_c2s == ns.cipher_c2s &&
                 nc.cipher_s2c == ns.cipher_s2c,
             "both sides agree on the algorithms");
  FUZZ_CHECK(pair.client->StrictKex() == pair.server->StrictKex(), "both sides agree on strict key exchange");

  // One packet each way over the new keys.
  Ping up{ssh::wire::Encode(ssh::wire::ServiceRequestMsg{"ssh-userauth"}), std::nullopt};
  Ping down{ssh::wire::Encode(ssh::wire::ServiceAcceptMsg{"ssh-userauth"}), std::nullopt};
  for (auto [from, to, ping] : {std::tuple{pair.client, pair.server, &up}, std::tuple{pair.server, pair.client, &down}}) {
    (void)from->QueuePacket(ping->sent);
    asio::co_spawn(pair.io, ReadPing(to, ping), base::RethrowEscapes{});
  }
  pair.Settle([&] { return up.got.has_value() && down.got.has_value(); });
  FUZZ_CHECK(up.got && down.got, "both reads end");
  for (const Ping* ping : {&up, &down}) {
    if (*ping->got) FUZZ_CHECK(**ping->got == ping->sent, "a packet arrives as it was sent");
  }
  if (!pair.Changed()) FUZZ_CHECK(*up.got && *down.got, "an unchanged stream carries packets");
  return 0;
}
