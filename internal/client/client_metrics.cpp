// tunnel-client's series.
#include "client/client_metrics.h"

namespace client {

namespace {

// Registers the process's series and answers the health check from them. The constructor creates
// one gauge per route state, and watchRoute gives each a callback that compares the tracker's
// state with its own whenever the gauge is read. WatchRoute later replaces those callbacks with
// ones that share ownership of a real tracker, so it stays alive as long as they do.
void watchRoute(const std::array<metrics::GaugeFunc*, kRouteStates>& gauges,
                const std::shared_ptr<const RouteTracker>& route) {
  for (size_t i = 0; i < kRouteStates; ++i) {
    auto state = static_cast<RouteState>(i);
    gauges[i]->SetSource([route, state] {
      return (route ? route->State() : RouteState::kUnknown) == state ? 1.0 : 0.0;
    });
  }
}

}  // namespace

// The references bind to series made by registry, which is declared before them and is therefore
// constructed first.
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
  // The index doubles as the enumerator's value, so kRouteStates must equal the number of
  // RouteState values, numbered from 0.
  for (size_t i = 0; i < kRouteStates; ++i)
    route_state[i] = &registry.NewGaugeFunc("tunnel_client_route_state",
                                            "1 for what the server last said of the route, 0 for the other states.",
                                            {{"state", RouteStateName(static_cast<RouteState>(i))}});
  // Must follow the loop that fills the pointers. Without a tracker, "unknown" reads 1 and the
  // others 0.
  watchRoute(route_state, nullptr);
}

metrics::Health ClientMetrics::Health() const {
  // Checked first, so a forwarding flag still set without a connection does not count as up.
  if (connected.Value() == 0) return {false, "unavailable: not connected to the tunnel server"};
  if (!forwarding.load(std::memory_order_relaxed)) return {false, "unavailable: connected, forward not accepted"};
  return {true, "ok: tunnel up"};
}

ClientMetrics& Metrics() {
  static ClientMetrics* m = new ClientMetrics();
  return *m;
}

void WatchRoute(std::shared_ptr<const RouteTracker> route) { watchRoute(Metrics().route_state, std::move(route)); }

}  // namespace client
