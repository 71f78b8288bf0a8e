// The connection protocol between two real stacks: channel data both ways
// with half-close, refusals, flow control against a reader that stops, a
// channel's state read without waiting, many channels at once, global requests in order, and the client's
// matching of forwarded channels.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "base/async_event.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "ssh/connection/exec.h"
#include "ssh/connection/forward.h"
#include "ssh/wire/codec.h"
#include "ssh/crypto/random.h"
#include "tests/unit/ssh/pair_fixture.h"

namespace {

using ssh::Channel;
using ssh::Connection;
using ssh::test::Fixture;
using ssh::test::RunPair;

// Runs a server coroutine and a client coroutine over one SSH connection and compares what the two
// sides saw. A test starts a connection on both ends, exchanges channels or global requests, and
// ends when the client closes the connection, on which the server usually waits. Results go into
// locals of the test that both coroutines write by reference, and they are judged after the run
// returns. The coroutines use EXPECT and co_return, because the plain return inside ASSERT does
// not compile in a coroutine.
base::Bytes RandomData(size_t n) {
  base::Bytes b(n);
  ssh::crypto::RandomBytes(b);
  return b;
}

// Reads until EOF.
asio::awaitable<base::Bytes> ReadAll(Channel& ch) {
  base::Bytes out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await ch.Read(buf);
    // Any failed Read ends the loop, not just EOF, so callers have to judge the data itself to
    // know that nothing was lost.
    if (!n) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  co_return out;
}

TEST(ConnectionTest, EchoWithHalfClose) {
  Fixture f;
  // 20 MiB plus 17 bytes, 20971537 in all, is no multiple of either side's read buffer, so a short
  // last read is covered too.
  base::Bytes data = RandomData(20 * 1024 * 1024 + 17);
  base::Bytes echoed;
  bool server_saw_eof = false;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        auto nc = co_await conn->AcceptChannel();
        EXPECT_EQ(nc->ChannelType(), "echo");
        EXPECT_EQ(nc->ExtraData(), (base::Bytes{1, 2, 3}));
        auto ch = nc->Accept();
        EXPECT_TRUE(ch);
        // Echo everything, then answer the client's EOF with ours.
        std::vector<uint8_t> buf(100 * 1024);
        for (;;) {
          auto n = co_await (*ch)->Read(buf);
          if (!n) break;
          // Writes back only the n bytes just read; the rest of the buffer holds old data.
          auto w = co_await (*ch)->Write(base::ByteView(buf.data(), *n));
          EXPECT_TRUE(w);
        }
        // The loop above ends on any error, so this tells a proper EOF from a broken channel.
        server_saw_eof = (*ch)->PeerSentEof();
        // Has to follow the last Write. The client's reader ends only when this EOF arrives.
        EXPECT_TRUE((*ch)->CloseWrite());
        co_await (*ch)->WaitClosed();
        (*ch)->Close();
        co_await conn->Wait();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        base::Bytes extra = {1, 2, 3};
        auto ch = co_await conn->OpenChannel("echo", extra);
        EXPECT_TRUE(ch) << ch.error().Message();
        if (!ch) co_return;
        auto reader_done = std::make_shared<base::AsyncEvent>(conn->GetTransport().get_executor());
        bool done = false;
        // The reader must run beside the write. If the client wrote all its data first, the unread
        // echo would use up its window, the server would wait in Write and stop reading, and the
        // client's own write would never finish.
        asio::co_spawn(
            conn->GetTransport().get_executor(),
            [&, c = *ch]() -> asio::awaitable<void> {
              echoed = co_await ReadAll(*c);
              // Set before Notify, and tested in a loop around the wait, so a reader that finishes
              // before anybody waits is not missed.
              done = true;
              reader_done->Notify();
            },
            asio::detached);
        EXPECT_TRUE(co_await (*ch)->Write(data));
        EXPECT_TRUE((*ch)->CloseWrite());
        while (!done) co_await reader_done->Wait();
        (*ch)->Close();
        // Waits for the channel to be closed before the connection under it goes away.
        co_await (*ch)->WaitClosed();
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_TRUE(server_saw_eof);
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
}

TEST(ConnectionTest, RefusalTexts) {
  // Reasons 1 to 4 have a text of their own; 9 stands for any other number, which is printed as it
  // is.
  struct Case {
    uint32_t reason;
    std::string description, want;
  } cases[] = {
      {1, "no forward for address", "ssh: rejected: administratively prohibited (no forward for address)"},
      {2, "nope", "ssh: rejected: connect failed (nope)"},
      {3, "unsupported channel type", "ssh: rejected: unknown channel type (unsupported channel type)"},
      {4, "full", "ssh: rejected: resource shortage (full)"},
      {9, "odd", "ssh: rejected: unknown reason 9 (odd)"},
  };
  Fixture f;
  std::vector<std::string> got;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        for (const auto& c : cases) {
          // The client opens its next channel only after the answer to the one before, so the
          // refusals and the entries of got stay in the order of cases.
          auto nc = co_await conn->AcceptChannel();
          if (!nc) co_return;
          nc->Reject(c.reason, c.description);
        }
        co_await conn->Wait();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        for (size_t i = 0; i < std::size(cases); ++i) {
          auto ch = co_await conn->OpenChannel("x", {});
          got.push_back(ch ? "accepted" : ch.error().Message());
        }
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want);
}

