// Algorithm negotiation (RFC 4253 section 7.1): for each kind, the first
// algorithm on the client's list that is also on the server's.
#include "ssh/kex/negotiate.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "base/strings.h"
#include "ssh/crypto/packet_cipher.h"

namespace ssh::kex {
namespace {

// Names that signal extensions inside kex_algorithms (RFC 8308, OpenSSH
// PROTOCOL strict key exchange); they are never key-exchange methods.
constexpr std::array<std::string_view, 4> kPseudoKex = {
    "ext-info-c", "ext-info-s", "kex-strict-c-v00@openssh.com", "kex-strict-s-v00@openssh.com"};

bool isPseudoKex(std::string_view name) {
  return std::find(kPseudoKex.begin(), kPseudoKex.end(), name) != kPseudoKex.end();
}

// Walks the client's list in its own order and returns the first name that the server's list also
// holds, so the server's order has no effect: client {a, b} against server {b, a} gives a. An
// empty list on either side ends in the error.
base::Expected<std::string> pick(const char* kind, const std::vector<std::string>& client,
                                 const std::vector<std::string>& server, bool kex = false) {
  for (const auto& name : client) {
    // Without this skip, a marker present in both lists could be chosen as the method. Testing the
    // client's names is enough, since a result can only come from that list.
    if (kex && isPseudoKex(name)) continue;
    if (Contains(server, name)) return name;
  }
  // The payload holds its own copies of both lists, so it does not depend on the KEXINIT messages
  // staying alive.
  auto facts = std::make_shared<NoCommonAlgorithm>();
  facts->kind = kind;
  facts->client_offer = client;
  facts->server_offer = server;
  base::Error e(base::Sprintf("ssh: no common algorithm for %s; client offered: %s, server offered: %s", kind,
                              base::ListText(client).c_str(), base::ListText(server).c_str()),
                base::ErrorCode::kNoCommonAlgorithm);
  return base::Fail(std::move(e.WithPayload(std::move(facts))));
}

// A name that FindCipher does not know counts as not AEAD, which makes Negotiate ask for a MAC.
bool isAead(std::string_view cipher) {
  const crypto::CipherInfo* info = crypto::FindCipher(cipher);
  return info && info->aead;
}

}  // namespace

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The kinds run in a fixed order and the first one without a common name ends the call, so an
// error reports a single kind even when later ones would fail too.
base::Expected<Negotiated> Negotiate(const wire::KexInitMsg& client,
                                     const wire::KexInitMsg& server) {
  Negotiated n;
  TRY(n.kex, pick("key exchange", client.kex_algorithms, server.kex_algorithms, true));
  TRY(n.host_key,
      pick("host key", client.server_host_key_algorithms, server.server_host_key_algorithms));
  TRY(n.cipher_c2s, pick("client to server cipher", client.encryption_algorithms_client_to_server,
                         server.encryption_algorithms_client_to_server));
  TRY(n.cipher_s2c, pick("server to client cipher", client.encryption_algorithms_server_to_client,
                         server.encryption_algorithms_server_to_client));
  // Needs the ciphers picked above, and treats each direction on its own: with an AEAD cipher
  // towards the server and another kind back, only mac_s2c is filled. Peers that share no MAC can
  // still agree if both ciphers are AEAD.
  if (!isAead(n.cipher_c2s)) {
    TRY(n.mac_c2s, pick("client to server MAC", client.mac_algorithms_client_to_server,
                        server.mac_algorithms_client_to_server));
  }
  if (!isAead(n.cipher_s2c)) {
    TRY(n.mac_s2c, pick("server to client MAC", client.mac_algorithms_server_to_client,
                        server.mac_algorithms_server_to_client));
  }
  TRY(n.compression_c2s,
      pick("client to server compression", client.compression_algorithms_client_to_server,
           server.compression_algorithms_client_to_server));
  TRY(n.compression_s2c,
      pick("server to client compression", client.compression_algorithms_server_to_client,
           server.compression_algorithms_server_to_client));
  return n;
}

}  // namespace ssh::kex
