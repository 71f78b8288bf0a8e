// The series tunnel-client exposes on METRICS_ADDR, one set for the
// process, and the state /healthz reports. Updates are relaxed atomics:
// the relays count per read and write, never per byte.
#pragma once

#include <array>
#include <atomic>

#include "metrics/http_server.h"
#include "metrics/registry.h"

namespace client {

// What the client knows of its route. Unknown until the server says.
enum class RouteState { kUnknown, kPublished, kRefused, kRemoved };
inline constexpr size_t kRouteStates = 4;

struct ClientMetrics {
  ClientMetrics();

  metrics::Registry registry;
  metrics::Gauge& connected;  // 1 while an SSH connection to the server is up
  metrics::Counter& reconnects;
  metrics::Counter& relayed_connections;
  metrics::Counter& relayed_bytes_in;   // from the server to the local service
  metrics::Counter& relayed_bytes_out;  // from the local service back to the server
  // One gauge per state: 1 for the current one, 0 for the others.
  std::array<metrics::Gauge*, kRouteStates> route_state;
  // Set while the server has accepted the session's forward.
  std::atomic<bool> forwarding{false};

  // What /healthz answers: up while connected with the forward accepted.
  metrics::Health Health() const;
};

// The process's series.
ClientMetrics& Metrics();

// Records what the server said of the route; from any thread.
void SetRouteState(RouteState state);

}  // namespace client
