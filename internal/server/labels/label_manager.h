// Traefik routes as labels on the tunnel server's own Swarm service: one
// `docker service update` per change, run on a Swarm manager, and the sets
// of tunnel keys published (with and without Basic authentication).
//
// Concurrency: Add and Remove hold the manager's async lock for their whole
// length, remote command included, so label edits happen one at a time.
// Lock order: the registry lock before this one; this one takes no other.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "base/asio.h"
#include "base/async_mutex.h"
#include "base/error.h"
#include "server/labels/remote.h"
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
// Why text may not go into a label (a Traefik rule or a label key), or ""
// when it may: only letters, digits, "-", "." and "_" are allowed.
std::string unsafeLabelText(std::string_view text);

class LabelManager : public RoutePublisher {
 public:
  LabelManager(asio::any_io_executor ex, RemoteTarget target, std::string serviceName, std::string entrypoint,
               std::string certResolver);

  asio::awaitable<base::Expected<void>> Add(std::string tunKey, std::string domain, int64_t port,
                                            std::string authUser, std::string authPass) override;
  asio::awaitable<base::Expected<void>> Remove(std::string tunKey) override;
  // Nothing to release: labels still published stay on the service.
  base::Expected<void> Close() { return {}; }

  // The service check of start-up.
  asio::awaitable<base::Expected<void>> CheckService();
  const RemoteTarget& Target() const { return target_; }

 private:
  asio::any_io_executor ex_;
  RemoteTarget target_;
  std::string serviceName_;
  std::string entrypoint_;
  std::string certResolver_;
  base::AsyncMutex mu_;
  std::set<std::string> labels_;
  std::set<std::string> authLabels_;
};

// Builds the manager, checks the service once ("Verified Swarm service: %s"
// or "WARN: could not verify service %s (may not exist yet): %v") and logs
// "Label manager ready (...)". Never fails.
asio::awaitable<base::Expected<std::shared_ptr<LabelManager>>> NewLabelManager(
    asio::any_io_executor ex, std::string remoteHost, std::string remoteUser,
    std::shared_ptr<ssh::keys::Signer> signer, std::string serviceName, std::string entrypoint,
    std::string certResolver, std::string knownHostsPath);

}  // namespace server::labels
