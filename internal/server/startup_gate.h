// Admission of connections that have not authenticated yet: a cap on all
// of them, a cap per source, and random early drop as the total nears its
// cap (OpenSSH's MaxStartups start:rate:full and PerSourceMaxStartups).
// A source is an IPv4 address, or the /64 prefix of an IPv6 address (one
// site's or one host's usual allocation); IPv4-mapped IPv6 addresses count
// as their IPv4 address.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "base/asio.h"

namespace server {

struct StartupLimits {
  // At this many unauthenticated connections every new one is refused.
  int max = 2048;
  // From this many on, a new connection is refused with a chance that is
  // drop_rate_percent here and rises linearly to 100% at max.
  int drop_start = 1024;
  int drop_rate_percent = 30;
  // Unauthenticated connections one source may hold at once.
  int per_source = 256;
};

class StartupGate {
 public:
  enum class Verdict {
    kAdmitted,
    kFull,        // the total is at its cap
    kSourceFull,  // the source is at its cap
    kDropped,     // refused by the random early drop
  };

  // An admitted connection's place; gives it back when destroyed (or on
  // Release), from any thread.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : gate_(std::move(o.gate_)), source_(std::move(o.source_)) {}
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { Release(); }
    void Release();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class StartupGate;
    struct State;
    Slot(std::shared_ptr<State> gate, std::string source) : gate_(std::move(gate)), source_(std::move(source)) {}
    std::shared_ptr<State> gate_;
    std::string source_;
  };

  // random gives numbers in [0, 1) for the early drop; by default a
  // generator seeded from the system.
  explicit StartupGate(StartupLimits limits = {}, std::function<double()> random = {});

  // Decides on a new connection from address; an admitted one gets its
  // slot in *slot.
  Verdict Admit(const asio::ip::address& address, Slot* slot);

  const StartupLimits& Limits() const { return limits_; }
  // Unauthenticated connections now, in all and from address's source.
  int Count() const;
  int SourceCount(const asio::ip::address& address) const;

  // The source an address counts against, as text: "192.0.2.1",
  // "2001:db8:1:2::/64".
  static std::string SourceOf(const asio::ip::address& address);

 private:
  StartupLimits limits_;
  std::shared_ptr<Slot::State> state_;
};

}  // namespace server