// A remote command that writes more than anyone needs and ends with a
// signal report of 20 KB: what RunExec keeps of either stays bounded.
TEST(ConnectionTest, RemoteCommandOutcomeIsBounded) {
  Fixture f;
  std::optional<ssh::ExecResult> got;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        auto ch = co_await ssh::test::AcceptFirst(*conn);
        if (!ch) co_return;
        // Has the channel's requests queued, so that the "exec" request can be taken with
        // NextRequest below.
        ch->SetRequestPolicy(Channel::RequestPolicy::kQueue);
        auto exec = co_await ch->NextRequest();
        EXPECT_TRUE(exec && exec->type == "exec");
        ch->ReplyRequest(true);
        base::Bytes block(1024 * 1024, 'o');
        // The loop stops once at least 1 MiB more than the limit has been written. The writes must
        // still succeed, so RunExec has to go on reading what it does not keep; a reader that
        // stopped at the limit would leave the server waiting for window.
        for (size_t i = 0; i * block.size() < ssh::kMaxExecOutput + 1024 * 1024; ++i)
          EXPECT_TRUE(co_await ch->Write(block));
        ssh::wire::Writer w;
        // The fields of an exit-signal request in order: signal name without "SIG", core dump
        // flag, message, language tag. Only the message is oversized.
        w.String(std::string_view("TERM")).Bool(false).String(std::string(20000, 'm')).String(std::string_view("en"));
        (void)co_await ch->SendRequest("exit-signal", false, w.Take());
        (void)ch->CloseWrite();
        ch->Close();
        co_await conn->Wait();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        auto res = co_await ssh::RunExec(*conn, "docker service inspect x");
        EXPECT_TRUE(res) << res.error().Message();
        if (res) got = std::move(*res);
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  ASSERT_TRUE(got);
  // Exactly the limit: the output is filled up to it and the excess is dropped.
  EXPECT_EQ(got->output.size(), ssh::kMaxExecOutput);
  ASSERT_FALSE(got->status);
  const std::string& m = got->status.error().Message();
  // 143 is 128 plus 15, the number of SIGTERM, in the way shells report a command ended by a
  // signal.
  EXPECT_TRUE(base::StartsWith(m, "Process exited with status 143 from signal TERM. Reason was: mmm")) << m.substr(0, 100);
  EXPECT_LT(m.size(), 512u);
}

