// Dead-peer detection over the connection itself: keepalive@openssh.com
// global requests (any reply, a refusal included, shows the peer is there).
// TCP alone may take many minutes to notice a peer whose packets vanish.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include "base/asio.h"
#include "base/error.h"
#include "ssh/connection/connection.h"

namespace ssh {

// Receives an exception that escaped a probe's task (a bug); the probing
// goes on. Runs on the connection's executor.
using ProbeEscapeHandler = std::function<void(std::exception_ptr)>;

// Sends a probe every interval until the connection closes; closes it when
// max_unanswered probes in a row went unanswered at the next tick. Runs on
// the connection's executor. Returns once the connection has ended: with
// ErrorCode::kTimeout ("ssh: no reply to N keep-alive requests") when it
// ended it itself, with nothing when it ended otherwise.
asio::awaitable<Expected<void>> KeepAlive(std::shared_ptr<Connection> conn, std::chrono::milliseconds interval,
                                          int max_unanswered = 3, ProbeEscapeHandler on_probe_escape = {});

}  // namespace ssh
