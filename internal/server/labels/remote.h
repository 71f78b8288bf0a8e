// Running one command on the Swarm manager over SSH: one connection per
// command, public-key authentication, the manager's host key checked
// against a known-hosts file, an "exec" request, and the command's outcome.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "ssh/keys/signer.h"

namespace server::labels {

struct RemoteTarget {
  std::string remoteHost;  // host, or host:port
  std::string remoteUser;
  std::shared_ptr<ssh::keys::Signer> signer;
  std::string knownHostsPath;
  // TCP connect plus SSH handshake, and the command itself.
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(15)};
  std::chrono::milliseconds commandTimeout{std::chrono::seconds(60)};
};

// Runs cmd; success when it exits with status 0. Errors: "SSH dial %s: %w"
// (address with ":22" added when remoteHost has no colon), "SSH session:
// %w", "remote cmd failed: %w (output: %s)" with the combined output. Each
// text of secrets is replaced by "[REDACTED]" wherever an error would show
// it. Runs on a strand of its own on executor ex.
asio::awaitable<base::Expected<void>> runRemote(asio::any_io_executor ex, const RemoteTarget& target,
                                                std::string cmd, std::vector<std::string> secrets = {});

}  // namespace server::labels
