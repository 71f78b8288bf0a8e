// Traefik routes as labels on the tunnel server's own Swarm service, kept
// by a queue of its own: changes of tunnels are gathered while a command
// runs and go in the next `docker service update` together (a single
// change is exactly the command of one tunnel), removals that fail are
// retried with a back-off, labels an earlier run left behind are removed
// at start-up, and the labels of live tunnels are removed at shutdown.
//
// Concurrency: the queue and what it knows of the labels live on the
// publisher's strand; Publish and Withdraw may be called from any thread
// (under the registry's lock: they only post). Commands run one at a time
// (concurrent updates of one Swarm service conflict).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/asio.h"
#include "base/async_event.h"
#include "base/error.h"
#include "server/labels/remote.h"
#include "server/labels/route_book.h"
#include "server/port_pool.h"
#include "server/route_publisher.h"

namespace server::labels {

// One word for the remote shell: 'text' with each ' written as '\''.
std::string shellQuote(std::string_view s);
// shellQuote of "key=value".
std::string labelFlag(std::string_view key, std::string_view value);
// "user:" followed by the bcrypt hash ($2a$, cost 10, fresh salt) of pass:
// "bcrypt hash: %w" around "bcrypt: password length exceeds 72 bytes" and
// the like.
base::Expected<std::string> generateHTPasswd(const std::string& user, const std::string& pass);
// The labels in text, the JSON object that `docker service inspect` prints
// with the format kLabelsFormat (label_manager.cpp): the members whose
// value is a string, a repeated key standing for its last member. Nothing
// when text is not one JSON object or holds a string that is not UTF-8.
std::optional<std::map<std::string, std::string>> readLabels(std::string_view text);
// Why text may not go into a label (a Traefik rule or a label key), or ""
// when it may: only letters, digits, "-", "." and "_" are allowed.
std::string unsafeLabelText(std::string_view text);

// Bounds on what a route may carry: a host name is at most 253 bytes.
inline constexpr size_t kMaxDomainBytes = 253;
inline constexpr size_t kMaxAuthUserBytes = 256;

struct PublisherLimits {
  // sshd hands the command to the manager's shell in one string of at most
  // 128 KiB; well below that.
  size_t max_command_bytes = 60000;
  size_t max_options = 1000;
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds maxBackoff{30000};
  // Shutdown: commands tried while time is left, the least time left that
  // is worth another, and the pause between two.
  int shutdown_attempts = 20;
  std::chrono::milliseconds shutdown_least_left{100};
  std::chrono::milliseconds shutdown_retry_gap{200};
  // How often WaitIdle looks again.
  std::chrono::milliseconds idle_poll{20};
};

class LabelManager : public RoutePublisher, public std::enable_shared_from_this<LabelManager> {
 public:
  // pool, when given, holds the ports that labels of an earlier run name.
  LabelManager(asio::any_io_executor ex, RemoteTarget target, std::string serviceName, std::string entrypoint,
               std::string certResolver, std::shared_ptr<PortPool> pool = nullptr, PublisherLimits limits = {});
  ~LabelManager() override;

  base::Expected<void> Check(const RouteRequest& route) override;
  void Publish(RouteRequest route) override;
  void Withdraw(std::string tunKey, std::function<void(base::Expected<void>)> done = nullptr) override;

  // Queue a change and wait for the first command that carries it.
  asio::awaitable<base::Expected<void>> Add(std::string tunKey, std::string domain, int64_t port,
                                            std::string authUser, std::string authPass);
  asio::awaitable<base::Expected<void>> Remove(std::string tunKey);
  // Nothing to release.
  base::Expected<void> Close() { return {}; }

  // The service check of start-up.
  asio::awaitable<base::Expected<void>> CheckService();
  // Start-up, before serving: reads the service's labels and removes every
  // tunnel label in one command. When that fails it is tried again before
  // the queue's other changes, in the background.
  asio::awaitable<base::Expected<void>> RemoveStaleRoutes();
  // Starts the queue; changes queued before wait for it.
  void Start();
  // Stops the queue, cancels the command running, and removes everything
  // this run may have put on the service, within `within`.
  asio::awaitable<base::Expected<void>> Shutdown(std::chrono::milliseconds within);

  const RemoteTarget& Target() const { return target_; }
  // For tests and checks: a wait (of at most `limit`) until nothing is
  // queued or running.
  asio::awaitable<bool> WaitIdle(std::chrono::milliseconds limit);

 private:
  struct Waiter {
    uint64_t gen;
    bool add;
    std::function<void(base::Expected<void>)> first;
    std::function<void()> published;
    std::function<void(bool retrying)> failed;
  };
  void ensureRunning();
  asio::awaitable<base::Expected<void>> removeStaleOnStrand();
  asio::awaitable<base::Expected<void>> shutdownOnStrand(std::chrono::milliseconds within);
  asio::awaitable<bool> waitIdleOnStrand(std::chrono::milliseconds limit);
  asio::awaitable<void> run();
  asio::awaitable<base::Expected<void>> readStale();
  asio::awaitable<void> pause(std::chrono::milliseconds d);
  void apply(RouteRequest route, std::string authValue);
  void resolve(const RouteBatch& batch, const base::Expected<void>& result);
  void logBefore(const RouteBatch& batch);
  void logAfter(const RouteBatch& batch, const base::Expected<void>& result);
  asio::awaitable<base::Expected<void>> runBatches(std::vector<RouteBatch> batches, const RemoteTarget& target);
  // Runs a route update command, counting its outcome and time.
  asio::awaitable<RemoteRun> runUpdate(const RouteBatch& batch, const RemoteTarget& target);
  // Sets the gauge of changes not yet on the service; on the strand.
  void notePending();

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  RemoteTarget target_;
  std::string serviceName_;
  std::string entrypoint_;
  std::string certResolver_;
  std::shared_ptr<PortPool> pool_;
  PublisherLimits limits_;
  RouteBook book_;
  base::AsyncEvent wake_;
  asio::steady_timer pause_;
  std::map<std::string, std::vector<Waiter>> waiters_;
  // Routes whose password is being hashed, by the number of their request:
  // a later change of the key drops them.
  std::map<std::string, uint64_t> preparing_;
  uint64_t requests_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  bool stale_pending_ = false;
  int reads_failed_beside_updates_ = 0;
  static constexpr int kReadAttemptsBesideUpdates = 3;
  std::optional<RouteBatch> inflight_;
  std::shared_ptr<RemoteCanceller> canceller_;
  size_t batch_options_;
  std::chrono::milliseconds backoff_;
};

// Builds the manager, checks the service once ("Verified Swarm service: %s"
// or "WARN: could not verify service %s (may not exist yet): %v") and logs
// "Label manager ready (...)". Never fails.
asio::awaitable<base::Expected<std::shared_ptr<LabelManager>>> NewLabelManager(
    asio::any_io_executor ex, std::string remoteHost, std::string remoteUser,
    std::shared_ptr<ssh::keys::Signer> signer, std::string serviceName, std::string entrypoint,
    std::string certResolver, std::string knownHostsPath, std::shared_ptr<PortPool> pool = nullptr,
    std::chrono::milliseconds command_timeout = {});

}  // namespace server::labels
