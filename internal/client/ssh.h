// The client's SSH connection to the tunnel server: dial, host-key check
// against a known-hosts file, public-key authentication as "tunnel".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "ssh/client.h"
#include "ssh/keys/signer.h"

namespace client {

// Bounds the TCP connect plus the SSH handshake of one attempt.
inline constexpr std::chrono::seconds kDialTimeout{30};

// The host key the server presented when the known-hosts check refused
// it: what the operator compares before listing it.
struct RefusedHostKey {
  std::string name;         // the name looked up: "host" for port 22, else "[host]:port"
  std::string type;         // the key format presented, e.g. "ssh-ed25519"
  std::string fingerprint;  // "SHA256:...", of the certified key for a certificate
};

// Connects to addr ("host:port", as configured), offering signers in
// order. Errors read "SSH dial %s: %w". ciphers, when not empty, replaces
// the default cipher preference. When the known-hosts check refuses the
// server's key and refused is not null, *refused says which key it was.
// Call from a coroutine on the session's strand.
asio::awaitable<base::Expected<std::shared_ptr<ssh::Connection>>> Connect(
    std::string addr, std::vector<std::shared_ptr<ssh::keys::Signer>> signers, std::string knownHostsPath,
    std::vector<std::string> ciphers = {}, std::optional<RefusedHostKey>* refused = nullptr);

}  // namespace client
