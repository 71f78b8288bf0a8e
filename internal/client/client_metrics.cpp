// tunnel-client's series.
#include "client/client_metrics.h"

namespace client {

namespace {
constexpr const char* kRouteStateNames[kRouteStates] = {"unknown", "published", "refused", "removed"};
}  // namespace

ClientMetrics::ClientMetrics()
    : connected(registry.NewGauge("tunnel_client_connected", "1 while the SSH connection to the server is up.")),
      reconnects(registry.NewCounter("tunnel_client_reconnects_total",
                                     "Connection attempts after the first one (after a failure or a session).")),
      relayed_connections(registry.NewCounter("tunnel_client_relayed_connections_total",
                                              "Forwarded connections relayed to the local service.")),
      relayed_bytes_in(registry.NewCounter("tunnel_client_relayed_bytes_total",
                                           "Bytes relayed: in from the server to the local service, out back.",
                                           {{"direction", "in"}})),
      relayed_bytes_out(registry.NewCounter("tunnel_client_relayed_bytes_total", "", {{"direction", "out"}})) {
  for (size_t i = 0; i < kRouteStates; ++i)
    route_state[i] = &registry.NewGauge("tunnel_client_route_state",
                                        "1 for what the server last said of the route, 0 for the other states.",
                                        {{"state", kRouteStateNames[i]}});
  route_state[static_cast<size_t>(RouteState::kUnknown)]->Set(1);
}

metrics::Health ClientMetrics::Health() const {
  if (connected.Value() == 0) return {false, "unavailable: not connected to the tunnel server"};
  if (!forwarding.load(std::memory_order_relaxed)) return {false, "unavailable: connected, forward not accepted"};
  return {true, "ok: tunnel up"};
}

ClientMetrics& Metrics() {
  static ClientMetrics* m = new ClientMetrics();
  return *m;
}

void SetRouteState(RouteState state) {
  auto& m = Metrics();
  // The new state first, then the others: a scrape in between sees two
  // states at 1 rather than none.
  m.route_state[static_cast<size_t>(state)]->Set(1);
  for (size_t i = 0; i < kRouteStates; ++i)
    if (i != static_cast<size_t>(state)) m.route_state[i]->Set(0);
}

}  // namespace client
