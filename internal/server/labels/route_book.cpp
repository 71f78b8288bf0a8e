// The book of route labels: the label set of a tunnel, batching of changes
// into one command, and what each outcome means for the labels there.
#include "server/labels/route_book.h"

#include <algorithm>

#include "base/env.h"
#include "base/strings.h"
#include "server/labels/label_manager.h"

namespace server::labels {

namespace {

// The three Traefik objects of a tunnel, named "tunnel-KEY-SUFFIX".
enum class RouteObject { kRouter, kService, kMiddleware };

struct TunnelLabelKind {
  std::string_view prefix;  // up to and including "tunnel-"
  std::string_view suffix;  // after the tunnel key in the name
};
// Indexed by RouteObject.
constexpr TunnelLabelKind kTunnelLabelKinds[] = {
    {"traefik.http.routers.tunnel-", "-router"},
    {"traefik.http.services.tunnel-", "-service"},
    {"traefik.http.middlewares.tunnel-", "-auth"},
};
// Must equal the tail of each prefix above. Label keys are built from the prefixes but label
// values from this name, and a difference would make a router point to a service or middleware
// that no label defines.
constexpr std::string_view kObjectNameStart = "tunnel-";

const TunnelLabelKind& kindOf(RouteObject o) { return kTunnelLabelKinds[static_cast<size_t>(o)]; }

// For key "a1" and kMiddleware this gives "tunnel-a1-auth".
std::string objectName(RouteObject o, std::string_view tunKey) {
  return std::string(kObjectNameStart).append(tunKey).append(kindOf(o).suffix);
}

// What a label of an added route says.
enum class RouteValue { kRule, kEntrypoint, kTls, kCertResolver, kServiceName, kPort, kAuthUsers, kMiddlewareName };

// The labels of a route in command order: the six of every route, then the
// two of Basic authentication.
struct RouteLabel {
  RouteObject object;
  std::string_view field;
  RouteValue value;
  bool auth_only;
};
// RouteLabelKeys and changeFor both walk this table, so a label added here is both set and
// removed. A field may itself contain dots, as "tls.certresolver" does.
constexpr RouteLabel kRouteLabels[] = {
    {RouteObject::kRouter, "rule", RouteValue::kRule, false},
    {RouteObject::kRouter, "entrypoints", RouteValue::kEntrypoint, false},
    {RouteObject::kRouter, "tls", RouteValue::kTls, false},
    {RouteObject::kRouter, "tls.certresolver", RouteValue::kCertResolver, false},
    {RouteObject::kRouter, "service", RouteValue::kServiceName, false},
    {RouteObject::kService, "loadbalancer.server.port", RouteValue::kPort, false},
    {RouteObject::kMiddleware, "basicauth.users", RouteValue::kAuthUsers, true},
    {RouteObject::kRouter, "middlewares", RouteValue::kMiddlewareName, true},
};

// The labels of a tunnel's route with their keys, in command order.
std::vector<std::pair<std::string, const RouteLabel*>> routeLabels(std::string_view tunKey, bool withAuth) {
  // The pointers refer to the static table, so they stay valid after the vector is gone.
  std::vector<std::pair<std::string, const RouteLabel*>> out;
  for (const auto& l : kRouteLabels) {
    if (l.auth_only && !withAuth) continue;
    const TunnelLabelKind& k = kindOf(l.object);
    std::string key(k.prefix);
    // Key "a1" with the rule entry becomes "traefik.http.routers.tunnel-a1-router.rule".
    key.append(tunKey).append(k.suffix).append(".").append(l.field);
    out.emplace_back(std::move(key), &l);
  }
  return out;
}

const std::string kCommandStart = "docker service update";

// Key and value are quoted together as one shell word, which keeps the backticks of a Host rule
// from being run as a command substitution.
std::string addOption(std::string_view key, std::string_view value) { return "--label-add " + labelFlag(key, value); }
std::string rmOption(std::string_view key) { return "--label-rm " + shellQuote(key); }

}  // namespace

RouteNames::RouteNames(std::string_view tunKey)
    : router(objectName(RouteObject::kRouter, tunKey)),
      service(objectName(RouteObject::kService, tunKey)),
      middleware(objectName(RouteObject::kMiddleware, tunKey)) {}

std::vector<std::string> RouteLabelKeys(std::string_view tunKey, bool withAuth) {
  std::vector<std::string> keys;
  for (auto& [key, label] : routeLabels(tunKey, withAuth)) keys.push_back(std::move(key));
  return keys;
}

// Only the prefix is tested, so a label with an unexpected suffix still counts as a tunnel label
// although TunnelKeyOfLabel returns "" for it.
bool IsTunnelLabel(std::string_view labelKey) {
  return std::any_of(std::begin(kTunnelLabelKinds), std::end(kTunnelLabelKinds),
                     [&](const TunnelLabelKind& k) { return labelKey.starts_with(k.prefix); });
}

std::string TunnelKeyOfLabel(std::string_view labelKey) {
  for (const auto& kind : kTunnelLabelKinds) {
    if (!labelKey.starts_with(kind.prefix)) continue;
    std::string_view rest = labelKey.substr(kind.prefix.size());
    // The name ends at the first dot, or at the end of the text when there is none:
    // "a1-router.tls.certresolver" yields "a1-router", and without its suffix "a1".
    std::string_view name = rest.substr(0, rest.find('.'));
    // The "<=" also rejects a name that is nothing but the suffix, which would give an empty key.
    if (name.size() <= kind.suffix.size() || !name.ends_with(kind.suffix)) return "";
    return std::string(name.substr(0, name.size() - kind.suffix.size()));
  }
  return "";
}

RouteBook::RouteBook(std::string serviceName, std::string entrypoint, std::string certResolver)
    : serviceName_(std::move(serviceName)),
      entrypoint_(std::move(entrypoint)),
      certResolver_(std::move(certResolver)) {}

// The queued flag mirrors membership in queue_, so a key is there at most once. A key changed
// again while waiting keeps its place, and Next builds the command from its latest state.
void RouteBook::enqueue(const std::string& tunKey, KeyState& st) {
  if (st.queued) return;
  st.queued = true;
  queue_.push_back(tunKey);
}

// Erases the entry once nothing is wanted, possibly on the service, held or queued. References to
// the key's state are invalid afterwards, so callers make this their last step with it.
void RouteBook::forgetIfIdle(const std::string& tunKey) {
  auto it = keys_.find(tunKey);
  if (it == keys_.end()) return;
  const KeyState& st = it->second;
  if (st.want || st.published || st.authMark || !st.stale.empty() || !st.named.empty() || st.queued) return;
  keys_.erase(it);
}

uint64_t RouteBook::Want(const std::string& tunKey, WantedRoute route) {
  KeyState& st = keys_[tunKey];
  // The counter belongs to the whole book, not to the key, so a key that was forgotten and comes
  // back does not reuse an old number. Done relies on this to tell whether a change was overtaken.
  st.gen = ++next_gen_;
  st.want = std::move(route);
  enqueue(tunKey, st);
  return st.gen;
}

// An unknown key gets an entry too; Next then finds no labels to remove and reports the change as
// settled.
uint64_t RouteBook::Unwant(const std::string& tunKey) {
  KeyState& st = keys_[tunKey];
  st.gen = ++next_gen_;
  st.want.reset();
  enqueue(tunKey, st);
  return st.gen;
}

uint64_t RouteBook::Gen(const std::string& tunKey) const {
  auto it = keys_.find(tunKey);
  return it == keys_.end() ? 0 : it->second.gen;
}

bool RouteBook::Queued(const std::string& tunKey) const {
  auto it = keys_.find(tunKey);
  return it != keys_.end() && it->second.queued;
}

void RouteBook::AddStale(const std::map<std::string, std::string>& labels, const std::shared_ptr<PortPool>& pool) {
  for (const auto& [label, value] : labels) {
    if (!IsTunnelLabel(label)) continue;
    // A label that names no tunnel key of ours is its own entry: its key
    // holds dots, which no tunnel key does.
    std::string key = TunnelKeyOfLabel(label);
    if (key.empty()) key = label;
    KeyState& st = keys_[key];
    auto mine = RouteLabelKeys(key, st.authMark);
    // The labels may be read after a command of this run has already set some of them; those
    // belong to a live route and must not be removed as stale.
    if (st.published && std::find(mine.begin(), mine.end(), label) != mine.end()) continue;
    st.stale.insert(label);
    // The old label still directs traffic to this port, so a lease keeps the port from being given
    // to another tunnel until the label is gone. When Reserve fails no lease is kept, but the
    // label is still removed.
    if (pool && label.ends_with(".loadbalancer.server.port")) {
      auto port = base::ParseDecimal(value, nullptr);
      if (port && pool->Reserve(*port)) st.named.push_back(std::make_shared<PortLease>(pool, *port));
    }
    enqueue(key, st);
  }
}

// The stale labels of st that sent does not set anyway, as removals.
void RouteBook::addStaleRemovals(const KeyState& st, const std::vector<std::string>& sent, RouteChange& c) {
  // A label that the same command sets is overwritten anyway; removing it as well would give the
  // command two opposite orders for one key.
  for (const auto& k : st.stale)
    if (std::find(sent.begin(), sent.end(), k) == sent.end()) c.options.push_back(rmOption(k));
}

RouteChange RouteBook::removalFor(const std::string& tunKey, const KeyState& st) const {
  RouteChange c;
  c.tunKey = tunKey;
  c.gen = st.gen;
  std::vector<std::string> sent;
  // Without published only stale labels are removed, even if authMark is set. With it there are
  // six removals, or eight when authMark is set, plus the stale ones.
  if (st.published) {
    sent = RouteLabelKeys(tunKey, st.authMark);
    c.withAuth = st.authMark;
    for (const auto& k : sent) c.options.push_back(rmOption(k));
  }
  c.stale = !st.published;
  addStaleRemovals(st, sent, c);
  return c;
}

RouteChange RouteBook::changeFor(const std::string& tunKey, const KeyState& st) const {
  // The change follows the state at this moment, so a Want followed by an Unwant before the
  // command is built ends up as a removal only.
  if (!st.want) return removalFor(tunKey, st);
  RouteChange c;
  c.tunKey = tunKey;
  c.gen = st.gen;
  const WantedRoute& w = *st.want;
  RouteNames n(tunKey);
  c.add = true;
  c.withAuth = !w.authValue.empty();
  c.domain = w.domain;
  c.port = w.port;
  c.lease = w.lease;
  auto value = [&](RouteValue v) -> std::string {
    switch (v) {
      case RouteValue::kRule: return "Host(`" + w.domain + "`)";
      case RouteValue::kEntrypoint: return entrypoint_;
      case RouteValue::kTls: return "true";
      case RouteValue::kCertResolver: return certResolver_;
      // The router refers to its service, and below to its middleware, by the same names that the
      // label keys define.
      case RouteValue::kServiceName: return n.service;
      case RouteValue::kPort: return std::to_string(w.port);
      case RouteValue::kAuthUsers: return w.authValue;
      case RouteValue::kMiddlewareName: return n.middleware;
    }
    return "";
  };
  std::vector<std::string> sent;
  for (auto& [key, label] : routeLabels(tunKey, c.withAuth)) {
    c.options.push_back(addOption(key, value(label->value)));
    sent.push_back(std::move(key));
  }
  addStaleRemovals(st, sent, c);
  return c;
}

size_t RouteBook::optionBytes(const RouteChange& c) {
  size_t len = 0;
  // The extra byte is the space that commandOf puts before each option, so this sum plus the fixed
  // part is the exact command length.
  for (const auto& o : c.options) len += o.size() + 1;
  return len;
}

std::string RouteBook::commandOf(const std::vector<RouteChange>& changes) const {
  std::string cmd = kCommandStart;
  for (const auto& c : changes)
    for (const auto& o : c.options) cmd += " " + o;
  cmd += " " + serviceName_;
  return cmd;
}

std::optional<RouteBatch> RouteBook::Next(size_t maxBytes, size_t maxOptions) {
  RouteBatch b;
  size_t bytes = kCommandStart.size() + 1 + serviceName_.size();
  size_t options = 0;
  while (!queue_.empty()) {
    // A copy, because pop_front destroys the element while the key is still needed.
    std::string key = queue_.front();
    KeyState& st = keys_[key];
    RouteChange c = changeFor(key, st);
    if (c.options.empty()) {
      queue_.pop_front();
      st.queued = false;
      // Nothing of the key can be on the service: a mark left by an
      // addition that never ran goes too, or every domain a client ever
      // tried while the manager was down would stay in the book.
      if (!st.want) st.authMark = false;
      b.settled.emplace_back(key, st.gen);
      forgetIfIdle(key);
      continue;
    }
    size_t len = optionBytes(c);
    // The first change goes even when it alone exceeds a limit, or it would block the queue
    // forever. Otherwise the key stays at the front for the next batch: with 998 options gathered
    // and a limit of 1000, a change of six waits.
    if (!b.changes.empty() && (bytes + len > maxBytes || options + c.options.size() > maxOptions)) break;
    queue_.pop_front();
    st.queued = false;
    bytes += len;
    options += c.options.size();
    // The value is part of the command and could come back in its output, so it is listed for
    // redaction.
    if (c.add && c.withAuth) b.secrets.push_back(st.want->authValue);
    b.changes.push_back(std::move(c));
  }
  // A batch may hold settled keys only; its command is then empty and there is nothing to run.
  if (b.changes.empty() && b.settled.empty()) return std::nullopt;
  if (!b.changes.empty()) b.command = commandOf(b.changes);
  return b;
}

// Works from what may be on the service and ignores the queue and the wanted routes. The book
// itself is not changed, so calling it again gives the same commands until Done reports an
// outcome.
std::vector<RouteBatch> RouteBook::RemoveEverything(size_t maxBytes, size_t maxOptions) {
  std::vector<RouteBatch> out;
  RouteBatch b;
  size_t base = kCommandStart.size() + 1 + serviceName_.size();
  size_t bytes = base, options = 0;
  auto finish = [&] {
    if (b.changes.empty()) return;
    b.command = commandOf(b.changes);
    out.push_back(std::move(b));
    // The batch was moved from, so it is replaced by a fresh one before more changes are added.
    b = RouteBatch{};
    bytes = base;
    options = 0;
  };
  for (const auto& [key, st] : keys_) {
    RouteChange c = removalFor(key, st);
    if (c.options.empty()) continue;
    size_t len = optionBytes(c);
    if (!b.changes.empty() && (bytes + len > maxBytes || options + c.options.size() > maxOptions)) finish();
    bytes += len;
    options += c.options.size();
    b.changes.push_back(std::move(c));
  }
  finish();
  return out;
}

bool RouteBook::SettleNow(const std::string& tunKey) {
  auto it = keys_.find(tunKey);
  if (it == keys_.end()) return true;
  KeyState& st = it->second;
  if (st.want || st.published || !st.stale.empty()) return false;
  if (st.queued) {
    // The search result is erased unchecked; this holds because queued is true only while the key
    // is in queue_.
    queue_.erase(std::find(queue_.begin(), queue_.end(), tunKey));
    st.queued = false;
  }
  st.authMark = false;
  forgetIfIdle(tunKey);
  return true;
}

size_t RouteBook::Done(const RouteBatch& batch, RunOutcome outcome, bool retryAdds) {
  size_t again = 0;
  for (const auto& c : batch.changes) {
    auto it = keys_.find(c.tunKey);
    // The key may have been forgotten since the batch was built; there is no state left to update.
    if (it == keys_.end()) continue;
    KeyState& st = it->second;
    if (c.add) {
      // The mark is set once the labels were sent, whatever came of it.
      if (c.withAuth) st.authMark = true;
      if (outcome == RunOutcome::kDone) {
        st.published = true;
        // The command set or removed the stale labels, so the labels now name only this change's
        // port. Replacing the list lets go of leases on earlier ports.
        st.stale.clear();
        st.named = {c.lease};
      } else if (outcome == RunOutcome::kUnknown) {
        // The labels may now name either the old or the new port, so both leases are held, and the
        // stale labels stay listed for removal.
        st.published = true;
        if (std::find(st.named.begin(), st.named.end(), c.lease) == st.named.end()) st.named.push_back(c.lease);
      }
    } else if (outcome == RunOutcome::kDone) {
      st.published = false;
      st.authMark = false;
      st.stale.clear();
      st.named.clear();
    }
    // A removal that did not succeed has changed nothing above, so its labels still count as
    // present and it is retried whatever retryAdds says.
    bool dropped = c.add && outcome == RunOutcome::kNotRun && !retryAdds;
    bool retry = outcome != RunOutcome::kDone && !dropped && st.gen == c.gen;
    again += retry ? 1 : 0;
    // If the batch carried change 5 and the key is now at 7, the key is queued for 7 but not
    // counted as a retry, since change 5 no longer matters.
    if (retry || st.gen != c.gen)
      enqueue(c.tunKey, st);
    else
      forgetIfIdle(c.tunKey);
  }
  for (const auto& [key, gen] : batch.settled) forgetIfIdle(key);
  return again;
}

// True also after an unknown outcome, so it means the labels may be there, not that they surely
// are.
bool RouteBook::Published(const std::string& tunKey) const {
  auto it = keys_.find(tunKey);
  return it != keys_.end() && it->second.published;
}

}  // namespace server::labels
