// Channels of the server's connection (RFC 4254 section 5) against a
// hostile client: opens of every type, confirmations and failures for ids
// that exist or not, window adjusts up to overflow, data past the window
// or the packet size, EOF, CLOSE, requests and replies nobody asked for,
// and garbage, interleaved with our side accepting, refusing, writing,
// reading, half-closing and closing, so every message meets a channel in
// every state.
//
// Input: one byte of channel limits, one of connection limits, then up to
// 64 steps, each an operation byte and its fields.
// Properties: no crash or leak; a channel never holds more unread bytes
// than the window it granted; the connection carries on or ends with a
// reason; every task of ours ends once the connection has.
#include "conn_harness.h"

namespace {

using fuzz::ConnPair;
using fuzz::Script;

struct Server {
  std::shared_ptr<ssh::Connection> conn;
  std::vector<std::unique_ptr<ssh::NewChannel>> pending;
  fuzz::OurChannels chans;
};

std::unique_ptr<ssh::NewChannel> TakePending(Server& ours, Script& s) {
  uint8_t b = s.Byte();
  if (ours.pending.empty()) return nullptr;
  size_t i = b % ours.pending.size();
  auto nc = std::move(ours.pending[i]);
  ours.pending.erase(ours.pending.begin() + static_cast<long>(i));
  return nc;
}

void Step(ConnPair& p, Server& ours, Script& s, const ssh::ConnectionConfig& cfg) {
  using namespace ssh::wire;
  switch (s.Byte() % 24) {
    case 0: {
      std::string type = s.Name(fuzz::kChannelTypes);
      p.Send(fuzz::ChannelOpen(s, type, s.Take(48)));
      break;
    }
    case 1: p.Send(fuzz::OpenConfirmation(p, s)); break;
    case 2: p.Send(fuzz::OpenFailure(p, s)); break;
    case 3: p.Send(fuzz::WindowAdjust(p, s)); break;
    case 4: p.Send(fuzz::ChannelData(p, s, false, cfg.channel)); break;
    case 5: p.Send(fuzz::ChannelData(p, s, true, cfg.channel)); break;
    case 6: p.Send(fuzz::ChannelControl(p, s, kMsgChannelEof)); break;
    case 7: p.Send(fuzz::ChannelControl(p, s, kMsgChannelClose)); break;
    case 8: p.Send(fuzz::ChannelRequest(p, s)); break;
    case 9: p.Send(fuzz::ChannelControl(p, s, kMsgChannelSuccess)); break;
    case 10: p.Send(fuzz::ChannelControl(p, s, kMsgChannelFailure)); break;
    case 11: p.Send(fuzz::GlobalReply(s)); break;
    case 12: p.Send(fuzz::Garbage(s)); break;
    case 13:
      if (auto nc = TakePending(ours, s)) {
        auto ch = nc->Accept();
        if (ch) ours.chans.Add(*ch);
      }
      break;
    case 14:
      if (auto nc = TakePending(ours, s)) {
        // Refused with a reason, or dropped (which refuses it too).
        uint8_t reason = s.Byte();
        if (reason & 1) nc->Reject(reason / 2 % 5, "refused");
      }
      break;
    case 15: ours.chans.Write(p, s); break;
    case 16: ours.chans.Read(p, s); break;
    case 17: ours.chans.CloseWrite(s); break;
    case 18: ours.chans.Close(s); break;
    case 19: ours.chans.Open(p, s, ours.conn); break;
    case 20: ours.chans.Policy(s); break;
    case 21: ours.chans.AnswerRequest(p, s); break;
    case 22: ours.chans.SendRequest(p, s); break;
    case 23:
      if (s.Byte() % 8 == 0) ours.conn->Close();
      else ours.conn->GetTransport().RequestRekey();
      break;
  }
}

asio::awaitable<void> QueueChannels(std::shared_ptr<ssh::Connection> conn, Server& ours) {
  while (auto nc = co_await conn->AcceptChannel()) {
    if (ours.pending.size() < 64) ours.pending.push_back(std::move(nc));
  }
}

// Global requests are answered in order, alternately.
asio::awaitable<void> AnswerGlobals(std::shared_ptr<ssh::Connection> conn) {
  bool ok = false;
  while (auto req = co_await conn->NextGlobalRequest()) req->Reply(ok = !ok);
}

void Run(Script& s) {
  ssh::ConnectionConfig cfg;
  cfg.queue_channels = true;
  cfg.queue_global_requests = true;
  cfg.channel = fuzz::ChannelLimits(s);
  uint8_t limits = s.Byte();
  cfg.max_channels = limits & 1 ? 3 : 4096;
  cfg.max_queued_requests = limits & 2 ? 2 : 1024;

  ConnPair p(ssh::Role::kServer);
  if (!p.Ready()) return;
  {
    Server ours;
    ours.conn = std::make_shared<ssh::Connection>(p.ours, cfg);
    ours.conn->Start();
    auto conn = ours.conn;
    p.Spawn([&ours, conn] { return QueueChannels(conn, ours); });
    p.Spawn([conn] { return AnswerGlobals(conn); });
    p.Settle();

    for (int i = 0; i < fuzz::kMaxSteps && !s.Done() && !p.Expired(); ++i) {
      Step(p, ours, s, cfg);
      p.Settle();
      ours.chans.Check(cfg.channel);
    }
    p.EndAndCheck(*conn);

    ours.pending.clear();
    p.CloseAndCheck(*conn);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s(data, size);
  Run(s);
  return 0;
}
