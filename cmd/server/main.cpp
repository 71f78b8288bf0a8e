// tunnel-server: reads its environment, builds the port pool, the route
// publisher and the SSH front end, and serves SSH until a signal ends it.
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/asio.h"
#include "base/env.h"
#include "base/files.h"
#include "base/io_pool.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "base/usage.h"
#include "metrics/http_server.h"
#include "server/port_pool.h"
#include "server/labels/label_manager.h"
#include "server/route_publisher.h"
#include "server/server_metrics.h"
#include "tunnelproto/keyload.h"
#include "server/ssh_server.h"

namespace {

// What --help lists: every variable main reads, with its default.
constexpr base::SettingDoc kSettings[] = {
    {"SSH_PORT", "2222", "SSH port of the tunnel clients, on every local address"},
    {"SSH_HOST_KEY", "/keys/host_key", "the server's private host key (a certificate <path>-cert.pub beside it too)"},
    {"AUTHORIZED_KEYS", "/keys/authorized_keys", "public keys of the tunnel clients, OpenSSH format with options"},
    {"PORT_RANGE_START", "10000", "first tunnel port"},
    {"PORT_RANGE_END", "10100", "last tunnel port (included)"},
    {"SSH_KEEPALIVE_INTERVAL", "15", "seconds between keep-alive probes of each client (0: none)"},
    {"TRAEFIK_SSH_HOST", "required", "Swarm manager, host or host:port"},
    {"TRAEFIK_SSH_USER", "root", "user on the Swarm manager"},
    {"TRAEFIK_SSH_KEY", "required", "key for the Swarm manager: a path, or the key text itself"},
    {"SWARM_SERVICE_NAME", "quillmere_tunnel-server", "the server's own Swarm service, whose labels carry the routes"},
    {"TRAEFIK_ENTRYPOINT", "websecure", "Traefik entry point of every router"},
    {"TRAEFIK_CERT_RESOLVER", "letsencryptresolver", "Traefik certificate resolver of every router"},
    {"TRAEFIK_SSH_KNOWN_HOSTS", "/keys/traefik_known_hosts", "known-hosts file with the manager's host key"},
    {"TRAEFIK_SSH_COMMAND_TIMEOUT", "60", "seconds a command on the manager may take"},
    {"MAX_TUNNELS_PER_KEY", "0", "live tunnels one key may hold without permitlisten= (0: no limit)"},
    {"METRICS_ADDR", "empty", "host:port of /metrics and /healthz (empty: off), e.g. 0.0.0.0:9100"},
    {"RELAY_LOOPS", "0", "threads a busy relay may move to (0: none; auto: CPUs - 1, at most 8)"},
};

// Tunnels and relays each hold descriptors: take all the system allows.
struct Settings {
  std::string sshPort, hostKeyPath, authKeysPath;
  int64_t portStart = 0, portEnd = 0;
  std::string traefikHost, traefikUser, traefikKey, serviceName, entrypoint, certResolver, knownHostsPath;
  int64_t keepalive_seconds = 15;
  int64_t command_timeout_seconds = 60;
  int64_t max_tunnels_per_key = 0;
  std::string metrics_addr;
};

// Docker gives a stopping container 10 s before it kills it: the routes of
// the live tunnels are removed well inside that.
constexpr std::chrono::seconds kShutdownRouteRemoval{5};
constexpr std::chrono::seconds kShutdownBackstop{8};

// glibc keeps what the program frees in its arenas, scattered between
// blocks still in use, so a burst of connections (a flood of handshakes,
// many tunnels at once) would hold the process at its peak for good. Every
// so often the free pages go back to the system.
constexpr std::chrono::seconds kTrimInterval{5};

asio::awaitable<void> trimMemory() {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(kTrimInterval);
    co_await tick.async_wait(base::kUseTuple);
    malloc_trim(0);
  }
}

