// A fixed set of event loops, one thread each. Work that belongs to one
// connection stays on one loop, so its completions never hop between
// threads (no cross-thread wake-ups on the hot path), while different
// connections still spread over every core.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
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
class RelayLoops {
 public:
  static void Start(unsigned count);
  static asio::any_io_executor Next();
  // The count when RELAY_LOOPS is unset: none on two CPUs or fewer, where
  // the extra threads would only take turns with the connection's loop,
  // or under an open-files limit below kMinOpenFiles; otherwise one per
  // CPU beyond the first, at most 8.
  static constexpr uint64_t kMinOpenFiles = 4096;
  static unsigned DefaultCount();
  // Starts the loops a RELAY_LOOPS value asks for (the programs' default
  // is "0": measured, moving a single bulk stream costs it about half its
  // throughput, though many streams at once gain): "auto" (DefaultCount())
  // or a count. A count below 0 or above kMaxCount gives a WARN and the
  // nearest bound; anything else a WARN and "auto".
  static constexpr int64_t kMaxCount = 64;
  static void StartFromSetting(const std::string& value);
};

}  // namespace base