// A reader that reads nothing: a write larger than the window stops once
// the window is used up, the reader holds exactly the window, and the
// write completes only after the reader starts reading. Global requests
// with a reply are the barriers: the peer handles them after every data
// packet sent before them.
TEST(ConnectionTest, StalledReaderBoundsTheSender) {
  Fixture f;
  std::atomic<uint32_t> window{0};
  std::atomic<bool> write_done{false};
  bool room_used_up = false;
  bool done_while_unread = true;
  std::string held_while_unread;
  base::Bytes sent;
  base::Bytes received;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        // Set before the channel is accepted, so the client, which reads it after its OpenChannel
        // has succeeded, finds the real value.
        window = conn->Config().channel.initial_window;
        auto ch = co_await ssh::test::AcceptFirst(*conn);
        if (!ch) co_return;
        while (auto req = co_await conn->NextGlobalRequest()) {
          // "held" only reports how much is buffered and leaves the data unread, so it can be
          // asked again and again. Any other name starts the reading and ends this loop.
          if (req->Name() == "held") {
            req->Reply(true, base::ToBytes(std::to_string(ch->Buffered())));
            continue;
          }
          req->Reply(true);
          received = co_await ReadAll(*ch);
          ch->Close();
          co_await ch->WaitClosed();
          break;
        }
        co_await conn->Wait();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        auto ex = conn->GetTransport().get_executor();
        auto opened = co_await conn->OpenChannel("sink", {});
        if (!opened) co_return;
        auto ch = *opened;
        // The 100 KiB beyond the window cannot be sent until the reader takes something, so the
        // write has to stall.
        sent = RandomData(size_t{window} + 100 * 1024);
        // The write gets its own coroutine because it is meant to get stuck; awaited here, it
        // would keep this side from asking what the reader holds.
        asio::co_spawn(
            ex,
            [&, ch]() -> asio::awaitable<void> {
              EXPECT_TRUE(co_await ch->Write(sent));
              write_done = true;
              EXPECT_TRUE(ch->CloseWrite());
            },
            base::RethrowEscapes{});
        // What the reader holds, asked after every packet sent so far.
        auto held = [&]() -> asio::awaitable<std::string> {
          auto rep = co_await conn->SendGlobalRequest("held", true, {});
          co_return rep ? std::string(base::AsText(rep->data)) : "no reply";
        };
        const std::string whole = std::to_string(window.load());
        // At most 1000 rounds with 5 ms between them, about five seconds of waiting, so a window
        // that never fills gives a failed check instead of a hang.
        for (int i = 0; i < 1000; ++i) {
          room_used_up = co_await held() == whole;
          if (room_used_up) break;
          asio::steady_timer t(ex, std::chrono::milliseconds(5));
          co_await t.async_wait(base::kUseTuple);
        }
        // The window is used up and nobody reads: nothing more may come,
        // and the write is still waiting.
        held_while_unread = co_await held();
        // Taken after the reply above, so the peer had handled everything sent by then and the
        // write had its chance to finish.
        done_while_unread = write_done;
        // The reader reads to the end, which comes after the write.
        (void)co_await conn->SendGlobalRequest("read", true, {});
        // The server closes the channel only after it has read up to our EOF, and that EOF is sent
        // after the write. Past this line write_done must therefore be true.
        co_await ch->WaitClosed();
        EXPECT_TRUE(write_done) << "the write did not complete once the reader read";
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_TRUE(room_used_up) << "the reader never held the whole window";
  EXPECT_FALSE(done_while_unread) << "the write completed while nobody read";
  EXPECT_EQ(held_while_unread, std::to_string(window.load())) << "the reader holds other than the window";
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
}

