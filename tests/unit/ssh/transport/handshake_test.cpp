// Two real stacks over loopback TCP: key exchange for every method and
// cipher, user authentication outcomes, and re-keying under traffic.
#include <gtest/gtest.h>

#include "base/async_event.h"
#include "ssh/crypto/packet_cipher.h"
#include "ssh/kex/kex_method.h"
#include "ssh/transport/transport.h"
#include "tests/unit/ssh/pair_fixture.h"

namespace {

using ssh::test::Fixture;
using ssh::test::Key;
using ssh::test::RunPair;
using ssh::keys::KeyKind;

// Varies one dimension at a time instead of crossing all three: 5 key exchanges, 2 GCM ciphers,
// then 2 CTR ciphers with 4 MACs each, so 5 + 2 + 8 = 15 handshakes. A new algorithm has to be
// added to the matching list by hand to be covered.
TEST(HandshakeTest, EveryCipherAndKex) {
  struct Case {
    std::string kex, cipher, mac;
  };
  std::vector<Case> cases;
  for (std::string kex : {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                          "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"})
    cases.push_back({kex, "chacha20-poly1305@openssh.com", "hmac-sha2-256-etm@openssh.com"});
  for (std::string cipher : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com"})
    cases.push_back({"curve25519-sha256", cipher, "hmac-sha2-256-etm@openssh.com"});
  // Only the CTR ciphers need a separate MAC, so only they are crossed with the MAC list.
  for (std::string cipher : {"aes128-ctr", "aes256-ctr"})
    for (std::string mac : {"hmac-sha2-256", "hmac-sha2-512", "hmac-sha2-256-etm@openssh.com",
                            "hmac-sha2-512-etm@openssh.com"})
      cases.push_back({"curve25519-sha256", cipher, mac});
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kex + " " + c.cipher + " " + c.mac);
    auto scfg = f.Server();
    // A server leaves NIST-curve key exchange and encrypt-and-MAC modes
    // out of its default offer; it speaks them when they are listed.
    if (c.kex.starts_with("ecdh-sha2-nistp")) scfg->algorithms.kex = ssh::kex::SupportedKex();
    if (!c.mac.ends_with("-etm@openssh.com")) scfg->algorithms.macs = ssh::crypto::SupportedMacs();
    auto ccfg = f.Client();
    // One-entry lists on the client leave negotiation a single possible result: an algorithm that
    // one side lacks fails the handshake instead of falling back to another.
    ccfg.algorithms.kex = {c.kex};
    ccfg.algorithms.ciphers = {c.cipher};
    ccfg.algorithms.macs = {c.mac};
    auto r = RunPair(scfg, ccfg);
    ASSERT_TRUE(r.server) << r.server.error().Message();
    ASSERT_TRUE(r.client) << r.client.error().Message();
    auto& t = (*r.client)->GetTransport();
    EXPECT_EQ(t.Negotiated().kex, c.kex);
    EXPECT_EQ(t.Negotiated().cipher_c2s, c.cipher);
    // AEAD ciphers carry their own tag and negotiate no MAC.
    EXPECT_EQ(t.Negotiated().mac_c2s, c.cipher.ends_with("-ctr") ? c.mac : "");
    EXPECT_TRUE(t.StrictKex());
    EXPECT_EQ((*r.server)->User(), "tunnel");
    // Compares the encoded keys, since the server holds a key object of its own, decoded from what
    // the client sent.
    EXPECT_EQ((*r.server)->AuthenticatedKey()->Blob(), f.user->Public()->Blob());
  }
}

// Host and user key share the kind, so one handshake exercises signing and verifying with it in
// both directions.
TEST(HandshakeTest, HostKeyTypes) {
  for (KeyKind kind : {KeyKind::kEd25519, KeyKind::kEcdsaP256, KeyKind::kEcdsaP384, KeyKind::kEcdsaP521,
                       KeyKind::kRsa2048}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Fixture f;
    f.host = Key(kind);
    f.user = Key(kind);
    auto r = RunPair(f.Server(), f.Client());
    ASSERT_TRUE(r.server) << r.server.error().Message();
    ASSERT_TRUE(r.client) << r.client.error().Message();
  }
}

TEST(HandshakeTest, RefusedKeyAndUnknownHost) {
  Fixture f;
  auto ccfg = f.Client();
  // A fresh key in place of the fixture's user key, so the server has no match for it.
  ccfg.signers = {Key(KeyKind::kEd25519)};
  auto r = RunPair(f.Server(), ccfg);
  ASSERT_FALSE(r.client);
  EXPECT_EQ(r.client.error().Message(),
            "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none publickey], "
            "no supported methods remain");
  ASSERT_FALSE(r.server);
  // One entry per attempt: the first for the "none" request, the second for the single key
  // offered.
  EXPECT_EQ(r.server.error().Message(), "[ssh: no auth passed yet, unknown public key]");

  Fixture g;
  auto c2 = g.Client();
  // The port is ephemeral, so only the first 10 characters, the host and the colon, are compared.
  c2.host_key_callback = [](std::string_view addr, const ssh::keys::PublicKey&) -> base::Expected<void> {
    EXPECT_EQ(addr.substr(0, 10), "127.0.0.1:");
    return base::Fail("knownhosts: key is unknown", base::ErrorCode::kHostKeyUnknown);
  };
  auto r2 = RunPair(g.Server(), c2);
  ASSERT_FALSE(r2.client);
  EXPECT_EQ(r2.client.error().Message(), "ssh: handshake failed: knownhosts: key is unknown");
  EXPECT_FALSE(r2.server);
}

