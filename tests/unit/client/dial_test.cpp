// Reaching the local service: name lookups run several at once on the
// lookup threads, never more than there are threads, and hand their result
// back on the caller's strand; IP addresses skip the threads; connects give
// an address that never answers its deadline and go on to the next.
//
// The address that never answers is a loopback listener with backlog 0
// whose one accept slot is taken: the kernel drops further SYNs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/spawn.h"
#include "client/dial.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Bounds every wait of a test; never reached unless something hangs.
constexpr auto kGuard = 20s;

// A lookup that holds every caller until Open, counting how many are
// inside at once.
class GatedLookup {
 public:
  client::LookupResult operator()(const std::string& host, uint16_t port) {
    std::unique_lock lock(mu_);
    ++inside_;
    ++entered_;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    cv_.wait_for(lock, kGuard, [&] { return open_; });
    --inside_;
    // Each name gets an address of its own: 127.0.0.<length of the name>.
    auto addr = asio::ip::make_address_v4("127.0.0." + std::to_string(host.size()));
    return {{}, {tcp::endpoint(addr, port)}};
  }
  // True once n callers are inside at the same time.
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int entered_ = 0;
  int most_ = 0;
  bool open_ = false;
};

struct Resolved {
  std::string host;
  client::LookupResult result;
  bool on_strand = false;
};

TEST(HostLookups, NamesAreLookedUpAtOnceUpToThePoolSize) {
  constexpr unsigned kThreads = 3;
  const std::vector<std::string> names = {"a", "bb", "ccc", "dddd", "eeeee"};
  GatedLookup gate;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> loop;
  for (int i = 0; i < 2; ++i) loop.emplace_back([&] { io.run(); });
  auto strand = asio::make_strand(io);
  std::mutex mu;
  std::vector<Resolved> done;
  {
    client::HostLookups lookups(kThreads, [&gate](const std::string& h, uint16_t p) { return gate(h, p); });
    for (const auto& name : names)
      asio::co_spawn(
          strand,
          [&, name]() -> asio::awaitable<void> {
            auto r = co_await lookups.Resolve(name, 8080);
            std::lock_guard lock(mu);
            done.push_back({name, std::move(r), strand.running_in_this_thread()});
          },
          base::RethrowEscapes{});
    // Lookups one at a time would never have two inside.
    EXPECT_TRUE(gate.WaitInside(kThreads)) << "at most " << gate.Most() << " lookups ran at once";
    gate.Open();
    // The destructor waits for the lookups under way.
  }
  guard.reset();
  for (auto& t : loop) t.join();
  EXPECT_EQ(gate.Entered(), static_cast<int>(names.size()));
  EXPECT_EQ(gate.Most(), static_cast<int>(kThreads));
  ASSERT_EQ(done.size(), names.size());
  for (const auto& d : done) {
    SCOPED_TRACE(d.host);
    EXPECT_TRUE(d.on_strand);
    EXPECT_FALSE(d.result.error);
    ASSERT_EQ(d.result.endpoints.size(), 1u);
    EXPECT_EQ(d.result.endpoints[0],
              tcp::endpoint(asio::ip::make_address_v4("127.0.0." + std::to_string(d.host.size())), 8080));
  }
}

// Runs fn on io until it finishes or kGuard passes; returns its value.
template <class T, class Fn>
std::optional<T> RunOn(asio::io_context& io, Fn fn) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await fn(); }, base::RethrowEscapes{});
  io.run_for(kGuard);
  return out;
}

TEST(HostLookups, AddressesSkipTheLookupAndNamesReachIt) {
  std::atomic<int> calls{0};
  client::HostLookups lookups(1, [&calls](const std::string& host, uint16_t port) {
    ++calls;
    return client::SystemLookup(host, port);
  });
  struct Case {
    std::string host;
    int calls;  // lookups made so far
    std::optional<tcp::endpoint> want;  // among the results
  };
  const Case cases[] = {
      {"127.0.0.2", 0, tcp::endpoint(asio::ip::make_address("127.0.0.2"), 81)},
      {"::1", 0, tcp::endpoint(asio::ip::make_address("::1"), 81)},
      {"localhost", 1, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 81)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    asio::io_context io;
    auto r = RunOn<client::LookupResult>(io, [&] { return lookups.Resolve(c.host, 81); });
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->error) << r->error.message();
    EXPECT_EQ(calls.load(), c.calls);
    if (c.calls == 0) {
      EXPECT_EQ(r->endpoints.size(), 1u);
    }
    EXPECT_NE(std::find(r->endpoints.begin(), r->endpoints.end(), *c.want), r->endpoints.end());
  }
}

