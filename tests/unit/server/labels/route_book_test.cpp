// The route book without I/O: the commands it forms for single and
// batched changes, how each outcome of a command changes what it knows of
// the service, labels of an earlier run, and the ports it holds while
// labels may name them.
#include "server/labels/route_book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "server/port_pool.h"

namespace server::labels {
namespace {

// Bounds given to Next by most tests, wide enough for the few changes of a small test to fit in
// one command.
constexpr size_t kBytes = 60000;
constexpr size_t kOptions = 1000;
const std::string kService = "svc";

struct BookFixture : ::testing::Test {
  // Ten ports, 20000 to 20009; the tests that check exact free counts rely on this size.
  std::shared_ptr<PortPool> pool = NewPortPool(20000, 20009);
  RouteBook book{kService, "websecure", "le"};

  // A route on a port of the pool; the caller's lease stands for the
  // tunnel's listener.
  WantedRoute route(const std::string& domain, std::shared_ptr<PortLease>* tunnel, const std::string& auth = "") {
    // The port goes back to the pool when the last share of its lease is gone, so a test that
    // wants to see what the book alone holds must drop both the returned route and *tunnel. tunnel
    // may be null.
    auto port = pool->Allocate();
    EXPECT_TRUE(port.has_value());
    auto lease = std::make_shared<PortLease>(pool, *port);
    if (tunnel) *tunnel = lease;
    return WantedRoute{domain, *port, auth, lease};
  }
  std::vector<std::string> options(const RouteBatch& b) {
    std::vector<std::string> all;
    for (const auto& c : b.changes) all.insert(all.end(), c.options.begin(), c.options.end());
    return all;
  }
};

// The expected option is written out by hand, without the quoting code under test. It escapes
// nothing, so key and value must not contain a single quote.
std::string addOf(const std::string& key, const std::string& value) {
  std::string s = "--label-add '";
  s.append(key).append("=").append(value).append("'");
  return s;
}
std::string rmOf(const std::string& key) {
  std::string s = "--label-rm '";
  s.append(key).append("'");
  return s;
}

// Shows the cycle the other tests build on: Want and Unwant state what should be there, Next forms
// a batch to bring the service to that state, and Done tells the book how the batch's command
// ended. What counts as published changes with Done.
TEST_F(BookFixture, SingleChangesAreTheCommandsOfOneTunnel) {
  std::shared_ptr<PortLease> t;
  auto r = route("a.example", &t);
  book.Want("a-example", r);
  auto b = book.Next(kBytes, kOptions);
  ASSERT_TRUE(b);
  std::string p = std::to_string(r.port);
  std::vector<std::string> words = {
      "docker service update",
      addOf("traefik.http.routers.tunnel-a-example-router.rule", "Host(`a.example`)"),
      addOf("traefik.http.routers.tunnel-a-example-router.entrypoints", "websecure"),
      addOf("traefik.http.routers.tunnel-a-example-router.tls", "true"),
      addOf("traefik.http.routers.tunnel-a-example-router.tls.certresolver", "le"),
      addOf("traefik.http.routers.tunnel-a-example-router.service", "tunnel-a-example-service"),
      addOf("traefik.http.services.tunnel-a-example-service.loadbalancer.server.port", p),
      "svc",
  };
  std::string expected;
  // Joins the words with single blanks and none at either end, because the whole command is
  // compared as text.
  for (const auto& w : words) expected += (expected.empty() ? "" : " ") + w;
  EXPECT_EQ(b->command, expected);
  book.Done(*b, RunOutcome::kDone);
  EXPECT_TRUE(book.Published("a-example"));

  // With authentication: eight labels; removed again: eight keys.
  book.Want("a-example", WantedRoute{"a.example", r.port, "u:$2a$10$hash", t});
  b = book.Next(kBytes, kOptions);
  ASSERT_TRUE(b);
  auto opts = options(*b);
  ASSERT_EQ(opts.size(), 8u);
  EXPECT_EQ(opts[6], addOf("traefik.http.middlewares.tunnel-a-example-auth.basicauth.users", "u:$2a$10$hash"));
  EXPECT_EQ(opts[7], addOf("traefik.http.routers.tunnel-a-example-router.middlewares", "tunnel-a-example-auth"));
  // The credential text in the command is also listed on its own in the batch.
  EXPECT_EQ(b->secrets, std::vector<std::string>{"u:$2a$10$hash"});
  book.Done(*b, RunOutcome::kDone);
  book.Unwant("a-example");
  b = book.Next(kBytes, kOptions);
  ASSERT_TRUE(b);
  std::vector<std::string> want;
  // The removal has to name the two authentication keys as well, and in the same order as
  // RouteLabelKeys gives them, since the lists are compared element by element.
  for (const auto& k : RouteLabelKeys("a-example", true)) want.push_back(rmOf(k));
  EXPECT_EQ(options(*b), want);
  book.Done(*b, RunOutcome::kDone);
  EXPECT_FALSE(book.HasWork());
  // Once its removal is done the book forgets the key, so it does not grow with tunnels that have
  // gone.
  EXPECT_EQ(book.Keys(), 0u);
}

TEST_F(BookFixture, ChangesGatheredMeanwhileGoInOneCommand) {
  std::vector<std::shared_ptr<PortLease>> tunnels(5);
  // b is published first, so that its removal mixes with the additions.
  book.Want("b", route("b", &tunnels[0]));
  auto first = book.Next(kBytes, kOptions);
  book.Done(*first, RunOutcome::kDone);
  // The empty first name is a filler, so that index i fits both names and tunnels; tunnels[0]
  // belongs to b.
  const char* names[] = {"", "k1", "k2", "k3"};
  for (int i = 1; i < 4; ++i) book.Want(names[i], route(names[i], &tunnels[i]));
  book.Unwant("b");
  // Added and withdrawn before it was ever sent: nothing to send for it.
  book.Want("gone", route("gone", &tunnels[4]));
  book.Unwant("gone");
  auto b = book.Next(kBytes, kOptions);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->changes.size(), 4u);
  EXPECT_EQ(b->changes[0].tunKey, "k1");
  // b was known to the book first but comes last here, as its removal was asked for after the
  // three additions.
  EXPECT_EQ(b->changes[3].tunKey, "b");
  EXPECT_FALSE(b->changes[3].add);
  // A key that needs no command is still reported, in settled instead of changes, so the batch
  // accounts for it without sending an option.
  ASSERT_EQ(b->settled.size(), 1u);
  EXPECT_EQ(b->settled[0].first, "gone");
  auto opts = options(*b);
  // Three additions and one removal, six options each, make 24.
  EXPECT_EQ(opts.size(), 4u * 6);
  std::set<std::string> keys;
  // An addition is cut at its first "=", which leaves the option name and the label key; a removal
  // has no "=" and is kept whole.
  for (const auto& o : opts) keys.insert(o.substr(0, o.find('=')));
  EXPECT_EQ(keys.size(), opts.size()) << "a label key appears twice";
  EXPECT_EQ(std::count(b->command.begin(), b->command.end(), '\n'), 0);
  EXPECT_TRUE(b->command.ends_with(" svc"));
}

TEST_F(BookFixture, BatchesStayWithinTheirBounds) {
  // The fixture's ten ports are too few for 400 routes, so this test has a pool of its own with
  // exactly 400.
  auto big = NewPortPool(30000, 30399);
  std::vector<std::shared_ptr<PortLease>> held;
  for (int i = 0; i < 400; ++i) {
    auto lease = std::make_shared<PortLease>(big, *big->Allocate());
    held.push_back(lease);
    std::string n = std::to_string(i);
    std::string d = "tunnel" + n + ".example.org";
    std::string key = "tunnel" + n + "-example-org";
    book.Want(key, WantedRoute{d, lease->Port(), "", lease});
  }
  struct Bound {
    size_t bytes, options;
  };
  // At six options a route, 60 options leave room for ten changes, and 2000 bytes put the limit on
  // the length instead. The last bound is smaller than a single change, so changes go one by one.
  for (Bound bound : {Bound{kBytes, kOptions}, Bound{kBytes, 60}, Bound{2000, kOptions}, Bound{10, 1}}) {
    // Each bound starts from a copy, so all four face the same 400 unsent routes.
    RouteBook copy = book;
    size_t sent = 0, commands = 0;
    while (auto b = copy.Next(bound.bytes, bound.options)) {
      ++commands;
      sent += b->changes.size();
      // One change always goes, however small the bound.
      if (b->changes.size() > 1) {
        EXPECT_LE(b->command.size(), bound.bytes);
        EXPECT_LE(options(*b).size(), bound.options);
      }
      // Reporting the batch as done is what takes its changes off the queue and lets the loop come
      // to an end.
      copy.Done(*b, RunOutcome::kDone);
    }
    EXPECT_EQ(sent, 400u);
    // 400 routes need 2400 options, so 1000 to a command makes at least three commands; five
    // leaves some room for the byte limit to cut earlier.
    if (bound.bytes == kBytes && bound.options == kOptions) {
      EXPECT_LE(commands, 5u);
    }
  }
}

TEST_F(BookFixture, OutcomesAndThePortsHeld) {
  struct Case {
    const char* name;
    RunOutcome add;
    bool published;   // after the add's outcome
    bool queued;      // sent again
    RunOutcome remove;
    bool portFree;  // after the removal's outcome, the tunnel gone
  };
  // An unknown outcome is taken the cautious way: after an addition the labels may be there, so
  // the route counts as published and is also sent again; after a removal they may remain, so the
  // port stays held. An addition that did not run leaves nothing published and nothing queued.
  const Case cases[] = {
      {"added, removed", RunOutcome::kDone, true, false, RunOutcome::kDone, true},
      {"added, removal refused", RunOutcome::kDone, true, false, RunOutcome::kNotRun, false},
      {"added, removal unknown", RunOutcome::kDone, true, false, RunOutcome::kUnknown, false},
      {"add unknown", RunOutcome::kUnknown, true, true, RunOutcome::kDone, true},
      {"add refused", RunOutcome::kNotRun, false, false, RunOutcome::kDone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a pool of one port, the free count says directly whether that port is still held.
    auto small = NewPortPool(40000, 40000);
    RouteBook b(kService, "websecure", "le");
    auto tunnel = std::make_shared<PortLease>(small, *small->Allocate());
    b.Want("k", WantedRoute{"k", 40000, "", tunnel});
    // A batch holds the leases of its changes while it is out.
    b.Done(*b.Next(kBytes, kOptions), c.add);
    EXPECT_EQ(b.Published("k"), c.published);
    EXPECT_EQ(b.HasWork(), c.queued);
    // The tunnel goes: its listener lets go of the port.
    tunnel.reset();
    b.Unwant("k");
    auto removal = b.Next(kBytes, kOptions);
    ASSERT_TRUE(removal);
    // Nothing was published, so the batch has no changes and there is no command to report. Once
    // the batch is dropped the port is free, and the checks of a removal's outcome do not apply.
    if (!c.published) {
      EXPECT_TRUE(removal->changes.empty());
      removal.reset();
      EXPECT_EQ(small->FreeCount(), 1u);
      continue;
    }
    EXPECT_EQ(small->FreeCount(), 0u) << "labels may name the port";
    b.Done(*removal, c.remove);
    // The batch has its own share of the lease, so it must be dropped before the count shows what
    // the book holds.
    removal.reset();
    EXPECT_EQ(small->FreeCount(), c.portFree ? 1u : 0u);
    // A removal that did not happen is tried again until it does.
    EXPECT_EQ(b.HasWork(), !c.portFree);
    if (!c.portFree) {
      auto again = b.Next(kBytes, kOptions);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->changes.size(), 1u);
      // Once a retried removal succeeds, the port is released, whatever happened to the first
      // attempt.
      b.Done(*again, RunOutcome::kDone);
      again.reset();
      EXPECT_EQ(small->FreeCount(), 1u);
    }
  }
}

TEST_F(BookFixture, ReplacedPortIsHeldUntilTheNewRouteIsThere) {
  std::shared_ptr<PortLease> oldTunnel, newTunnel;
  auto first = route("a", &oldTunnel);
  book.Want("a", first);
  book.Done(*book.Next(kBytes, kOptions), RunOutcome::kDone);
  // The local route also has a share of the old lease; without this reset the port would stay
  // taken because of the test itself.
  first.lease.reset();
  // The old port is out, so this is 9. The new route brings it to 8, where it stays through the
  // unknown outcome, and it returns to 9 when the new labels are known to be there and the old
  // port is let go.
  size_t before = pool->FreeCount();
  book.Want("a", route("a", &newTunnel));
  oldTunnel.reset();
  EXPECT_EQ(pool->FreeCount(), before - 1) << "the old labels still name the old port";
  newTunnel.reset();
  book.Done(*book.Next(kBytes, kOptions), RunOutcome::kUnknown);
  EXPECT_EQ(pool->FreeCount(), before - 1) << "unknown: both ports may be named";
  book.Done(*book.Next(kBytes, kOptions), RunOutcome::kDone);
  EXPECT_EQ(pool->FreeCount(), before) << "only the new port is named now";
}

TEST_F(BookFixture, ChangedWhileItsCommandRan) {
  std::shared_ptr<PortLease> t1, t2;
  book.Want("a", route("a", &t1));
  auto running = book.Next(kBytes, kOptions);
  auto second = route("a", &t2);
  // The first command is still out when the route changes. Done for that command must settle only
  // what it carried; if it marked the newer route as sent too, the labels would go on naming the
  // first port.
  book.Want("a", second);
  book.Done(*running, RunOutcome::kDone);
  auto next = book.Next(kBytes, kOptions);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->changes.size(), 1u);
  EXPECT_EQ(next->changes[0].port, second.port);
}