// Six refused keys reach the limit. The opening "none" request is listed in the server's error but
// does not count towards it, and the seventh key gets no verdict.
TEST(HandshakeTest, SixFailuresDisconnect) {
  Fixture f;
  auto ccfg = f.Client();
  // The fixture's own signer has to go, or the server would accept it.
  ccfg.signers.clear();
  // One key more than the limit, so that the client does not run out of keys first and end with
  // its own "no supported methods remain" error.
  for (int i = 0; i < 7; ++i) ccfg.signers.push_back(Key(KeyKind::kEd25519));
  auto r = RunPair(f.Server(), ccfg);
  ASSERT_FALSE(r.server);
  EXPECT_EQ(r.server.error().Message(),
            "[ssh: no auth passed yet, unknown public key, unknown public key, unknown public key, "
            "unknown public key, unknown public key, unknown public key, "
            "ssh: disconnect, reason 2: too many authentication failures]");
  ASSERT_FALSE(r.client);
  EXPECT_EQ(r.client.error().Message(),
            "ssh: handshake failed: ssh: disconnect, reason 2: too many authentication failures");
}

// Sends n numbered global requests one way while both sides re-key, and
// checks that every one arrives in order.
TEST(HandshakeTest, RekeyUnderTraffic) {
  for (bool client_initiates : {true, false}) {
    SCOPED_TRACE(client_initiates);
    Fixture f;
    auto scfg = f.Server();
    auto ccfg = f.Client();
    // Small byte limits force automatic re-keys along the way.
    ccfg.limits.rekey_bytes = 200 * 1024;
    // The fill data alone is 3000 * 200 = 600,000 bytes, nearly three times the client's limit of
    // 204,800 and almost twice the server's 307,200.
    scfg->limits.rekey_bytes = 300 * 1024;
    constexpr uint32_t kCount = 3000;
    uint32_t received = 0;
    bool in_order = true;
    uint64_t server_kex = 0, client_kex = 0;
    auto r = RunPair(
        scfg, ccfg,
        [&](std::shared_ptr<ssh::ServerConn> c) -> asio::awaitable<void> {
          auto& t = c->GetTransport();
          if (!client_initiates) t.RequestRekey();
          while (received < kCount) {
            auto p = co_await t.ReadPacket();
            // A failed read leaves received below kCount, which the check after the run reports.
            if (!p) break;
            auto m = ssh::wire::Decode<ssh::wire::GlobalRequestMsg>(*p);
            // The count advances even on a mismatch, so one lost request shows up at once: if n5
            // is missing, n6 is compared with "n5".
            if (!m || m->request_name != "n" + std::to_string(received)) in_order = false;
            ++received;
          }
          server_kex = t.KexCount();
          // Tell the client we are done.
          ssh::wire::Bytes done = ssh::wire::Encode(ssh::wire::RequestFailureMsg{});
          (void)co_await t.WritePacket(std::move(done));
          // Read on until the client hangs up.
          while (co_await t.ReadPacket()) {
          }
        },
        [&](std::shared_ptr<ssh::ClientConn> c) -> asio::awaitable<void> {
          auto tp = c->TransportPtr();
          auto& t = *tp;
          // A reader runs alongside the writes, as the connection layer's does.
          bool reply = false;
          base::AsyncEvent reader_done(t.get_executor());
          asio::co_spawn(
              t.get_executor(),
              [&, tp]() -> asio::awaitable<void> {
                // The server sends nothing but the final RequestFailure, so one successful read is
                // enough to mean it is done.
                auto p = co_await tp->ReadPacket();
                reply = p.has_value();
                // Notifies after a failed read too, so the waiting loop wakes and can see that the
                // transport is closed.
                reader_done.Notify();
              },
              asio::detached);
          if (client_initiates) t.RequestRekey();
          for (uint32_t i = 0; i < kCount; ++i) {
            ssh::wire::GlobalRequestMsg m;
            m.request_name = "n" + std::to_string(i);
            m.data.value.assign(200, static_cast<uint8_t>(i));
            ssh::wire::Bytes packet = ssh::wire::Encode(m);
            if (!co_await t.WritePacket(std::move(packet))) break;
          }
          while (!reply && !t.IsClosed()) co_await reader_done.Wait();
          EXPECT_TRUE(reply);
          client_kex = t.KexCount();
          // Closing is what ends the server's last read loop, so it has to come after the reply.
          t.Close();
        });
    ASSERT_TRUE(r.server) << r.server.error().Message();
    ASSERT_TRUE(r.client) << r.client.error().Message();
    EXPECT_EQ(received, kCount);
    EXPECT_TRUE(in_order);
    // A lower bound, because the requested re-key and the byte limits of both sides can overlap
    // differently from run to run.
    EXPECT_GE(server_kex, 3u);
    EXPECT_GE(client_kex, 3u);
  }
}

}  // namespace