// --- connects -----------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

Fd BoundSocket(const char* ip, int backlog /* <0: bound, not listening */) {
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  if (backlog >= 0 && listen(s.get(), backlog) != 0) throw std::runtime_error("listen");
  return s;
}

// Starts a non-blocking connect to ip:port; true when it completes within
// wait.
bool ConnectWithin(Fd& s, const char* ip, uint16_t port, int wait_ms) {
  fcntl(s.get(), F_SETFL, O_NONBLOCK);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  pollfd p{s.get(), POLLOUT, 0};
  if (poll(&p, 1, wait_ms) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

// A listener on ip that never completes another connect: backlog 0, its
// accept queue filled by connects of its own.
struct Blackhole {
  Fd listener;
  std::vector<Fd> fillers;
  uint16_t port = 0;

  explicit Blackhole(const char* ip) : listener(BoundSocket(ip, 0)), port(PortOf(listener.get())) {
    for (int i = 0; i < 8; ++i) {
      Fd s(socket(AF_INET, SOCK_STREAM, 0));
      bool completed = ConnectWithin(s, ip, port, 500);
      fillers.push_back(std::move(s));
      if (!completed) break;
    }
    Fd probe(socket(AF_INET, SOCK_STREAM, 0));
    if (ConnectWithin(probe, ip, port, 500))
      throw std::runtime_error("a listener with a full accept queue still completes connects on this kernel");
  }
};

TEST(ConnectFirst, AnAddressThatNeverAnswersGivesWayToTheNext) {
  constexpr auto kDeadline = 300ms;
  Blackhole silent("127.0.0.1");
  // A port on 127.0.0.2 and 127.0.0.3 as well: the one that works, and one
  // bound but not listening (refused).
  Fd working = BoundSocket("127.0.0.2", 16);
  uint16_t port = PortOf(working.get());
  Fd refusing(socket(AF_INET, SOCK_STREAM, 0));
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
    ASSERT_EQ(bind(refusing.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  auto ep = [](const char* ip, uint16_t p) { return tcp::endpoint(asio::ip::make_address(ip), p); };
  const tcp::endpoint kSilent = ep("127.0.0.1", silent.port), kWorking = ep("127.0.0.2", port),
                      kRefused = ep("127.0.0.3", port);
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    bool connected;
    bool timed_out;
    tcp::endpoint tried;
  };
  const Case cases[] = {
      {"silent, then working", {kSilent, kWorking}, true, false, kWorking},
      {"refused, then working", {kRefused, kWorking}, true, false, kWorking},
      {"working first", {kWorking, kSilent}, true, false, kWorking},
      {"silent only", {kSilent}, false, true, kSilent},
      {"refused, then silent", {kRefused, kSilent}, false, true, kSilent},
      {"silent, then refused", {kSilent, kRefused}, false, false, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto socket = std::make_shared<tcp::socket>(io);
    auto r = RunOn<client::ConnectResult>(io, [&] { return client::ConnectFirst(socket, c.endpoints, kDeadline); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(!r->error, c.connected) << r->error.message();
    EXPECT_EQ(r->timed_out, c.timed_out);
    EXPECT_EQ(r->tried, c.tried);
    if (c.connected) {
      EXPECT_TRUE(socket->is_open());
      asio::error_code ec;
      EXPECT_EQ(socket->remote_endpoint(ec), c.tried);
    }
    if (!c.connected && !c.timed_out) {
      EXPECT_EQ(r->error, asio::error::connection_refused);
    }
  }
}

}  // namespace
