// The in-process harness of the connection-layer targets (RFC 4254): two
// transports joined by a socket pair and through a real key exchange, one
// side run by our Connection, the other played by a hostile peer that
// writes raw connection-layer payloads. The io_context is run by polling
// until nothing is ready, so a script's steps interleave the same way on
// every run of an input.
//
// A script is read field by field from the fuzz input (reads past its end
// give zeros); each target maps its operation bytes to the hostile
// messages and the local actions below.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/spawn.h"
#include "fuzz_support.h"
#include "ssh/connection/connection.h"
#include "ssh/connection/forward.h"
#include "ssh/transport/transport.h"
#include "ssh/wire/codec.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/record.h"

namespace fuzz {

// Steps of one script, hostile messages and local actions together.
inline constexpr int kMaxSteps = 64;
// The longest refusal text our side sends: its own words and at most a
// cut (base::kPeerTextLimit) of what the peer sent, quoted.
inline constexpr size_t kMaxRefusalText = 1024;
// Wall time of one input, handshake included; run.sh allows 2 s.
inline constexpr auto kInputDeadline = std::chrono::milliseconds(1500);

// The fuzz input, read one field at a time.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Done() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool Bool() { return Byte() & 1; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  // A length byte (at most max), then that many bytes.
  base::Bytes Take(size_t max) {
    size_t n = std::min<size_t>(Byte(), max);
    n = std::min(n, size_ - std::min(pos_, size_));
    base::Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  std::string Text(size_t max) {
    base::Bytes b = Take(max);
    return std::string(b.begin(), b.end());
  }
  // One of names, or (for the byte past the table) a string of the input.
  template <size_t N>
  std::string Name(const char* const (&names)[N]) {
    uint8_t b = Byte();
    if (b % (N + 1) == N) return Text(32);
    return names[b % (N + 1)];
  }
  // A long text, 1 KiB to 256 KiB of one byte: a peer string as long as a
  // packet can carry, which our side must never send back in full (a
  // refusal quoting it would not fit in a packet; quoted, bytes that are
  // not printable take four times their length).
  std::string LongText() {
    size_t n = (size_t{Byte()} + 1) * 1024;
    return std::string(n, static_cast<char>(Byte()));
  }
  // A window or packet size: the edges first, then any value.
  uint32_t Size() {
    static constexpr uint32_t kSizes[] = {0, 1, 16, 1024, 32768, 65536, 2097152, 0x7fffffff, 0xffffffff};
    uint8_t b = Byte();
    if (b < std::size(kSizes)) return kSizes[b];
    if (b < 0xf0) return b;
    return U32();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The pair of transports and what the hostile side has learnt from ours.
class ConnPair {
 public:
  // Builds both transports and runs the handshake; Ready() tells whether it
  // completed. ours_role is the role of the side under test.
  explicit ConnPair(ssh::Role ours_role) : deadline_(std::chrono::steady_clock::now() + kInputDeadline) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socket pair");
    asio::ip::tcp::socket a(io), b(io);
    a.assign(asio::ip::tcp::v4(), fds[0]);
    b.assign(asio::ip::tcp::v4(), fds[1]);
    ssh::Algorithms algs{{"curve25519-sha256"}, {"ssh-ed25519"}, {"aes128-gcm@openssh.com"}, {"hmac-sha2-256"}};
    ssh::TransportConfig server_cfg;
    server_cfg.role = ssh::Role::kServer;
    server_cfg.algorithms = algs;
    server_cfg.host_keys = {FixedSigners()[0]};
    ssh::TransportConfig client_cfg;
    client_cfg.role = ssh::Role::kClient;
    client_cfg.algorithms = algs;
    client_cfg.host_key_callback = [](std::string_view, const ssh::keys::PublicKey&) -> base::Expected<void> {
      return {};
    };
    auto server = std::make_shared<ssh::Transport>(std::move(a), server_cfg);
    auto client = std::make_shared<ssh::Transport>(std::move(b), client_cfg);
    ours = ours_role == ssh::Role::kServer ? server : client;
    peer = ours_role == ssh::Role::kServer ? client : server;

    deadline_timer_ = std::make_unique<asio::steady_timer>(io, deadline_);
    deadline_timer_->async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      expired_ = true;
      ours->Close();
      peer->Close();
    });

    for (auto* t : {&server, &client}) {
      asio::co_spawn(
          io,
          [t = *t, this]() -> asio::awaitable<void> {
            auto r = co_await t->Handshake();
            if (r) {
              ++handshakes_done_;
            } else {
              ours->Close();
              peer->Close();
            }
          },
          base::RethrowEscapes{});
    }
    Settle();
    ready_ = handshakes_done_ == 2 && !ours->IsClosed() && !peer->IsClosed();
    if (ready_) startPeerReader();
  }

