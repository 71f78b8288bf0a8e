// The tunnel registry: metadata records, tunnels made from "tcpip-forward"
// requests, the relaying of connections on tunnel ports, and the clean-up
// of a connection's entries.
#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "server/ssh_server.h"
#include "server/tunnel_internal.h"
#include "ssh/connection/relay.h"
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
                                                     std::shared_ptr<ConnState> state) {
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

  std::vector<uint8_t> buf(tunnelproto::kMaxMetadataBytes);
  size_t n = 0;
  auto r = co_await ch->Read(buf);
  tracked->processing = true;
  if (r) {
    n = *r;
  } else if (!r.error().Is(base::ErrorCode::kEof)) {
    LIMITED_LOGF(state->log, "failed to read tunnel metadata: %s", LoggedError(r.error()).c_str());
    state->metadata_refused = "the metadata could not be read";
    finish_first_read();
    ch->Close();
    co_return;
  }
  // Only the bytes of this one read are the document.
  auto req = tunnelproto::DecodeTunnelRequest(base::AsText(base::ByteView(buf.data(), n)));
  if (!req) {
    LIMITED_LOGF(state->log, "invalid tunnel metadata: %s", LoggedError(req.error()).c_str());
    state->metadata_refused = n == buf.size() ? "the metadata was invalid or longer than 4096 bytes"
                                              : "the metadata was invalid";
    finish_first_read();
    ch->Close();
    co_return;
  }
  if (req->Domain.empty()) {
    state->metadata_refused = "the metadata named no domain";
    finish_first_read();
    ch->Close();
    co_return;
  }
  LIMITED_LOGF(state->log, "Tunnel metadata received: domain=%s (conn=%s)", LoggedPeerText(req->Domain).c_str(),
               state->key.c_str());
  if (!req->AuthUser.empty() && !req->AuthPass.empty())
    LIMITED_LOGF(state->log, "Tunnel metadata includes basicauth for domain=%s", LoggedPeerText(req->Domain).c_str());
  {
    co_await mu_.Lock();
    base::AsyncLockGuard guard(mu_);
    activeTunnel rec;
    rec.domain = req->Domain;
    rec.connKey = state->key;
    rec.authUser = req->AuthUser;
    rec.authPass = req->AuthPass;
    activeTuns_[state->key + "-meta"] = std::move(rec);
    state->metadata_refused.clear();
  }
  finish_first_read();
  // Everything after the document is read and thrown away.
  for (;;) {
    auto more = co_await ch->Read(buf);
    if (!more) break;
  }
}

