// What the tunnel registry needs of the route publisher: publish the route
// of a tunnel, and withdraw it again.
#pragma once

#include <cstdint>
#include <string>

#include "base/asio.h"
#include "base/error.h"

namespace server {

class RoutePublisher {
 public:
  virtual ~RoutePublisher() = default;
  // Publishes the route for tunKey. Fails when publishing failed.
  virtual asio::awaitable<base::Expected<void>> Add(std::string tunKey, std::string domain, int64_t port,
                                                    std::string authUser, std::string authPass) = 0;
  // Withdraws what was published under tunKey; succeeds when there is
  // nothing.
  virtual asio::awaitable<base::Expected<void>> Remove(std::string tunKey) = 0;
};

}  // namespace server
