// Global requests (RFC 4254 section 4) both ways on the server's
// connection. The hostile client sends "tcpip-forward",
// "cancel-tcpip-forward" (section 7.1), "keepalive@openssh.com" and unknown
// requests, with and without want-reply, with good, short, long and
// garbage bodies; our side answers the queued ones as the tunnel server
// does (the forward record decoded, a port record in the success reply),
// late, twice or never. Our side also sends requests of its own, among
// them the forward request of forward.h, which the hostile side answers
// with replies of every shape, asked for or not.
//
// Input: one byte of connection settings, then up to 64 steps.
// Properties: no crash or leak; while the connection lives, every request
// that wanted a reply got exactly one once all are answered; no request of
// ours completes with a reply the peer never sent; every task ends with the
// connection.
#include <deque>

#include "conn_harness.h"

namespace {

using fuzz::ConnPair;
using fuzz::Script;

struct Ours {
  std::shared_ptr<ssh::Connection> conn;
  std::deque<std::unique_ptr<ssh::GlobalRequest>> held;
  std::vector<std::shared_ptr<ssh::RemoteListener>> listeners;
  size_t replies_seen = 0;  // replies our requests completed with
};

// The tunnel server's answer to one request.
void Answer(ssh::GlobalRequest& req, uint32_t port) {
  if (req.Name() == "tcpip-forward") {
    auto fwd = ssh::wire::DecodeRecord<ssh::TcpipForwardRequest>(req.Data());
    if (!fwd) return req.Reply(false);
    uint32_t bound = fwd->BindPort == 0 ? port : fwd->BindPort;
    return req.Reply(true, ssh::wire::EncodeRecord(ssh::TcpipForwardResponse{bound}));
  }
  if (req.Name() == "cancel-tcpip-forward")
    return req.Reply(ssh::wire::DecodeRecord<ssh::TcpipForwardRequest>(req.Data()).has_value());
  req.Reply(req.Name() == "keepalive@openssh.com");
}

asio::awaitable<void> HoldRequests(std::shared_ptr<ssh::Connection> conn, Ours& ours) {
  while (auto req = co_await conn->NextGlobalRequest()) ours.held.push_back(std::move(req));
}

asio::awaitable<void> SendOne(std::shared_ptr<ssh::Connection> conn, Ours& ours, std::string name, bool want_reply,
                              base::Bytes data) {
  auto r = co_await conn->SendGlobalRequest(std::move(name), want_reply, std::move(data));
  if (r && want_reply) ++ours.replies_seen;
}

asio::awaitable<void> Listen(std::shared_ptr<ssh::Connection> conn, Ours& ours, std::string addr) {
  auto l = co_await ssh::ListenRemote(conn, std::move(addr));
  if (l && ours.listeners.size() < 16) ours.listeners.push_back(std::move(*l));
  if (l || l.error().Message() == "ssh: tcpip-forward request denied by peer") ++ours.replies_seen;
}

void Step(ConnPair& p, Ours& ours, Script& s) {
  static constexpr const char* kListenAddrs[] = {"example.com:0", "127.0.0.1:8080", "[::1]:0", "localhost:22",
                                                 "host:1:2"};
  switch (s.Byte() % 10) {
    case 0:
    case 1: p.Send(fuzz::GlobalRequest(s)); break;
    case 2: p.Send(fuzz::GlobalReply(s)); break;
    case 3: p.Send(fuzz::Garbage(s)); break;
    case 4: {
      // Answer the oldest held request (or the next few), or drop it.
      uint8_t how = s.Byte();
      for (int n = how % 3 + 1; n > 0 && !ours.held.empty(); --n) {
        auto req = std::move(ours.held.front());
        ours.held.pop_front();
        if (how & 0x80) continue;  // the destructor answers it
        Answer(*req, how);
        if (how & 0x40) req->Reply(true);  // a second answer sends nothing
      }
      break;
    }
    case 5: {
      std::string name = s.Name(fuzz::kGlobalRequestNames);
      bool want_reply = s.Bool();
      base::Bytes data = s.Take(32);
      p.Spawn([conn = ours.conn, &ours, name, want_reply, data] {
        return SendOne(conn, ours, name, want_reply, data);
      });
      break;
    }
    case 6: {
      std::string addr = s.Name(kListenAddrs);
      p.Spawn([conn = ours.conn, &ours, addr] { return Listen(conn, ours, addr); });
      break;
    }
    case 7: {
      uint8_t b = s.Byte();
      if (ours.listeners.empty()) break;
      size_t i = b % ours.listeners.size();
      // Closing sends "cancel-tcpip-forward" on a task of the library's.
      if (b & 1) ours.listeners[i]->Close();
      else ours.listeners.erase(ours.listeners.begin() + static_cast<long>(i));
      break;
    }
    case 8: p.Send(fuzz::ChannelOpen(s, "forwarded-tcpip", s.Take(48))); break;
    case 9:
      if (s.Byte() % 8 == 0) ours.conn->Close();
      else ours.conn->GetTransport().RequestRekey();
      break;
  }
}

void Run(Script& s) {
  ssh::ConnectionConfig cfg;
  uint8_t settings = s.Byte();
  cfg.queue_global_requests = !(settings & 1);
  cfg.max_queued_requests = settings & 2 ? 3 : 1024;
  cfg.queue_channels = settings & 4;

  ConnPair p(ssh::Role::kServer);
  if (!p.Ready()) return;
  Ours ours;
  ours.conn = std::make_shared<ssh::Connection>(p.ours, cfg);
  ours.conn->Start();
  auto conn = ours.conn;
  p.Spawn([conn, &ours] { return HoldRequests(conn, ours); });
  p.Settle();

  for (int i = 0; i < fuzz::kMaxSteps && !s.Done() && !p.Expired(); ++i) {
    Step(p, ours, s);
    p.Settle();
    FUZZ_CHECK(ours.replies_seen <= p.peer_replies, "a reply for every completed request");
  }
  // Everything held is answered now: one reply per request that wanted one.
  for (auto& req : ours.held) Answer(*req, 1);
  ours.held.clear();
  p.Settle();
  if (!conn->IsClosed() && !p.peer->IsClosed() && !p.Expired()) {
    size_t replies = p.seen[ssh::wire::kMsgRequestSuccess] + p.seen[ssh::wire::kMsgRequestFailure];
    FUZZ_CHECK(replies == p.peer_wanted_replies, "one reply per request that wanted one");
  }
  p.EndAndCheck(*conn);

  ours.listeners.clear();
  p.CloseAndCheck(*conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s(data, size);
  Run(s);
  return 0;
}
