// Dead-peer detection over the connection itself: keepalive@openssh.com
// global requests (any reply, a refusal included, shows the peer is there).
// TCP alone may take many minutes to notice a peer whose packets vanish.
#pragma once

#include <chrono>
#include <memory>

#include "base/asio.h"
#include "ssh/connection/connection.h"

namespace ssh {

// Sends a probe every interval until the connection closes; closes it when
// max_unanswered probes in a row went unanswered at the next tick. Runs on
// the connection's executor.
asio::awaitable<void> KeepAlive(std::shared_ptr<Connection> conn, std::chrono::milliseconds interval,
                                int max_unanswered = 3);

}  // namespace ssh
