// One tunnel session of the client: the metadata on a "tunnel-request"
// channel, the reverse forward of the domain, and the relaying of every
// forwarded connection to the local service.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/error.h"
#include "client/route_state.h"
#include "ssh/connection/connection.h"

namespace client {

// Where forwarded connections go when TUNNEL_TARGET_HOST is unset.
inline constexpr const char* kDefaultTargetHost = "127.0.0.1";

// The host of TUNNEL_TARGET_HOST as forwardToLocal dials it: a host name or
// an IPv4 address as written, an IPv6 address without its brackets
// ("[::1]" -> "::1"). Fails, saying what to write instead, for a blank,
// an IPv6 address without brackets, a port (that is TUNNEL_PORT) or
// brackets around something that is not an IPv6 address.
base::Expected<std::string> ParseTargetHost(std::string_view value);

// host:port as log lines show the local service: "127.0.0.1:8080",
// "web:8080", "[::1]:8080".
std::string TargetAddress(const std::string& host, int64_t port);

// Announces the tunnel and serves forwarded connections until the session
// ends; always returns an error ("send metadata: %w", "reverse listen: %w",
// "tunnel accept: %w").
// Forwarded connections go to target_host (as ParseTargetHost returns it);
// route (may be null) hears what the server says of the route.
asio::awaitable<base::Expected<void>> SetupTunnel(std::shared_ptr<ssh::Connection> sshClient, std::string domain,
                                                  int64_t localPort, std::string authUser, std::string authPass,
                                                  std::string target_host = kDefaultTargetHost,
                                                  std::shared_ptr<RouteTracker> route = nullptr);

// Opens the "tunnel-request" channel and writes the metadata document:
// "open tunnel-request channel: %w", "marshal metadata: %w",
// "write metadata: %w". Then reads the channel until it ends, logging the
// server's route status lines (route_lines.h) for session of route.
asio::awaitable<base::Expected<void>> sendMetadata(std::shared_ptr<ssh::Connection> sshClient, std::string domain,
                                                   std::string authUser, std::string authPass,
                                                   std::shared_ptr<RouteTracker> route = nullptr,
                                                   uint64_t session = 0);

// Relays one forwarded channel to target_host:localPort. A host name is
// resolved for each connection (on the lookup threads of dial.h, several at
// once), so a service whose address changes is found at its new one; each
// address it has is tried in turn, each for at most kConnectTimeout. A
// failure, resolution included, is logged once as "failed to connect to
// local service at %s: %v" (the reason of the last address tried) and
// closes the channel.
asio::awaitable<void> forwardToLocal(std::shared_ptr<ssh::Channel> remoteConn, int64_t localPort,
                                     std::string target_host = kDefaultTargetHost);

// Sends a keep-alive request every interval; when max_unanswered in a row
// get no answer, closes the connection so the session ends.
asio::awaitable<void> keepAlive(std::shared_ptr<ssh::Connection> sshClient, std::chrono::milliseconds interval,
                                int max_unanswered = 3);

}  // namespace client
