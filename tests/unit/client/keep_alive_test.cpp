// Keep-alive of the client session: a server that stops answering the
// keep-alive requests is left after three unanswered ones and the reconnect
// loop dials again; a server that declines them keeps the session.
//
// The server here is the library's server side in the same process, on
// loopback, with a short keep-alive interval on the client.

// g++ 12 reports a false -Wrestrict inside std::string for "literal" + str
// (GCC bug 105329); clang has no such warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "client/loop.h"
#include "client/ssh.h"
#include "client/tunnel.h"
#include "ssh/connection/forward.h"
#include "ssh/keys/signer.h"
#include "ssh/server.h"
#include "ssh/wire/record.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kInterval = 200ms;
// Bounds every test run; never reached unless something hangs.
constexpr auto kGuard = 60s;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "client-keepalive-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::shared_ptr<ssh::keys::Signer> NewKey() {
  auto k = ssh::keys::GenerateKey(ssh::keys::KeyKind::kEd25519);
  if (!k) throw std::runtime_error(k.error().Message());
  return *k;
}

// How the fake server treats keep-alive requests.
enum class KeepAliveMode {
  kSilent,   // keeps them unanswered for as long as the connection lives
  kDecline,  // a failure reply to each, as the tunnel server gives
};

// What the fake server saw, per connection in order of arrival.
struct ConnRecord {
  std::vector<std::string> requests;  // global request names, in order
  int keepalives = 0;
  bool keepalives_wanted_reply = true;
  bool ended = false;
};

// A tunnel server stand-in: confirms "tunnel-request", grants
// "tcpip-forward" with port 10000, and treats keep-alive requests by mode.
class FakeServer {
 public:
  FakeServer(asio::io_context& io, KeepAliveMode mode)
      : io_(io), mode_(mode), acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    host_ = NewKey();
    client_ = NewKey();
    cfg_ = std::make_shared<ssh::ServerConfig>();
    cfg_->host_keys = {host_};
    auto allowed = client_->Public()->Blob();
    cfg_->public_key_callback = [allowed](const ssh::ConnMetadata&,
                                          const ssh::keys::PublicKey& k) -> base::Expected<ssh::Permissions> {
      if (k.Blob() == allowed) return {};
      return base::Fail("unknown public key");
    };
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::shared_ptr<ssh::keys::Signer> ClientKey() const { return client_; }
  std::string KnownHostsLine() const {
    return "[127.0.0.1]:" + std::to_string(acceptor_.local_endpoint().port()) + " " +
           host_->Public()->AuthorizedKeyText() + "\n";
  }
  const std::vector<std::shared_ptr<ConnRecord>>& Conns() const { return conns_; }
  // Runs after each connection's handshake and after each keep-alive seen.
  std::function<void()> on_event;

  void Start() {
    asio::co_spawn(asio::make_strand(io_), acceptLoop(), asio::detached);
  }
  void Stop() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    for (auto& c : live_)
      if (auto p = c.lock()) p->Close();
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto strand = asio::make_strand(io_);
      auto [ec, sock] = co_await acceptor_.async_accept(strand, base::kUseTuple);
      if (ec) co_return;
      asio::co_spawn(strand, handleConn(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> handleConn(asio::ip::tcp::socket sock) {
    auto sc = co_await ssh::ServerHandshake(std::move(sock), cfg_);
    if (!sc) co_return;
    auto rec = std::make_shared<ConnRecord>();
    conns_.push_back(rec);
    std::shared_ptr<ssh::Connection> conn = (*sc)->StartConnection();
    live_.push_back(conn);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, takeChannels(conn), asio::detached);
    if (on_event) on_event();
    // Requests kept unanswered: dropping one would send the failure reply.
    std::vector<std::unique_ptr<ssh::GlobalRequest>> held;
    for (;;) {
      auto req = co_await conn->NextGlobalRequest();
      if (!req) break;
      rec->requests.push_back(req->Name());
      if (req->Name() == "tcpip-forward") {
        ssh::TcpipForwardResponse resp;
        resp.BoundPort = 10000;
        req->Reply(true, ssh::wire::EncodeRecord(resp));
        continue;
      }
      if (req->Name() == "keepalive@openssh.com") {
        ++rec->keepalives;
        if (!req->WantReply()) rec->keepalives_wanted_reply = false;
      }
      if (mode_ == KeepAliveMode::kSilent)
        held.push_back(std::move(req));
      else
        req->Reply(false);
      if (on_event) on_event();
    }
    rec->ended = true;
    if (on_event) on_event();
  }

  static asio::awaitable<void> takeChannels(std::shared_ptr<ssh::Connection> conn) {
    std::vector<std::shared_ptr<ssh::Channel>> open;
    for (;;) {
      auto nc = co_await conn->AcceptChannel();
      if (!nc) co_return;
      if (nc->ChannelType() != "tunnel-request") {
        nc->Reject(ssh::kOpenUnknownChannelType, "unsupported channel type");
        continue;
      }
      auto ch = nc->Accept();
      if (ch) open.push_back(*ch);
    }
  }

  asio::io_context& io_;
  KeepAliveMode mode_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<ssh::keys::Signer> host_;
  std::shared_ptr<ssh::keys::Signer> client_;
  std::shared_ptr<ssh::ServerConfig> cfg_;
  std::vector<std::shared_ptr<ConnRecord>> conns_;
  std::vector<std::weak_ptr<ssh::Connection>> live_;
};

// One io_context on this thread with a guard that stops it.
struct Runner {
  asio::io_context io;
  asio::steady_timer guard{io};
  bool timed_out = false;
  void Run() {
    guard.expires_after(kGuard);
    guard.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      timed_out = true;
      io.stop();
    });
    io.run();
  }
};