asio::awaitable<void> SSHServer::waitForEarlierMetadata(std::shared_ptr<ConnState> state) {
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

asio::awaitable<void> SSHServer::handleForwardRequest(std::unique_ptr<ssh::GlobalRequest> req,
                                                      std::shared_ptr<ssh::Connection> sshConn,
                                                      std::shared_ptr<ConnState> state) {
  auto self = shared_from_this();
  // Counted before the first suspension, so the clean-up always sees it.
  ++state->forwards_in_flight;
  struct Done {
    std::shared_ptr<ConnState> s;
    ~Done() {
      --s->forwards_in_flight;
      s->wake.Notify();
    }
  } done_guard{state};

  auto fwd = ssh::wire::DecodeRecord<tunnelproto::tcpipForwardRequest>(req->Data());
  if (!fwd) {
    LIMITED_LOGF(state->log, "invalid tcpip-forward payload: %s", LoggedError(fwd.error()).c_str());
    req->Reply(false);
    co_return;
  }
  LIMITED_LOGF(state->log, "tcpip-forward request: bind=%s:%u from %s", LoggedPeerText(fwd->BindAddr).c_str(),
               fwd->BindPort, state->key.c_str());
  // A pool port that another program holds fails to listen; it is kept
  // out of the pool while the next ones are tried, so that one busy port
  // does not refuse every tunnel.
  constexpr int kListenAttempts = 8;
  std::vector<int64_t> busy;
  base::ScopeExit releaseBusy([&] {
    for (int64_t p : busy) pool_->Release(p);
  });
  int64_t port = 0;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  for (int attempt = 0; attempt < kListenAttempts && !acceptor; ++attempt) {
    auto next = pool_->Allocate();
    if (!next) {
      LIMITED_LOGF(state->log, "port allocation failed: %s", next.error().Message().c_str());
      break;
    }
    std::string listen_addr = base::Sprintf("0.0.0.0:%lld", static_cast<long long>(*next));
    auto listening = ListenTCP(sshConn->GetTransport().get_executor(), listen_addr);
    if (!listening) {
      LIMITED_LOGF(state->log, "failed to listen on %s: %s", listen_addr.c_str(), listening.error().Message().c_str());
      busy.push_back(*next);
      continue;
    }
    port = *next;
    acceptor.emplace(std::move(*listening));
  }
  if (!acceptor) {
    req->Reply(false);
    co_return;
  }
  auto listener = TunnelListener::Make(std::move(*acceptor), pool_, port);
  state->listeners.push_back(listener);
  req->Reply(true, ssh::wire::EncodeRecord(tunnelproto::tcpipForwardResponse{static_cast<uint32_t>(port)}));
  LIMITED_LOGF(state->log, "Allocated port %lld for forwarding (conn=%s)", static_cast<long long>(port),
               state->key.c_str());

  auto done = std::make_shared<bool>(false);
  asio::co_spawn(sshConn->GetTransport().get_executor(),
                 acceptForwardedConnections(listener, sshConn, state, fwd->BindAddr, static_cast<uint32_t>(port), done),
                 base::LogEscapes{"acceptForwardedConnections"});

  co_await waitForEarlierMetadata(state);
  std::string domain = fwd->BindAddr;
  std::string authUser, authPass;
  bool publish = true;
  {
    co_await mu_.Lock();
    base::AsyncLockGuard guard(mu_);
    auto it = activeTuns_.find(state->key + "-meta");
    if (!state->metadata_refused.empty()) {
      // The client's latest document could not be taken: publishing
      // without the protection it may have asked for would fail open.
      publish = false;
    } else if (it != activeTuns_.end()) {
      domain = it->second.domain;
      authUser = it->second.authUser;
      authPass = it->second.authPass;
    }
  }
  std::string tunKey = SanitizeDomain(domain);
  if (tunKey.empty()) tunKey = base::Sprintf("port-%lld", static_cast<long long>(port));
  {
    co_await mu_.Lock();
    base::AsyncLockGuard guard(mu_);
    auto it = activeTuns_.find(tunKey);
    if (it != activeTuns_.end() && it->second.listener) {
      // The replaced tunnel gives up its port at once; its connection's
      // clean-up no longer finds it.
      it->second.listener->CloseAndRelease();
    }
    activeTunnel entry;
    entry.domain = domain;
    entry.port = port;
    entry.listener = listener;
    entry.done = done;
    entry.connKey = state->key;
    entry.authUser = authUser;
    entry.authPass = authPass;
    activeTuns_[tunKey] = std::move(entry);
  }
  std::string shown = LoggedPeerText(domain);
  if (!publish) {
    LIMITED_WARNF(state->log, "not publishing a route for %s: %s", shown.c_str(), state->metadata_refused.c_str());
    co_return;
  }
  auto added = co_await labels_->Add(tunKey, domain, port, authUser, authPass);
  if (!added) {
    LIMITED_WARNF(state->log, "failed to add Traefik labels for %s: %s", shown.c_str(), LoggedError(added.error()).c_str());
  } else {
    LIMITED_LOGF(state->log, "Traefik labels added for %s -> port %lld", shown.c_str(), static_cast<long long>(port));
  }
}

asio::awaitable<void> SSHServer::cleanupConnection(std::shared_ptr<ConnState> state) {
  auto self = shared_from_this();
  // The ports go back at once: removing routes waits for the manager and
  // for other tunnels' changes.
  for (auto& l : state->listeners) l->CloseAndReleaseNow();
  // A forward request still being served finishes first, so nothing it
  // registers or publishes outlives the clean-up.
  while (state->forwards_in_flight > 0) co_await state->wake.Wait();
  for (auto& l : state->listeners) l->CloseAndReleaseNow();
  state->listeners.clear();
  co_await mu_.Lock();
  base::AsyncLockGuard guard(mu_);
  for (auto it = activeTuns_.begin(); it != activeTuns_.end();) {
    if (it->second.connKey != state->key) {
      ++it;
      continue;
    }
    // Its listener was among the connection's, closed above.
    std::string key = it->first;
    auto removed = co_await labels_->Remove(key);
    if (!removed)
      LIMITED_WARNF(state->log, "failed to remove labels for %s: %s", LoggedPeerText(key).c_str(),
                    LoggedError(removed.error()).c_str());
    // The walk may have been suspended: find the entry again.
    it = activeTuns_.find(key);
    LIMITED_LOGF(state->log, "Cleaned up tunnel %s (port %lld, conn=%s)", LoggedPeerText(key).c_str(),
                 static_cast<long long>(it == activeTuns_.end() ? 0 : it->second.port), state->key.c_str());
    if (it != activeTuns_.end()) it = activeTuns_.erase(it);
  }
}

asio::awaitable<void> SSHServer::acceptForwardedConnections(std::shared_ptr<TunnelListener> listener,
                                                            std::shared_ptr<ssh::Connection> sshConn,
                                                            std::shared_ptr<ConnState> state, std::string bindAddr, uint32_t bindPort,
                                                            std::shared_ptr<bool> done) {
  auto self = shared_from_this();
  auto ex = sshConn->GetTransport().get_executor();
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, sock] = co_await listener->Acceptor().async_accept(ex, base::kUseTuple);
    if (ec) {
      if (listener->IsClosed() || !listener->Acceptor().is_open() || sshConn->IsClosed()) break;
      // A passing error (descriptors, buffers, an aborted connection):
      // pause and go on; only closing the listener ends the loop.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(base::kUseTuple);
      continue;
    }
    asio::co_spawn(ex, forwardConnection(std::move(sock), sshConn, state, bindAddr, bindPort),
                   base::LogEscapes{"forwardConnection"});
  }
  *done = true;
}

