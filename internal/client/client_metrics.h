// The series tunnel-client exposes on METRICS_ADDR, one set for the
// process, and the state /healthz reports. Updates are relaxed atomics:
// the relays count per read and write, never per byte.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "client/route_state.h"
#include "metrics/http_server.h"
#include "metrics/registry.h"

namespace client {

inline constexpr size_t kRouteStates = 4;

struct ClientMetrics {
  ClientMetrics();

  metrics::Registry registry;
  metrics::Gauge& connected;  // 1 while an SSH connection to the server is up
  metrics::Counter& reconnects;
  metrics::Counter& relayed_connections;
  metrics::Counter& relayed_bytes_in;   // from the server to the local service
  metrics::Counter& relayed_bytes_out;  // from the local service back to the server
  // One gauge per state: 1 for the current one, 0 for the others; read
  // from the tracker WatchRoute names (unknown until then).
  std::array<metrics::GaugeFunc*, kRouteStates> route_state;
  // Set while the server has accepted the session's forward.
  std::atomic<bool> forwarding{false};

  // What /healthz answers: up while connected with the forward accepted.
  metrics::Health Health() const;
};

// The process's series.
ClientMetrics& Metrics();

// The route state series report what route last heard from the server.
void WatchRoute(std::shared_ptr<const RouteTracker> route);

}  // namespace client