// The interface for relays that wait by callback: what WriteRoom and
// Readable tell without waiting, and which events wake a waiter linked by
// ListenReadable.
TEST(ConnectionTest, ChannelStateWithoutWaiting) {
  Fixture f;
  // A linked waiter that counts its wake-ups.
  struct Listener : base::WakeList::Waiter {
    Listener() : Waiter(&Listener::Woken) {}
    // The cast is valid because this function is handed over only by Listener's own constructor.
    static void Woken(base::WakeList::Waiter* w) { ++static_cast<Listener*>(w)->wakes; }
    int wakes = 0;
  };
  // Steps are added in the order they happen and only when they hold, so a missing entry in the
  // final list names the one that failed.
  std::vector<std::string> steps;
  const uint32_t window = ssh::ChannelConfig{}.initial_window;
  // Over loopback TCP: the first step looks at the channel before the
  // server's data arrives, which in memory it may already have.
  auto r = ssh::test::RunPairOverLoopback(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        auto ch = co_await ssh::test::AcceptFirst(*conn);
        if (!ch) co_return;
        // Fills the client's window, which nobody reads yet.
        auto room = ch->WriteRoom();
        EXPECT_TRUE(room && *room > 0);
        // Exactly one window: the write can finish with nobody reading, and no room is left
        // afterwards.
        base::Bytes fill(window, 0x11);
        EXPECT_TRUE(co_await ch->Write(fill));
        room = ch->WriteRoom();
        EXPECT_TRUE(room && *room == 0) << "no window left";
        // The client reads it all and answers with a byte and its EOF.
        auto back = co_await ReadAll(*ch);
        EXPECT_EQ(back.size(), 1u);
        EXPECT_TRUE(ch->CloseWrite());
        // A channel closed for writing gives no value at all, whereas a full window gives a value
        // of 0. A relay can thus tell "wait for room" from "never write again".
        EXPECT_FALSE(ch->WriteRoom()) << "closed for writing";
        co_await ch->WaitClosed();
        co_await conn->Wait();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        auto ex = conn->GetTransport().get_executor();
        auto opened = co_await conn->OpenChannel("state", {});
        if (!opened) co_return;
        auto ch = *opened;
        Listener l;
        // Waits until l was woken `want` times in all, bounded.
        auto awaitWakes = [&](int want) -> asio::awaitable<bool> {
          // Counts wake-ups since the start, so the second wait asks for 2. The limit of 1000
          // rounds turns a missing wake-up into a missing step, not a hang.
          for (int i = 0; i < 1000 && l.wakes < want; ++i) {
            asio::steady_timer t(ex, std::chrono::milliseconds(5));
            co_await t.async_wait(base::kUseTuple);
          }
          co_return l.wakes >= want;
        };
        if (!ch->Readable()) steps.emplace_back("empty");
        ch->ListenReadable(l);
        if (co_await awaitWakes(1)) steps.emplace_back("woken by data");
        // Data keeps arriving; the waiter was unlinked by its wake-up.
        EXPECT_FALSE(l.Linked());
        // The first wake-up can come with only part of the data, so this polls until the whole
        // window has arrived. Consuming earlier would let later data make the channel readable
        // again and spoil "drained".
        for (int i = 0; i < 1000 && ch->Buffered() < window; ++i) {
          asio::steady_timer t(ex, std::chrono::milliseconds(5));
          co_await t.async_wait(base::kUseTuple);
        }
        if (ch->Readable()) steps.emplace_back("readable");
        ch->Consume(ch->Buffered());
        if (!ch->Readable()) steps.emplace_back("drained");
        // A waiter removed again is not woken; one linked is, by the EOF.
        ch->ListenReadable(l);
        // Taken off before anything could wake it; a wake-up that still came would make the count
        // reach 2 too early.
        ch->StopListening(l);
        EXPECT_FALSE(l.Linked());
        uint8_t b = 1;
        EXPECT_TRUE(co_await ch->Write(base::ByteView(&b, 1)));
        (void)ch->CloseWrite();
        // Linking again is needed because a waiter is woken once per link. Nothing suspends
        // between CloseWrite, which leads the server to send its EOF, and this line.
        ch->ListenReadable(l);
        if (co_await awaitWakes(2)) steps.emplace_back("woken by EOF");
        // Readable is true with nothing buffered because the end of the data is itself something
        // to read: readable, zero bytes and EOF together mean the stream is over.
        if (ch->Readable() && ch->Buffered() == 0 && ch->PeerSentEof()) steps.emplace_back("ended");
        ch->Close();
        co_await ch->WaitClosed();
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_EQ(steps, (std::vector<std::string>{"empty", "woken by data", "readable", "drained", "woken by EOF", "ended"}));
}

TEST(ConnectionTest, TwoHundredChannelsAtOnce) {
  Fixture f;
  constexpr int kChannels = 200;
  int intact = 0;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        auto ex = conn->GetTransport().get_executor();
        for (int i = 0; i < kChannels; ++i) {
          auto nc = co_await conn->AcceptChannel();
          if (!nc) break;
          auto ch = nc->Accept();
          if (!ch) break;
          // Each channel echoes on its own task.
          asio::co_spawn(
              ex,
              [c = *ch]() -> asio::awaitable<void> {
                // Collects everything before answering, so the client has to send its EOF before
                // it can expect any data back.
                base::Bytes all = co_await ReadAll(*c);
                (void)co_await c->Write(all);
                (void)c->CloseWrite();
                co_await c->WaitClosed();
              },
              asio::detached);
        }
        co_await conn->Wait();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        auto ex = conn->GetTransport().get_executor();
        base::AsyncEvent wake(ex);
        // Counts channels that ended in any way, while intact counts only those whose data came
        // back unchanged.
        int finished = 0;
        for (int i = 0; i < kChannels; ++i) {
          // i is captured by value since the loop moves on. The other captures are references to
          // this coroutine's locals, which stay alive because it waits below until all 200 are
          // finished.
          asio::co_spawn(
              ex,
              [&, i]() -> asio::awaitable<void> {
                // Lengths run from 1000 to 1000 + 199 * 997 = 199403, and each channel has its own
                // fill byte from 0 to 199, so data that strays to another channel shows in both
                // length and content.
                base::Bytes mine(1000 + i * 997, static_cast<uint8_t>(i));
                auto ch = co_await conn->OpenChannel("echo", {});
                if (ch) {
                  EXPECT_TRUE(co_await (*ch)->Write(mine));
                  (void)(*ch)->CloseWrite();
                  base::Bytes back = co_await ReadAll(**ch);
                  if (back == mine) ++intact;
                  (*ch)->Close();
                }
                // Counted even when the open failed; otherwise the loop below would wait for ever
                // instead of letting the check on intact report it.
                ++finished;
                wake.Notify();
              },
              asio::detached);
        }
        while (finished < kChannels) co_await wake.Wait();
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_EQ(intact, kChannels);
}

TEST(ConnectionTest, GlobalRequestsInOrderWithReplyData) {
  Fixture f;
  std::vector<std::string> seen;
  std::vector<std::string> replies;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        while (auto req = co_await conn->NextGlobalRequest()) {
          seen.push_back(req->Name() + (req->WantReply() ? "+" : "-"));
          // The parity of the last character decides. '0' is 48, so r0, r2 and r4 succeed and r1,
          // r3 and r5 fail.
          bool ok = req->Name().back() % 2 == 0;
          // Called for "quiet" too, although that request wants no reply. If an answer went out
          // anyway, it would be taken for the reply to the next request and replies would no
          // longer match.
          req->Reply(ok, base::ToBytes("data-" + req->Name()));
        }
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        // A request without want-reply in between gets no answer, so the
        // next reply still belongs to the next request.
        (void)co_await conn->SendGlobalRequest("quiet", false, {});
        for (int i = 0; i < 6; ++i) {
          auto rep = co_await conn->SendGlobalRequest("r" + std::to_string(i), true, {});
          if (!rep) break;
          // A failure carries no data, so the text given to Reply for r1, r3 and r5 does not come
          // back.
          replies.push_back(rep->ok ? std::string(base::AsText(rep->data)) : "failure");
          // Repeats the request without a reply in the middle of the run, after r2 was answered
          // and before r3 is sent.
          if (i == 2) (void)co_await conn->SendGlobalRequest("quiet", false, {});
        }
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_EQ(seen, (std::vector<std::string>{"quiet-", "r0+", "r1+", "r2+", "quiet-", "r3+", "r4+", "r5+"}));
  EXPECT_EQ(replies, (std::vector<std::string>{"data-r0", "failure", "data-r2", "failure", "data-r4", "failure"}));
}

// The server side of a forward as a hostile peer could play it: every
// payload the client must refuse, then a good one.
TEST(ConnectionTest, ForwardedChannelMatching) {
  Fixture f;
  struct Case {
    const char* name;
    base::Bytes payload;
    std::string type = "forwarded-tcpip";
    std::string want;
  };
  // Bytes that Quote writes as \xff: four times as long.
  const std::string kLongOrigin(70000, '\xff');
  const std::string kLongType(262000, 't');
  // Builds what a server sends when it opens a forwarded channel: the forwarded address and port,
  // then the address and port the connection came from.
  auto payload = [](std::string addr, uint32_t port, std::string origin, uint32_t origin_port) {
    return ssh::wire::EncodeRecord(ssh::ForwardedTcpipPayload{addr, port, origin, origin_port});
  };
  // The client listens on example.com:10000, and "Example.com" is refused, so addresses are
  // compared with regard to case. All but the last payload are refused, which lets the client's
  // one Accept return the good channel.
  std::vector<Case> cases = {
      {"wrong address", payload("Example.com", 10000, "127.0.0.1", 5000), "forwarded-tcpip",
       "ssh: rejected: administratively prohibited (no forward for address)"},
      {"wrong port", payload("example.com", 10001, "127.0.0.1", 5000), "forwarded-tcpip",
       "ssh: rejected: administratively prohibited (no forward for address)"},
      {"origin port 0", payload("example.com", 10000, "127.0.0.1", 0), "forwarded-tcpip",
       "ssh: rejected: connect failed (ssh: port number out of range: 0)"},
      {"origin port too big", payload("example.com", 10000, "127.0.0.1", 70000), "forwarded-tcpip",
       "ssh: rejected: connect failed (ssh: port number out of range: 70000)"},
      {"origin not an ip", payload("example.com", 10000, "host.example", 5000), "forwarded-tcpip",
       "ssh: rejected: connect failed (ssh: cannot parse IP address \"host.example\")"},
      {"short payload", base::Bytes{0, 0, 0, 9, 'x'}, "forwarded-tcpip",
       "ssh: rejected: connect failed (could not parse forwarded-tcpip payload: ssh: short read of field Addr)"},
      {"trailing byte",
       [&] {
         // A valid payload plus one byte: the fields all parse, and the leftover alone makes it
         // fail.
         auto b = payload("example.com", 10000, "127.0.0.1", 5000);
         b.push_back(0);
         return b;
       }(),
       "forwarded-tcpip",
       "ssh: rejected: connect failed (could not parse forwarded-tcpip payload: ssh: junk at end of "
       "forwarded-tcpip payload)"},
      {"other type", {}, "direct-tcpip", "ssh: rejected: unknown channel type (unknown channel type: direct-tcpip)"},
      // Peer text in a refusal is cut: quoted in full, these two would make
      // the reply larger than the largest packet. The description comes
      // back cut again by our side's error text.
      {"long origin", payload("example.com", 10000, kLongOrigin, 5000), "forwarded-tcpip",
       "ssh: rejected: connect failed (" +
           base::PeerText("ssh: cannot parse IP address " + base::QuotePeer(kLongOrigin)) + ")"},
      {"long type", {}, kLongType,
       "ssh: rejected: unknown channel type (" + base::PeerText("unknown channel type: " + base::PeerText(kLongType)) +
           ")"},
      {"ipv6 origin", payload("example.com", 10000, "::1", 5000), "forwarded-tcpip", "accepted"},
  };
  std::vector<std::string> got;
  std::string forward_name, cancel_seen;
  // Starts at a value the client does not ask for, so the 0 expected at the end proves that the
  // request was decoded.
  uint32_t asked_port = 99;
  std::string listener_addr, accept_after_end;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        auto req = co_await conn->NextGlobalRequest();
        if (!req) co_return;
        forward_name = req->Name();
        auto fwd = ssh::wire::DecodeRecord<ssh::TcpipForwardRequest>(req->Data());
        if (fwd) asked_port = fwd->BindPort;
        // The client asks for port 0 and so leaves the choice to the server. The port in this
        // reply becomes part of the listener's address and is the one later payloads have to name.
        req->Reply(true, ssh::wire::EncodeRecord(ssh::TcpipForwardResponse{10000}));
        for (const auto& c : cases) {
          auto ch = co_await conn->OpenChannel(c.type, c.payload);
          got.push_back(ch ? "accepted" : ch.error().Message());
          if (ch) {
            base::Bytes hello = base::ToBytes("hello");
            (void)co_await (*ch)->Write(hello);
            (*ch)->Close();
          }
        }
        // Sent when the client closes its listener, which happens after the accepted channel has
        // been read to its end.
        auto cancel = co_await conn->NextGlobalRequest();
        if (cancel) cancel_seen = cancel->Name();
        co_await conn->Wait();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        auto l = co_await ssh::ListenRemote(conn, "example.com:0");
        EXPECT_TRUE(l) << l.error().Message();
        if (!l) co_return;
        listener_addr = (*l)->Addr();
        // Keeps waiting while the refused opens go by; these must not end it or come out of it.
        auto ch = co_await (*l)->Accept();
        EXPECT_TRUE(ch);
        if (ch) {
          base::Bytes got_data = co_await ReadAll(**ch);
          EXPECT_EQ(std::string(base::AsText(got_data)), "hello");
        }
        (*l)->Close();
        // After Close, Accept has to end with "EOF" and not wait for a channel that cannot come
        // any more.
        auto after = co_await (*l)->Accept();
        accept_after_end = after ? "accepted" : after.error().Message();
        // Close on the listener is not awaited, so this pause gives its cancel request time to
        // reach the server before the connection closes.
        asio::steady_timer t(conn->GetTransport().get_executor(), std::chrono::milliseconds(200));
        co_await t.async_wait(base::kUseTuple);
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_EQ(forward_name, "tcpip-forward");
  EXPECT_EQ(asked_port, 0u);
  EXPECT_EQ(listener_addr, "example.com:10000");
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i], cases[i].want);
  }
  EXPECT_EQ(cancel_seen, "cancel-tcpip-forward");
  EXPECT_EQ(accept_after_end, "EOF");
}

