// Event-loop pool.
#include "base/io_pool.h"

namespace base {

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

void IoPool::Run() {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([this, i] { loops_[i]->run(); });
  loops_.front()->run();
  for (auto& t : threads) t.join();
}

}  // namespace base
