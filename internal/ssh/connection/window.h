// Flow control of received data (RFC 4254 section 5.2): how much the peer
// may send on a channel, when to credit it more, how far a window grows.
//
// Data path: Channel::onData (channel.cpp) spends the window as data
// arrives; once the reader (a relay, relay.cpp, or
// Channel::Read) consumes data, Channel::Consume credits it here, and the
// credit goes back to the sender as a WINDOW_ADJUST through the transport
// (transport.cpp), where the sender's Channel::onWindowAdjust wakes its
// writer. The round-trip estimate the windows are sized by is owned by the
// connection (connection.cpp), which samples it from its requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ssh {

// The path's round-trip time as the connection observed it: the smallest
// request-to-reply time seen so far, or zero before the first sample.
class RoundTripEstimate {
 public:
  void Note(std::chrono::steady_clock::time_point request_sent);
  std::chrono::nanoseconds Get() const { return round_trip_; }

 private:
  std::chrono::nanoseconds round_trip_{0};
};

// What the channels of one connection hold beyond their initial windows,
// counted against ConnectionConfig::buffer_budget.
struct BufferBudget {
  std::atomic<size_t> held{0};
  // The first windows of the open channels.
  std::atomic<size_t> opened{0};
  size_t limit = 0;
  size_t process_limit = 0;
};

// What the channels of every connection of the process hold beyond their
// initial windows.
size_t ProcessHeldBytes();

// The first window of a new channel: initial while the first windows of
// the open channels and what they hold beyond them leave room for it in
// both budgets, else pressed (when smaller).
uint32_t FirstWindow(const BufferBudget& budget, uint32_t initial, uint32_t pressed);

// One channel's receive window.
class ReceiveWindow {
 public:
  // Whether the peer may still send on the channel.
  enum class Inflow {
    kOpen,
    kEof,     // the peer sent EOF: no more data, but credits still go out
    kClosed,  // CLOSE sent or received, or the connection ended
  };

  // Grants initial at first and grows up to max_window (at least initial).
  ReceiveWindow(uint32_t initial, uint32_t max_window, std::shared_ptr<BufferBudget> budget,
                std::shared_ptr<const RoundTripEstimate> round_trip);
  ~ReceiveWindow();
  ReceiveWindow(const ReceiveWindow&) = delete;
  ReceiveWindow& operator=(const ReceiveWindow&) = delete;

  // What the peer may still send.
  uint32_t Available() const { return local_window_; }
  // The window granted in all.
  uint32_t Granted() const { return window_; }
  // n bytes arrived (at most Available()).
  void Spend(uint32_t n) { local_window_ -= n; }
  // n bytes were drained (read, or dropped unread), buffered are still
  // held. Returns what to credit the peer in a WINDOW_ADJUST now, or 0.
  uint32_t Credit(size_t n, size_t buffered, Inflow inflow);
  // Counts what the channel holds beyond its initial window (buffered, or
  // granted and not yet arrived) against the budgets.
  void UpdateHeld(size_t buffered, Inflow inflow);

 private:
  uint32_t local_window_;  // what the peer may still send
  uint32_t window_;        // the window granted in all, grown up to max_window_
  uint32_t max_window_;
  uint32_t initial_window_;
  size_t unacked_ = 0;  // drained but not yet credited back
  // Counted against the connection's and the process's budgets.
  std::shared_ptr<BufferBudget> budget_;
  size_t held_ = 0;
  std::shared_ptr<const RoundTripEstimate> round_trip_;
  // When the window was last credited: the time a credit's worth of data
  // took to drain, against the round trip, sizes the window.
  std::chrono::steady_clock::time_point last_credit_ = std::chrono::steady_clock::now();
};

}  // namespace ssh
