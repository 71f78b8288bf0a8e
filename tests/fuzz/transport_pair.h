// The in-process harness of the handshake and authentication targets: a
// client and a server Transport (RFC 4253) on one io_context, joined by
// socket pairs, optionally through a relay that copies each direction and
// may replace one byte range of one of them. The context is run by polling
// until nothing is ready, so a stall (both sides waiting on each other)
// ends the input instead of waiting for the deadline.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/spawn.h"
#include "fuzz_support.h"
#include "ssh/transport/transport.h"

namespace fuzz {

// Wall time of one input; run.sh allows 2 s.
inline constexpr auto kPairDeadline = std::chrono::milliseconds(1500);

// A connected pair of stream sockets, both on io.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> SocketPair(asio::io_context& io) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socket pair");
  asio::ip::tcp::socket a(io), b(io);
  a.assign(asio::ip::tcp::v4(), fds[0]);
  b.assign(asio::ip::tcp::v4(), fds[1]);
  return {std::move(a), std::move(b)};
}

// One direction's edit: bytes [offset, offset + removed) of the stream are
// replaced by replacement (of any length, so it can also insert or cut).
struct StreamEdit {
  size_t offset = 0;
  size_t removed = 0;
  base::Bytes replacement;
};

// Copies one direction from in to out, applying edit; records whether the
// bytes delivered differ from those sent.
class RelayDirection {
 public:
  RelayDirection(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out, std::optional<StreamEdit> edit)
      : in_(in), out_(out), edit_(std::move(edit)) {}

  asio::awaitable<void> Run() {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto [ec, n] = co_await in_.async_read_some(asio::buffer(buf), base::kUseTuple);
      if (ec) break;
      base::Bytes chunk = apply(base::ByteView(buf.data(), n));
      if (chunk.empty()) continue;
      auto [wec, wn] = co_await asio::async_write(out_, asio::buffer(chunk), base::kUseTuple);
      (void)wn;
      if (wec) break;
    }
    // The end of one direction ends both: a side that gave up closes its
    // socket, and the other must see the end of its stream.
    asio::error_code ignored;
    in_.close(ignored);
    out_.close(ignored);
  }

  // Whether the receiver got other bytes than the sender wrote.
  bool Changed() const {
    if (!edit_ || !emitted_) return false;
    return dropped_ != edit_->replacement;
  }

 private:
  base::Bytes apply(base::ByteView data) {
    base::Bytes out;
    out.reserve(data.size() + (edit_ ? edit_->replacement.size() : 0));
    for (uint8_t b : data) {
      maybeEmit(out);
      if (edit_ && pos_ >= edit_->offset && pos_ < edit_->offset + edit_->removed) {
        dropped_.push_back(b);
      } else {
        out.push_back(b);
      }
      ++pos_;
    }
    maybeEmit(out);
    return out;
  }
  void maybeEmit(base::Bytes& out) {
    if (!edit_ || emitted_ || pos_ != edit_->offset) return;
    emitted_ = true;
    out.insert(out.end(), edit_->replacement.begin(), edit_->replacement.end());
  }

  asio::ip::tcp::socket& in_;
  asio::ip::tcp::socket& out_;
  std::optional<StreamEdit> edit_;
  size_t pos_ = 0;
  bool emitted_ = false;
  base::Bytes dropped_;
};