  ~ConnPair() {
    deadline_timer_->cancel();
    ours->Close();
    peer->Close();
    Settle();
  }

  bool Ready() const { return ready_; }
  bool Expired() const { return expired_ || std::chrono::steady_clock::now() >= deadline_; }

  // Runs handlers until none is ready (or the deadline has passed).
  void Settle() {
    int idle = 0;
    for (int rounds = 0; rounds < 100000 && idle < 3; ++rounds) {
      if (io.poll() == 0) ++idle;
      else idle = 0;
      if (std::chrono::steady_clock::now() >= deadline_ && !expired_) {
        expired_ = true;
        ours->Close();
        peer->Close();
      }
    }
    io.restart();
  }

  // A task of the script on the io_context, counted until it returns.
  template <class F>
  void Spawn(F f) {
    ++live_;
    asio::co_spawn(
        io,
        [this, f = std::move(f)]() mutable -> asio::awaitable<void> {
          co_await f();
          --live_;
        },
        base::RethrowEscapes{});
  }
  int Live() const { return live_; }

  // The end of every input: a connection that ended says why; closing both
  // sides ends every task of ours.
  void EndAndCheck(ssh::Connection& conn) {
    if (conn.IsClosed()) FUZZ_CHECK(!conn.EndReason().Message().empty(), "the end has a reason");
  }
  void CloseAndCheck(ssh::Connection& conn) {
    conn.Close();
    peer->Close();
    Settle();
    FUZZ_CHECK(Live() == 0, "every task ends with the connection");
  }

  // Hostile side: one raw payload; nothing is sent once it is closed.
  void Send(base::Bytes payload) {
    if (payload.empty()) return;
    if (payload[0] == ssh::wire::kMsgGlobalRequest) {
      auto m = ssh::wire::Decode<ssh::wire::GlobalRequestMsg>(payload);
      if (m && m->want_reply) ++peer_wanted_replies;
    }
    if (payload[0] == ssh::wire::kMsgRequestSuccess || payload[0] == ssh::wire::kMsgRequestFailure) ++peer_replies;
    (void)peer->QueuePacket(std::move(payload));
  }

  // A recipient channel for a hostile message: most often an id our side
  // has named (in its opens and confirmations), else a small or the
  // largest number.
  uint32_t Recipient(Script& s) {
    uint8_t b = s.Byte();
    if (b < 0xe0 && !our_ids.empty()) return our_ids[b % our_ids.size()];
    if (b == 0xff) return 0xffffffff;
    return b & 0x0f;
  }

  asio::io_context io;
  std::shared_ptr<ssh::Transport> ours;
  std::shared_ptr<ssh::Transport> peer;

  // What the hostile side read from ours.
  std::vector<uint32_t> our_ids;
  std::array<size_t, 256> seen{};
  // Data bytes the hostile side has sent, ordinary and extended.
  size_t data_sent = 0;
  // Well-formed global requests of the hostile side that want a reply, and
  // the replies (of any shape) it sent to ours.
  size_t peer_wanted_replies = 0;
  size_t peer_replies = 0;

 private:
  void startPeerReader() {
    asio::co_spawn(
        io,
        [this, t = peer]() -> asio::awaitable<void> {
          for (;;) {
            auto p = co_await t->ReadPacket();
            if (!p) break;
            note(*p);
          }
        },
        base::RethrowEscapes{});
  }

