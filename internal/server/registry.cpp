// Tunnel registry bookkeeping.
#include "server/registry.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "server/forwarder.h"
#include "server/route_status.h"

namespace server {

// Only blanks and letter case are forgiven. SanitizeDomain also turns dots into dashes, so "a.b"
// and "a-b" share the tunnel key "a-b" yet differ here, which is how a claim can meet a holder of
// another domain.
bool SameDomain(std::string_view a, std::string_view b) {
  a = base::TrimSpace(a);
  b = base::TrimSpace(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Has to come before the connection's SetMetadata and ClaimAndPublish, which both treat an unknown
// key as an ended connection.
void TunnelRegistry::OpenConnection(const std::string& connKey) {
  std::lock_guard lock(mu_);
  live_.insert(connKey);
}

void TunnelRegistry::SetMetadata(const std::string& connKey, MetadataRecord rec) {
  std::lock_guard lock(mu_);
  // EndConnection is what erases records, so one stored after it would stay behind.
  if (!live_.count(connKey)) return;
  metadata_[connKey] = std::move(rec);
}

std::optional<MetadataRecord> TunnelRegistry::Metadata(const std::string& connKey) {
  std::lock_guard lock(mu_);
  auto it = metadata_.find(connKey);
  if (it == metadata_.end()) return std::nullopt;
  return it->second;
}

TunnelRegistry::Claim TunnelRegistry::ClaimAndPublish(TunnelEntry entry, RouteRequest route) {
  std::lock_guard lock(mu_);
  Claim claim;
  // The connection may have ended while its route was being prepared; an entry added now would
  // have no EndConnection left to withdraw it.
  if (!live_.count(entry.connKey)) {
    claim.kind = ClaimKind::kConnectionGone;
    return claim;
  }
  auto it = tunnels_.find(route.tunKey);
  if (it != tunnels_.end()) {
    const TunnelEntry& holder = it->second;
    claim.other = holder;
    if (holder.connKey != entry.connKey && !SameDomain(holder.domain, entry.domain)) {
      claim.kind = ClaimKind::kHeldByOther;
      return claim;
    }
    // The tunnels replaced serve their visitors until the new route is
    // there; the latest route published closes all of them.
    std::vector<DisplacedTunnel> displaced = holder.displaced;
    // The claimed tunnel itself must stay off the list, or its own publication would close it.
    if (holder.tunnel && holder.tunnel != entry.tunnel)
      displaced.push_back(DisplacedTunnel{holder.tunnel, holder.connKey, holder.domain, holder.status});
    // Settled before tunnels_ or the publisher is touched, so a refused claim leaves the holder
    // and its route in place.
    if (!settleLocked(entry.tunnel.get(), displaced)) {
      claim.kind = ClaimKind::kOverCap;
      return claim;
    }
    claim.kind = ClaimKind::kReplaced;
    entry.displaced = displaced;
    auto published = std::move(route.on_published);
    // The registry owns the publisher that is handed this callback, so a strong pointer here could
    // close an ownership cycle.
    route.on_published = [weak = weak_from_this(), displaced, claimer = entry.connKey,
                         published = std::move(published)] {
      for (const auto& d : displaced) d.tunnel->Close();
      if (auto self = weak.lock()) {
        // ClaimAndPublish calls Publish with this non-recursive lock held, so the callback must
        // not run inside that call.
        std::lock_guard lock(self->mu_);
        // Slots are keyed by address; the shared pointers in displaced keep each address from
        // being reused until its slot is gone.
        for (const auto& d : displaced) self->key_slots_.erase(d.tunnel.get());
      }
      // Each other connection hears once, whichever of its tunnels went.
      std::vector<std::string> told;
      for (const auto& d : displaced) {
        if (!d.status || d.connKey == claimer || std::find(told.begin(), told.end(), d.connKey) != told.end())
          continue;
        told.push_back(d.connKey);
        d.status->Post(RouteRemoved(d.domain));
      }
      if (published) published();
    };
  } else if (!settleLocked(entry.tunnel.get(), {})) {
    // The key was free, so nothing leaves to make room for a tunnel held on trust.
    claim.kind = ClaimKind::kOverCap;
    return claim;
  }
  // Overwrites what holder refers to, and needs route.tunKey before route is moved away.
  tunnels_[route.tunKey] = std::move(entry);
  publisher_->Publish(std::move(route));
  return claim;
}

// The answer may be outdated once the lock is released, so ClaimAndPublish tests again.
std::optional<TunnelEntry> TunnelRegistry::OtherHolder(const std::string& tunKey, const std::string& connKey,
                                                       const std::string& domain) {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(tunKey);
  if (it == tunnels_.end() || it->second.connKey == connKey || SameDomain(it->second.domain, domain))
    return std::nullopt;
  return it->second;
}

TunnelRegistry::Ended TunnelRegistry::EndConnection(const std::string& connKey,
                                                    const std::function<WithdrawDone(const std::string&)>& done_for) {
  std::lock_guard lock(mu_);
  Ended ended;
  live_.erase(connKey);
  ended.had_metadata = metadata_.erase(connKey) > 0;
  // Searched by connection, not through tunnels_, because tunnels without a route and replaced
  // ones hold slots too.
  std::erase_if(key_slots_, [&](const auto& slot) { return slot.second.connKey == connKey; });
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    // A key taken over by another connection carries that one's connKey, so its route survives.
    if (it->second.connKey != connKey) {
      ++it;
      continue;
    }
    // done_for runs under the lock and must not call back into the registry.
    publisher_->Withdraw(it->first, done_for ? done_for(it->first) : nullptr);
    ended.tunnels.emplace_back(it->first, std::move(it->second));
    it = tunnels_.erase(it);
  }
  return ended;
}

bool TunnelRegistry::TakeKeySlot(const std::string& fingerprint, const std::string& connKey,
                                 const std::string& tunKey, const Tunnel* tunnel, size_t cap) {
  std::lock_guard lock(mu_);
  size_t held = 0, same_key = 0;
  for (const auto& [t, slot] : key_slots_) {
    if (slot.fingerprint != fingerprint) continue;
    if (slot.tunKey != tunKey)
      ++held;
    else
      ++same_key;
  }
  if (cap != 0 && held >= cap) return false;
  // With cap 2 and tunnels under "a" and "b", a new "a" finds held 1 and same_key 1: it gets in,
  // on trust. A new "c" finds held 2 and is refused.
  key_slots_[tunnel] = KeySlot{fingerprint, connKey, tunKey, cap, cap != 0 && held + same_key >= cap};
  return true;
}

bool TunnelRegistry::settleLocked(const Tunnel* tunnel, const std::vector<DisplacedTunnel>& leaving) {
  auto it = key_slots_.find(tunnel);
  // A tunnel without a slot is under no cap, and one already settled is not counted again.
  if (it == key_slots_.end() || !it->second.on_trust) return true;
  // Places still held on trust count for nobody yet: of several
  // replacements of one tunnel, each may settle.
  size_t held = 0;
  for (const auto& [t, slot] : key_slots_) {
    if (t == tunnel || slot.on_trust || slot.fingerprint != it->second.fingerprint) continue;
    bool goes = false;
    for (const auto& l : leaving) goes = goes || l.tunnel.get() == t;
    if (!goes) ++held;
  }
  // In the cap 2 example, the new "a" stays if the old "a" is leaving (held 1) and loses its place
  // if not (held 2).
  if (held >= it->second.cap) {
    key_slots_.erase(it);
    return false;
  }
  it->second.on_trust = false;
  return true;
}

// Act on the first false: the slot is gone by then, so a second call returns true.
bool TunnelRegistry::SettleKeySlot(const Tunnel* tunnel) {
  std::lock_guard lock(mu_);
  return settleLocked(tunnel, {});
}

std::vector<std::string> TunnelRegistry::Keys() {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : tunnels_) keys.push_back(k);
  for (const auto& [k, v] : metadata_) keys.push_back(k + "-meta");
  return keys;
}

}  // namespace server
