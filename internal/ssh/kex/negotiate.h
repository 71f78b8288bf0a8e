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

// The first algorithm of the client's list that the server also lists, for
// each kind. The pseudo-algorithms "ext-info-c", "ext-info-s",
// "kex-strict-c-v00@openssh.com" and "kex-strict-s-v00@openssh.com" never
// match as key-exchange methods. The MAC is not negotiated for an AEAD
// cipher (it is left empty). When nothing matches the error reads
// "ssh: no common algorithm for %s; client offered: %v, server offered: %v"
// with the kind ("key exchange", "host key", "client to server cipher", ...).
base::Expected<Negotiated> Negotiate(const wire::KexInitMsg& client, const wire::KexInitMsg& server);

// Whether the list holds name.
bool Contains(const std::vector<std::string>& list, std::string_view name);

}  // namespace ssh::kex
