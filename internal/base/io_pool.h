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

class IoPool {
 public:
  // size loops (at least one). Loop 0 is run by the caller of Run.
  explicit IoPool(unsigned size);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The loop for the next connection, round-robin.
  asio::io_context& Next();
  asio::io_context& First() { return *loops_.front(); }
  size_t Size() const { return loops_.size(); }

  // Runs every loop (the first on the calling thread) until all are
  // stopped; the loops never run out of work on their own.
  void Run();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::atomic<size_t> next_{0};
};

}  // namespace base
