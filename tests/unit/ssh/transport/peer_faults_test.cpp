// The transport against peers that misbehave or against our own mistakes,
// between two real stacks over loopback TCP: a close flushes what was
// queued before it, an oversized packet fails alone, a task that throws
// ends its connection and not the process, a peer that never reads what
// it asks for is cut off, and keep-alive replies count only for probes
// that went out.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/async_event.h"
#include "base/strings.h"
#include "ssh/connection/connection.h"
#include "ssh/connection/keepalive.h"
#include "ssh/wire/messages.h"
#include "tests/unit/ssh/pair_fixture.h"

namespace {

using ssh::test::Fixture;
using ssh::test::RunPair;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(base::kUseTuple);
}

base::Bytes wire_ignore() { return base::Bytes{ssh::wire::kMsgIgnore, 0, 0, 0, 0}; }

// What was queued just before Connection::Close reaches the peer: channel
// data, the channel's EOF, a global request. Over loopback TCP: the client
// asks for the request after reading the channel, and a connection drops
// its queued requests when it ends, so the server's end of the stream must
// not come in the same read as the request (as it does in memory).
TEST(PeerFaultsTest, CloseFlushesWhatWasQueued) {
  Fixture f;
  const size_t kSize = 3 * 1024 * 1024 + 5;
  size_t received = 0;
  bool saw_eof = false;
  std::string request;
  auto r = ssh::test::RunPairOverLoopback(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        auto ch = co_await ssh::test::AcceptFirst(*conn);
        if (!ch) co_return;
        base::Bytes data(kSize, 0x5a);
        // Within the window: queued at once, nothing written yet.
        EXPECT_TRUE(co_await ch->Write(data));
        EXPECT_TRUE(ch->CloseWrite());
        EXPECT_TRUE(co_await conn->SendGlobalRequest("last@example.org", false, {}));
        conn->Close();
        EXPECT_TRUE(conn->IsClosed());
        // Nothing more is queued once closing.
        EXPECT_FALSE(conn->GetTransport().QueuePacket(wire_ignore()));
        co_await conn->GetTransport().WaitClosed();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        ssh::ConnectionConfig cfg;
        cfg.queue_global_requests = true;
        auto conn = cc->StartConnection(cfg);
        auto ch = co_await conn->OpenChannel("data", {});
        EXPECT_TRUE(ch);
        if (!ch) co_return;
        std::vector<uint8_t> buf(64 * 1024);
        for (;;) {
          auto n = co_await (*ch)->Read(buf);
          if (!n) break;
          received += *n;
        }
        saw_eof = (*ch)->PeerSentEof();
        auto req = co_await conn->NextGlobalRequest();
        if (req) request = req->Name();
        co_await conn->Wait();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(saw_eof);
  EXPECT_EQ(request, "last@example.org");
}

// An outgoing packet too large for the framing fails that message alone:
// nothing is queued, the connection goes on.
TEST(PeerFaultsTest, OversizedPacketFailsAlone) {
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {
      {ssh::kMaxPayload, true},
      {ssh::kMaxPayload + 1, false},
      {300 * 1024, false},
      {4 * 1024 * 1024, false},
  };
  Fixture f;
  std::vector<std::string> outcomes;
  bool answered = false;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        while (auto req = co_await conn->NextGlobalRequest()) req->Reply(true);
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        auto& t = conn->GetTransport();
        for (const auto& c : cases) {
          base::Bytes payload(c.size, 0);
          payload[0] = ssh::wire::kMsgIgnore;
          uint64_t before = t.QueuedPackets();
          auto q = t.QueuePacket(payload);
          EXPECT_EQ(q.has_value(), c.ok) << c.size;
          EXPECT_EQ(t.QueuedPackets(), before + (c.ok ? 1 : 0)) << c.size;
          auto w = co_await t.WritePacket(payload);
          EXPECT_EQ(w.has_value(), c.ok) << c.size;
          outcomes.push_back(q ? "queued" : q.error().Message());
        }
        auto reply = co_await conn->SendGlobalRequest("still-there@example.org", true, {});
        answered = reply && reply->ok;
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_TRUE(answered);
  ASSERT_EQ(outcomes.size(), std::size(cases));
  EXPECT_EQ(outcomes[2], "ssh: packet of 307200 bytes is larger than the maximum");
}

// A peer's DISCONNECT with a 30 KB description: the error that ends the
// connection (and that programs log) keeps only a cut of it.
TEST(PeerFaultsTest, DisconnectDescriptionIsCut) {
  Fixture f;
  std::string server_end;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        co_await conn->Wait();
        server_end = conn->EndReason().Message();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        conn->GetTransport().Disconnect(11, std::string(30000, 'd'));
        co_await conn->Wait();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_TRUE(base::StartsWith(server_end, "ssh: disconnect, reason 11: ddd")) << server_end.substr(0, 80);
  EXPECT_TRUE(server_end.ends_with("...(30000 bytes)")) << server_end.size();
  EXPECT_LT(server_end.size(), 256u);
}

// A bug met while dispatching (here a channel handler that throws) ends
// that connection with an error; the process and the peer go on.
TEST(PeerFaultsTest, ThrowInDispatchEndsOnlyThatConnection) {
  Fixture f;
  std::string server_end, client_open;
  bool transport_closed = false;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        conn->HandleChannelType("boom", [](std::unique_ptr<ssh::NewChannel>) {
          throw std::runtime_error("handler bug");
        });
        co_await conn->Wait();
        server_end = conn->EndReason().Message();
        co_await conn->GetTransport().WaitClosed();
        transport_closed = conn->GetTransport().IsClosed();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        // After the server has set its handler up.
        co_await Sleep(std::chrono::milliseconds(100));
        auto ch = co_await conn->OpenChannel("boom", {});
        client_open = ch ? "opened" : ch.error().Message();
        co_await conn->Wait();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_EQ(server_end, "ssh: dispatch failed: handler bug");
  EXPECT_TRUE(transport_closed);
  EXPECT_EQ(client_open, "EOF");
}

// A client that keeps asking for replies and never reads: once the
// server's outbound queue passes its bound the server stops reading it,
// and cuts it off when the queue stays full past the stall limit.
TEST(PeerFaultsTest, PeerThatDoesNotReadIsCutOff) {
  Fixture f;
  auto scfg = f.Server();
  scfg->limits.max_outbound_bytes = 256 * 1024;
  scfg->limits.max_outbound_stall = std::chrono::milliseconds(300);
  std::string server_end;
  size_t sent = 0;
  auto r = RunPair(
      scfg, f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        // Every request is declined as it is read.
        ssh::ConnectionConfig cfg = ssh::ServerConn::ServerConnectionDefaults();
        cfg.queue_global_requests = false;
        auto conn = sc->StartConnection(cfg);
        co_await conn->Wait();
        server_end = conn->EndReason().Message();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        // No connection layer: nothing reads this transport.
        auto t = cc->TransportPtr();
        ssh::wire::GlobalRequestMsg m;
        m.request_name = "reply-please@example.org";
        m.want_reply = true;
        base::Bytes packet = ssh::wire::Encode(m);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!t->IsClosed() && sent < 2'000'000 && std::chrono::steady_clock::now() < deadline) {
          co_await t->WaitWritable();
          if (!t->QueuePacket(packet)) break;
          ++sent;
          if (sent % 4096 == 0) co_await Sleep(std::chrono::milliseconds(0));
        }
        t->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_EQ(server_end, "ssh: peer does not read what it asked for") << sent << " requests sent";
}

// Keep-alive against a peer that does not read but sends a reply now and
// then, blind: replies to probes that never reached the wire count for
// nothing, so the peer is dropped.
TEST(PeerFaultsTest, KeepAliveIgnoresBlindReplies) {
  Fixture f;
  std::string server_end;
  std::string keepalive_end;
  bool keepalive_ended_it = false;
  int blind = 0;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        auto ex = conn->GetTransport().get_executor();
        // Keep the peer's socket full and a little (about 2 MB, well
        // below the writers' bound, so probes can still be queued) waiting
        // behind it.
        asio::co_spawn(
            ex,
            [conn]() -> asio::awaitable<void> {
              auto& t = conn->GetTransport();
              for (int sent = 0, ticks = 0; sent < 1000 && ticks < 2000 && !conn->IsClosed(); ++ticks) {
                if (t.QueuedPackets() - t.WrittenPackets() < 20) {
                  (void)co_await conn->SendGlobalRequest("bulk@example.org", false, base::Bytes(100 * 1024, 1));
                  ++sent;
                  continue;
                }
                co_await Sleep(std::chrono::milliseconds(10));
              }
            },
            asio::detached);
        asio::co_spawn(ex, ssh::KeepAlive(conn, std::chrono::milliseconds(200), 3),
                       [&](std::exception_ptr, base::Expected<void> end) {
                         keepalive_ended_it = !end && end.error().Is(base::ErrorCode::kTimeout);
                         if (!end) keepalive_end = end.error().Message();
                       });
        co_await conn->Wait();
        server_end = conn->EndReason().Message();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto t = cc->TransportPtr();
        // About 8 s of a reply every 50 ms, unless the server ends it first.
        for (; blind < 160 && !t->IsClosed(); ++blind) {
          (void)t->QueuePacket(ssh::wire::Encode(ssh::wire::RequestFailureMsg{}));
          co_await Sleep(std::chrono::milliseconds(50));
        }
        t->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_EQ(server_end, "ssh: connection closed");
  // The keep-alive tells its caller that it ended the connection, and why.
  EXPECT_TRUE(keepalive_ended_it);
  EXPECT_EQ(keepalive_end, "ssh: no reply to 3 keep-alive requests");
  EXPECT_LT(blind, 160);
}

}  // namespace
