// Wake-ups for the tasks and callbacks of one executor, costing two
// pointers while nobody waits: each waiter is linked into the list in
// place, so waiting allocates nothing. A whole steady_timer per wake-up
// (what AsyncEvent is) weighs far more, which adds up over thousands of
// idle channels.
//
// Waiters re-check their condition after every wake: a Notify with nobody
// waiting is not lost as long as nothing suspends between the check and
// the wait. Not thread-safe: add, remove and notify on the list's
// executor.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "base/asio.h"

namespace base {

class WakeList {
 public:
  // A waiter linked in by Add. The next Notify unlinks it and calls
  // wake(waiter) at once, inside Notify: wake must not run the waiter's own
  // work there (its caller is in the middle of a state change) but post it.
  // The owner keeps the waiter alive while it is linked.
  struct Waiter {
    explicit Waiter(void (*fn)(Waiter*)) : wake(fn) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    bool Linked() const { return list != nullptr; }

    void (*wake)(Waiter*);
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    WakeList* list = nullptr;
  };

  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  // Waiters still linked are dropped unwoken.
  ~WakeList() {
    while (head_) Remove(*head_);
  }

  bool Empty() const { return head_ == nullptr; }

  // Links w (not linked to any list) at the end.
  void Add(Waiter& w) {
    w.list = this;
    w.prev = tail_;
    w.next = nullptr;
    if (tail_) {
      tail_->next = &w;
    } else {
      head_ = &w;
    }
    tail_ = &w;
  }

  // Unlinks w if it is linked here.
  void Remove(Waiter& w) {
    if (w.list != this) return;
    (w.prev ? w.prev->next : head_) = w.next;
    (w.next ? w.next->prev : tail_) = w.prev;
    w.prev = w.next = nullptr;
    w.list = nullptr;
  }

  // Wakes every waiter linked now, in the order they were added; one added
  // while they are woken waits for the next Notify.
  void Notify() {
    Waiter* w = head_;
    head_ = tail_ = nullptr;
    while (w) {
      Waiter* next = w->next;
      w->prev = w->next = nullptr;
      w->list = nullptr;
      w->wake(w);
      w = next;
    }
  }

  // Suspends the calling coroutine until the next Notify. The waiter lives
  // in this coroutine's frame; it does not respond to cancellation.
  asio::awaitable<void> Wait() {
    CoroutineWaiter waiter;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &waiter](auto handler) { waiter.Park(*this, std::move(handler)); }, asio::use_awaitable);
  }

 private:
  // Holds a coroutine's completion handler until it is woken.
  struct CoroutineWaiter : Waiter {
    CoroutineWaiter() : Waiter(nullptr) {}
    ~CoroutineWaiter() {
      if (list) list->Remove(*this);
      if (destroy) destroy(this);
    }

    template <class Handler>
    void Park(WakeList& on, Handler handler) {
      static_assert(sizeof(Handler) <= sizeof(storage) && alignof(Handler) <= alignof(std::max_align_t),
                    "the completion handler must fit the waiter");
      new (storage) Handler(std::move(handler));
      destroy = [](CoroutineWaiter* self) {
        std::launder(reinterpret_cast<Handler*>(self->storage))->~Handler();
        self->destroy = nullptr;
      };
      wake = [](Waiter* w) {
        auto* self = static_cast<CoroutineWaiter*>(w);
        auto* h = std::launder(reinterpret_cast<Handler*>(self->storage));
        Handler moved(std::move(*h));
        self->destroy(self);
        asio::post(std::move(moved));
      };
      on.Add(*this);
    }

    alignas(std::max_align_t) unsigned char storage[4 * sizeof(void*)];
    void (*destroy)(CoroutineWaiter*) = nullptr;
  };

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace base
