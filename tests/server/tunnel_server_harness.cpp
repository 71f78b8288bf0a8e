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
//          [--max-tunnels-per-key N]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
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

// Records every change on standard output as it is carried out; a test
// stand-in, so the password it was handed is printed too. Like the label
// manager it carries out one change at a time, in the order they came, and
// a route published holds its port's lease until it is withdrawn.
class RecordingPublisher : public server::RoutePublisher {
 public:
  RecordingPublisher(asio::any_io_executor ex, bool fail_add, int add_delay_ms)
      : strand_(asio::make_strand(ex)), timer_(strand_), fail_add_(fail_add), add_delay_ms_(add_delay_ms) {}
  base::Expected<void> Check(const server::RouteRequest&) override { return {}; }
  void Publish(server::RouteRequest r) override {
    asio::post(strand_, [this, r = std::move(r)]() mutable {
      std::string key = r.tunKey;
      queue_.push_back(Change{true, std::move(r), std::move(key), nullptr});
      next();
    });
  }
  void Withdraw(std::string tunKey, std::function<void(base::Expected<void>)> done) override {
    asio::post(strand_, [this, tunKey = std::move(tunKey), done = std::move(done)]() mutable {
      queue_.push_back(Change{false, {}, std::move(tunKey), std::move(done)});
      next();
    });
  }

 private:
  struct Change {
    bool add;
    server::RouteRequest route;
    std::string key;
    std::function<void(base::Expected<void>)> done;
  };

  void next() {
    if (busy_ || queue_.empty()) return;
    Change c = std::move(queue_.front());
    queue_.pop_front();
    if (!c.add) {
      report("REMOVE key=" + base::EscapeControls(c.key));
      held_.erase(c.key);
      if (c.done) c.done(base::Expected<void>{});
      next();
      return;
    }
    server::RouteRequest& r = c.route;
    report("ADD key=" + base::EscapeControls(r.tunKey) + " domain=" + base::EscapeControls(r.domain) +
           " port=" + std::to_string(r.port) + " user=" + base::EscapeControls(r.authUser) +
           " pass=" + base::EscapeControls(r.authPass));
    if (add_delay_ms_ <= 0) {
      finish(r);
      next();
      return;
    }
    busy_ = true;
    timer_.expires_after(std::chrono::milliseconds(add_delay_ms_));
    timer_.async_wait([this, r = std::move(r)](const asio::error_code&) mutable {
      report("ADDED key=" + base::EscapeControls(r.tunKey));
      finish(r);
      busy_ = false;
      next();
    });
  }

  void finish(server::RouteRequest& r) {
    if (fail_add_) {
      if (r.first_outcome) r.first_outcome(base::Fail("recording publisher refuses every route"));
      if (r.on_failed) r.on_failed(false);
      return;
    }
    held_[r.tunKey] = r.lease;
    if (r.first_outcome) r.first_outcome(base::Expected<void>{});
    if (r.on_published) r.on_published();
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  bool fail_add_;
  int add_delay_ms_;
  bool busy_ = false;
  std::deque<Change> queue_;
  std::map<std::string, std::shared_ptr<server::PortLease>> held_;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tunnel_server_harness --host-key FILE --authorized-keys FILE --port N "
               "--pool-start A --pool-end B [--fail-add] [--add-delay-ms N] [--max-tunnels-per-key N]\n");
  std::exit(2);
}

void reportStatus(std::shared_ptr<server::SSHServer> srv, std::shared_ptr<server::PortPool> pool) {
  std::vector<std::string> keys = srv->RegistryKeys();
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
    reportStatus(srv, pool);
    waitStatusSignal(sigs, srv, pool);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string host_key, auth_keys, port;
  int64_t pool_start = -1, pool_end = -1;
  bool fail_add = false;
  int add_delay_ms = 0;
  size_t max_tunnels_per_key = 0;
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
    } else if (arg == "--max-tunnels-per-key") {
      max_tunnels_per_key = std::stoul(value());
    } else {
      usage();
    }
  }
  if (host_key.empty() || auth_keys.empty() || port.empty() || pool_start < 0 || pool_end < 0) usage();

  // As in the program: one loop per core, each connection on one loop.
  base::IoPool loops(std::max(2u, std::thread::hardware_concurrency()));
  auto& io = loops.First();
  auto pool = server::NewPortPool(pool_start, pool_end);
  auto publisher = std::make_shared<RecordingPublisher>(io.get_executor(), fail_add, add_delay_ms);
  auto srv = server::NewSSHServer(host_key, auth_keys, pool, publisher);
  if (!srv) {
    LOGF("Failed to init SSH server: %s", srv.error().Message().c_str());
    return 1;
  }
  (*srv)->SetLoopPicker([&loops]() -> asio::io_context& { return loops.Next(); });
  (*srv)->SetMaxTunnelsPerKey(max_tunnels_per_key);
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
