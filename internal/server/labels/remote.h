// Running one command on the Swarm manager over SSH: one connection per
// command, public-key authentication, the manager's host key checked
// against a known-hosts file, an "exec" request, and the command's outcome.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds command_timeout{std::chrono::seconds(60)};
};

// Runs cmd; success when it exits with status 0. Errors: "SSH dial %s: %w"
// (address with ":22" added when remoteHost has no colon), "SSH session:
// %w", "remote cmd failed: %w (output: %s)" with the combined output. Each
// text of secrets is replaced by "[REDACTED]" wherever an error would show
// it. Runs on a strand of its own on executor ex.
asio::awaitable<base::Expected<void>> runRemote(asio::any_io_executor ex, const RemoteTarget& target,
                                                std::string cmd, std::vector<std::string> secrets = {});

// One run of a command as the route publisher needs to judge it: the
// output, or the error; and for an error whether the command may still
// have done its work on the manager. It may not when it never started (no
// connection, no session, the exec refused) or when docker answered with
// an exit status of its own (1 to 127: it refused the change); a time-out,
// a connection lost mid-command or a signal leave it unknown.
struct RemoteRun {
  base::Expected<std::string> output;
  bool may_have_run = false;
  // The command was refused for what it says: docker answered with an
  // exit status of 1 to 127, or the manager's sshd refused to run it.
  bool refused = false;
};

// Cancels the command a runCommand is waiting for: its connection is
// closed, and it reports a time-out. For one call at a time.
class RemoteCanceller {
 public:
  // Safe from any thread, before, during or after the call.
  void Cancel();
  // Used by runCommand: what Cancel does while the call runs; nullptr when
  // it has ended. False when Cancel came first.
  bool Arm(std::function<void()> cancel);

 private:
  std::mutex mu_;
  std::function<void()> cancel_;
  bool cancelled_ = false;
};

asio::awaitable<RemoteRun> runCommand(asio::any_io_executor ex, const RemoteTarget& target, std::string cmd,
                                      std::vector<std::string> secrets = {},
                                      std::shared_ptr<RemoteCanceller> canceller = nullptr);

}  // namespace server::labels
