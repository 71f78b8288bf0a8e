// The remote command runner, over the project's SSH client.
#include "server/labels/remote.h"

#include <cstring>
#include <optional>

#include "base/deadline.h"
#include "base/strings.h"
#include "ssh/client.h"
#include "ssh/connection/exec.h"

namespace server::labels {

namespace {

constexpr const char* kRedacted = "[REDACTED]";

// Empty secrets are skipped because an empty search string matches at every position, so the loop
// would insert markers endlessly. After a replacement the search resumes behind the marker;
// otherwise a secret such as "RED" would be found again inside "[REDACTED]" forever.
std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + std::strlen(kRedacted)))
      text.replace(pos, s.size(), kRedacted);
  }
  return text;
}

// With secrets present the error is rebuilt from its redacted message and its code, so callers can
// still test the code.
base::Error redactError(const base::Error& e, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return e;
  return base::Error(redact(e.Message(), secrets), e.Code());
}

// Runs exec and keeps its result in out, so that a race it loses against
// the deadline still leaves what the command printed; always succeeds.
asio::awaitable<base::Expected<void>> keepExecResult(asio::awaitable<base::Expected<ssh::ExecResult>> exec,
                                                     std::optional<base::Expected<ssh::ExecResult>>& out) {
  out = co_await std::move(exec);
  co_return base::Expected<void>{};
}

// Dials, arms the canceller, runs the command against its deadline, then sorts the outcome. The
// parameters are taken by value, so the coroutine owns them across its suspensions.
asio::awaitable<RemoteRun> runOnStrand(RemoteTarget target, std::string cmd, std::vector<std::string> secrets,
                                       std::shared_ptr<RemoteCanceller> canceller) {
  // The flags start false, so the early returns for a failed dial or session report a command that
  // cannot have run.
  RemoteRun run{base::Fail("not run"), false};
  std::string addr = target.remoteHost;
  if (addr.find(':') == std::string::npos) addr += ":22";
  ssh::ClientConfig cfg;
  cfg.user = target.remoteUser;
  cfg.signers = {target.signer};
  cfg.host_key_callback = ssh::hostkeys::KnownHostsCallback(target.knownHostsPath);
  cfg.handshake_timeout = target.dial_timeout;
  auto client = co_await ssh::Dial(addr, cfg);
  if (!client) {
    run.output = base::FailWrap("SSH dial " + addr, client.error());
    co_return run;
  }
  auto conn = (*client)->StartConnection();

  // The command races its deadline and the canceller; closing the
  // connection ends it. A command the canceller ended is reported as one
  // that ran out of time.
  auto cancelled = std::make_shared<bool>(false);
  if (canceller) {
    auto ex = conn->GetTransport().get_executor();
    // Cancel may be called from another thread, so the callback only posts; the flag and the
    // connection are touched on the connection's own executor.
    bool armed = canceller->Arm([ex, conn, cancelled] {
      asio::post(ex, [conn, cancelled] {
        *cancelled = true;
        conn->Close();
      });
    });
    // Cancel came before arming and found no callback to call, so the connection is closed here
    // instead.
    if (!armed) {
      *cancelled = true;
      conn->Close();
    }
  }
  std::string timeout_text =
      "command timed out after " + std::to_string(target.command_timeout.count() / 1000) + "s";
  std::optional<base::Expected<ssh::ExecResult>> exec;
  auto timed_exec = base::WithDeadline(target.command_timeout, keepExecResult(ssh::RunExec(*conn, cmd), exec),
                                       [conn] { conn->Close(); }, timeout_text);
  auto raced = co_await std::move(timed_exec);
  // Disarming drops the callback and with it the canceller's reference to the connection.
  if (canceller) canceller->Arm(nullptr);
  conn->Close();
  // From here on a cancelled command is treated as expired even when the deadline itself was not
  // reached.
  bool expired = !raced || *cancelled;
  // What the command gave before its connection was closed, if anything.
  const base::Expected<ssh::ExecResult>& result = *exec;
  if (!result && !expired) {
    // No session: the command was never sent.
    run.output = base::FailWrap("SSH session", redactError(result.error(), secrets));
    co_return run;
  }
  // Success is tested before expiry: a command that finished with status 0 just as time ran out
  // still counts as done.
  if (result && result->status) {
    run.output = std::string(base::AsText(result->output));
    co_return run;
  }
  // One form for every failure of the command itself, the time-out included.
  base::Error cause =
      expired ? base::Error(timeout_text, base::ErrorCode::kTimeout) : redactError(result->status.error(), secrets);
  std::string output = result ? std::string(base::AsText(result->output)) : std::string();
  run.output = base::Fail(base::WrapAround("remote cmd failed", cause, " (output: " + redact(output, secrets) + ")"));
  bool exec_refused = result && result->refused;
  // Exit status 1 gives refused, so may_have_run is false; 137, a missing status or an expiry
  // leaves the outcome unknown, so may_have_run is true.
  run.refused = exec_refused || (!expired && result && result->exit_status && *result->exit_status > 0 &&
                                *result->exit_status < 128);
  run.may_have_run = !run.refused;
  co_return run;
}

}  // namespace

// The callback is copied under the lock and called outside it, so it may take its time or call Arm
// without a deadlock. The cancelled state is permanent: each later Arm returns false.
void RemoteCanceller::Cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
}

bool RemoteCanceller::Arm(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  cancel_ = std::move(cancel);
  return !cancelled_;
}

asio::awaitable<RemoteRun> runCommand(asio::any_io_executor ex, const RemoteTarget& target, std::string cmd,
                                      std::vector<std::string> secrets, std::shared_ptr<RemoteCanceller> canceller) {
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(
      strand, runOnStrand(target, std::move(cmd), std::move(secrets), std::move(canceller)), asio::use_awaitable);
}

asio::awaitable<base::Expected<void>> runRemote(asio::any_io_executor ex, const RemoteTarget& target,
                                                std::string cmd, std::vector<std::string> secrets) {
  // No canceller is passed, and the refused and may_have_run flags are dropped; callers that need
  // them use runCommand.
  RemoteRun run = co_await runCommand(std::move(ex), target, std::move(cmd), std::move(secrets));
  if (!run.output) co_return base::Fail(run.output.error());
  co_return base::Expected<void>{};
}

}  // namespace server::labels
