// Admission of unauthenticated connections: the cap per source (an IPv4
// address, an IPv6 /64, IPv4-mapped addresses as IPv4), the total cap,
// random early drop between its start and the cap, and slots given back
// when released, moved or destroyed, from many threads.
#include "server/startup_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace server {
namespace {

asio::ip::address Addr(const char* text) { return asio::ip::make_address(text); }

StartupLimits Limits(int max, int drop_start, int rate, int per_source) {
  StartupLimits l;
  l.max = max;
  l.drop_start = drop_start;
  l.drop_rate_percent = rate;
  l.per_source = per_source;
  return l;
}

TEST(StartupGateTest, SourcesOfAddresses) {
  struct Case {
    const char* address;
    const char* source;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(StartupGate::SourceOf(Addr(c.address)), c.source);
  }
}

TEST(StartupGateTest, PerSourceCapLeavesOtherSourcesIn) {
  StartupGate gate(Limits(100, 100, 30, 3));
  std::vector<StartupGate::Slot> held(3);
  for (auto& s : held) ASSERT_EQ(gate.Admit(Addr("127.0.0.2"), &s), StartupGate::Verdict::kAdmitted);
  StartupGate::Slot more;
  EXPECT_EQ(gate.Admit(Addr("127.0.0.2"), &more), StartupGate::Verdict::kSourceFull);
  EXPECT_FALSE(more);
  // The same address written as IPv4-mapped IPv6 is the same source.
  EXPECT_EQ(gate.Admit(Addr("::ffff:127.0.0.2"), &more), StartupGate::Verdict::kSourceFull);
  StartupGate::Slot other;
  EXPECT_EQ(gate.Admit(Addr("127.0.0.3"), &other), StartupGate::Verdict::kAdmitted);
  EXPECT_EQ(gate.Count(), 4);
  EXPECT_EQ(gate.SourceCount(Addr("127.0.0.2")), 3);
  // One released: the source may take one more.
  held[0].Release();
  EXPECT_EQ(gate.SourceCount(Addr("127.0.0.2")), 2);
  EXPECT_EQ(gate.Admit(Addr("127.0.0.2"), &more), StartupGate::Verdict::kAdmitted);
}

TEST(StartupGateTest, IPv6SourcesAreSlash64) {
  StartupGate gate(Limits(100, 100, 30, 2));
  StartupGate::Slot a, b, c, d;
  ASSERT_EQ(gate.Admit(Addr("2001:db8:0:1::1"), &a), StartupGate::Verdict::kAdmitted);
  ASSERT_EQ(gate.Admit(Addr("2001:db8:0:1:ffff::2"), &b), StartupGate::Verdict::kAdmitted);
  // Another host of the same /64 is the same source.
  EXPECT_EQ(gate.Admit(Addr("2001:db8:0:1:1234::9"), &c), StartupGate::Verdict::kSourceFull);
  // The next /64 is not.
  EXPECT_EQ(gate.Admit(Addr("2001:db8:0:2::1"), &d), StartupGate::Verdict::kAdmitted);
}

TEST(StartupGateTest, TotalCapRefusesEverySource) {
  StartupGate gate(Limits(4, 4, 30, 10));
  std::vector<StartupGate::Slot> held(4);
  for (size_t i = 0; i < held.size(); ++i) {
    std::string a = "10.0.0." + std::to_string(i + 1);
    ASSERT_EQ(gate.Admit(Addr(a.c_str()), &held[i]), StartupGate::Verdict::kAdmitted);
  }
  StartupGate::Slot s;
  EXPECT_EQ(gate.Admit(Addr("10.0.0.99"), &s), StartupGate::Verdict::kFull);
  held.pop_back();  // destroyed: its place is free again
  EXPECT_EQ(gate.Admit(Addr("10.0.0.99"), &s), StartupGate::Verdict::kAdmitted);
}

TEST(StartupGateTest, EarlyDropRisesFromRateToAll) {
  // Start 10, rate 30%, all refused at 20. With a roll of r, a connection
  // arriving while n are held is refused when r is below the refusal
  // chance at n: 30% at 10, 65% at 15, 93% at 19, 100% at 20.
  struct Case {
    int held;
    double roll;
    bool dropped;
  };
  const Case cases[] = {
      {0, 0.0, false},  {9, 0.0, false},    // below the start nothing is dropped
      {10, 0.29, true}, {10, 0.31, false},  // 30% at the start
      {15, 0.64, true}, {15, 0.66, false},  // halfway: 65%
      {19, 0.92, true}, {19, 0.94, false},  // 93% just below the cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("held " + std::to_string(c.held) + " roll " + std::to_string(c.roll));
    double roll = 0.999;
    StartupGate gate(Limits(20, 10, 30, 100), [&roll] { return roll; });
    std::vector<StartupGate::Slot> held(c.held);
    for (auto& s : held) ASSERT_EQ(gate.Admit(Addr("127.0.0.2"), &s), StartupGate::Verdict::kAdmitted);
    roll = c.roll;
    StartupGate::Slot s;
    EXPECT_EQ(gate.Admit(Addr("127.0.0.3"), &s),
              c.dropped ? StartupGate::Verdict::kDropped : StartupGate::Verdict::kAdmitted);
    EXPECT_EQ(gate.Count(), c.held + (c.dropped ? 0 : 1));
  }
}

TEST(StartupGateTest, DefaultRandomDropsSomeBeforeTheCap) {
  // With the system's random numbers: between start and cap some are
  // refused and some taken; at the cap all are refused.
  StartupGate gate(Limits(200, 100, 30, 1000));
  std::vector<StartupGate::Slot> held;
  int dropped = 0;
  for (int attempt = 0; attempt < 10000 && gate.Count() < 200; ++attempt) {
    StartupGate::Slot s;
    auto v = gate.Admit(Addr("127.0.0.2"), &s);
    if (v == StartupGate::Verdict::kDropped) {
      ++dropped;
      EXPECT_GE(gate.Count(), 100);
    } else {
      ASSERT_EQ(v, StartupGate::Verdict::kAdmitted);
      held.push_back(std::move(s));
    }
  }
  EXPECT_EQ(gate.Count(), 200);
  EXPECT_GT(dropped, 0);
  StartupGate::Slot s;
  EXPECT_EQ(gate.Admit(Addr("127.0.0.3"), &s), StartupGate::Verdict::kFull);
}

TEST(StartupGateTest, MovedSlotsReleaseOnce) {
  StartupGate gate(Limits(10, 10, 30, 10));
  StartupGate::Slot a;
  ASSERT_EQ(gate.Admit(Addr("127.0.0.2"), &a), StartupGate::Verdict::kAdmitted);
  StartupGate::Slot b(std::move(a));
  EXPECT_EQ(gate.Count(), 1);
  a.Release();  // moved from: nothing to give back
  EXPECT_EQ(gate.Count(), 1);
  StartupGate::Slot c;
  ASSERT_EQ(gate.Admit(Addr("127.0.0.2"), &c), StartupGate::Verdict::kAdmitted);
  // Assigning over a held slot gives that one back.
  c = std::move(b);
  EXPECT_EQ(gate.Count(), 1);
  // Admitting into a slot that is still held gives it back too.
  ASSERT_EQ(gate.Admit(Addr("127.0.0.3"), &c), StartupGate::Verdict::kAdmitted);
  EXPECT_EQ(gate.Count(), 1);
  EXPECT_EQ(gate.SourceCount(Addr("127.0.0.2")), 0);
  c.Release();
  c.Release();
  EXPECT_EQ(gate.Count(), 0);
}

TEST(StartupGateTest, ConcurrentAdmitAndReleaseBalance) {
  // Two threads per source, each holding up to three slots, against a
  // cap of five per source: some are refused, and every slot comes back.
  StartupGate gate(Limits(64, 64, 30, 5));
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&gate, &refused, t] {
      auto a = Addr(("127.0.1." + std::to_string(t % 4 + 1)).c_str());
      for (int i = 0; i < 3000; ++i) {
        StartupGate::Slot s[3];
        for (auto& slot : s) {
          auto v = gate.Admit(a, &slot);
          if (v == StartupGate::Verdict::kSourceFull) ++refused;
          else EXPECT_EQ(v, StartupGate::Verdict::kAdmitted);
          EXPECT_LE(gate.SourceCount(a), 5);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(gate.Count(), 0);
  for (int t = 1; t <= 4; ++t) EXPECT_EQ(gate.SourceCount(Addr(("127.0.1." + std::to_string(t)).c_str())), 0);
}

}  // namespace
}  // namespace server
