// What each role offers when left to the library defaults, read from its
// first KEXINIT on the wire (RFC 4253 section 7.1): a server leaves out the
// NIST-curve key exchanges and the encrypt-and-MAC modes, a client still
// offers them, and a client with defaults still reaches a server that
// speaks nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "base/asio.h"
#include "ssh/wire/codec.h"
#include "ssh/wire/messages.h"
#include "tests/unit/ssh/pair_fixture.h"

namespace {

using asio::ip::tcp;
using ssh::test::Fixture;
using ssh::test::RunPair;
using ssh::wire::KexInitMsg;

constexpr std::string_view kProbeVersion = "SSH-2.0-OfferProbe_1.0\r\n";
constexpr size_t kMaxLine = 255;  // RFC 4253 section 4.2
constexpr uint32_t kMaxPacket = 35000;

const std::vector<std::string> kNistKex = {"ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                                           "ecdh-sha2-nistp521"};
const std::vector<std::string> kEncryptAndMac = {"hmac-sha2-256", "hmac-sha2-512"};

bool Has(const std::vector<std::string>& list, const std::string& name) {
  return std::ranges::find(list, name) != list.end();
}

// The KEXINIT inside one unencrypted packet body (padding_length, payload,
// padding).
base::Expected<KexInitMsg> DecodeBody(base::ByteView body) {
  ssh::wire::Reader r(body);
  TRY(uint8_t padding, r.Byte("padding_length"));
  if (padding + size_t{1} > body.size()) return base::Fail("padding longer than the packet");
  TRY(base::ByteView payload, r.Raw(body.size() - 1 - padding, "payload"));
  return ssh::wire::Decode<KexInitMsg>(payload);
}

// Sends a version line to the peer on s, skips the peer's, and decodes the
// first binary packet, which is the peer's KEXINIT: it comes before any key
// is agreed, so in the clear.
asio::awaitable<base::Expected<KexInitMsg>> ReadOffer(tcp::socket& s) {
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(kProbeVersion), base::kUseTuple);
  if (wec) co_return base::Fail("write: " + wec.message());
  std::string line;
  while (!line.ends_with('\n')) {
    if (line.size() >= kMaxLine) co_return base::Fail("identification line too long");
    char ch = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&ch, 1), base::kUseTuple);
    if (ec) co_return base::Fail("read version: " + ec.message());
    line += ch;
  }
  if (!line.starts_with("SSH-2.0-")) co_return base::Fail("not an identification line: " + line);
  std::array<uint8_t, 4> head{};
  auto [hec, hn] = co_await asio::async_read(s, asio::buffer(head), base::kUseTuple);
  if (hec) co_return base::Fail("read length: " + hec.message());
  ssh::wire::Reader r(head);
  CO_TRY(uint32_t length, r.Uint32("packet_length"));
  if (length < 5 || length > kMaxPacket) co_return base::Fail("packet length " + std::to_string(length));
  base::Bytes body(length);
  auto [bec, bn] = co_await asio::async_read(s, asio::buffer(body), base::kUseTuple);
  if (bec) co_return base::Fail("read packet: " + bec.message());
  co_return DecodeBody(body);
}

// Runs the two coroutines on one thread until both end, or for at most 60
// seconds.
void RunBoth(asio::io_context& io, std::function<asio::awaitable<void>()> a,
             std::function<asio::awaitable<void>()> b) {
  int done = 0;
  asio::steady_timer guard(io, std::chrono::seconds(60));
  guard.async_wait([&](const asio::error_code& ec) {
    if (!ec) io.stop();
  });
  auto finish = [&] {
    if (++done == 2) io.stop();
  };
  for (auto* body : {&a, &b})
    asio::co_spawn(
        io,
        [&, body]() -> asio::awaitable<void> {
          co_await (*body)();
          finish();
        },
        asio::detached);
  io.run();
}

