// The client's connection (RFC 4254) against a hostile server: the replies
// to the client's forward requests, "forwarded-tcpip" opens (section 7.2)
// with good, mismatching and malformed payloads for the matcher of
// forward.h, other and unknown channel types, the server's answers to a
// remote command (exec.h: confirmation, request reply, data, extended
// data, exit-status, exit-signal, EOF and CLOSE in any order), and global
// requests from the server.
//
// Operation bytes from 240 on send the same kinds of message with strings
// as long as a packet can carry: an address, an origin address, a channel
// type, an open failure's description, a request name.
//
// Input: up to 64 steps, each an operation byte and its fields.
// Properties: no crash, escaped exception or leak; every refusal we send
// quotes at most a cut of the peer's text; a command's output is never
// more than the data the server sent, and its status is one of the
// documented forms and short; a channel never holds more unread bytes
// than its window; every task ends with the connection.
#include "base/strings.h"
#include "conn_harness.h"
#include "ssh/connection/exec.h"

namespace {

using fuzz::ConnPair;
using fuzz::Script;

// Bound addresses the hostile server replies with and names in its opens.
constexpr uint32_t kPorts[] = {0, 22, 8080, 10000, 65535, 65536};
constexpr const char* kHosts[] = {"example.com", "127.0.0.1", "::1", "localhost", "Example.com"};
constexpr const char* kListenAddrs[] = {"example.com:0", "127.0.0.1:8080", "[::1]:0", "localhost:22", "host:1:2"};

struct Client {
  std::shared_ptr<ssh::Connection> conn;
  std::vector<std::shared_ptr<ssh::RemoteListener>> listeners;
  fuzz::OurChannels chans;
};

uint32_t Port(Script& s) {
  uint8_t b = s.Byte();
  if (b < 0xf0) return kPorts[b % std::size(kPorts)];
  return s.U32();
}

// A "forwarded-tcpip" payload: the four fields, each of the script's
// choosing, then cut short or lengthened.
base::Bytes ForwardedPayload(Script& s) {
  static constexpr const char* kOrigins[] = {"127.0.0.1", "::1", "10.0.0.1", "host.example", "", "1.2.3.4.5"};
  ssh::ForwardedTcpipPayload f;
  f.Addr = s.Name(kHosts);
  f.Port = Port(s);
  f.OriginAddr = s.Name(kOrigins);
  uint8_t b = s.Byte();
  f.OriginPort = b < 0xf0 ? kPorts[b % std::size(kPorts)] + 1 : s.U32();
  base::Bytes out = ssh::wire::EncodeRecord(f);
  uint8_t shape = s.Byte();
  if (shape % 4 == 1) out.resize(out.size() - std::min<size_t>(out.size(), shape / 4));
  if (shape % 4 == 2) out.push_back(shape);
  return out;
}

// REQUEST_SUCCESS with the bound port (for a forward request), or any
// other reply.
base::Bytes ForwardReply(Script& s) {
  if (s.Bool()) return fuzz::GlobalReply(s);
  ssh::wire::Writer w;
  w.Byte(ssh::wire::kMsgRequestSuccess).Uint32(Port(s));
  return w.Take();
}

bool DocumentedStatus(const ssh::ExecResult& r) {
  if (r.status) return true;
  const std::string& m = r.status.error().Message();
  return base::StartsWith(m, "Process exited with status ") ||
         m == "wait: remote command exited without exit status or exit signal" ||
         (base::StartsWith(m, "ssh: command ") && m.ends_with(" failed"));
}

asio::awaitable<void> Exec(std::shared_ptr<ssh::Connection> conn, ConnPair& p, std::string cmd) {
  auto r = co_await ssh::RunExec(*conn, std::move(cmd));
  if (!r) co_return;
  FUZZ_CHECK(r->output.size() <= p.data_sent, "output no more than was sent");
  FUZZ_CHECK(DocumentedStatus(*r), "a documented exit status");
  FUZZ_CHECK(r->status || r->status.error().Message().size() <= 1024, "an exit status quotes a cut of the peer's text");
}

asio::awaitable<void> Listen(std::shared_ptr<ssh::Connection> conn, Client& ours, std::string addr) {
  auto l = co_await ssh::ListenRemote(conn, std::move(addr));
  if (l && ours.listeners.size() < 16) ours.listeners.push_back(std::move(*l));
}

asio::awaitable<void> AcceptForwarded(std::shared_ptr<ssh::RemoteListener> l, Client& ours) {
  auto ch = co_await l->Accept();
  if (ch) ours.chans.Add(*ch);
}

// The hostile messages with long strings.
void LongStep(ConnPair& p, Script& s, uint8_t op) {
  using namespace ssh::wire;
  switch (op % 5) {
    case 0: {
      ssh::ForwardedTcpipPayload f;
      bool long_addr = s.Bool();
      f.Addr = long_addr ? s.LongText() : s.Name(kHosts);
      f.Port = Port(s);
      f.OriginAddr = long_addr ? "127.0.0.1" : s.LongText();
      f.OriginPort = 1 + s.Byte();
      p.Send(fuzz::ChannelOpen(s, "forwarded-tcpip", EncodeRecord(f)));
      break;
    }
    case 1: p.Send(fuzz::ChannelOpen(s, s.LongText(), {})); break;
    case 2: {
      ChannelOpenFailureMsg m;
      m.recipient_channel = p.Recipient(s);
      m.reason_code = s.Byte() % 6;
      m.description = s.LongText();
      m.language = "en";
      p.Send(Encode(m));
      break;
    }
    case 3: {
      ChannelRequestMsg m;
      m.recipient_channel = p.Recipient(s);
      m.request_type = s.LongText();
      m.want_reply = s.Bool();
      p.Send(Encode(m));
      break;
    }
    case 4: {
      GlobalRequestMsg m;
      m.request_name = s.LongText();
      m.want_reply = s.Bool();
      p.Send(Encode(m));
      break;
    }
  }
}

void Step(ConnPair& p, Client& ours, Script& s) {
  using namespace ssh::wire;
  static constexpr const char* kCommands[] = {"true", "docker ps", ""};
  uint8_t op = s.Byte();
  if (op >= 240) {
    LongStep(p, s, op);
    return;
  }
  switch (op % 24) {
    case 0:
    case 1: p.Send(fuzz::ChannelOpen(s, "forwarded-tcpip", ForwardedPayload(s))); break;
    case 2: {
      std::string type = s.Name(fuzz::kChannelTypes);
      p.Send(fuzz::ChannelOpen(s, type, s.Take(48)));
      break;
    }
    case 3: p.Send(fuzz::OpenConfirmation(p, s)); break;
    case 4: p.Send(fuzz::OpenFailure(p, s)); break;
    case 5: p.Send(fuzz::WindowAdjust(p, s)); break;
    case 6: p.Send(fuzz::ChannelData(p, s, false, ssh::ChannelConfig{})); break;
    case 7: p.Send(fuzz::ChannelData(p, s, true, ssh::ChannelConfig{})); break;
    case 8: p.Send(fuzz::ChannelControl(p, s, kMsgChannelEof)); break;
    case 9: p.Send(fuzz::ChannelControl(p, s, kMsgChannelClose)); break;
    case 10: p.Send(fuzz::ChannelRequest(p, s)); break;
    case 11: p.Send(fuzz::ChannelControl(p, s, s.Bool() ? kMsgChannelSuccess : kMsgChannelFailure)); break;
    case 12: p.Send(ForwardReply(s)); break;
    case 13: p.Send(fuzz::GlobalRequest(s)); break;
    case 14: p.Send(fuzz::Garbage(s)); break;
    case 15: {
      std::string addr = s.Name(kListenAddrs);
      p.Spawn([conn = ours.conn, &ours, addr] { return Listen(conn, ours, addr); });
      break;
    }
    case 16: {
      uint8_t b = s.Byte();
      if (ours.listeners.empty()) break;
      auto l = ours.listeners[b % ours.listeners.size()];
      if (b & 0x80) {
        l->Close();
      } else {
        p.Spawn([l, &ours] { return AcceptForwarded(l, ours); });
      }
      break;
    }
    case 17: {
      std::string cmd = s.Name(kCommands);
      p.Spawn([conn = ours.conn, &p, cmd] { return Exec(conn, p, cmd); });
      break;
    }
    case 18: ours.chans.Write(p, s); break;
    case 19: ours.chans.Read(p, s); break;
    case 20: ours.chans.CloseWrite(s); break;
    case 21: ours.chans.Close(s); break;
    case 22: ours.chans.Open(p, s, ours.conn); break;
    case 23:
      if (s.Byte() % 8 == 0) ours.conn->Close();
      else ours.chans.SendRequest(p, s);
      break;
  }
}

void Run(Script& s) {
  ConnPair p(ssh::Role::kClient);
  if (!p.Ready()) return;
  Client ours;
  ours.conn = std::make_shared<ssh::Connection>(p.ours, ssh::ConnectionConfig{});
  ours.conn->Start();
  auto conn = ours.conn;
  p.Settle();

  for (int i = 0; i < fuzz::kMaxSteps && !s.Done() && !p.Expired(); ++i) {
    Step(p, ours, s);
    p.Settle();
    ours.chans.Check(conn->Config().channel);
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
