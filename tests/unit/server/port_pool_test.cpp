// The port pool: one-port and empty ranges, exhaustion and release, a
// release of a free port, and concurrent allocation from many threads.
#include "server/port_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace server {
namespace {

// Drives a port pool through Allocate, Release and FreeCount, with a fresh pool from NewPortPool
// for each range or round so that no state carries over. Both ends of a range belong to it, so a
// range whose ends are equal holds one port. Allocate returns either a port or an error that names
// the range, and a released port can be handed out again. The last test shares one pool between
// threads and adds up what they hold only after all of them are joined.
TEST(PortPoolTest, OnePortRange) {
  auto pool = NewPortPool(10000, 10000);
  auto first = pool->Allocate();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 10000);
  auto second = pool->Allocate();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "no ports available in range 10000-10000");
  pool->Release(10000);
  auto again = pool->Allocate();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 10000);
}

TEST(PortPoolTest, EmptyRangesNameStartThenEnd) {
  struct Case {
    int64_t start;
    int64_t end;
    const char* message;
  };
  // A start above the end leaves no ports at all. The message is start, hyphen, end with nothing
  // done about signs, so 5 and -5 give "5--5".
  const Case cases[] = {
      {10100, 10000, "no ports available in range 10100-10000"},
      {10001, 10000, "no ports available in range 10001-10000"},
      {5, -5, "no ports available in range 5--5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto pool = NewPortPool(c.start, c.end);
    // Asking three times shows that a failed Allocate changes nothing: the next call fails with
    // the same text.
    for (int i = 0; i < 3; ++i) {
      auto r = pool->Allocate();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

TEST(PortPoolTest, EveryPortOnceThenExhausted) {
  struct Case {
    int64_t start;
    int64_t end;
  };
  const Case cases[] = {{10000, 10100}, {20000, 20001}, {65530, 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "-" << c.end);
    auto pool = NewPortPool(c.start, c.end);
    std::set<int64_t> seen;
    // The end is included, so 65530 to 65535 takes six calls, and the call after the loop is the
    // first one allowed to fail.
    for (int64_t i = c.start; i <= c.end; ++i) {
      auto r = pool->Allocate();
      ASSERT_TRUE(r.has_value());
      EXPECT_GE(*r, c.start);
      EXPECT_LE(*r, c.end);
      EXPECT_TRUE(seen.insert(*r).second) << "port " << *r << " handed out twice";
    }
    auto r = pool->Allocate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "no ports available in range " + std::to_string(c.start) + "-" + std::to_string(c.end));
  }
}

TEST(PortPoolTest, ReleaseWhenExhaustedGivesExactlyThatPort) {
  auto pool = NewPortPool(10000, 10009);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool->Allocate().has_value());
  // The pool is empty before each Release, so the released port is the only one it can return,
  // whatever order it picks ports in.
  for (int64_t port : {10007, 10000, 10009, 10003}) {
    SCOPED_TRACE(port);
    pool->Release(port);
    auto r = pool->Allocate();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, port);
    EXPECT_FALSE(pool->Allocate().has_value());
  }
}

TEST(PortPoolTest, ReleasingAFreePortKeepsItFree) {
  auto pool = NewPortPool(10000, 10001);
  pool->Release(10000);
  pool->Release(10000);
  // The two releases of a port nobody holds must not add entries: the count stays 2, not 4, and
  // the pool still runs out after two allocations.
  EXPECT_EQ(pool->FreeCount(), 2u);
  std::set<int64_t> got;
  for (int i = 0; i < 2; ++i) {
    auto r = pool->Allocate();
    ASSERT_TRUE(r.has_value());
    got.insert(*r);
  }
  EXPECT_EQ(got, (std::set<int64_t>{10000, 10001}));
  EXPECT_FALSE(pool->Allocate().has_value());
}

TEST(PortPoolTest, ConcurrentAllocateNeverSharesAPort) {
  constexpr int kThreads = 8;
  constexpr int64_t kStart = 30000;
  constexpr int64_t kEnd = 30999;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto pool = NewPortPool(kStart, kEnd);
    // Both vectors get their full size before the threads start, and a thread touches only index
    // t, so these need no lock.
    std::vector<std::vector<int64_t>> got(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // More attempts than ports: the pool must run dry, never overlap.
        for (int i = 0; i < 200; ++i) {
          auto r = pool->Allocate();
          if (r) {
            got[t].push_back(*r);
            // Give some back and take again to mix releases in.
            if (i % 7 == 0) {
              // Once released, the port may go to another thread at once, so it must leave got[t]
              // or the final check would count it twice. This happens for 29 of the 200 values of
              // i, so eight threads would keep up to 8 * 171 = 1368 ports, still more than the
              // 1000 there are.
              pool->Release(*r);
              got[t].pop_back();
            }
          } else {
            ++failures[t];
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    std::set<int64_t> all;
    size_t total = 0;
    for (const auto& v : got) {
      for (int64_t p : v) {
        EXPECT_TRUE(all.insert(p).second) << "port " << p << " held twice";
        ++total;
      }
    }
    EXPECT_EQ(all.size(), total);
    EXPECT_EQ(pool->FreeCount(), static_cast<size_t>(kEnd - kStart + 1) - total);
  }
}

}  // namespace
}  // namespace server
