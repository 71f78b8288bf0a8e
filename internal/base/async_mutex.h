// A mutual-exclusion lock for coroutines on any executor: Lock suspends
// instead of blocking the thread, so a lock may be held across co_await
// (a remote command, for example). Waiters get the lock in arrival order
// and resume on their own executor.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/asio.h"

namespace base {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the lock is ours.
  asio::awaitable<void> Lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [shared] {
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex, std::move(*shared));
          };
          std::unique_lock lock(m_);
          if (!locked_) {
            locked_ = true;
            lock.unlock();
            resume();
          } else {
            waiters_.push_back(std::move(resume));
          }
        },
        asio::use_awaitable);
  }

  // Hands the lock to the next waiter, or frees it.
  void Unlock() {
    std::function<void()> next;
    {
      std::lock_guard lock(m_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

 private:
  std::mutex m_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// Unlocks when the scope ends.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() {
    if (m_) m_->Unlock();
  }
  void Unlock() {
    if (m_) m_->Unlock();
    m_ = nullptr;
  }

 private:
  AsyncMutex* m_;
};

}  // namespace base
