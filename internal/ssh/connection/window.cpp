// Receive windows and the buffer budgets. Comes after channel.cpp, where
// data is received and consumed; what it credits goes back out through
// the transport (transport.cpp).
#include "ssh/connection/window.h"

#include <algorithm>

namespace ssh {

namespace {

// What the channels of every connection hold beyond their initial windows.
std::atomic<size_t> process_held{0};
// The first windows of every open channel of the process.
std::atomic<size_t> process_opened{0};

// a - b, or 0 when b is larger.
size_t Minus(size_t a, size_t b) { return a > b ? a - b : 0; }

}  // namespace

void RoundTripEstimate::Note(std::chrono::steady_clock::time_point request_sent) {
  auto sample = std::chrono::steady_clock::now() - request_sent;
  if (round_trip_.count() == 0 || sample < round_trip_)
    round_trip_ = std::chrono::duration_cast<std::chrono::nanoseconds>(sample);
}

size_t ProcessHeldBytes() { return process_held.load(std::memory_order_relaxed); }

uint32_t FirstWindow(const BufferBudget& budget, uint32_t initial, uint32_t pressed) {
  size_t full = initial;
  size_t conn_used = budget.held.load(std::memory_order_relaxed) + budget.opened.load(std::memory_order_relaxed);
  size_t all_used = process_held.load(std::memory_order_relaxed) + process_opened.load(std::memory_order_relaxed);
  if (conn_used + full <= budget.limit && all_used + full <= budget.process_limit) return initial;
  return std::min(initial, pressed);
}

ReceiveWindow::ReceiveWindow(uint32_t initial, uint32_t max_window, std::shared_ptr<BufferBudget> budget,
                             std::shared_ptr<const RoundTripEstimate> round_trip)
    : local_window_(initial),
      window_(initial),
      max_window_(std::max(max_window, initial)),
      initial_window_(initial),
      budget_(std::move(budget)),
      round_trip_(std::move(round_trip)) {
  budget_->opened.fetch_add(initial_window_, std::memory_order_relaxed);
  process_opened.fetch_add(initial_window_, std::memory_order_relaxed);
}

ReceiveWindow::~ReceiveWindow() {
  budget_->held.fetch_sub(held_, std::memory_order_relaxed);
  process_held.fetch_sub(held_, std::memory_order_relaxed);
  budget_->opened.fetch_sub(initial_window_, std::memory_order_relaxed);
  process_opened.fetch_sub(initial_window_, std::memory_order_relaxed);
}

void ReceiveWindow::UpdateHeld(size_t buffered, Inflow inflow) {
  // Once the peer can send no more, the window granted no longer counts.
  bool peer_may_send = inflow == Inflow::kOpen;
  size_t held = Minus(buffered + (peer_may_send ? local_window_ : 0), initial_window_);
  if (held == held_) return;
  if (held > held_) {
    budget_->held.fetch_add(held - held_, std::memory_order_relaxed);
    process_held.fetch_add(held - held_, std::memory_order_relaxed);
  } else {
    budget_->held.fetch_sub(held_ - held, std::memory_order_relaxed);
    process_held.fetch_sub(held_ - held, std::memory_order_relaxed);
  }
  held_ = held;
}

uint32_t ReceiveWindow::Credit(size_t n, size_t buffered, Inflow inflow) {
  unacked_ += n;
  // Credit in large steps, but early enough that the sender never idles.
  if (unacked_ < window_ / 4 || inflow == Inflow::kClosed) {
    UpdateHeld(buffered, inflow);
    return 0;
  }
  // The window is too small when the reader, keeping up, drains more than
  // half of it per round trip: the peer then spends part of each round trip
  // waiting for credit. Doubling reaches the path's bandwidth-delay product
  // in a few round trips; what a channel buffers stays below max_window_.
  size_t target = window_;
  auto now = std::chrono::steady_clock::now();
  auto rtt = round_trip_->Get();
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_credit_);
  last_credit_ = now;
  if (window_ < max_window_ && rtt.count() > 0 && elapsed.count() > 0 && buffered < window_ / 8) {
    double per_rtt = static_cast<double>(unacked_) * static_cast<double>(rtt.count()) /
                     static_cast<double>(elapsed.count());
    if (per_rtt >= static_cast<double>(window_) / 2) target += std::min(window_, max_window_ - window_);
  }
  // Beyond the initial window, only what the budgets leave free: the
  // connection's and the process's, this channel's own share included.
  // When they are used up the window shrinks back (never below what the
  // peer may already send), and regrows once there is room again.
  size_t outstanding = size_t{local_window_} + buffered;
  size_t conn_held = budget_->held.load(std::memory_order_relaxed);
  size_t all_held = process_held.load(std::memory_order_relaxed);
  size_t free = std::min(Minus(budget_->limit, conn_held), Minus(budget_->process_limit, all_held));
  size_t cap = std::max<size_t>(initial_window_, held_ + initial_window_ + free);
  target = std::max(std::min(target, cap), outstanding);
  window_ = static_cast<uint32_t>(target);
  unacked_ = target - outstanding;
  if (unacked_ == 0 || unacked_ < window_ / 4) {
    UpdateHeld(buffered, inflow);
    return 0;
  }
  uint32_t add = static_cast<uint32_t>(unacked_);
  unacked_ = 0;
  local_window_ += add;
  UpdateHeld(buffered, inflow);
  return add;
}

}  // namespace ssh
