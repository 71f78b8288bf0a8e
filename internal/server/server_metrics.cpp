// tunnel-server's series.
#include "server/server_metrics.h"

#include <string_view>

namespace server {

namespace {

// Indexed by the numeric value of AuthFailure, so the order must match the enum: kKeyRefused is 1
// and lands on "key_refused". Reordering one side alone would count under the wrong reason without
// a compile error, and a missing name would leave a null label value.
constexpr const char* kAuthFailureNames[kAuthFailureKinds] = {"unknown_key",    "key_refused", "bad_signature",
                                                              "too_many_tries", "timeout",     "other"};
constexpr const char* kRouteOutcomeNames[kRouteOutcomes] = {"ok", "refused", "failed"};

// N is deduced from the name table, so the counters come out in the table's order and the result
// fits only a member array of that length. The registry owns the counters; the array just points
// at them.
template <size_t N>
std::array<metrics::Counter*, N> labelled(metrics::Registry& r, const char* name, const char* help, const char* label,
                                          const char* const (&values)[N]) {
  std::array<metrics::Counter*, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = &r.NewCounter(name, help, {{label, values[i]}});
  return out;
}

}  // namespace

// Members initialize in declaration order, not in the order written here, so registry must stay
// declared ahead of the references it hands out.
ServerMetrics::ServerMetrics()
    : ssh_connections(registry.NewGauge("tunnel_server_ssh_connections", "Authenticated SSH connections open now.")),
      unauthenticated_connections(registry.NewGauge("tunnel_server_unauthenticated_connections",
                                                    "Accepted SSH connections that have not authenticated yet.")),
      auth_failures(labelled(registry, "tunnel_server_auth_failures_total",
                             "Connections that failed to authenticate, by reason.", "reason", kAuthFailureNames)),
      tunnels(registry.NewGauge("tunnel_server_tunnels", "Tunnels whose port is listening now.")),
      pool_ports_free(
          registry.NewGaugeFunc("tunnel_server_pool_ports_free", "Ports of the tunnel port pool free now.")),
      relayed_connections(registry.NewCounter("tunnel_server_relayed_connections_total",
                                              "Visitor connections relayed to a tunnel client.")),
      relayed_bytes_in(registry.NewCounter("tunnel_server_relayed_bytes_total",
                                           "Bytes relayed: in from visitors to the clients, out back to visitors.",
                                           {{"direction", "in"}})),
      relayed_bytes_out(registry.NewCounter("tunnel_server_relayed_bytes_total", "", {{"direction", "out"}})),
      route_commands(labelled(registry, "tunnel_server_route_commands_total",
                              "Route update commands run on the Swarm manager, by outcome.", "outcome",
                              kRouteOutcomeNames)),
      route_command_seconds(registry.NewHistogram("tunnel_server_route_command_duration_seconds",
                                                  "Time a route update command on the Swarm manager took.",
                                                  {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60})),
      label_changes_pending(registry.NewGauge("tunnel_server_label_changes_pending",
                                              "Route changes queued or running and not yet on the service.")) {}

void ServerMetrics::CountRouteCommand(RouteOutcome outcome, double seconds) {
  route_commands[static_cast<size_t>(outcome)]->Add();
  // Observed whatever the outcome, so refused and failed commands weigh on the durations too.
  route_command_seconds.Observe(seconds);
}

metrics::Health ServerMetrics::Health() const {
  // Relaxed is enough because the flag publishes no other data; it turns true only after ListenTCP
  // has succeeded.
  if (ssh_listening.load(std::memory_order_relaxed)) return {true, "ok: SSH listener up"};
  return {false, "unavailable: SSH listener not up"};
}

ServerMetrics& Metrics() {
  // Never deleted, so references to the series stay valid through static destruction at exit. The
  // first call constructs it, and concurrent first calls wait for that.
  static ServerMetrics* m = new ServerMetrics();
  return *m;
}

std::optional<AuthFailure> AuthFailureOf(const base::Error& e, KeyFindings keys) {
  if (e.Is(base::ErrorCode::kTimeout))
    return e.Message() == "ssh: authentication timeout" ? std::optional(AuthFailure::kTimeout) : std::nullopt;
  // Tested ahead of the key findings: a client that used up its tries on unlisted keys counts as
  // too_many_tries, not unknown_key.
  if (e.Is(base::ErrorCode::kLimit)) return AuthFailure::kTooManyTries;
  if (e.Is(base::ErrorCode::kProtocol) && e.Message().find("change of username or service not allowed") != std::string::npos)
    return AuthFailure::kOther;
  // Protocol errors other than the one above end here uncounted, like every remaining code but
  // kAuth.
  if (!e.Is(base::ErrorCode::kAuth)) return std::nullopt;
  // Refused outranks unknown: a login that offered an unlisted key and then a listed but refused
  // one has both flags set and counts once, as key_refused.
  if (keys.refused) return AuthFailure::kKeyRefused;
  if (keys.unknown) return AuthFailure::kUnknownKey;
  // A signature that does not verify ends authentication at once, with the
  // verifier's own error; every other outcome is the list of the attempts'
  // reasons, "[a, b, ...]", and "[]" is a peer that left without trying.
  if (!e.Message().starts_with("[")) return AuthFailure::kBadSignature;
  if (e.Message() == "[]") return std::nullopt;
  return AuthFailure::kOther;
}

}  // namespace server
