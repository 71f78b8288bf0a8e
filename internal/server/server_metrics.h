// The series tunnel-server exposes on METRICS_ADDR, one set for the
// process, and the state /healthz reports. Updates are relaxed atomics:
// the data path counts per read and write of a relay, never per byte.
#pragma once

#include <array>
#include <atomic>
#include <optional>

#include "base/error.h"
#include "metrics/http_server.h"
#include "metrics/registry.h"

namespace server {

// Why a connection did not authenticate: a fixed set of label values.
enum class AuthFailure { kUnknownKey, kKeyRefused, kBadSignature, kTooManyTries, kTimeout, kOther };
inline constexpr size_t kAuthFailureKinds = 6;

// What became of one command that changes routes on the Swarm manager.
enum class RouteOutcome { kOk, kRefused, kFailed };
inline constexpr size_t kRouteOutcomes = 3;

struct ServerMetrics {
  ServerMetrics();

  metrics::Registry registry;
  metrics::Gauge& ssh_connections;              // authenticated, live
  metrics::Gauge& unauthenticated_connections;  // accepted, not yet authenticated
  std::array<metrics::Counter*, kAuthFailureKinds> auth_failures;
  metrics::Gauge& tunnels;  // tunnel ports listening
  metrics::GaugeFunc& pool_ports_free;
  metrics::Counter& relayed_connections;
  metrics::Counter& relayed_bytes_in;   // visitor to client
  metrics::Counter& relayed_bytes_out;  // client to visitor
  std::array<metrics::Counter*, kRouteOutcomes> route_commands;
  metrics::Histogram& route_command_seconds;
  metrics::Gauge& label_changes_pending;
  // Set once the SSH port listens; it never stops while the process runs.
  std::atomic<bool> ssh_listening{false};

  void CountAuthFailure(AuthFailure why) { auth_failures[static_cast<size_t>(why)]->Add(); }
  void CountRouteCommand(RouteOutcome outcome, double seconds);
  // What /healthz answers.
  metrics::Health Health() const;
};

// The process's series.
ServerMetrics& Metrics();

// The reason a failed handshake counts as an authentication failure, from
// the error ServerHandshake returned; nullopt for failures before user
// authentication (a version line or key exchange that went wrong, a peer
// that left before authenticating), which are no authentication failures.
// What the server's own key check found decides between an unknown and a
// refused key; the error's text, which quotes what the peer sent, never
// picks a reason.
struct KeyFindings {
  bool unknown = false;  // a key no authorized_keys line lists
  bool refused = false;  // a listed key that its line's options refused
};
std::optional<AuthFailure> AuthFailureOf(const base::Error& handshake_error, KeyFindings keys);

}  // namespace server
