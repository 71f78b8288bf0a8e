// What the tunnel registry needs of the route publisher: check a route,
// publish it, withdraw it again. Publishing and withdrawing only queue the
// change and return at once: the remote commands run in the publisher's
// own queue, so a slow manager slows routes and nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/error.h"
#include "server/port_pool.h"

namespace server {

struct RouteRequest {
  std::string tunKey;
  std::string domain;
  int64_t port = 0;
  std::string authUser;
  std::string authPass;
  // Keeps the port out of the pool while labels may name it.
  std::shared_ptr<PortLease> lease;
  // Called once, on the publisher's strand, with the outcome of the first
  // command that carried this route (an error of code kCancelled when it
  // was replaced or withdrawn before it was sent).
  std::function<void(base::Expected<void>)> first_outcome;
  // Called once, on the publisher's strand, when the route is published,
  // retries included; never when it was replaced or withdrawn first.
  std::function<void()> on_published;
  // Called once, on the publisher's strand, when the first command that
  // carried this route failed (or the route could not be prepared):
  // retrying tells whether it is sent again (the manager was not reached
  // or did not say how it went; on_published follows a later success) or
  // was given up (the manager refused it).
  std::function<void(bool retrying)> on_failed;
};

class RoutePublisher {
 public:
  virtual ~RoutePublisher() = default;
  // Fails when the route can never be published (its domain, its key or
  // its credentials cannot go into labels), with the error publishing
  // would give; checked before the tunnel key is claimed.
  virtual base::Expected<void> Check(const RouteRequest& route) = 0;
  // Queues the route of route.tunKey, replacing any earlier one of that
  // key; the work it needs (hashing a password) is done off the caller's
  // loop. Changes of one key take effect in the order they were queued.
  virtual void Publish(RouteRequest route) = 0;
  // Queues the withdrawal of tunKey's route; retried until it succeeds or
  // the key is published again. done, when given, gets the first outcome.
  virtual void Withdraw(std::string tunKey, std::function<void(base::Expected<void>)> done = nullptr) = 0;
};

}  // namespace server
