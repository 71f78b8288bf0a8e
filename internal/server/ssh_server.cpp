// SSH front end: host key, authorized keys, the accept loop, one task per
// connection with its channel dispatch and global-request task.
#include "server/ssh_server.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/spawn.h"
#include "base/net.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "server/registry.h"
#include "server/server_metrics.h"
#include "server/tunnel_internal.h"
#include "ssh/connection/keepalive.h"
#include "ssh/keys/authorized_keys.h"
#include "tunnelproto/keyload.h"
#include "tunnelproto/protocol.h"

namespace server {

namespace {

// The host certificate beside the host key, as sshd's HostCertificate:
// PATH-cert.pub (its first key line). nullptr when there is none, or with a
// warning when it cannot serve: not readable, not a certificate, not a host
// certificate, a CA signature that does not verify, or another key.
std::shared_ptr<ssh::keys::Signer> loadHostCertificate(const std::string& hostKeyPath,
                                                       const std::shared_ptr<ssh::keys::Signer>& signer) {
  std::string certPath = hostKeyPath + "-cert.pub";
  auto refuse = [&](const std::string& why) -> std::shared_ptr<ssh::keys::Signer> {
    WARNF("host certificate %s not used (plain host key only): %s", certPath.c_str(), why.c_str());
    return nullptr;
  };
  auto beside = tunnelproto::ReadKeyBeside(hostKeyPath);
  if (!beside) return refuse(beside.error().Message());
  if (!*beside) return nullptr;
  const auto& cert = *beside;
  if (!cert->IsCertificate()) return refuse("not a certificate");
  if (cert->Cert()->type != 2) return refuse("not a host certificate");
  if (auto ok = ssh::keys::VerifyCertificateSignature(*cert); !ok) return refuse(ok.error().Message());
  auto cert_signer = ssh::keys::NewCertSigner(cert, signer);
  if (!cert_signer) return refuse("it does not certify the host key");
  LOGF("Loaded host certificate %s", certPath.c_str());
  return *cert_signer;
}

// The keys of a failed login that no authorized_keys line lists, for its
// failure line (the operator sees which key to add), and whether a listed
// key was refused, for the failure's counted reason. Filled by the public-key
// check, which runs inside the handshake on the connection's strand.
class LoginKeys {
 public:
  // Bounds the names kept; a login offers at most a handful of keys.
  static constexpr size_t kMaxNamed = 8;

  void Note(const ssh::keys::PublicKey& key) {
    std::string name = KeyLogName(key);
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return;
    if (names_.size() < kMaxNamed)
      names_.push_back(std::move(name));
    else
      ++more_;
  }

  // A listed key that its line refused.
  void NoteRefused() { refused_ = true; }
  KeyFindings Findings() const { return {!names_.empty(), refused_}; }

  // "" when there were none, else " (not in authorized_keys: A, B)".
  std::string Suffix() const {
    if (names_.empty()) return "";
    std::string out = " (not in authorized_keys: ";
    for (size_t i = 0; i < names_.size(); ++i) out += (i ? ", " : "") + names_[i];
    if (more_) out += base::Sprintf(" and %zu more", more_);
    return out + ")";
  }