  void note(base::ByteView p) {
    ++seen[p[0]];
    if (p[0] == ssh::wire::kMsgChannelOpenFailure) {
      auto m = ssh::wire::Decode<ssh::wire::ChannelOpenFailureMsg>(p);
      FUZZ_CHECK(!m || m->description.size() <= kMaxRefusalText, "peer text in a refusal is cut");
    }
    if (our_ids.size() >= 256) return;
    switch (p[0]) {
      case ssh::wire::kMsgChannelOpen:
        if (auto m = ssh::wire::Decode<ssh::wire::ChannelOpenMsg>(p)) our_ids.push_back(m->sender_channel);
        break;
      case ssh::wire::kMsgChannelOpenConfirmation:
        if (auto m = ssh::wire::Decode<ssh::wire::ChannelOpenConfirmationMsg>(p))
          our_ids.push_back(m->sender_channel);
        break;
      default:
        break;
    }
  }

  std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<asio::steady_timer> deadline_timer_;
  bool expired_ = false;
  bool ready_ = false;
  int handshakes_done_ = 0;
  int live_ = 0;
};

// ---------------------------------------------------------------------------
// Hostile messages, every field from the script.

inline constexpr const char* kChannelTypes[] = {"session", "direct-tcpip", "forwarded-tcpip", "x11",
                                                "auth-agent@openssh.com", "tunnel"};
inline constexpr const char* kChannelRequestTypes[] = {"exec",   "exit-status", "exit-signal", "pty-req", "shell",
                                                       "env",    "subsystem",   "window-change",
                                                       "keepalive@openssh.com", "tunnel-request"};
inline constexpr const char* kGlobalRequestNames[] = {"tcpip-forward", "cancel-tcpip-forward",
                                                      "keepalive@openssh.com", "no-more-sessions@openssh.com",
                                                      "hostkeys-00@openssh.com"};

inline base::Bytes ChannelOpen(Script& s, std::string type, base::Bytes extra) {
  ssh::wire::ChannelOpenMsg m;
  m.channel_type = std::move(type);
  m.sender_channel = s.Byte();
  m.initial_window_size = s.Size();
  m.maximum_packet_size = s.Size();
  m.type_specific_data.value = std::move(extra);
  return ssh::wire::Encode(m);
}

inline base::Bytes OpenConfirmation(ConnPair& p, Script& s) {
  ssh::wire::ChannelOpenConfirmationMsg m;
  m.recipient_channel = p.Recipient(s);
  m.sender_channel = s.Byte();
  m.initial_window_size = s.Size();
  m.maximum_packet_size = s.Size();
  return ssh::wire::Encode(m);
}

inline base::Bytes OpenFailure(ConnPair& p, Script& s) {
  ssh::wire::ChannelOpenFailureMsg m;
  m.recipient_channel = p.Recipient(s);
  m.reason_code = s.Byte() % 6;
  m.description = s.Text(32);
  m.language = "en";
  return ssh::wire::Encode(m);
}

inline base::Bytes WindowAdjust(ConnPair& p, Script& s) {
  return ssh::wire::Encode(ssh::wire::ChannelWindowAdjustMsg{p.Recipient(s), s.Size()});
}

// Data of a length near one of our limits (window and packet) or of the
// script's choosing, in one packet.
inline base::Bytes ChannelData(ConnPair& p, Script& s, bool extended, const ssh::ChannelConfig& ours) {
  uint32_t recipient = p.Recipient(s);
  uint8_t how = s.Byte();
  size_t n = 0;
  switch (how % 6) {
    case 0: n = ours.initial_window; break;
    case 1: n = size_t{ours.initial_window} + 1; break;
    case 2: n = ours.max_packet; break;
    case 3: n = size_t{ours.max_packet} + 1; break;
    default: n = how / 6; break;
  }
  n = std::min<size_t>(n, 66000);
  ssh::wire::Writer w(n + 16);
  w.Byte(extended ? ssh::wire::kMsgChannelExtendedData : ssh::wire::kMsgChannelData).Uint32(recipient);
  if (extended) w.Uint32(s.Byte() % 3);
  w.String(base::Bytes(n, how));
  p.data_sent += n;
  return w.Take();
}

