// A fixed set of event loops, one thread each. Work that belongs to one
// connection stays on one loop, so its completions never hop between
// threads (no cross-thread wake-ups on the hot path), while different
// connections still spread over every core.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/asio.h"

namespace base {

// The CPUs this process may run on (its affinity mask, which taskset and
// container CPU sets narrow), at least 1.
unsigned UsableCpus();

class IoPool {
 public:
  // size loops (at least one). Loop 0 is run by the caller of Run.
  explicit IoPool(unsigned size);
  // Stops the loops and waits for the threads RunInBackground started.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The loop for the next connection, round-robin.
  asio::io_context& Next();
  asio::io_context& First() { return *loops_.front(); }
  size_t Size() const { return loops_.size(); }

  // Runs every loop (the first on the calling thread) until all are
  // stopped; the loops never run out of work on their own.
  void Run();
  // Runs every loop on a thread of its own and returns.
  void RunInBackground();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> background_;
};

// The loops that relayed sockets run on, beside the loops of the SSH
// connections: a relay's socket copies (the kernel's share of every byte)
// then run on other cores than its connection's framing and crypto.
// Started once, at start-up; until then, or with a count of 0, Next gives
// an empty executor and relays stay on their connection's loop.
//
// None by default: each relayed byte then costs a hop between threads each
// way, which buys throughput for bulk transfers and many streams on a
// machine with cores to spare, and costs CPU for every short request.
class RelayLoops {
 public:
  static void Start(unsigned count);
  static asio::any_io_executor Next();
  // Starts RELAY_LOOPS loops (none when unset). A value below 0 or above
  // kMaxCount is out of bounds: a WARN, and the nearest bound.
  static constexpr int64_t kMaxCount = 64;
  static void StartFromEnvironment();
};

}  // namespace base
