// tunnel-server: reads its environment, builds the port pool, the route
// publisher and the SSH front end, and serves SSH until a signal ends it.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/asio.h"
#include "base/env.h"
#include "base/log.h"
#include "server/port_pool.h"
#include "server/route_publisher.h"
#include "server/ssh_server.h"

namespace {

// Publishes nothing; stands in until the label manager is wired in.
class NoRoutes : public server::RoutePublisher {
 public:
  asio::awaitable<base::Expected<void>> Add(std::string, std::string, int64_t, std::string,
                                            std::string) override {
    co_return base::Expected<void>{};
  }
  asio::awaitable<base::Expected<void>> Remove(std::string) override { co_return base::Expected<void>{}; }
};

// Tunnels and relays each hold descriptors: take all the system allows.
void raiseOpenFilesLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main() {
  LOGF("tunnel-server starting");
  raiseOpenFilesLimit();

  std::string sshPort = base::envOr("SSH_PORT", "2222");
  std::string hostKeyPath = base::envOr("SSH_HOST_KEY", "/keys/host_key");
  std::string authKeysPath = base::envOr("AUTHORIZED_KEYS", "/keys/authorized_keys");
  int64_t portStart = base::envInt("PORT_RANGE_START", 10000);
  int64_t portEnd = base::envInt("PORT_RANGE_END", 10100);
  std::string traefikHost = base::envRequired("TRAEFIK_SSH_HOST");
  std::string traefikUser = base::envOr("TRAEFIK_SSH_USER", "root");
  std::string traefikKey = base::envRequired("TRAEFIK_SSH_KEY");
  std::string serviceName = base::envOr("SWARM_SERVICE_NAME", "quillmere_tunnel-server");
  std::string entrypoint = base::envOr("TRAEFIK_ENTRYPOINT", "websecure");
  std::string certResolver = base::envOr("TRAEFIK_CERT_RESOLVER", "letsencryptresolver");
  std::string knownHostsPath = base::envOr("TRAEFIK_SSH_KNOWN_HOSTS", "/keys/traefik_known_hosts");
  (void)traefikHost;
  (void)traefikUser;
  (void)traefikKey;
  (void)serviceName;
  (void)entrypoint;
  (void)certResolver;
  (void)knownHostsPath;

  auto pool = server::NewPortPool(portStart, portEnd);
  LOGF("Port pool: %lld-%lld (%lld ports)", static_cast<long long>(portStart), static_cast<long long>(portEnd),
       static_cast<long long>(portEnd - portStart + 1));
  auto labels = std::make_shared<NoRoutes>();

  auto sshSrv = server::NewSSHServer(hostKeyPath, authKeysPath, pool, labels);
  if (!sshSrv) {
    LOGF("Failed to init SSH server: %s", sshSrv.error().Message().c_str());
    return 1;
  }

  asio::io_context io;
  asio::signal_set sigCh(io, SIGINT, SIGTERM);
  sigCh.async_wait([](const asio::error_code& ec, int sig) {
    if (ec) return;
    LOGF("Received signal %s, shutting down", sig == SIGINT ? "interrupt" : "terminated");
    std::_Exit(0);
  });

  std::string addr = "0.0.0.0:" + sshPort;
  asio::co_spawn(
      asio::make_strand(io),
      [srv = *sshSrv, addr]() -> asio::awaitable<void> {
        auto r = co_await srv->ListenAndServe(addr);
        if (!r) {
          LOGF("SSH server error: %s", r.error().Message().c_str());
          std::_Exit(1);
        }
      },
      asio::detached);

  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  return 0;
}