 private:
  std::vector<std::string> names_;
  size_t more_ = 0;
  bool refused_ = false;
};

}  // namespace

SSHServer::SSHServer(std::shared_ptr<PortPool> pool, std::shared_ptr<RoutePublisher> labels)
    : pool_(std::move(pool)), labels_(std::move(labels)), registry_(std::make_shared<TunnelRegistry>(labels_)) {}

base::Expected<std::shared_ptr<SSHServer>> NewSSHServer(const std::string& hostKeyPath,
                                                       const std::string& authorizedKeysPath,
                                                       std::shared_ptr<PortPool> pool,
                                                       std::shared_ptr<RoutePublisher> labels) {
  auto srv = std::make_shared<SSHServer>(std::move(pool), std::move(labels));
  auto config = std::make_shared<ssh::ServerConfig>();
  srv->authorized_keys_ = std::make_shared<AuthorizedKeys>(authorizedKeysPath);
  srv->authorized_keys_->Refresh();
  config->public_key_callback = [keys = srv->authorized_keys_](const ssh::ConnMetadata& meta,
                                                               const ssh::keys::PublicKey& key)
      -> base::Expected<ssh::Permissions> {
    TRY(auto grant, keys->Authorize(meta.remote_addr, key, static_cast<int64_t>(std::time(nullptr))));
    return ssh::Permissions{grant};
  };
  // SSH_HOST_KEY is a path; key text put there by mistake is not echoed.
  TRY_WRAP(std::string host_key_bytes, "read host key",
           tunnelproto::ReadKeyFile(hostKeyPath, "the value is not a readable file"));
  TRY_WRAP(auto signer, "parse host key", ssh::keys::ParsePrivateKey(base::AsBytes(host_key_bytes)));
  config->host_keys = {signer};
  if (auto cert_signer = loadHostCertificate(hostKeyPath, signer)) config->host_keys = {cert_signer, signer};
  srv->config_ = std::move(config);
  return srv;
}

base::Expected<asio::ip::tcp::acceptor> ListenTCP(const asio::any_io_executor& ex, const std::string& addr) {
  TRY(base::HostPort hp, base::SplitHostPort(addr));
  auto port = base::ParseDecimal(hp.port, nullptr);
  if (!port || *port < 0 || *port > 65535)
    return base::Fail("invalid port " + base::Quote(hp.port), base::ErrorCode::kIo);
  asio::error_code ec;
  asio::ip::address host;
  if (!hp.host.empty()) {
    host = asio::ip::make_address(hp.host, ec);
    if (ec) return base::Fail("invalid address " + base::Quote(hp.host), base::ErrorCode::kIo);
  }
  asio::ip::tcp::acceptor acceptor(ex);
  bool dual = hp.host.empty() || (host.is_v4() && host.to_v4().is_unspecified());
  auto open_bind = [&](const asio::ip::tcp::endpoint& ep, bool v6_dual) -> asio::error_code {
    asio::error_code e;
    acceptor.open(ep.protocol(), e);
    if (e) return e;
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), e);
    if (v6_dual) acceptor.set_option(asio::ip::v6_only(false), e);
    acceptor.bind(ep, e);
    if (e) {
      asio::error_code ignored;
      acceptor.close(ignored);
      return e;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, e);
    return e;
  };
  uint16_t p = static_cast<uint16_t>(*port);
  if (dual) {
    ec = open_bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), p), true);
    // Without IPv6 on the machine, the IPv4 wildcard alone.
    if (ec == asio::error::address_family_not_supported || ec == std::errc::address_not_available)
      ec = open_bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), p), false);
  } else {
    ec = open_bind(asio::ip::tcp::endpoint(host, p), false);
  }
  if (ec) return base::Fail("bind: " + base::ErrnoText(ec.value()), base::ErrorCode::kIo);
  return acceptor;
}

asio::awaitable<base::Expected<void>> SSHServer::ListenAndServe(std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = ListenTCP(ex, addr);
  if (!acceptor) co_return base::FailWrap("listen on " + addr, acceptor.error());
  LOGF("SSH server listening on %s", addr.c_str());
  Metrics().ssh_listening.store(true, std::memory_order_relaxed);
  auto& io = static_cast<asio::io_context&>(acceptor->get_executor().context());
  asio::steady_timer pause(ex);
  for (;;) {
    // The loop runs on one thread, so the connection needs no strand: its
    // completions run one at a time on that thread anyway.
    auto& loop = pick_loop_ ? pick_loop_() : io;
    auto [ec, sock] = co_await acceptor->async_accept(loop.get_executor(), base::kUseTuple);
    if (ec) {
      // Once per burst: while descriptors run out this repeats every pause.
      auto now = std::chrono::steady_clock::now();
      if (now - last_accept_error_log_ >= timings_.accept_error_log_interval) {
        last_accept_error_log_ = now;
        LOGF("accept error: %s", ec.message().c_str());
      }
      // Errors that pass (no descriptors, no buffer space, a connection
      // aborted early) would otherwise spin the loop.
      pause.expires_after(timings_.accept_error_pause);
      co_await pause.async_wait(base::kUseTuple);
      continue;
    }
    asio::error_code peer_ec;
    auto peer = sock.remote_endpoint(peer_ec);
    if (peer_ec) {
      // Gone before it was taken: nothing to serve.
      sock.close(peer_ec);
      continue;
    }
    StartupGate::Slot slot;
    auto verdict = gate_.Admit(peer.address(), &slot);
    if (verdict != StartupGate::Verdict::kAdmitted) {
      // A flood of connections that never authenticate must not hold every
      // slot, nor one source all of them: refuse new ones until some finish
      // or time out.
      const StartupLimits& limits = gate_.Limits();
      switch (verdict) {
        case StartupGate::Verdict::kFull:
          LIMITED_WARNF(refusal_log_, "too many unauthenticated connections (%d); refusing new ones", limits.max);
          break;
        case StartupGate::Verdict::kSourceFull:
          LIMITED_WARNF(refusal_log_, "too many unauthenticated connections from %s (%d); refusing new ones from it",
                        StartupGate::SourceOf(peer.address()).c_str(), limits.per_source);
          break;
        default:
          LIMITED_WARNF(refusal_log_, "many unauthenticated connections (%d of %d); refusing some new ones at random",
                        gate_.Count(), limits.max);
          break;
      }
      asio::error_code ignored;
      sock.close(ignored);
      continue;
    }
    asio::co_spawn(loop.get_executor(), handleConn(std::move(sock), std::move(slot)), base::LogEscapes{"handleConn"});
  }
}