// Five of the eight labels belong to tunnels: four of old-example and one of tunnel-odd, from
// which no key can be read but which is removed all the same. The other three must survive.
TEST_F(BookFixture, LabelsOfAnEarlierRun) {
  std::map<std::string, std::string> found = {
      {"traefik.enable", "true"},
      {"traefik.http.routers.dashboard.rule", "Host(`dash`)"},
      {"com.example.keep", "1"},
      {"traefik.http.routers.tunnel-old-example-router.rule", "Host(`old.example`)"},
      {"traefik.http.routers.tunnel-old-example-router.middlewares", "tunnel-old-example-auth"},
      {"traefik.http.middlewares.tunnel-old-example-auth.basicauth.users", "u:$2a$10$x"},
      {"traefik.http.services.tunnel-old-example-service.loadbalancer.server.port", "20003"},
      {"traefik.http.routers.tunnel-odd.priority", "5"},
  };
  book.AddStale(found, pool);
  // The pool had ten free ports; 20003, read from the old route's port label, is taken out so that
  // no new tunnel gets it while the label may still send traffic there.
  EXPECT_EQ(pool->FreeCount(), 9u) << "the port the old route names is held";
  auto b = book.Next(kBytes, kOptions);
  ASSERT_TRUE(b);
  std::set<std::string> removed;
  for (const auto& o : options(*b)) {
    EXPECT_TRUE(o.starts_with("--label-rm ")) << o;
    removed.insert(o);
  }
  std::set<std::string> want;
  for (const auto& [k, v] : found)
    if (IsTunnelLabel(k)) want.insert(rmOf(k));
  // Comparing whole sets catches both a tunnel label left behind and a foreign label removed.
  EXPECT_EQ(removed, want);
  book.Done(*b, RunOutcome::kDone);
  EXPECT_EQ(pool->FreeCount(), 10u);
  EXPECT_EQ(book.Keys(), 0u);
}

