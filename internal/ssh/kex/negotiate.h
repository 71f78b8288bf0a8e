// Algorithm negotiation (RFC 4253 section 7.1): a pure function of the two
// KEXINIT messages.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/wire/messages.h"

namespace ssh::kex {

struct Negotiated {
  std::string kex;
  std::string host_key;
  std::string cipher_c2s;
  std::string cipher_s2c;
  std::string mac_c2s;  // empty when the cipher is AEAD
  std::string mac_s2c;
  std::string compression_c2s;
  std::string compression_s2c;
};

// What a failed negotiation found: the kind with nothing in common and both
// offers of it. Errors of Negotiate carry it as their payload.
struct NoCommonAlgorithm : base::ErrorPayload {
  std::string kind;  // "key exchange", "host key", "client to server cipher", ...
  std::vector<std::string> client_offer;
  std::vector<std::string> server_offer;

  // The side's own offer and its peer's, for the side that is the server
  // when server is true.
  const std::vector<std::string>& Ours(bool server) const { return server ? server_offer : client_offer; }
  const std::vector<std::string>& Peers(bool server) const { return server ? client_offer : server_offer; }
};

// The first algorithm of the client's list that the server also lists, for
// each kind. The pseudo-algorithms "ext-info-c", "ext-info-s",
// "kex-strict-c-v00@openssh.com" and "kex-strict-s-v00@openssh.com" never
// match as key-exchange methods. The MAC is not negotiated for an AEAD
// cipher (it is left empty). When nothing matches the error reads
// "ssh: no common algorithm for %s; client offered: %v, server offered: %v"
// with the kind ("key exchange", "host key", "client to server cipher", ...),
// ErrorCode::kNoCommonAlgorithm and a NoCommonAlgorithm payload.
base::Expected<Negotiated> Negotiate(const wire::KexInitMsg& client, const wire::KexInitMsg& server);

// Whether the list holds name.
bool Contains(const std::vector<std::string>& list, std::string_view name);

}  // namespace ssh::kex
