// A connection's requests: the metadata channel, "tcpip-forward" (a port
// at once, the route after), and the clean-up when the connection ends.
#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "base/deadline.h"
#include "base/files.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "server/registry.h"
#include "server/route_status.h"
#include "server/ssh_server.h"
#include "server/tunnel_internal.h"
#include "ssh/wire/record.h"
#include "tunnelproto/metadata.h"
#include "tunnelproto/protocol.h"

namespace server {

std::string SanitizeDomain(std::string_view domain) {
  std::string s(base::TrimSpace(domain));
  for (char& c : s) {
    if (c == '.' || c == ':' || c == '/') c = '-';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

asio::awaitable<void> SSHServer::handleTunnelChannel(std::unique_ptr<ssh::NewChannel> newChan,
                                                     std::shared_ptr<ConnectionState> state) {
  auto self = shared_from_this();
  // From here the channel counts by its entry (or not at all).
  --state->metadata_starting;
  auto accepted = newChan->Accept();
  if (!accepted) {
    LIMITED_LOGF(state->log, "failed to accept tunnel channel: %s", LoggedError(accepted.error()).c_str());
    co_return;
  }
  std::shared_ptr<ssh::Channel> ch = *accepted;
  ch->SetRequestPolicy(ssh::Channel::RequestPolicy::kDrop);
  auto tracked = std::make_shared<MetadataChannel>();
  tracked->channel = ch;
  state->metadata_channels.push_back(tracked);
  // An ended channel leaves nothing behind: its first read is done by then,
  // so no forward waits for it.
  base::ScopeExit untrack([&] {
    auto& list = state->metadata_channels;
    list.erase(std::remove(list.begin(), list.end(), tracked), list.end());
  });
  auto finish_first_read = [&] {
    tracked->first_read_done = true;
    tracked->processing = false;
    state->wake.Notify();
  };
  // A refused document gets no route: the client is told so on the
  // channel, just before it closes, when the channel has room for the line.
  auto refuse_document = [&](std::string why) {
    state->metadata_refused = std::move(why);
    finish_first_read();
    std::string line = tunnelproto::EncodeRouteStatus(RouteRefused(state->metadata_refused));
    ch->TryWrite(base::AsBytes(line));
    ch->Close();
  };

  std::vector<uint8_t> buf(tunnelproto::kMaxMetadataBytes);
  size_t n = 0;
  auto r = co_await ch->Read(buf);
  tracked->processing = true;
  if (r) {
    n = *r;
  } else if (!r.error().Is(base::ErrorCode::kEof)) {
    LIMITED_LOGF(state->log, "failed to read tunnel metadata: %s", LoggedError(r.error()).c_str());
    refuse_document("the metadata could not be read");
    co_return;
  }
  // Only the bytes of this one read are the document.
  auto req = tunnelproto::DecodeTunnelRequest(base::AsText(base::ByteView(buf.data(), n)));
  if (!req) {
    LIMITED_LOGF(state->log, "invalid tunnel metadata: %s", LoggedError(req.error()).c_str());
    refuse_document(n == buf.size() ? "the metadata was invalid or longer than 4096 bytes"
                                   : "the metadata was invalid");
    co_return;
  }
  if (req->Domain.empty()) {
    refuse_document("the metadata named no domain");
    co_return;
  }
  LIMITED_LOGF(state->log, "Tunnel metadata received: domain=%s (conn=%s)", LoggedPeerText(req->Domain).c_str(),
               state->key.c_str());
  if (!req->AuthUser.empty() && !req->AuthPass.empty())
    LIMITED_LOGF(state->log, "Tunnel metadata includes basicauth for domain=%s", LoggedPeerText(req->Domain).c_str());
  registry_->SetMetadata(state->key, MetadataRecord{req->Domain, req->AuthUser, req->AuthPass});
  state->metadata_refused.clear();
  // The route status lines of the connection go on this channel.
  state->route_status->Attach(ch);
  finish_first_read();
  // Everything after the document is read and thrown away.
  for (;;) {
    auto more = co_await ch->Read(buf);
    if (!more) break;
  }
}

asio::awaitable<void> SSHServer::waitForEarlierMetadata(std::shared_ptr<ConnectionState> state) {
  // A document that arrived before this request is buffered on its channel
  // (SSH delivers a connection's messages in order) or is being handled;
  // wait for those only, never for a channel on which nothing was sent.
  for (;;) {
    bool pending = false;
    for (const auto& mc : state->metadata_channels) {
      if (!mc->first_read_done && (mc->processing || mc->channel->Buffered() > 0)) pending = true;
    }
    if (!pending) co_return;
    co_await state->wake.Wait();
  }
}

void SSHServer::handleForwardRequest(std::unique_ptr<ssh::GlobalRequest> req,
                                     std::shared_ptr<ssh::Connection> sshConn,
                                     std::shared_ptr<ConnectionState> state) {
  auto fwd = ssh::wire::DecodeRecord<tunnelproto::tcpipForwardRequest>(req->Data());
  if (!fwd) {
    LIMITED_LOGF(state->log, "invalid tcpip-forward payload: %s", LoggedError(fwd.error()).c_str());
    req->Reply(false);
    return;
  }
  LIMITED_LOGF(state->log, "tcpip-forward request: bind=%s:%u from %s", LoggedPeerText(fwd->BindAddr).c_str(),
               fwd->BindPort, state->key.c_str());
  if (state->ended) {
    req->Reply(false);
    return;
  }
  auto refused = [&](const std::string& why) {
    LIMITED_WARNF(state->log, "refused tcpip-forward of %s:%u for %s: %s (authorized_keys line %d)",
                  LoggedPeerText(fwd->BindAddr).c_str(), fwd->BindPort, state->grant->who.c_str(), why.c_str(),
                  state->grant->line);
    // Before the reply, so a client that reads its metadata channel has
    // the reason when the forward fails.
    state->route_status->Set(RouteRefused("the forward was refused: " + why));
    req->Reply(false);
  };
  if (std::string why = forwardRefusal(*state, fwd->BindAddr, fwd->BindPort); !why.empty()) {
    refused(why);
    return;
  }
  auto ex = sshConn->GetTransport().get_executor();
  auto tunnel = Tunnel::Open(ex, pool_, state->log);
  if (!tunnel) {
    req->Reply(false);
    return;
  }
  if (std::string why = takeKeySlot(*state, fwd->BindAddr, *tunnel); !why.empty()) {
    (*tunnel)->CloseNow();
    refused(why);
    return;
  }
  int64_t port = (*tunnel)->Port();
  state->tunnels.push_back(*tunnel);
  req->Reply(true, ssh::wire::EncodeRecord(tunnelproto::tcpipForwardResponse{static_cast<uint32_t>(port)}));
  LIMITED_LOGF(state->log, "Allocated port %lld for forwarding (conn=%s)", static_cast<long long>(port),
               state->key.c_str());
  (*tunnel)->Start(sshConn, state, fwd->BindAddr, forward_limits_);
  asio::co_spawn(ex, publishRoute(state, *tunnel, fwd->BindAddr), base::LogEscapes{"publishRoute"});
}

size_t SSHServer::tunnelCap(const KeyGrant& grant) const {
  return grant.permit_listen ? grant.permit_listen->size() : max_tunnels_per_key_;
}

std::string SSHServer::forwardRefusal(const ConnectionState& state, const std::string& bindAddr,
                                      uint32_t bindPort) {
  const KeyGrant* grant = state.grant.get();
  if (!grant) return {};
  if (!grant->forwarding_refused_by.empty()) return grant->forwarding_refused_by;
  if (grant->permit_listen) {
    if (!ssh::keys::ListenPermitted(*grant->permit_listen, base::TrimSpace(bindAddr), bindPort))
      return "permitlisten does not permit " + LoggedPeerText(bindAddr) + ":" + std::to_string(bindPort);
  } else if (authorized_keys_->DomainBound(bindAddr)) {
    return "the domain " + LoggedPeerText(bindAddr) + " is bound to other keys by permitlisten";
  }
  return {};
}

std::string SSHServer::takeKeySlot(const ConnectionState& state, const std::string& bindAddr,
                                   const std::shared_ptr<Tunnel>& tunnel) {
  const KeyGrant* grant = state.grant.get();
  if (!grant) return {};
  // The cap counts the tunnels already open; one of the same domain is
  // about to be replaced and does not count.
  size_t cap = tunnelCap(*grant);
  std::string candidate = bindAddr;
  if (auto md = registry_->Metadata(state.key); md && !grant->permit_listen) candidate = md->domain;
  if (!registry_->TakeKeySlot(grant->fingerprint, state.key, SanitizeDomain(candidate), tunnel.get(), cap))
    return base::Sprintf("the key already holds %zu live tunnel(s), the most it may", cap);
  return {};
}

std::string SSHServer::routeRefusal(const ConnectionState& state, const std::string& bindAddr,
                                    const std::string& domain) {
  const KeyGrant* grant = state.grant.get();
  if (!grant) return {};
  // What the route is made of is the metadata's domain: it must be the
  // bind host the key's permitlisten= let through.
  if (grant->permit_listen) {
    if (!SameDomain(domain, bindAddr))
      return "the metadata domain differs from the forward's bind host " + LoggedPeerText(bindAddr) +
             ", which permitlisten checked";
    return {};
  }
  if (authorized_keys_->DomainBound(domain)) return "the domain is bound to other keys by permitlisten";
  return {};
}

asio::awaitable<void> SSHServer::publishRoute(std::shared_ptr<ConnectionState> state, std::shared_ptr<Tunnel> tunnel,
                                              std::string bindAddr) {
  auto self = shared_from_this();
  co_await waitForEarlierMetadata(state);
  auto lease = tunnel->Lease();
  if (state->ended || !lease) co_return;
  int64_t port = tunnel->Port();
  std::string domain = bindAddr;
  std::string authUser, authPass;
  // The client's latest document could not be taken: publishing without
  // the protection it may have asked for would fail open.
  bool publish = state->metadata_refused.empty();
  if (publish) {
    if (auto md = registry_->Metadata(state->key)) {
      domain = md->domain;
      authUser = md->authUser;
      authPass = md->authPass;
    }
  }
  std::string tunKey = SanitizeDomain(domain);
  if (tunKey.empty()) tunKey = base::Sprintf("port-%lld", static_cast<long long>(port));
  std::string shown = LoggedPeerText(domain);
  // A tunnel let in past its key's cap to replace one of the key's own
  // that it does not replace after all (its route is refused, held by
  // another domain of the same key, or names another key) is closed: the
  // key keeps the tunnels it held.
  auto refuse = [&](std::string why) { state->route_status->Set(RouteRefused(std::move(why))); };
  auto over_cap = [&] {
    tunnel->CloseNow();
    lease.reset();
    size_t cap = tunnelCap(*state->grant);
    refuse(base::Sprintf("the key already holds %zu live tunnel(s), the most it may; the port is closed", cap));
    LIMITED_WARNF(state->log,
                  "closed port %lld of %s: it replaces no tunnel of the key, which already holds %zu live "
                  "tunnel(s), the most it may (%s, authorized_keys line %d)",
                  static_cast<long long>(port), shown.c_str(), cap, state->grant->who.c_str(), state->grant->line);
  };
  auto fits = [&] {
    if (registry_->SettleKeySlot(tunnel.get())) return true;
    over_cap();
    return false;
  };
  if (!publish) {
    LIMITED_WARNF(state->log, "not publishing a route for %s: %s", shown.c_str(), state->metadata_refused.c_str());
    refuse(state->metadata_refused);
    fits();
    co_return;
  }
  if (std::string why = routeRefusal(*state, bindAddr, domain); !why.empty()) {
    LIMITED_WARNF(state->log, "not publishing a route for %s: %s (%s, authorized_keys line %d)", shown.c_str(),
                  why.c_str(), state->grant->who.c_str(), state->grant->line);
    refuse(why);
    fits();
    co_return;
  }
  RouteRequest route;
  route.tunKey = tunKey;
  route.domain = domain;
  route.port = port;
  route.authUser = std::move(authUser);
  route.authPass = std::move(authPass);
  route.lease = std::move(lease);
  auto held_by = [&](const TunnelEntry& other) {
    LIMITED_WARNF(state->log,
                  "tunnel key %s of %s is held by the live tunnel of %s (conn=%s): port %lld is served without "
                  "a route",
                  LoggedPeerText(tunKey).c_str(), shown.c_str(), LoggedPeerText(other.domain).c_str(),
                  other.connKey.c_str(), static_cast<long long>(port));
    // Whose tunnel it is stays the server's business.
    refuse("its tunnel key " + LoggedPeerText(tunKey) + " is held by the live tunnel of another domain");
  };
  if (auto other = registry_->OtherHolder(tunKey, state->key, domain)) {
    if (fits()) held_by(*other);
    co_return;
  }
  // A route that can never be published claims nothing: the key stays
  // free for a domain that can.
  if (auto checked = labels_->Check(route); !checked) {
    LIMITED_WARNF(state->log, "failed to add Traefik labels for %s: %s", shown.c_str(),
                  LoggedError(checked.error()).c_str());
    refuse(LoggedError(checked.error()));
    fits();
    co_return;
  }
  // The publisher calls back on its own strand: the lines are logged on
  // the connection's.
  auto ex = co_await asio::this_coro::executor;
  // What the client hears of it. The manager's own words stay in the
  // server's log: they name the manager and the service.
  bool basic_auth = !route.authUser.empty() && !route.authPass.empty();
  route.on_published = [status = state->route_status, domain, basic_auth] {
    status->Post(RoutePublished(domain, basic_auth));
  };
  route.on_failed = [status = state->route_status](bool retrying) {
    status->Post(RouteRefused(retrying ? "the route command failed on the Swarm manager; the server keeps trying"
                                       : "the Swarm manager refused the route command"));
  };
  route.first_outcome = [ex, state, shown, port](base::Expected<void> r) {
    asio::post(ex, [state, shown, port, r = std::move(r)] {
      if (r) {
        LIMITED_LOGF(state->log, "Traefik labels added for %s -> port %lld", shown.c_str(),
                     static_cast<long long>(port));
      } else if (!r.error().Is(base::ErrorCode::kCancelled)) {
        LIMITED_WARNF(state->log, "failed to add Traefik labels for %s: %s", shown.c_str(),
                      LoggedError(r.error()).c_str());
      }
    });
  };
  auto claim = registry_->ClaimAndPublish(TunnelEntry{domain, port, state->key, tunnel, state->route_status, {}},
                                          std::move(route));
  switch (claim.kind) {
    case TunnelRegistry::ClaimKind::kHeldByOther:
      if (fits()) held_by(claim.other);
      break;
    case TunnelRegistry::ClaimKind::kOverCap:
      over_cap();
      break;
    case TunnelRegistry::ClaimKind::kReplaced:
      LIMITED_LOGF(state->log,
                   "Tunnel %s (port %lld, conn=%s) replaces port %lld of conn=%s once its route is published",
                   LoggedPeerText(tunKey).c_str(), static_cast<long long>(port), state->key.c_str(),
                   static_cast<long long>(claim.other.port), claim.other.connKey.c_str());
      break;
    default:
      break;
  }
}

namespace {

// Waits on wake while pending() holds, until the time until. A deadline
// armed after until was taken comes due no earlier, and its wake-up finds
// the time up.
template <class Pending>
asio::awaitable<base::Expected<void>> waitWhilePending(base::AsyncEvent& wake, Pending& pending,
                                                       std::chrono::steady_clock::time_point until) {
  while (pending() && std::chrono::steady_clock::now() < until) co_await wake.Wait();
  co_return base::Expected<void>{};
}

}  // namespace

asio::awaitable<void> SSHServer::cleanupConnection(std::shared_ptr<ConnectionState> state) {
  auto self = shared_from_this();
  // Forwards and routes that arrive later find the connection ended.
  state->ended = true;
  state->route_status->Detach();
  // The sockets close now; a port goes back once no published label names
  // it any more.
  for (auto& t : state->tunnels) t->CloseNow();
  state->tunnels.clear();
  // Each withdrawal's first outcome comes back to this strand; the lines of
  // the clean-up follow it. Nothing else waits for them.
  struct Outcome {
    std::string key;
    std::optional<base::Expected<void>> result;
  };
  auto outcomes = std::make_shared<std::vector<std::shared_ptr<Outcome>>>();
  auto ex = co_await asio::this_coro::executor;
  auto ended = registry_->EndConnection(state->key, [&](const std::string& key) {
    auto o = std::make_shared<Outcome>(Outcome{key, std::nullopt});
    outcomes->push_back(o);
    return [ex, state, o](base::Expected<void> r) {
      asio::post(ex, [state, o, r = std::move(r)] {
        o->result = r;
        state->wake.Notify();
      });
    };
  });
  auto pending = [&] {
    for (const auto& o : *outcomes)
      if (!o->result) return true;
    return false;
  };
  auto until = std::chrono::steady_clock::now() + timings_.cleanup_wait;
  auto timed_wait = base::WithDeadline(timings_.cleanup_wait, waitWhilePending(state->wake, pending, until),
                                       [state] { state->wake.Notify(); }, "clean-up wait over");
  co_await std::move(timed_wait);
  for (const auto& [key, entry] : ended.tunnels) {
    for (const auto& o : *outcomes) {
      if (o->key != key || !o->result || *o->result || o->result->error().Is(base::ErrorCode::kCancelled)) continue;
      LIMITED_WARNF(state->log, "failed to remove labels for %s: %s", LoggedPeerText(key).c_str(),
                    LoggedError(o->result->error()).c_str());
    }
    LIMITED_LOGF(state->log, "Cleaned up tunnel %s (port %lld, conn=%s)", LoggedPeerText(key).c_str(),
                 static_cast<long long>(entry.port), state->key.c_str());
  }
  if (ended.had_metadata)
    LIMITED_LOGF(state->log, "Cleaned up tunnel %s-meta (port 0, conn=%s)", state->key.c_str(), state->key.c_str());
}

}  // namespace server