// A server that grants the same address twice: the later forward takes
// over, the earlier one's Accept ends instead of waiting for ever, and
// closing the earlier one leaves the later one in place.
TEST(ConnectionTest, ForwardGrantedTwiceForOneAddress) {
  Fixture f;
  base::Bytes payload =
      ssh::wire::EncodeRecord(ssh::ForwardedTcpipPayload{"example.com", 10000, "127.0.0.1", 5000});
  std::vector<std::string> opens;
  std::string cancel_seen;
  // Keeps this text if the earlier listener's Accept never ends, so the check at the end would
  // name the problem.
  std::string first_accept = "still waiting";
  int second_accepts = 0;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        // Both requests get port 10000, so both listeners end up with the same address.
        for (int i = 0; i < 2; ++i) {
          auto req = co_await conn->NextGlobalRequest();
          if (!req) co_return;
          req->Reply(true, ssh::wire::EncodeRecord(ssh::TcpipForwardResponse{10000}));
        }
        // Each open waits for the client's word that it is set up for it.
        for (int i = 0; i < 2; ++i) {
          // The first word is the client's "ready", the second the cancel from closing the earlier
          // listener. The second open is therefore made when that listener is already gone.
          auto ready = co_await conn->NextGlobalRequest();
          if (!ready) co_return;
          if (ready->Name() == "cancel-tcpip-forward") cancel_seen = ready->Name();
          auto ch = co_await conn->OpenChannel("forwarded-tcpip", payload);
          opens.push_back(ch ? "accepted" : ch.error().Message());
          if (ch) (*ch)->Close();
        }
        co_await conn->Wait();
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        auto ex = conn->GetTransport().get_executor();
        auto first = co_await ssh::ListenRemote(conn, "example.com:0");
        if (!first) co_return;
        // Shared so that the coroutine waiting in Accept and the later Close below both hold the
        // listener.
        std::shared_ptr<ssh::RemoteListener> l1 = std::move(*first);
        base::AsyncEvent first_done(ex);
        bool first_ended = false;
        // Started before the second ListenRemote, so that the first Accept can already be waiting
        // when the later forward takes over.
        asio::co_spawn(
            ex,
            [&, l1]() -> asio::awaitable<void> {
              auto ch = co_await l1->Accept();
              first_accept = ch ? "accepted" : ch.error().Message();
              first_ended = true;
              first_done.Notify();
            },
            asio::detached);
        auto second = co_await ssh::ListenRemote(conn, "example.com:0");
        EXPECT_TRUE(second);
        if (second) {
          while (!first_ended) co_await first_done.Wait();
          (void)co_await conn->SendGlobalRequest("ready", false, {});
          // The earlier listener's close sends a cancel, which the server
          // takes as its word for the next open.
          for (int i = 0; i < 2; ++i) {
            auto ch = co_await (*second)->Accept();
            if (!ch) break;
            ++second_accepts;
            co_await (*ch)->WaitClosed();
            // Closed only after the first channel is done. If this removed the later listener's
            // entry as well, the second open would be refused and opens would not end with
            // "accepted".
            if (i == 0) l1->Close();
          }
        }
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  EXPECT_EQ(first_accept, "EOF");
  EXPECT_EQ(opens, (std::vector<std::string>{"accepted", "accepted"}));
  EXPECT_EQ(second_accepts, 2);
  EXPECT_EQ(cancel_seen, "cancel-tcpip-forward");
}

