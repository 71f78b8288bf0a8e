// Admission of unauthenticated connections: totals per source under one
// lock, shared with the slots so a slot may outlive nothing it needs.
#include "server/startup_gate.h"

namespace server {

// Admit checks the caps and counts a connection under mu, then hands out a Slot that shares this
// state; releasing the slot takes the same lock and undoes both counts. Shared ownership lets a
// slot be released even after its gate is gone.
struct StartupGate::Slot::State {
  mutable std::mutex mu;
  int total = 0;
  std::map<std::string, int> per_source;  // only sources holding a slot
  std::function<double()> random;
  std::minstd_rand generator{std::random_device{}()};
};

StartupGate::Slot& StartupGate::Slot::operator=(Slot&& o) noexcept {
  // Without this test a self-move would give up the place it holds.
  if (this != &o) {
    Release();
    gate_ = std::move(o.gate_);
    source_ = std::move(o.source_);
  }
  return *this;
}

void StartupGate::Slot::Release() {
  // Empty, moved-from and already released slots stop here, so a place is given back once.
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mu);
    --gate_->total;
    auto it = gate_->per_source.find(source_);
    if (it != gate_->per_source.end() && --it->second <= 0) gate_->per_source.erase(it);
  }
  gate_.reset();
}

StartupGate::StartupGate(StartupLimits limits, std::function<double()> random)
    : limits_(limits), state_(std::make_shared<Slot::State>()) {
  state_->random = std::move(random);
}

std::string StartupGate::SourceOf(const asio::ip::address& address) {
  asio::ip::address a = address;
  // Lets an IPv4 client on a dual-stack socket share one count with its plain IPv4 form.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

StartupGate::Verdict StartupGate::Admit(const asio::ip::address& address, Slot* slot) {
  std::string source = SourceOf(address);
  {
    std::lock_guard lock(state_->mu);
    // Refusals return before any count changes and leave *slot untouched.
    if (state_->total >= limits_.max) return Verdict::kFull;
    auto it = state_->per_source.find(source);
    if (it != state_->per_source.end() && it->second >= limits_.per_source) return Verdict::kSourceFull;
    if (state_->total >= limits_.drop_start && limits_.drop_start < limits_.max) {
      // rate% at drop_start, rising linearly to 100% at max.
      double rate = limits_.drop_rate_percent / 100.0;
      // With the default limits and a total of 1536: 0.3 + 0.7 * 512 / 1024 = 0.65.
      double chance =
          rate + (1.0 - rate) * (state_->total - limits_.drop_start) / (limits_.max - limits_.drop_start);
      // Runs under mu, which guards the generator; a supplied random must not call back into this
      // gate, or it would deadlock.
      double roll = state_->random ? state_->random()
                                   : std::uniform_real_distribution<double>(0.0, 1.0)(state_->generator);
      if (roll < chance) return Verdict::kDropped;
    }
    ++state_->total;
    ++state_->per_source[source];
  }
  // Outside the lock: a slot the caller still held is released here.
  *slot = Slot(state_, std::move(source));
  return Verdict::kAdmitted;
}

int StartupGate::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->total;
}

int StartupGate::SourceCount(const asio::ip::address& address) const {
  std::string source = SourceOf(address);
  std::lock_guard lock(state_->mu);
  // find, unlike operator[], adds no entry for a source without slots.
  auto it = state_->per_source.find(source);
  return it == state_->per_source.end() ? 0 : it->second;
}

}  // namespace server
