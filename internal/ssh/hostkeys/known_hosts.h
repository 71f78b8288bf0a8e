// OpenSSH known-hosts files (sshd(8) SSH_KNOWN_HOSTS FILE FORMAT): host
// patterns (plain, hashed "|1|salt|hash", wildcards "*" and "?", negation
// "!"), the @revoked marker, key type, base64 key, comment.
#pragma once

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
// exactly the key; fails when the key is marked @revoked, when the name is
// not listed ("knownhosts: key is unknown") or listed only with other keys
// ("knownhosts: key mismatch"). An @revoked line refuses its key whatever
// host patterns it names; @cert-authority lines are not used (host
// certificates are not accepted). Errors carry ErrorCode::kHostKey.
base::Expected<void> CheckKnownHosts(std::string_view contents, std::string_view addr,
                                     const keys::PublicKey& key);

// Called during the handshake with the dialled address and the host key the
// server presented; an error ends the handshake.
using HostKeyCallback =
    std::function<base::Expected<void>(std::string_view addr, const keys::PublicKey& key)>;

// A callback that reads the file at path anew on every call; a missing or
// unreadable file fails the check.
HostKeyCallback KnownHostsCallback(std::string path);

}  // namespace ssh::hostkeys