TEST_F(BookFixture, EverythingRemovedAtShutdown) {
  std::shared_ptr<PortLease> t1, t2, t3;
  book.Want("a", route("a", &t1, "u:h"));
  book.Want("b", route("b", &t2));
  book.Done(*book.Next(kBytes, kOptions), RunOutcome::kDone);
  // Wanted but never sent: nothing of it is there.
  book.Want("c", route("c", &t3));
  // Unlike Next, this returns the removals as a list of batches in one call, within the same two
  // bounds.
  auto all = book.RemoveEverything(kBytes, kOptions);
  ASSERT_EQ(all.size(), 1u);
  // Eight labels for a, which has authentication, and six for b; c adds none.
  EXPECT_EQ(options(all[0]).size(), 8u + 6u);
  for (const auto& o : options(all[0])) EXPECT_TRUE(o.starts_with("--label-rm ")) << o;
}

// The key is what stands between "tunnel-" and the ending -router, -service or -auth, so hyphens
// within it stay: tunnel-app-example-org-router gives app-example-org. The two answers can differ:
// tunnel-odd is a tunnel label but gives an empty key. The prefix includes the hyphen, so
// tunnelx-router does not match.
TEST(TunnelLabels, KeysOfLabels) {
  struct Case {
    const char* label;
    bool tunnel;
    const char* key;
  };
  const Case cases[] = {
      {"traefik.http.routers.tunnel-app-example-org-router.rule", true, "app-example-org"},
      {"traefik.http.services.tunnel-a-service.loadbalancer.server.port", true, "a"},
      {"traefik.http.middlewares.tunnel-x-y-auth.basicauth.users", true, "x-y"},
      {"traefik.http.routers.tunnel-odd.rule", true, ""},
      {"traefik.http.routers.tunnelx-router.rule", false, ""},
      {"traefik.http.routers.dashboard.rule", false, ""},
      {"traefik.tcp.routers.tunnel-a-router.rule", false, ""},
      {"traefik.enable", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTunnelLabel(c.label), c.tunnel) << c.label;
    EXPECT_EQ(TunnelKeyOfLabel(c.label), c.key) << c.label;
  }
}

}  // namespace
}  // namespace server::labels
