// What the route publisher knows of the labels on the service, tunnel key
// by tunnel key, and the commands that bring them to what is wanted. No
// I/O here: the publisher asks for the next command, runs it and reports
// how it went.
//
// Per key the book keeps the route wanted (or none), what may be on the
// service (the six route labels, the two Basic-authentication labels,
// labels of an earlier run), and the ports those labels may name, held out
// of the pool until the labels are known to be gone. A command that may
// have run without saying so (a time-out, a lost connection) leaves its
// labels counted as possibly there, so they are sent again or removed.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/port_pool.h"

namespace server::labels {

// The Traefik names of one tunnel, formed from its key.
struct RouteNames {
  explicit RouteNames(std::string_view tunKey);
  std::string router;      // tunnel-%s-router
  std::string service;     // tunnel-%s-service
  std::string middleware;  // tunnel-%s-auth
};

// The label keys of one tunnel in command order: the six of every route,
// then the two of Basic authentication when withAuth.
std::vector<std::string> RouteLabelKeys(std::string_view tunKey, bool withAuth);

// Label keys that belong to a tunnel: those of its router, its service and
// its middleware, whatever their field. Nothing else is ever removed.
bool IsTunnelLabel(std::string_view labelKey);
// The tunnel key a tunnel label belongs to ("" when it names none).
std::string TunnelKeyOfLabel(std::string_view labelKey);

struct WantedRoute {
  std::string domain;
  int64_t port = 0;
  // "user:bcrypt-hash", or empty for a route without Basic authentication.
  std::string authValue;
  std::shared_ptr<PortLease> lease;
};

// One key's part of a command.
struct RouteChange {
  std::string tunKey;
  uint64_t gen = 0;   // the key's change this carries
  bool add = false;   // sets the route; otherwise removes labels
  bool withAuth = false;
  bool stale = false;  // removes labels of an earlier run only
  std::string domain;
  int64_t port = 0;
  std::shared_ptr<PortLease> lease;
  std::vector<std::string> options;  // "--label-add 'k=v'" / "--label-rm 'k'"
};

struct RouteBatch {
  std::vector<RouteChange> changes;
  // Keys whose latest change needs no command (a withdrawal of labels that
  // were never there), with that change's number.
  std::vector<std::pair<std::string, uint64_t>> settled;
  std::string command;
  std::vector<std::string> secrets;
};

enum class RunOutcome { kDone, kNotRun, kUnknown };

class RouteBook {
 public:
  RouteBook(std::string serviceName, std::string entrypoint, std::string certResolver);

  // Changes of what is wanted; each returns the key's change number.
  uint64_t Want(const std::string& tunKey, WantedRoute route);
  uint64_t Unwant(const std::string& tunKey);
  // The key's latest change number (0 when none was made).
  uint64_t Gen(const std::string& tunKey) const;
  // Whether the key waits in the queue for a command.
  bool Queued(const std::string& tunKey) const;

  // Labels of an earlier run read from the service: every tunnel label not
  // put there by this run is to be removed; leases hold the ports they name.
  void AddStale(const std::map<std::string, std::string>& labels, const std::shared_ptr<PortPool>& pool);

  bool HasWork() const { return !queue_.empty(); }
  // Keys whose change waits for a command.
  size_t Queued() const { return queue_.size(); }
  // The next command: changes in the order they were asked for, as many as
  // fit in maxBytes and maxOptions (one always goes). Changes that need no
  // command leave the queue as settled. nullopt when nothing is to be sent.
  std::optional<RouteBatch> Next(size_t maxBytes, size_t maxOptions);
  // One command removing everything this run may have on the service (for
  // shutdown); further ones when it does not fit.
  std::vector<RouteBatch> RemoveEverything(size_t maxBytes, size_t maxOptions);
  // How the command of batch went. Removals that failed, and changes whose
  // outcome is unknown, go to the back of the queue, and so do keys changed
  // again while it ran; an addition that surely did not happen is dropped
  // (the tunnel goes on without its route) unless retryAdds (the manager
  // was not reached, or the batch is to be split).
  // Returns how many of its changes are to be sent again.
  size_t Done(const RouteBatch& batch, RunOutcome outcome, bool retryAdds = false);
  // Takes a key whose latest change needs no command out of the queue at
  // once (nothing of it is or may be on the service); false otherwise.
  // The caller makes sure no command carrying the key is running.
  bool SettleNow(const std::string& tunKey);

  // For tests and checks.
  bool Published(const std::string& tunKey) const;
  size_t Keys() const { return keys_.size(); }

 private:
  struct KeyState {
    uint64_t gen = 0;
    std::optional<WantedRoute> want;
    bool published = false;  // the six route labels may be on the service
    bool authMark = false;   // the two authentication labels may be too
    std::set<std::string> stale;  // other labels of the key to remove
    std::vector<std::shared_ptr<PortLease>> named;  // ports those labels may name
    bool queued = false;
  };

  RouteChange changeFor(const std::string& tunKey, const KeyState& st) const;
  RouteChange removalFor(const std::string& tunKey, const KeyState& st) const;
  static void addStaleRemovals(const KeyState& st, const std::vector<std::string>& sent, RouteChange& c);
  static size_t optionBytes(const RouteChange& c);
  std::string commandOf(const std::vector<RouteChange>& changes) const;
  void enqueue(const std::string& tunKey, KeyState& st);
  void forgetIfIdle(const std::string& tunKey);

  std::string serviceName_;
  std::string entrypoint_;
  std::string certResolver_;
  uint64_t next_gen_ = 0;
  std::map<std::string, KeyState> keys_;
  std::deque<std::string> queue_;
};

}  // namespace server::labels