inline base::Bytes ChannelRequest(ConnPair& p, Script& s) {
  ssh::wire::ChannelRequestMsg m;
  m.recipient_channel = p.Recipient(s);
  m.request_type = s.Name(kChannelRequestTypes);
  m.want_reply = s.Bool();
  ssh::wire::Writer w;
  uint8_t shape = s.Byte();
  if (m.request_type == "exit-status" && shape % 3 != 0) {
    w.Uint32(s.U32());
  } else if (m.request_type == "exit-signal" && shape % 3 != 0) {
    static constexpr const char* kSignals[] = {"TERM", "KILL", "SEGV", "HUP", "USR1"};
    // Some reports carry a message far longer than any real one.
    std::string message = shape % 5 == 4 ? std::string(20000, 'm') : s.Text(32);
    w.String(s.Name(kSignals)).Bool(s.Bool()).String(message).String("en");
  }
  base::Bytes body = w.Take();
  base::Bytes tail = s.Take(64);
  body.insert(body.end(), tail.begin(), tail.end());
  m.data.value = std::move(body);
  return ssh::wire::Encode(m);
}

// SUCCESS, FAILURE, EOF or CLOSE: the message number and a recipient.
inline base::Bytes ChannelControl(ConnPair& p, Script& s, uint8_t type) {
  ssh::wire::Writer w;
  w.Byte(type).Uint32(p.Recipient(s));
  return w.Take();
}

inline base::Bytes GlobalRequest(Script& s) {
  ssh::wire::GlobalRequestMsg m;
  m.request_name = s.Name(kGlobalRequestNames);
  m.want_reply = s.Bool();
  uint8_t shape = s.Byte();
  if ((m.request_name == "tcpip-forward" || m.request_name == "cancel-tcpip-forward") && shape % 4 != 0) {
    static constexpr const char* kBinds[] = {"", "0.0.0.0", "localhost", "127.0.0.1", "::", "app.example.org"};
    m.data.value = ssh::wire::EncodeRecord(ssh::TcpipForwardRequest{s.Name(kBinds), s.Size()});
    if (shape % 4 == 2) m.data.value.push_back(shape);               // trailing byte
    if (shape % 4 == 3 && !m.data.value.empty()) m.data.value.pop_back();  // short
  } else {
    m.data.value = s.Take(64);
  }
  return ssh::wire::Encode(m);
}

// REQUEST_SUCCESS with a port record, an empty, short or long body, or
// REQUEST_FAILURE with or without a body.
inline base::Bytes GlobalReply(Script& s) {
  uint8_t shape = s.Byte();
  ssh::wire::Writer w;
  w.Byte(shape & 0x80 ? ssh::wire::kMsgRequestFailure : ssh::wire::kMsgRequestSuccess);
  switch (shape % 5) {
    case 0: break;
    case 1: w.Uint32(s.Size()); break;
    case 2: w.Uint32(s.Size()).Byte(0); break;
    default: {
      base::Bytes b = s.Take(16);
      w.Raw(b);
      break;
    }
  }
  return w.Take();
}

// Any payload but the key-exchange ones, which would start a re-key the
// hostile transport knows nothing of.
inline base::Bytes Garbage(Script& s) {
  base::Bytes b = s.Take(200);
  if (b.empty()) return b;
  if (b[0] >= ssh::wire::kMsgKexInit && b[0] <= 49) b[0] = static_cast<uint8_t>(b[0] + 60);
  return b;
}

// ---------------------------------------------------------------------------
// Our side: the channels the script holds and the actions on them.

// The largest receive window a channel of cfg grants: the initial one, or
// the one it may grow to.
inline uint32_t LargestWindow(const ssh::ChannelConfig& cfg) { return std::max(cfg.initial_window, cfg.max_window); }

class OurChannels {
 public:
  struct Entry {
    std::shared_ptr<ssh::Channel> ch;
    bool writing = false;  // one writer at a time
  };

  void Add(std::shared_ptr<ssh::Channel> ch) {
    if (ch && chans_.size() < 64) chans_.push_back(std::make_shared<Entry>(Entry{std::move(ch)}));
  }
  size_t Size() const { return chans_.size(); }