// A client and a server transport with the fixed host keys, run to the end
// of their handshakes. With edits, the two are joined through a relay.
class TransportPair {
 public:
  // client_algs: the client's offer (the server offers everything the
  // library supports, which is more than a server's default offer).
  // client_to_server / server_to_client: the edits of each direction; with
  // neither, no relay sits in between.
  explicit TransportPair(const ssh::Algorithms& client_algs,
                         std::optional<StreamEdit> client_to_server = std::nullopt,
                         std::optional<StreamEdit> server_to_client = std::nullopt)
      : deadline_(std::chrono::steady_clock::now() + kPairDeadline) {
    ssh::TransportConfig server_cfg;
    server_cfg.role = ssh::Role::kServer;
    server_cfg.algorithms = ssh::WithDefaults({}, false);
    server_cfg.host_keys = FixedSigners();
    ssh::TransportConfig client_cfg;
    client_cfg.role = ssh::Role::kClient;
    client_cfg.algorithms = client_algs;
    client_cfg.host_key_callback = [](std::string_view, const ssh::keys::PublicKey& k) -> base::Expected<void> {
      for (const auto& s : FixedSigners()) {
        if (s->Public()->Blob() == k.Blob()) return {};
      }
      return base::Fail("knownhosts: key is unknown", base::ErrorCode::kHostKeyUnknown);
    };
    client_cfg.dial_addr = "127.0.0.1:22";

    if (client_to_server || server_to_client) {
      auto [c, rc] = SocketPair(io);
      auto [rs, s] = SocketPair(io);
      relay_client_end_ = std::make_unique<asio::ip::tcp::socket>(std::move(rc));
      relay_server_end_ = std::make_unique<asio::ip::tcp::socket>(std::move(rs));
      client = std::make_shared<ssh::Transport>(std::move(c), client_cfg);
      server = std::make_shared<ssh::Transport>(std::move(s), server_cfg);
      c2s_ = std::make_unique<RelayDirection>(*relay_client_end_, *relay_server_end_, std::move(client_to_server));
      s2c_ = std::make_unique<RelayDirection>(*relay_server_end_, *relay_client_end_, std::move(server_to_client));
      asio::co_spawn(io, c2s_->Run(), base::RethrowEscapes{});
      asio::co_spawn(io, s2c_->Run(), base::RethrowEscapes{});
    } else {
      auto [c, s] = SocketPair(io);
      client = std::make_shared<ssh::Transport>(std::move(c), client_cfg);
      server = std::make_shared<ssh::Transport>(std::move(s), server_cfg);
    }

    for (auto* t : {&client, &server}) {
      auto* out = t == &client ? &client_result : &server_result;
      asio::co_spawn(
          io,
          [tr = *t, out]() -> asio::awaitable<void> {
            *out = co_await tr->Handshake();
            // A side that gave up closes its end, as a server or a client
            // connection does.
            if (!*out) tr->Close();
          },
          base::RethrowEscapes{});
    }
    Settle([this] { return client_result.has_value() && server_result.has_value(); });
  }

  ~TransportPair() {
    CloseAll();
    Settle([] { return false; });
  }

  bool BothReady() const { return client_result && *client_result && server_result && *server_result; }
  bool Changed() const { return (c2s_ && c2s_->Changed()) || (s2c_ && s2c_->Changed()); }

  // Runs ready handlers until done() holds, nothing has been ready for a few
  // rounds (a stall), or the deadline has passed; the last two close every
  // socket so that each task ends.
  template <class Done>
  void Settle(Done done) {
    int idle = 0;
    bool closed = false;
    for (int rounds = 0; rounds < 200000; ++rounds) {
      size_t ran = io.poll();
      io.restart();
      if (!closed && done()) return;
      idle = ran == 0 ? idle + 1 : 0;
      if (idle >= 4 || std::chrono::steady_clock::now() >= deadline_) {
        if (closed && idle >= 4) return;
        CloseAll();
        closed = true;
        idle = 0;
      }
    }
    FUZZ_CHECK(false, "the io_context settles");
  }

  void CloseAll() {
    client->Close();
    server->Close();
    asio::error_code ignored;
    if (relay_client_end_) relay_client_end_->close(ignored);
    if (relay_server_end_) relay_server_end_->close(ignored);
  }

  asio::io_context io;
  std::shared_ptr<ssh::Transport> client;
  std::shared_ptr<ssh::Transport> server;
  std::optional<base::Expected<void>> client_result;
  std::optional<base::Expected<void>> server_result;

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<asio::ip::tcp::socket> relay_client_end_;
  std::unique_ptr<asio::ip::tcp::socket> relay_server_end_;
  std::unique_ptr<RelayDirection> c2s_;
  std::unique_ptr<RelayDirection> s2c_;
};

}  // namespace fuzz
