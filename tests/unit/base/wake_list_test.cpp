// Wake lists: which waiters a Notify wakes, in what order, and coroutines
// parked on one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/wake_list.h"

namespace {

// A callback waiter that records its name when woken.
struct Named : base::WakeList::Waiter {
  Named(std::string n, std::vector<std::string>* log) : Waiter(&Named::Woken), name(std::move(n)), woken(log) {}
  static void Woken(base::WakeList::Waiter* w) {
    auto* self = static_cast<Named*>(w);
    self->woken->push_back(self->name);
  }
  std::string name;
  std::vector<std::string>* woken;
};

// Which waiters of a, b, c (added in that order) a Notify wakes after
// some are removed again.
struct RemovalCase {
  const char* name;
  std::vector<int> removed;  // indexes into a, b, c
  std::vector<std::string> woken;
};

class WakeListRemovalTest : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(WakeListRemovalTest, NotifyWakesWhatIsLinkedInOrder) {
  std::vector<std::string> log;
  Named a("a", &log), b("b", &log), c("c", &log);
  Named* all[] = {&a, &b, &c};
  base::WakeList list;
  for (auto* w : all) list.Add(*w);
  for (int i : GetParam().removed) list.Remove(*all[i]);
  for (int i : GetParam().removed) EXPECT_FALSE(all[i]->Linked());
  list.Notify();
  EXPECT_EQ(log, GetParam().woken);
  EXPECT_TRUE(list.Empty());
  for (auto* w : all) EXPECT_FALSE(w->Linked());
  // Each was woken once: a second Notify finds nobody.
  list.Notify();
  EXPECT_EQ(log, GetParam().woken);
}

INSTANTIATE_TEST_SUITE_P(Removals, WakeListRemovalTest,
                         ::testing::Values(RemovalCase{"None", {}, {"a", "b", "c"}},
                                           RemovalCase{"First", {0}, {"b", "c"}},
                                           RemovalCase{"Middle", {1}, {"a", "c"}},
                                           RemovalCase{"Last", {2}, {"a", "b"}},
                                           RemovalCase{"All", {1, 0, 2}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A waiter that links itself again when woken waits for the next Notify,
// and removing a waiter from a list it is not on changes nothing.
TEST(WakeListTest, RelinkedDuringNotifyWaitsForTheNext) {
  std::vector<std::string> log;
  base::WakeList list, other;
  struct Again : Named {
    Again(std::vector<std::string>* log, base::WakeList* l) : Named("again", log), on(l) {
      wake = [](base::WakeList::Waiter* w) {
        Named::Woken(w);
        auto* self = static_cast<Again*>(w);
        self->on->Add(*self);
      };
    }
    base::WakeList* on;
  } again(&log, &list);
  Named plain("plain", &log);
  list.Add(again);
  list.Add(plain);
  other.Remove(plain);
  EXPECT_TRUE(plain.Linked());
  list.Notify();
  EXPECT_EQ(log, (std::vector<std::string>{"again", "plain"}));
  EXPECT_TRUE(again.Linked());
  EXPECT_FALSE(plain.Linked());
  list.Notify();
  EXPECT_EQ(log, (std::vector<std::string>{"again", "plain", "again"}));
  list.Remove(again);
}

// Coroutines parked on a list resume after the Notify that follows their
// wait, not before, and each in turn; a Notify with nobody waiting wakes
// nobody later.
TEST(WakeListTest, CoroutinesResumeAfterNotify) {
  asio::io_context io;
  base::WakeList list;
  std::vector<std::string> log;
  list.Notify();
  auto waiter = [&](std::string name) -> asio::awaitable<void> {
    log.push_back(name + " waits");
    co_await list.Wait();
    log.push_back(name + " woken");
  };
  asio::co_spawn(io, waiter("x"), asio::detached);
  asio::co_spawn(io, waiter("y"), asio::detached);
  // Both are parked once the loop has nothing left to run.
  EXPECT_GT(io.run_for(std::chrono::milliseconds(50)), 0u);
  io.restart();
  EXPECT_EQ(log, (std::vector<std::string>{"x waits", "y waits"}));
  EXPECT_FALSE(list.Empty());
  asio::post(io, [&] {
    log.push_back("notify");
    list.Notify();
  });
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(log, (std::vector<std::string>{"x waits", "y waits", "notify", "x woken", "y woken"}));
  EXPECT_TRUE(list.Empty());
}

}  // namespace