// Steps after the environment: they need the event loop (the service check
// runs a remote command).
asio::awaitable<void> startAndServe(base::IoPool& loops, Settings s) {
  auto& io = loops.First();
  auto ex = io.get_executor();
  auto traefikSigner = tunnelproto::LoadSigner(s.traefikKey);
  if (!traefikSigner) {
    LOGF("Failed to load Traefik SSH key: %s", traefikSigner.error().Message().c_str());
    std::_Exit(1);
  }
  LOGF("Loaded Swarm manager SSH key");
  tunnelproto::WarnIfKeyFileOpen(s.traefikKey, "TRAEFIK_SSH_KEY");

  auto pool = server::NewPortPool(s.portStart, s.portEnd);
  LOGF("Port pool: %lld-%lld (%lld ports)", static_cast<long long>(s.portStart), static_cast<long long>(s.portEnd),
       static_cast<long long>(s.portEnd - s.portStart + 1));
  server::Metrics().pool_ports_free.SetSource([pool] { return static_cast<double>(pool->FreeCount()); });
  // Both are used as given; the warnings say what the values will do.
  if (s.portStart > s.portEnd)
    WARNF("PORT_RANGE_START=%lld is above PORT_RANGE_END=%lld: the pool is empty and every tunnel request will be "
          "refused",
          static_cast<long long>(s.portStart), static_cast<long long>(s.portEnd));
  for (auto [name, value] : {std::pair{"PORT_RANGE_START", s.portStart}, std::pair{"PORT_RANGE_END", s.portEnd}})
    if (value < 1 || value > 65535)
      WARNF("%s=%lld is not a TCP port (1-65535): no tunnel can listen on the ports outside that range", name,
            static_cast<long long>(value));
  if (auto sshPort = base::ParseDecimal(s.sshPort, nullptr); sshPort && *sshPort >= s.portStart && *sshPort <= s.portEnd)
    WARNF("SSH_PORT=%s lies inside the tunnel port pool %lld-%lld: no tunnel can use that port", s.sshPort.c_str(),
          static_cast<long long>(s.portStart), static_cast<long long>(s.portEnd));

  auto labels = co_await server::labels::NewLabelManager(ex, s.traefikHost, s.traefikUser, *traefikSigner,
                                                         s.serviceName, s.entrypoint, s.certResolver,
                                                         s.knownHostsPath, pool,
                                                         std::chrono::seconds(s.command_timeout_seconds));
  if (!labels) {
    LOGF("Failed to init label manager: %s", labels.error().Message().c_str());
    std::_Exit(1);
  }
  // Close releases nothing; the process only ends by exiting.
  base::ScopeExit close_labels([lm = *labels] { (void)lm->Close(); });

  auto sshSrv = server::NewSSHServer(s.hostKeyPath, s.authKeysPath, pool, *labels);
  if (!sshSrv) {
    LOGF("Failed to init SSH server: %s", sshSrv.error().Message().c_str());
    std::_Exit(1);
  }
  tunnelproto::WarnIfKeyFileOpen(s.hostKeyPath, "SSH_HOST_KEY");

  // From here a signal ends the process with status 0, after removing the
  // routes of the live tunnels.
  static std::shared_ptr<server::labels::LabelManager> publisher = *labels;
  static asio::signal_set sigCh(io, SIGINT, SIGTERM);
  sigCh.async_wait([&io](const asio::error_code& ec, int sig) {
    if (ec) return;
    LOGF("Received signal %s, shutting down", sig == SIGINT ? "interrupt" : "terminated");
    // Routes left on the service would send their visitors to whichever
    // tunnel gets the port next; whatever happens, the process ends.
    static asio::steady_timer backstop(io, kShutdownBackstop);
    backstop.async_wait([](const asio::error_code& e) {
      if (!e) std::_Exit(0);
    });
    asio::co_spawn(io, publisher->Shutdown(kShutdownRouteRemoval), [](std::exception_ptr, base::Expected<void> r) {
      if (!r)
        WARNF("could not remove the routes of the live tunnels: %s", base::EscapeControls(r.error().Message()).c_str());
      std::_Exit(0);
    });
  });


  // Routes an earlier run left behind name ports this run hands out again:
  // they go before the first client is served.
  auto stale = co_await (*labels)->RemoveStaleRoutes();
  (void)stale;
  (*labels)->Start();

  asio::co_spawn(ex, trimMemory(), base::LogEscapes{"trimMemory"});
  (*sshSrv)->SetLoopPicker([&loops]() -> asio::io_context& { return loops.Next(); });
  (*sshSrv)->SetKeepAliveInterval(std::chrono::seconds(s.keepalive_seconds));
  (*sshSrv)->SetMaxTunnelsPerKey(static_cast<size_t>(s.max_tunnels_per_key));
  std::string addr = "0.0.0.0:" + s.sshPort;
  auto r = co_await (*sshSrv)->ListenAndServe(addr);
  if (!r) {
    LOGF("SSH server error: %s", r.error().Message().c_str());
    std::_Exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (base::PrintRequestedInfo(argc, argv, "tunnel-server", TUNNEL_VERSION,
                               "Publishes the services of tunnel clients through Traefik on a Docker Swarm.", kSettings))
    return 0;
  LOGF("tunnel-server starting");
  base::RaiseOpenFilesLimit();

  Settings s;
  s.sshPort = base::envOr("SSH_PORT", "2222");
  s.hostKeyPath = base::envOr("SSH_HOST_KEY", "/keys/host_key");
  s.authKeysPath = base::envOr("AUTHORIZED_KEYS", "/keys/authorized_keys");
  s.portStart = base::envInt("PORT_RANGE_START", 10000);
  s.portEnd = base::envInt("PORT_RANGE_END", 10100);
  s.keepalive_seconds = std::max<int64_t>(0, base::envInt("SSH_KEEPALIVE_INTERVAL", 15));
  s.traefikHost = base::envRequired("TRAEFIK_SSH_HOST");
  s.traefikUser = base::envOr("TRAEFIK_SSH_USER", "root");
  s.traefikKey = base::envRequired("TRAEFIK_SSH_KEY");
  s.serviceName = base::envOr("SWARM_SERVICE_NAME", "quillmere_tunnel-server");
  s.entrypoint = base::envOr("TRAEFIK_ENTRYPOINT", "websecure");
  s.certResolver = base::envOr("TRAEFIK_CERT_RESOLVER", "letsencryptresolver");
  s.knownHostsPath = base::envOr("TRAEFIK_SSH_KNOWN_HOSTS", "/keys/traefik_known_hosts");
  s.command_timeout_seconds = base::envInt("TRAEFIK_SSH_COMMAND_TIMEOUT", 60);
  if (s.command_timeout_seconds <= 0) s.command_timeout_seconds = 60;
  s.max_tunnels_per_key = std::max<int64_t>(0, base::envInt("MAX_TUNNELS_PER_KEY", 0));
  s.metrics_addr = base::envOr("METRICS_ADDR", "");
  std::optional<asio::ip::tcp::endpoint> metrics_at;
  if (!s.metrics_addr.empty()) {
    auto ep = metrics::ParseListenAddress(s.metrics_addr);
    if (!ep) {
      LOGF("Invalid METRICS_ADDR=%s: %s", base::Quote(s.metrics_addr).c_str(), ep.error().Message().c_str());
      return 1;
    }
    metrics_at = *ep;
  }

  // One loop per core; each connection stays on the loop that accepted it.
  base::IoPool loops(std::max(2u, base::UsableCpus()));
  base::RelayLoops::StartFromSetting(base::envOr("RELAY_LOOPS", "0"));
  if (metrics_at) {
    // Up from the start, so that /healthz says 503 until the SSH port listens.
    auto& counts = server::Metrics();
    auto served = metrics::Serve(loops.First().get_executor(), *metrics_at,
                                 {[&counts] { return counts.registry.Render(); }, [&counts] { return counts.Health(); }});
    if (!served) {
      LOGF("Metrics server error: %s", served.error().Message().c_str());
      return 1;
    }
  }
  asio::co_spawn(asio::make_strand(loops.First()), startAndServe(loops, std::move(s)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      LOGF("start-up failed: %s", ex.what());
    }
    std::_Exit(1);
  });
  loops.Run();
  return 0;
}