// The KEXINIT a server with cfg sends on a new connection.
base::Expected<KexInitMsg> ServerOffer(std::shared_ptr<ssh::ServerConfig> cfg) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  base::Expected<KexInitMsg> offer = base::Fail("not run");
  RunBoth(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, sock] = co_await acceptor.async_accept(base::kUseTuple);
        // Fails once the probe hangs up; only the offer matters here.
        if (!ec) (void)co_await ssh::ServerHandshake(std::move(sock), cfg);
      },
      [&]() -> asio::awaitable<void> {
        tcp::socket s(io);
        auto [ec] = co_await s.async_connect(acceptor.local_endpoint(), base::kUseTuple);
        if (ec) {
          offer = base::Fail("connect: " + ec.message());
          co_return;
        }
        offer = co_await ReadOffer(s);
        s.close();
      });
  return offer;
}

// The KEXINIT a client with cfg sends to the server it dials.
base::Expected<KexInitMsg> ClientOffer(ssh::ClientConfig cfg) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  base::Expected<KexInitMsg> offer = base::Fail("not run");
  RunBoth(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, sock] = co_await acceptor.async_accept(base::kUseTuple);
        if (ec) {
          offer = base::Fail("accept: " + ec.message());
          co_return;
        }
        offer = co_await ReadOffer(sock);
        sock.close();
      },
      [&]() -> asio::awaitable<void> {
        // Fails once the probe hangs up; only the offer matters here.
        (void)co_await ssh::Dial(addr, cfg);
      });
  return offer;
}

TEST(DefaultOfferTest, ServerLeavesOutNistKexAndEncryptAndMac) {
  Fixture f;
  auto server = ServerOffer(f.Server());
  ASSERT_TRUE(server) << server.error().Message();
  auto client = ClientOffer(f.Client());
  ASSERT_TRUE(client) << client.error().Message();
  struct Row {
    const char* role;
    const KexInitMsg* offer;
    bool weak_expected;
  };
  for (const Row& row : {Row{"server", &*server, false}, Row{"client", &*client, true}}) {
    SCOPED_TRACE(row.role);
    const KexInitMsg& o = *row.offer;
    for (const auto& name : kNistKex) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Has(o.kex_algorithms, name), row.weak_expected);
    }
    for (const auto& name : kEncryptAndMac) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Has(o.mac_algorithms_client_to_server, name), row.weak_expected);
      EXPECT_EQ(Has(o.mac_algorithms_server_to_client, name), row.weak_expected);
    }
    // The rest stays on both sides.
    for (const char* name : {"curve25519-sha256", "curve25519-sha256@libssh.org"})
      EXPECT_TRUE(Has(o.kex_algorithms, name)) << name;
    for (const char* name : {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com"}) {
      EXPECT_TRUE(Has(o.mac_algorithms_client_to_server, name)) << name;
      EXPECT_TRUE(Has(o.mac_algorithms_server_to_client, name)) << name;
    }
  }
  // Neither role leaves out a cipher.
  EXPECT_EQ(server->encryption_algorithms_client_to_server, client->encryption_algorithms_client_to_server);
  EXPECT_EQ(server->encryption_algorithms_server_to_client, client->encryption_algorithms_server_to_client);
}

// An older server that knows only a NIST-curve exchange and the
// encrypt-and-MAC hmac-sha2-256 (and so no AEAD cipher, which would leave
// the MAC unused).
TEST(DefaultOfferTest, DefaultClientReachesNistOnlyServer) {
  Fixture f;
  for (const auto& kex : kNistKex) {
    SCOPED_TRACE(kex);
    auto scfg = f.Server();
    scfg->algorithms.kex = {kex};
    scfg->algorithms.ciphers = {"aes128-ctr", "aes256-ctr"};
    scfg->algorithms.macs = {"hmac-sha2-256"};
    auto r = RunPair(scfg, f.Client());
    ASSERT_TRUE(r.server) << r.server.error().Message();
    ASSERT_TRUE(r.client) << r.client.error().Message();
    const auto& n = (*r.client)->GetTransport().Negotiated();
    EXPECT_EQ(n.kex, kex);
    EXPECT_TRUE(n.cipher_c2s.ends_with("-ctr")) << n.cipher_c2s;
    EXPECT_EQ(n.mac_c2s, "hmac-sha2-256");
    EXPECT_EQ(n.mac_s2c, "hmac-sha2-256");
    EXPECT_EQ((*r.server)->User(), "tunnel");
  }
}

}  // namespace