  // Writes n bytes, ordinary or extended, on a task of its own.
  void Write(ConnPair& p, Script& s) {
    auto e = pick(s);
    bool extended = s.Bool();
    size_t n = std::min<size_t>(size_t{s.Byte()} * 257, 65536);
    if (!e || e->writing) return;
    e->writing = true;
    p.Spawn([e, extended, n]() -> asio::awaitable<void> {
      base::Bytes data(n, 0x61);
      if (extended) (void)co_await e->ch->WriteExtended(1, data);
      else (void)co_await e->ch->Write(data);
      e->writing = false;
    });
  }
  // Reads up to n bytes on a task of its own (which credits the window).
  void Read(ConnPair& p, Script& s) {
    auto e = pick(s);
    size_t n = size_t{s.Byte()} * 521 + 1;
    if (!e) return;
    p.Spawn([e, n]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(n);
      auto r = co_await e->ch->Read(buf);
      FUZZ_CHECK(!r || *r <= n, "read within the buffer");
    });
  }
  void CloseWrite(Script& s) {
    if (auto e = pick(s)) (void)e->ch->CloseWrite();
  }
  void Close(Script& s) {
    if (auto e = pick(s)) e->ch->Close();
  }
  void Policy(Script& s) {
    auto e = pick(s);
    uint8_t b = s.Byte();
    if (!e) return;
    e->ch->SetRequestPolicy(static_cast<ssh::Channel::RequestPolicy>(b % 3));
    e->ch->SetExtendedPolicy(b & 4 ? ssh::Channel::ExtendedPolicy::kMerge : ssh::Channel::ExtendedPolicy::kDiscard);
  }
  // Takes the next queued request and answers it.
  void AnswerRequest(ConnPair& p, Script& s) {
    auto e = pick(s);
    bool ok = s.Bool();
    if (!e) return;
    p.Spawn([e, ok]() -> asio::awaitable<void> {
      auto req = co_await e->ch->NextRequest();
      if (req && req->want_reply) e->ch->ReplyRequest(ok);
    });
  }
  void SendRequest(ConnPair& p, Script& s) {
    auto e = pick(s);
    std::string type = s.Name(kChannelRequestTypes);
    bool want_reply = s.Bool();
    base::Bytes data = s.Take(32);
    if (!e) return;
    p.Spawn([e, type, want_reply, data]() -> asio::awaitable<void> {
      (void)co_await e->ch->SendRequest(type, want_reply, data);
    });
  }
  // Opens a channel from our side; the hostile side confirms or refuses.
  void Open(ConnPair& p, Script& s, const std::shared_ptr<ssh::Connection>& conn) {
    std::string type = s.Name(kChannelTypes);
    base::Bytes extra = s.Take(32);
    p.Spawn([this, conn, type, extra]() -> asio::awaitable<void> {
      auto ch = co_await conn->OpenChannel(type, extra);
      if (ch) Add(*ch);
    });
  }

  // What a hostile peer can make us hold: never more than the window we
  // granted per channel.
  void Check(const ssh::ChannelConfig& cfg) const {
    for (const auto& e : chans_) FUZZ_CHECK(e->ch->Buffered() <= LargestWindow(cfg), "buffered within the window");
  }

 private:
  std::shared_ptr<Entry> pick(Script& s) {
    uint8_t b = s.Byte();
    if (chans_.empty()) return nullptr;
    return chans_[b % chans_.size()];
  }

  std::vector<std::shared_ptr<Entry>> chans_;
};

// The receive window and packet size our side grants, from the script:
// small enough that a few messages reach every limit.
inline ssh::ChannelConfig ChannelLimits(Script& s) {
  static constexpr uint32_t kWindows[] = {0, 1, 100, 4096, 65536, 8 * 1024 * 1024};
  static constexpr uint32_t kPackets[] = {1, 64, 1024, 32768, 128 * 1024};
  ssh::ChannelConfig c;
  uint8_t b = s.Byte();
  c.initial_window = kWindows[b % std::size(kWindows)];
  c.max_packet = kPackets[(b / 8) % std::size(kPackets)];
  // Growth of the window: none, a little or a lot.
  uint32_t grow[] = {0, c.initial_window * 2, 1u << 20};
  c.max_window = grow[(b / 64) % 3];
  return c;
}

}  // namespace fuzz