asio::awaitable<void> SSHServer::handleConn(asio::ip::tcp::socket netConn, StartupGate::Slot slot) {
  auto self = shared_from_this();
  asio::error_code ec;
  std::string peer = ssh::EndpointText(netConn.remote_endpoint(ec));
  auto& counts = Metrics();
  counts.unauthenticated_connections.Add(1);
  auto keys = std::make_shared<LoginKeys>();
  auto config = std::make_shared<ssh::ServerConfig>(*config_);
  config->public_key_callback = [check = config_->public_key_callback, keys](
                                    const ssh::ConnMetadata& meta,
                                    const ssh::keys::PublicKey& key) -> base::Expected<ssh::Permissions> {
    auto r = check(meta, key);
    if (!r && (r.error().Message() == kUnknownKey || r.error().Message() == kNoKeysConfigured))
      keys->Note(key);
    else if (!r)
      keys->NoteRefused();
    return r;
  };
  auto sc = co_await ssh::ServerHandshake(std::move(netConn), std::move(config));
  slot.Release();
  counts.unauthenticated_connections.Add(-1);
  if (!sc) {
    if (auto why = AuthFailureOf(sc.error(), keys->Findings())) counts.CountAuthFailure(*why);
    LIMITED_LOGF(handshake_log_, "SSH handshake failed from %s: %s%s", peer.c_str(), LoggedError(sc.error()).c_str(),
                 keys->Suffix().c_str());
    co_return;
  }
  counts.ssh_connections.Add(1);
  base::ScopeExit count_closed([&counts] { counts.ssh_connections.Add(-1); });
  auto state = std::make_shared<ConnectionState>((*sc)->RemoteAddr(), (*sc)->GetTransport().get_executor());
  if (auto* grant = std::any_cast<std::shared_ptr<const KeyGrant>>(&(*sc)->GetPermissions().grant))
    state->grant = *grant;
  registry_->OpenConnection(state->key);
  LOGF("SSH connection from %s (%s)", state->key.c_str(), LoggedPeerText((*sc)->User()).c_str());
  // The tunnel-request channel must take a whole document in one packet.
  ssh::ConnectionConfig cc = ssh::ServerConn::ServerConnectionDefaults();
  auto conn = (*sc)->StartConnection(cc);
  asio::co_spawn(conn->GetTransport().get_executor(), handleGlobalRequests(conn, state), base::LogEscapes{"handleGlobalRequests"});
  // A client whose packets vanish would otherwise hold its port and route
  // until TCP gives up, many minutes later.
  if (timings_.keepalive_interval.count() > 0)
    asio::co_spawn(conn->GetTransport().get_executor(),
                   ssh::KeepAlive(conn, timings_.keepalive_interval, timings_.keepalive_max_unanswered,
                                  base::LogEscapes{"keep-alive request"}),
                   // A silent peer's connection ends, and that end is
                   // logged where the connection is served.
                   [](std::exception_ptr e, base::Expected<void>) { base::LogEscapes{"keepAlive"}(e); });

  while (auto nc = co_await conn->AcceptChannel()) {
    const std::string& type = nc->ChannelType();
    if (type == tunnelproto::kSessionChannel) {
      auto ch = nc->Accept();
      if (ch) {
        (*ch)->SetRequestPolicy(ssh::Channel::RequestPolicy::kDrop);
        (*ch)->Close();
      }
    } else if (type == tunnelproto::kTunnelRequestChannel) {
      // Open as the client sees it: a channel whose close has arrived no
      // longer counts, though its task may not have finished yet.
      size_t held = static_cast<size_t>(state->metadata_starting);
      for (const auto& mc : state->metadata_channels) held += mc->channel->IsClosed() ? 0 : 1;
      if (held >= kMaxMetadataChannels) {
        nc->Reject(ssh::kOpenResourceShortage, "too many tunnel-request channels");
        continue;
      }
      ++state->metadata_starting;
      asio::co_spawn(conn->GetTransport().get_executor(), handleTunnelChannel(std::move(nc), state),
                     base::LogEscapes{"handleTunnelChannel"});
    } else {
      nc->Reject(ssh::kOpenUnknownChannelType, "unsupported channel type");
    }
  }
  co_await cleanupConnection(state);
  state->log.Flush();
  LOGF("SSH connection closed from %s", state->key.c_str());
}

asio::awaitable<void> SSHServer::handleGlobalRequests(std::shared_ptr<ssh::Connection> sshConn,
                                                      std::shared_ptr<ConnectionState> state) {
  auto self = shared_from_this();
  while (auto req = co_await sshConn->NextGlobalRequest()) {
    if (req->Name() == tunnelproto::kTcpipForwardRequest) {
      handleForwardRequest(std::move(req), sshConn, state);
    } else {
      req->Reply(false);
    }
  }
}

std::vector<std::string> SSHServer::RegistryKeys() { return registry_->Keys(); }

}  // namespace server
