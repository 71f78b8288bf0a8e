// Event-loop pool.
#include "base/io_pool.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <exception>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"

namespace base {

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

IoPool::IoPool(unsigned size) {
  if (size == 0) size = 1;
  for (unsigned i = 0; i < size; ++i) {
    // One thread per loop: asio may skip its internal locking.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(loops_.back()->get_executor());
    // A loop sets up its descriptors (epoll, timer and wake-up) when its
    // first I/O object appears. Do it now, so that a shortage of
    // descriptors shows at start-up and never in the middle of an accept.
    asio::steady_timer warm_up(*loops_.back());
  }
}

asio::io_context& IoPool::Next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return *loops_[i];
}

IoPool::~IoPool() {
  if (background_.empty()) return;
  guards_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : background_) t.join();
}

void IoPool::RunInBackground() {
  for (auto& loop : loops_) background_.emplace_back([ctx = loop.get()] { ctx->run(); });
}

void IoPool::Run() {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([this, i] { loops_[i]->run(); });
  loops_.front()->run();
  for (auto& t : threads) t.join();
}

namespace {
// Made once and never destroyed: relays may still run while the process
// exits.
std::atomic<IoPool*> relay_loops{nullptr};
}  // namespace

void RelayLoops::Start(unsigned count) {
  if (count == 0 || relay_loops.load()) return;
  // Each loop takes three descriptors; under a tight limit take fewer
  // loops, or none, rather than fail to start.
  IoPool* pool = nullptr;
  std::string why;
  for (unsigned n = count; n > 0 && !pool; n /= 2) {
    try {
      pool = new IoPool(n);
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  if (!pool) {
    WARNF("no relay loops could be started (%s): relays stay on their connection's loop", why.c_str());
    return;
  }
  if (pool->Size() < count)
    WARNF("only %zu of %u relay loops could be started (%s)", pool->Size(), count, why.c_str());
  pool->RunInBackground();
  relay_loops.store(pool);
}

unsigned RelayLoops::DefaultCount() {
  // Under a small open-files limit the descriptors are for connections.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kMinOpenFiles) return 0;
  unsigned cpus = UsableCpus();
  return cpus <= 2 ? 0 : std::min(cpus - 1, 8u);
}

asio::any_io_executor RelayLoops::Next() {
  IoPool* pool = relay_loops.load(std::memory_order_acquire);
  if (!pool) return {};
  return pool->Next().get_executor();
}

void RelayLoops::StartFromSetting(const std::string& value) {
  int64_t count = DefaultCount();
  if (value != "auto") {
    if (auto want = ParseDecimal(value, nullptr)) {
      count = std::clamp<int64_t>(*want, 0, kMaxCount);
      if (count != *want)
        WARNF("RELAY_LOOPS=%s is outside 0-%lld; using %lld", value.c_str(), static_cast<long long>(kMaxCount),
              static_cast<long long>(count));
    } else {
      WARNF("invalid RELAY_LOOPS=%s, using auto (%lld)", Quote(value).c_str(), static_cast<long long>(count));
    }
  }
  Start(static_cast<unsigned>(count));
}

}  // namespace base