// What one session (Connect, keepAlive, SetupTunnel) ended with.
struct SessionResult {
  std::string connect_error;
  std::string tunnel_error;
};

asio::awaitable<void> runSession(FakeServer& srv, std::string known_hosts, SessionResult& out,
                                 std::function<void()> done) {
  std::string addr = srv.Addr();
  std::vector<std::shared_ptr<ssh::keys::Signer>> signers{srv.ClientKey()};
  auto conn = co_await client::Connect(addr, signers, known_hosts);
  if (!conn) {
    out.connect_error = conn.error().Message();
    done();
    co_return;
  }
  std::shared_ptr<ssh::Connection> c = *conn;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, client::keepAlive(c, kInterval), asio::detached);
  std::string domain = "app.example.org";
  std::string user;
  std::string pass;
  auto r = co_await client::SetupTunnel(c, domain, 8080, user, pass);
  out.tunnel_error = r ? "returned without an error" : r.error().Message();
  done();
}

TEST(KeepAliveTest, SilentServerIsLeftAfterThreeUnansweredRequests) {
  TempDir dir;
  Runner run;
  FakeServer srv(run.io, KeepAliveMode::kSilent);
  std::string kh = dir.File("known_hosts");
  std::ofstream(kh) << srv.KnownHostsLine();
  srv.Start();
  SessionResult res;
  asio::co_spawn(asio::make_strand(run.io), runSession(srv, kh, res, [&] {
                   srv.Stop();
                   run.io.stop();
                 }),
                 asio::detached);
  run.Run();
  ASSERT_FALSE(run.timed_out) << "the session against a silent server did not end";
  ASSERT_EQ(res.connect_error, "");
  EXPECT_EQ(res.tunnel_error, "tunnel accept: EOF");
  ASSERT_EQ(srv.Conns().size(), 1u);
  const auto& rec = *srv.Conns()[0];
  // Exactly three went out before the client gave up.
  EXPECT_EQ(rec.keepalives, 3);
  EXPECT_TRUE(rec.keepalives_wanted_reply);
  ASSERT_GE(rec.requests.size(), 1u);
  EXPECT_EQ(rec.requests[0], "tcpip-forward");
  for (size_t i = 1; i < rec.requests.size(); ++i) EXPECT_EQ(rec.requests[i], "keepalive@openssh.com");
}

TEST(KeepAliveTest, DecliningServerKeepsTheSession) {
  TempDir dir;
  Runner run;
  FakeServer srv(run.io, KeepAliveMode::kDecline);
  std::string kh = dir.File("known_hosts");
  std::ofstream(kh) << srv.KnownHostsLine();
  srv.Start();
  SessionResult res;
  // Far more declined requests than the three the client tolerates
  // unanswered; then the server ends the connection itself.
  constexpr int kEnough = 10;
  bool client_up_at_enough = false;
  srv.on_event = [&] {
    if (srv.Conns().empty()) return;
    auto& rec = *srv.Conns()[0];
    if (rec.keepalives == kEnough && !rec.ended && !client_up_at_enough) {
      client_up_at_enough = true;
      srv.Stop();
    }
  };
  asio::co_spawn(asio::make_strand(run.io), runSession(srv, kh, res, [&] { run.io.stop(); }), asio::detached);
  run.Run();
  ASSERT_FALSE(run.timed_out) << "the session did not end after the server closed it";
  ASSERT_EQ(res.connect_error, "");
  EXPECT_TRUE(client_up_at_enough) << "the client left a server that declined its keep-alive requests";
  ASSERT_EQ(srv.Conns().size(), 1u);
  EXPECT_GE(srv.Conns()[0]->keepalives, kEnough);
  EXPECT_EQ(res.tunnel_error, "tunnel accept: EOF");
}

TEST(KeepAliveTest, ReconnectLoopDialsAgainAfterSilentServer) {
  TempDir dir;
  Runner run;
  FakeServer srv(run.io, KeepAliveMode::kSilent);
  std::string kh = dir.File("known_hosts");
  std::ofstream(kh) << srv.KnownHostsLine();
  srv.Start();
  srv.on_event = [&] {
    if (srv.Conns().size() >= 2) {
      srv.Stop();
      run.io.stop();
    }
  };
  client::Settings s;
  s.serverAddr = srv.Addr();
  s.domain = "app.example.org";
  s.localPort = 8080;
  s.knownHostsPath = kh;
  s.keepalive_interval = kInterval;
  asio::co_spawn(asio::make_strand(run.io), client::RunReconnectLoop(s, {srv.ClientKey()}), asio::detached);
  run.Run();
  ASSERT_FALSE(run.timed_out) << "the loop did not dial again after leaving a silent server";
  ASSERT_GE(srv.Conns().size(), 2u);
  EXPECT_EQ(srv.Conns()[0]->keepalives, 3);
  EXPECT_TRUE(srv.Conns()[0]->ended);
}

}  // namespace
