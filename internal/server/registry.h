// The tunnel registry: the metadata record each connection sent, and the
// live tunnels by tunnel key, with the rules for who holds a key. It only
// keeps books: its lock is held for the bookkeeping alone, never across a
// wait, and route changes are handed to the publisher's queue under it so
// that the changes of one key reach the publisher in the order they were
// decided.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/route_publisher.h"

namespace server {

class Tunnel;
class RouteStatusWriter;

// What a connection's metadata document asked for.
struct MetadataRecord {
  std::string domain;
  std::string authUser;
  std::string authPass;
};

// A tunnel replaced by a newer one of its key, and whom to tell that its
// route is gone once the newer one is published.
struct DisplacedTunnel {
  std::shared_ptr<Tunnel> tunnel;
  std::string connKey;
  std::string domain;
  std::shared_ptr<RouteStatusWriter> status;  // may be null
};

struct TunnelEntry {
  std::string domain;
  int64_t port = 0;
  std::string connKey;
  std::shared_ptr<Tunnel> tunnel;
  // The route status lines of the owning connection; may be null.
  std::shared_ptr<RouteStatusWriter> status;
  // Tunnels this one replaced, closed once its route is published; a
  // replacement replaced in turn before that hands them on.
  std::vector<DisplacedTunnel> displaced;
};

class TunnelRegistry : public std::enable_shared_from_this<TunnelRegistry> {
 public:
  explicit TunnelRegistry(std::shared_ptr<RoutePublisher> publisher) : publisher_(std::move(publisher)) {}

  // A connection's records may be kept from here until EndConnection.
  void OpenConnection(const std::string& connKey);
  void SetMetadata(const std::string& connKey, MetadataRecord rec);
  std::optional<MetadataRecord> Metadata(const std::string& connKey);

  enum class ClaimKind {
    kClaimed,         // the key was free: the route is queued
    kReplaced,        // an earlier tunnel of the key gives way once the route is published
    kHeldByOther,     // another connection's tunnel of another domain holds the key
    kConnectionGone,  // the connection ended meanwhile
    kOverCap,         // the tunnel replaces none of its key's and the key is at its cap
  };
  struct Claim {
    ClaimKind kind = ClaimKind::kClaimed;
    TunnelEntry other;  // the holder, or the tunnel replaced
  };
  // Claims route.tunKey for entry and queues its route. The same domain
  // (letter case aside) from any connection, or any domain from the same
  // connection, replaces the tunnel holding the key; that tunnel is closed
  // once the new route is published. Another connection's live tunnel of a
  // different domain keeps the key and its route. The connections of the
  // tunnels replaced are told that their route is removed once the new
  // route is published (the claiming connection is not: its route stays).
  // A tunnel let in past its key's cap as a replacement (see TakeKeySlot)
  // is refused with kOverCap unless the claim displaces enough of the
  // key's tunnels.
  Claim ClaimAndPublish(TunnelEntry entry, RouteRequest route);

  // For a tunnel that will claim no route: whether it fits its key's cap.
  // One let in past the cap as a replacement replaces nothing after all;
  // it loses its place (returns false) and its caller closes it.
  bool SettleKeySlot(const Tunnel* tunnel);

  // The live tunnel of another connection holding tunKey for another
  // domain, if there is one (what a claim of connKey would meet).
  std::optional<TunnelEntry> OtherHolder(const std::string& tunKey, const std::string& connKey,
                                         const std::string& domain);

  // The end of a connection: its record and tunnels leave, and their routes
  // are withdrawn; done_for gives each withdrawal's callback. Returns the
  // tunnels it held and whether it had a record.
  struct Ended {
    std::vector<std::pair<std::string, TunnelEntry>> tunnels;
    bool had_metadata = false;
  };
  using WithdrawDone = std::function<void(base::Expected<void>)>;
  Ended EndConnection(const std::string& connKey,
                      const std::function<WithdrawDone(const std::string& tunKey)>& done_for = nullptr);

  // The per-key cap on live tunnels. Counts the tunnels the key with
  // fingerprint holds, leaving out those of tunKey (which the new one would
  // replace); when fewer than cap (zero: no cap), counts tunnel in and
  // returns true. A tunnel counts until its connection ends or a newer
  // tunnel of its key has replaced it. One that gets in only by leaving
  // out those of tunKey is held on trust: it keeps its place once its
  // claim displaces them (ClaimAndPublish), and loses it otherwise
  // (kOverCap, SettleKeySlot).
  bool TakeKeySlot(const std::string& fingerprint, const std::string& connKey, const std::string& tunKey,
                   const Tunnel* tunnel, size_t cap);

  // The keys held now, metadata records as "<conn>-meta" (for tests).
  std::vector<std::string> Keys();

 private:
  std::shared_ptr<RoutePublisher> publisher_;
  std::mutex mu_;
  std::set<std::string> live_;
  std::map<std::string, MetadataRecord> metadata_;
  std::map<std::string, TunnelEntry> tunnels_;
  struct KeySlot {
    std::string fingerprint;
    std::string connKey;
    std::string tunKey;
    size_t cap = 0;
    // Let in past the cap on the promise of a replacement not yet made.
    bool on_trust = false;
  };
  // Under mu_: settles tunnel's place, leaving out the tunnels leaving
  // (those the claim displaces); false (and the place gone) when the key
  // would be over its cap.
  bool settleLocked(const Tunnel* tunnel, const std::vector<DisplacedTunnel>& leaving);
  std::map<const Tunnel*, KeySlot> key_slots_;
};

// Letter case and surrounding blanks aside, the same domain.
bool SameDomain(std::string_view a, std::string_view b);

}  // namespace server