asio::awaitable<void> SSHServer::forwardConnection(asio::ip::tcp::socket conn, std::shared_ptr<ssh::Connection> sshConn,
                                                   std::shared_ptr<ConnState> state, std::string bindAddr,
                                                   uint32_t bindPort) {
  asio::error_code ec;
  auto ep = conn.remote_endpoint(ec);
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  tunnelproto::forwardedTCPPayload payload{bindAddr, bindPort, ec ? std::string() : a.to_string(),
                                           ec ? 0u : ep.port()};
  base::Bytes extra = ssh::wire::EncodeRecord(payload);
  // A client that leaves its channel opens unanswered must not make the
  // server hold a socket per visitor: past the cap a visitor is closed at
  // once, and one whose open stays unanswered is closed at the deadline.
  if (state->forwards_unanswered >= kMaxUnansweredForwards) {
    LIMITED_LOGF(state->log, "failed to open forwarded-tcpip channel: %s",
                 "too many channel opens unanswered by the client");
    conn.close(ec);
    co_return;
  }
  auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(conn));
  asio::steady_timer deadline(sock->get_executor(), kForwardOpenTimeout);
  deadline.async_wait([sock](const asio::error_code& e) {
    asio::error_code ignored;
    if (!e) sock->close(ignored);
  });
  ++state->forwards_unanswered;
  auto opened = co_await sshConn->OpenChannel(tunnelproto::kForwardedTcpipChannel, std::move(extra));
  --state->forwards_unanswered;
  deadline.cancel();
  if (!opened) {
    LIMITED_LOGF(state->log, "failed to open forwarded-tcpip channel: %s", LoggedError(opened.error()).c_str());
    sock->close(ec);
    co_return;
  }
  if (!sock->is_open()) {
    LIMITED_LOGF(state->log, "failed to open forwarded-tcpip channel: %s", "no answer from the client in time");
    (*opened)->Close();
    co_return;
  }
  // The end of either side's data is passed on; a TCP peer thus learns of
  // the client's EOF before both directions end.
  ssh::StartRelay(std::move(sock), *opened);
}

}  // namespace server
