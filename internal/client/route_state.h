// What the client last heard of its route from the server (the route
// status lines on the metadata channel), for whoever reports on the
// client: read from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace client {

enum class RouteState : uint8_t { kUnknown, kPublished, kRefused, kRemoved };

// "unknown", "published", "refused", "removed".
const char* RouteStateName(RouteState s);

class RouteTracker {
 public:
  RouteState State() const { return static_cast<RouteState>(word_.load(std::memory_order_relaxed) & 0xff); }

  // A session begins: nothing is known of its route. Returns the session's
  // number for Set.
  uint64_t BeginSession() {
    uint64_t session = (word_.load(std::memory_order_relaxed) >> 8) + 1;
    word_.store(session << 8, std::memory_order_relaxed);
    return session;
  }
  // What the server said in session; a line of an earlier session that
  // arrives late changes nothing.
  void Set(uint64_t session, RouteState s) {
    uint64_t cur = word_.load(std::memory_order_relaxed);
    while ((cur >> 8) == session &&
           !word_.compare_exchange_weak(cur, (session << 8) | static_cast<uint64_t>(s), std::memory_order_relaxed)) {
    }
  }
  // The session has ended: its route is gone with it.
  void EndSession(uint64_t session) { Set(session, RouteState::kUnknown); }

 private:
  // The session's number above the low byte, the state in it.
  std::atomic<uint64_t> word_{0};
};

}  // namespace client
