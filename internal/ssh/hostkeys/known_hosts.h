// OpenSSH known-hosts files (sshd(8) SSH_KNOWN_HOSTS FILE FORMAT): host
// patterns (plain, hashed "|1|salt|hash", wildcards "*" and "?", negation
// "!"), the @revoked and @cert-authority markers, key type, base64 key,
// comment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/keys/public_key.h"

namespace ssh::hostkeys {

// The name looked up for a dialled address "host:port" (host may be
// bracketed): the bare host for port 22, "[host]:port" otherwise. An address
// without a port is looked up as written.
std::string KnownHostsName(std::string_view addr);

// Checks key for the address against the text of a known-hosts file.
// Passes when a non-revoked entry whose patterns match the name lists
// exactly the key; fails when the key is marked @revoked
// (ErrorCode::kHostKeyRevoked), when the name is not listed ("knownhosts:
// key is unknown", kHostKeyUnknown) or listed only with other keys
// ("knownhosts: key mismatch", kHostKeyMismatch). An @revoked line refuses
// its key whatever host patterns it names.
//
// A host certificate passes when a @cert-authority line whose patterns
// match the name lists its CA key, and at now (seconds since the epoch) it
// is a valid host certificate signed by that CA, with the bare host (no
// brackets, no port) among its principals (or none listed) and no critical
// options. Otherwise its certified key is checked as a plain key against
// the ordinary lines, as OpenSSH does; when that fails too, the error
// reads "knownhosts: key is unknown; host certificate refused: REASON"
// (or "key mismatch; ..."), with the code of the plain verdict. A
// certificate whose certified key is revoked fails as "knownhosts: key is
// revoked", one whose CA key is revoked with "knownhosts: host certificate
// refused: its CA key is revoked", both kHostKeyRevoked. Without now, the
// current time.
base::Expected<void> CheckKnownHosts(std::string_view contents, std::string_view addr,
                                     const keys::PublicKey& key, uint64_t now);
base::Expected<void> CheckKnownHosts(std::string_view contents, std::string_view addr,
                                     const keys::PublicKey& key);

// Called during the handshake with the dialled address and the host key the
// server presented; an error ends the handshake.
using HostKeyCallback =
    std::function<base::Expected<void>(std::string_view addr, const keys::PublicKey& key)>;

// A callback that reads the file at path anew on every call; a missing or
// unreadable file fails the check with ErrorCode::kHostKey.
HostKeyCallback KnownHostsCallback(std::string path);

}  // namespace ssh::hostkeys
