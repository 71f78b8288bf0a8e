// One tunnel session of the client: the metadata on a "tunnel-request"
// channel, the reverse forward of the domain, and the relaying of every
// forwarded connection to the local service.
#pragma once

#include <memory>
#include <string>

#include "base/asio.h"
#include "base/error.h"
#include "client/route_state.h"
#include "ssh/connection/connection.h"

namespace client {

// Announces the tunnel and serves forwarded connections until the session
// ends; always returns an error ("send metadata: %w", "reverse listen: %w",
// "tunnel accept: %w").
// route (may be null) hears what the server says of the route.
asio::awaitable<base::Expected<void>> SetupTunnel(std::shared_ptr<ssh::Connection> sshClient, std::string domain,
                                                  int64_t localPort, std::string authUser, std::string authPass,
                                                  std::shared_ptr<RouteTracker> route = nullptr);

// Opens the "tunnel-request" channel and writes the metadata document:
// "open tunnel-request channel: %w", "marshal metadata: %w",
// "write metadata: %w". Then reads the channel until it ends, logging the
// server's route status lines (route_lines.h) for session of route.
asio::awaitable<base::Expected<void>> sendMetadata(std::shared_ptr<ssh::Connection> sshClient, std::string domain,
                                                   std::string authUser, std::string authPass,
                                                   std::shared_ptr<RouteTracker> route = nullptr,
                                                   uint64_t session = 0);

// Relays one forwarded channel to 127.0.0.1:localPort.
asio::awaitable<void> forwardToLocal(std::shared_ptr<ssh::Channel> remoteConn, int64_t localPort);

// Sends a keep-alive request every interval; when three in a row get no
// answer, closes the connection so the session ends.
asio::awaitable<void> keepAlive(std::shared_ptr<ssh::Connection> sshClient, std::chrono::milliseconds interval);

}  // namespace client