TEST(ConnectionTest, ForwardDeniedAndAddressSplit) {
  Fixture f;
  std::vector<std::string> errors;
  auto r = RunPair(
      f.Server(), f.Client(),
      [&](std::shared_ptr<ssh::ServerConn> sc) -> asio::awaitable<void> {
        auto conn = sc->StartConnection();
        while (auto req = co_await conn->NextGlobalRequest()) req->Reply(false);
      },
      [&](std::shared_ptr<ssh::ClientConn> cc) -> asio::awaitable<void> {
        auto conn = cc->StartConnection();
        // The server denies whatever it receives, so an error with another text must come from
        // this side. "host:8080:0" fails while host and port are split; the brackets in "[::1]:0"
        // keep its colons apart from the port, so that request is sent and denied.
        std::vector<std::string> addrs = {"example.com:0", "host:8080:0", "[::1]:0"};
        for (const std::string& addr : addrs) {
          auto l = co_await ssh::ListenRemote(conn, addr);
          errors.push_back(l ? "ok" : l.error().Message());
        }
        conn->Close();
      });
  ASSERT_TRUE(r.server && r.client);
  // Stops the test if an attempt is missing, because the checks below index the list.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "ssh: tcpip-forward request denied by peer");
  EXPECT_EQ(errors[1], "address host:8080:0: too many colons in address");
  EXPECT_EQ(errors[2], "ssh: tcpip-forward request denied by peer");
}

}  // namespace
