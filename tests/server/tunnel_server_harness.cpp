// tunnel_server_harness: the tunnel server's SSH front end and registry
// with a recording route publisher in place of the label manager, for the
// integration drivers. It serves like tunnel-server does (a multi-threaded
// io_context, "0.0.0.0:<port>"), logs to standard error in the program's
// line format, and reports on standard output:
//   ADD key=<k> domain=<d> port=<p> user=<u> pass=<p>   each route published
//   REMOVE key=<k>                                       each route withdrawn
//   STATUS free=<n> entries=<n> keys=<k1,k2,...>         on SIGUSR1
//
// Usage: tunnel_server_harness --host-key FILE --authorized-keys FILE
//          --port N --pool-start A --pool-end B [--fail-add]
//          [--add-delay-ms N]   (each Add takes N ms, as a remote command would)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/io_pool.h"
#include "base/error.h"
#include "base/log.h"
#include "base/files.h"
#include "server/port_pool.h"
#include "server/route_publisher.h"
#include "server/ssh_server.h"

namespace {

std::mutex out_mu;

void report(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Records every call on standard output; a test stand-in, so the password
// it was handed is printed too.
class RecordingPublisher : public server::RoutePublisher {
 public:
  RecordingPublisher(bool fail_add, int add_delay_ms) : fail_add_(fail_add), add_delay_ms_(add_delay_ms) {}
  asio::awaitable<base::Expected<void>> Add(std::string tunKey, std::string domain, int64_t port,
                                            std::string authUser, std::string authPass) override {
    report("ADD key=" + base::EscapeControls(tunKey) + " domain=" + base::EscapeControls(domain) +
           " port=" + std::to_string(port) + " user=" + base::EscapeControls(authUser) +
           " pass=" + base::EscapeControls(authPass));
    if (add_delay_ms_ > 0) {
      asio::steady_timer delay(co_await asio::this_coro::executor, std::chrono::milliseconds(add_delay_ms_));
      co_await delay.async_wait(base::kUseTuple);
      report("ADDED key=" + base::EscapeControls(tunKey));
    }
    if (fail_add_) co_return base::Fail("recording publisher refuses every route");
    co_return base::Expected<void>{};
  }
  asio::awaitable<base::Expected<void>> Remove(std::string tunKey) override {
    report("REMOVE key=" + base::EscapeControls(tunKey));
    co_return base::Expected<void>{};
  }

 private:
  bool fail_add_;
  int add_delay_ms_;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tunnel_server_harness --host-key FILE --authorized-keys FILE --port N "
               "--pool-start A --pool-end B [--fail-add] [--add-delay-ms N]\n");
  std::exit(2);
}

asio::awaitable<void> reportStatus(std::shared_ptr<server::SSHServer> srv, std::shared_ptr<server::PortPool> pool) {
  std::vector<std::string> keys = co_await srv->RegistryKeys();
  std::string joined;
  for (const auto& k : keys) {
    if (!joined.empty()) joined += ",";
    joined += k;
  }
  report("STATUS free=" + std::to_string(pool->FreeCount()) + " entries=" + std::to_string(keys.size()) +
         " keys=" + joined);
}

void waitStatusSignal(asio::signal_set& sigs, std::shared_ptr<server::SSHServer> srv,
                      std::shared_ptr<server::PortPool> pool) {
  sigs.async_wait([&sigs, srv, pool](const asio::error_code& ec, int) {
    if (ec) return;
    asio::co_spawn(sigs.get_executor(), reportStatus(srv, pool), asio::detached);
    waitStatusSignal(sigs, srv, pool);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string host_key, auth_keys, port;
  int64_t pool_start = -1, pool_end = -1;
  bool fail_add = false;
  int add_delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--host-key") {
      host_key = value();
    } else if (arg == "--authorized-keys") {
      auth_keys = value();
    } else if (arg == "--port") {
      port = value();
    } else if (arg == "--pool-start") {
      pool_start = std::stoll(value());
    } else if (arg == "--pool-end") {
      pool_end = std::stoll(value());
    } else if (arg == "--fail-add") {
      fail_add = true;
    } else if (arg == "--add-delay-ms") {
      add_delay_ms = std::stoi(value());
    } else {
      usage();
    }
  }
  if (host_key.empty() || auth_keys.empty() || port.empty() || pool_start < 0 || pool_end < 0) usage();

  auto pool = server::NewPortPool(pool_start, pool_end);
  auto publisher = std::make_shared<RecordingPublisher>(fail_add, add_delay_ms);
  auto srv = server::NewSSHServer(host_key, auth_keys, pool, publisher);
  if (!srv) {
    LOGF("Failed to init SSH server: %s", srv.error().Message().c_str());
    return 1;
  }

  // As in the program: one loop per core, each connection on one loop.
  base::IoPool loops(std::max(2u, std::thread::hardware_concurrency()));
  auto& io = loops.First();
  (*srv)->SetLoopPicker([&loops]() -> asio::io_context& { return loops.Next(); });
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([](const asio::error_code& ec, int) {
    if (!ec) std::_Exit(0);
  });
  asio::signal_set status(io, SIGUSR1);
  waitStatusSignal(status, *srv, pool);

  std::string addr = "0.0.0.0:" + port;
  asio::co_spawn(
      asio::make_strand(io),
      [s = *srv, addr]() -> asio::awaitable<void> {
        auto r = co_await s->ListenAndServe(addr);
        if (!r) {
          LOGF("SSH server error: %s", r.error().Message().c_str());
          std::_Exit(1);
        }
      },
      asio::detached);

  loops.Run();
  return 0;
}
