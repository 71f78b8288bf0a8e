// Reconnect loop.
#include "client/loop.h"

#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "base/spawn.h"
#include "client/client_metrics.h"
#include "client/ssh.h"
#include "client/tunnel.h"

namespace client {

// Keeps the client connected by running one session after another in a single coroutine. Each
// round connects, starts the keepalive beside the session, waits in SetupTunnel until it returns,
// closes the connection and pauses. The back-off carries over from round to round, and the
// connected gauge is raised and lowered around the session so that health reports follow it.
std::string DurationText(std::chrono::seconds d) { return std::to_string(d.count()) + "s"; }

asio::awaitable<void> RunReconnectLoop(Settings s, std::vector<std::shared_ptr<ssh::keys::Signer>> signers) {
  auto ex = co_await asio::this_coro::executor;
  std::chrono::seconds backoff = s.first_backoff;
  asio::steady_timer sleep(ex);
  auto& counts = Metrics();
  for (bool first = true;; first = false) {
    if (!first) counts.reconnects.Add();
    if (!s.authUser.empty())
      LOGF("Connecting to %s (domain=%s, local_port=%lld, basicauth=enabled)", s.serverAddr.c_str(), s.domain.c_str(),
           static_cast<long long>(s.localPort));
    else
      LOGF("Connecting to %s (domain=%s, local_port=%lld)", s.serverAddr.c_str(), s.domain.c_str(),
           static_cast<long long>(s.localPort));
    // Declared inside the loop so that a key refused in one attempt is not reported again when a
    // later one fails for another reason.
    std::optional<RefusedHostKey> refused;
    auto sshClient = co_await Connect(s.serverAddr, signers, s.knownHostsPath, s.ciphers, &refused);
    if (!sshClient) {
      LOGF("Connection failed: %s (retry in %s)", base::EscapeControls(sshClient.error().Message()).c_str(),
           DurationText(backoff).c_str());
      if (refused)
        WARNF("host key check of %s failed: the server presented %s %s (compare it with `ssh-keygen -l -f` of the "
              "server's host key, then list it in %s)",
              base::EscapeControls(refused->name).c_str(), refused->type.c_str(), refused->fingerprint.c_str(),
              s.knownHostsPath.c_str());
      sleep.expires_after(backoff);
      co_await sleep.async_wait(base::kUseTuple);
      // Doubled only after the wait, so the log above names the wait really taken. With the
      // defaults the waits run 1, 2, 4, 8, 16, 30 and then stay at 30 s.
      backoff = std::min(backoff * 2, s.max_backoff);
      continue;
    }
    LOGF("Connected to %s", s.serverAddr.c_str());
    counts.connected.Set(1);
    // Spawned, not awaited: the probes have to run while this coroutine is suspended in
    // SetupTunnel.
    asio::co_spawn(ex, keepAlive(*sshClient, s.keepalive_interval, s.keepalive_max_unanswered), base::LogEscapes{"keepAlive"});
    auto r = co_await SetupTunnel(*sshClient, s.domain, s.localPort, s.authUser, s.authPass, s.target_host, s.route);
    if (!r)
      LOGF("Tunnel error: %s (reconnecting in %s)", base::EscapeControls(r.error().Message()).c_str(),
           DurationText(s.session_pause).c_str());
    (*sshClient)->Close();
    // Cleared before the pause, so the client does not count as connected while it waits.
    counts.connected.Set(0);
    sleep.expires_after(s.session_pause);
    co_await sleep.async_wait(base::kUseTuple);
    // Forgets any long back-off from before the session: with a 1 s pause, a failure right after
    // it waits 2 s, the next 4 s.
    backoff = std::min(s.session_pause * 2, s.max_backoff);
  }
}

}  // namespace client
