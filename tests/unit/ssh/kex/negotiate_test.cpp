// Algorithm negotiation: first client choice the server shares, pseudo
// algorithms, AEAD ciphers without a MAC, and the no-match error text.
#include "ssh/kex/negotiate.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"

namespace {

using ssh::wire::KexInitMsg;

// Builds pairs of KEXINIT offers and checks what Negotiate picks from them, or the error it
// returns. Offer puts the same cipher and MAC lists in both directions and adds fixed host key and
// compression lists, so two plain offers differ only in the arguments. Tests then overwrite single
// fields to make one side or one direction disagree. Successful results are read per direction,
// while failures are checked by text and code, then again through a wrapped error and its payload.
KexInitMsg Offer(std::vector<std::string> kex, std::vector<std::string> ciphers,
                 std::vector<std::string> macs) {
  KexInitMsg m;
  m.kex_algorithms = std::move(kex);
  m.server_host_key_algorithms = {"ssh-ed25519", "rsa-sha2-256"};
  m.encryption_algorithms_client_to_server = ciphers;
  m.encryption_algorithms_server_to_client = ciphers;
  m.mac_algorithms_client_to_server = macs;
  m.mac_algorithms_server_to_client = macs;
  m.compression_algorithms_client_to_server = {"none"};
  m.compression_algorithms_server_to_client = {"none"};
  return m;
}

TEST(NegotiateTest, PicksTheClientsFirstSharedChoice) {
  // The two sides list their shared names in opposite orders, so the expected values show whose
  // order counts. For key exchange the client's ext-info-c has no match, ecdh-sha2-nistp256 is its
  // next name, and that wins although the server puts curve25519-sha256 first.
  KexInitMsg client = Offer({"ext-info-c", "ecdh-sha2-nistp256", "curve25519-sha256"},
                            {"aes256-ctr", "aes128-ctr"}, {"hmac-sha2-512", "hmac-sha2-256"});
  KexInitMsg server = Offer({"curve25519-sha256", "ecdh-sha2-nistp256", "kex-strict-s-v00@openssh.com"},
                            {"aes128-ctr", "aes256-ctr"}, {"hmac-sha2-256", "hmac-sha2-512"});
  // Offer gives both sides the same host key order. Reversing it here makes the server's first
  // choice rsa-sha2-256, so the ssh-ed25519 result can only come from the client's order.
  server.server_host_key_algorithms = {"rsa-sha2-256", "ssh-ed25519"};
  auto n = ssh::kex::Negotiate(client, server);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->kex, "ecdh-sha2-nistp256");
  EXPECT_EQ(n->host_key, "ssh-ed25519");
  EXPECT_EQ(n->cipher_c2s, "aes256-ctr");
  EXPECT_EQ(n->cipher_s2c, "aes256-ctr");
  EXPECT_EQ(n->mac_c2s, "hmac-sha2-512");
  EXPECT_EQ(n->mac_s2c, "hmac-sha2-512");
  EXPECT_EQ(n->compression_c2s, "none");
}

TEST(NegotiateTest, DirectionsAreIndependent) {
  // The empty cipher list is a placeholder: both directions are assigned right below, in opposite
  // orders. The server has one order for both, so the differing results must come from the
  // client's two lists.
  KexInitMsg client = Offer({"curve25519-sha256"}, {}, {"hmac-sha2-256"});
  client.encryption_algorithms_client_to_server = {"chacha20-poly1305@openssh.com", "aes128-ctr"};
  client.encryption_algorithms_server_to_client = {"aes128-ctr", "chacha20-poly1305@openssh.com"};
  KexInitMsg server = Offer({"curve25519-sha256"}, {"aes128-ctr", "chacha20-poly1305@openssh.com"},
                            {"hmac-sha2-256"});
  auto n = ssh::kex::Negotiate(client, server);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->cipher_c2s, "chacha20-poly1305@openssh.com");
  // Both sides share hmac-sha2-256, yet the MAC name stays empty in this direction because its
  // cipher is AEAD. The other direction runs aes128-ctr and so still gets the MAC.
  EXPECT_EQ(n->mac_c2s, "");
  EXPECT_EQ(n->cipher_s2c, "aes128-ctr");
  EXPECT_EQ(n->mac_s2c, "hmac-sha2-256");
}

TEST(NegotiateTest, AeadCiphersNeedNoMac) {
  for (const char* cipher : {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com",
                             "aes256-gcm@openssh.com"}) {
    SCOPED_TRACE(cipher);
    // No MAC in common at all: fine for an AEAD cipher.
    KexInitMsg client = Offer({"curve25519-sha256"}, {cipher}, {"hmac-sha2-256"});
    // The MAC lists are disjoint, so looking up a MAC would end in the no-match error. Success
    // with two empty names shows that the lookup doesn't count for these ciphers.
    KexInitMsg server = Offer({"curve25519-sha256"}, {cipher}, {"hmac-sha2-512"});
    auto n = ssh::kex::Negotiate(client, server);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(n->mac_c2s, "");
    EXPECT_EQ(n->mac_s2c, "");
  }
}

// The text names the kind and both offers; the code and the payload say
// the same to a caller that branches on them.
TEST(NegotiateTest, NoMatchNamesTheKindAndBothOffers) {
  // Each row edits a matching pair of offers so that one kind has nothing in common. The name
  // doubles as the expected kind in the payload; only the first row sets kind, because its name
  // describes the situation instead.
  struct Case {
    const char* name;  // the kind that fails, unless kind says otherwise
    std::function<void(KexInitMsg& client, KexInitMsg& server)> change;
    std::string error;
    const char* kind = nullptr;
  } cases[] = {
      {"pseudo algorithms only",
       [](KexInitMsg& c, KexInitMsg& s) {
         c.kex_algorithms = {"ext-info-c", "kex-strict-c-v00@openssh.com"};
         s.kex_algorithms = {"ext-info-c", "kex-strict-c-v00@openssh.com", "ext-info-s",
                             "kex-strict-s-v00@openssh.com"};
       },
       "ssh: no common algorithm for key exchange; client offered: [ext-info-c "
       "kex-strict-c-v00@openssh.com], server offered: [ext-info-c kex-strict-c-v00@openssh.com "
       "ext-info-s kex-strict-s-v00@openssh.com]",
       "key exchange"},
      {"host key",
       [](KexInitMsg& c, KexInitMsg& s) {
         c.server_host_key_algorithms = {"ssh-ed25519"};
         s.server_host_key_algorithms = {"rsa-sha2-512"};
       },
       "ssh: no common algorithm for host key; client offered: [ssh-ed25519], server offered: "
       "[rsa-sha2-512]"},
      {"client to server cipher",
       [](KexInitMsg& c, KexInitMsg&) { c.encryption_algorithms_client_to_server = {"aes128-cbc"}; },
       "ssh: no common algorithm for client to server cipher; client offered: [aes128-cbc], server "
       "offered: [aes128-ctr]"},
      {"server to client cipher",
       [](KexInitMsg& c, KexInitMsg&) { c.encryption_algorithms_server_to_client = {}; },
       "ssh: no common algorithm for server to client cipher; client offered: [], server offered: "
       "[aes128-ctr]"},
      {"client to server MAC",
       [](KexInitMsg& c, KexInitMsg&) { c.mac_algorithms_client_to_server = {"hmac-sha1"}; },
       "ssh: no common algorithm for client to server MAC; client offered: [hmac-sha1], server "
       "offered: [hmac-sha2-256]"},
      {"server to client MAC",
       [](KexInitMsg&, KexInitMsg& s) { s.mac_algorithms_server_to_client = {"hmac-sha1"}; },
       "ssh: no common algorithm for server to client MAC; client offered: [hmac-sha2-256], server "
       "offered: [hmac-sha1]"},
      {"client to server compression",
       [](KexInitMsg& c, KexInitMsg&) { c.compression_algorithms_client_to_server = {"zlib"}; },
       "ssh: no common algorithm for client to server compression; client offered: [zlib], server "
       "offered: [none]"},
      {"server to client compression",
       [](KexInitMsg&, KexInitMsg& s) {
         // Only the server's list changes; the client keeps "none" from Offer. Editing different
         // sides in different rows shows that the text puts each list under the right party.
         s.compression_algorithms_server_to_client = {"zlib@openssh.com"};
       },
       "ssh: no common algorithm for server to client compression; client offered: [none], server "
       "offered: [zlib@openssh.com]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The cipher must not be AEAD: with one, the two MAC rows would negotiate successfully, as in
    // AeadCiphersNeedNoMac.
    KexInitMsg client = Offer({"curve25519-sha256"}, {"aes128-ctr"}, {"hmac-sha2-256"});
    // Copying the client makes every list match before the change, so the row's edit is the sole
    // cause of the failure.
    KexInitMsg server = client;
    k.change(client, server);
    auto n = ssh::kex::Negotiate(client, server);
    // Must be fatal, since the lines below read n.error(). It also leaves the whole test, so the
    // rows after a failing one don't run.
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), k.error);
    EXPECT_EQ(n.error().Code(), base::ErrorCode::kNoCommonAlgorithm);
    // Wrapping, as the transport does, keeps both.
    base::Error wrapped = base::Wrap("ssh: handshake failed", n.error());
    EXPECT_EQ(wrapped.Code(), base::ErrorCode::kNoCommonAlgorithm);
    const auto* facts = wrapped.Payload<ssh::kex::NoCommonAlgorithm>();
    ASSERT_NE(facts, nullptr);
    EXPECT_EQ(facts->kind, k.kind ? k.kind : k.name);
    // Rebuilds the message from the payload alone and compares it with the literal in the row, so
    // text and payload can't drift apart. With false, Ours is the client's offer and Peers the
    // server's.
    const std::string prefix = std::string("ssh: no common algorithm for ") + facts->kind + "; ";
    EXPECT_EQ(k.error, prefix + "client offered: " + base::ListText(facts->Ours(false)) +
                           ", server offered: " + base::ListText(facts->Peers(false)));
    // With true the view flips to the server: its own offer becomes Ours and the client's becomes
    // Peers.
    EXPECT_EQ(facts->Ours(true), facts->server_offer);
    EXPECT_EQ(facts->Peers(true), facts->client_offer);
  }
}

TEST(NegotiateTest, PseudoAlgorithmsAreSkippedOnlyAsKex) {
  KexInitMsg client = Offer({"kex-strict-c-v00@openssh.com", "ext-info-c", "curve25519-sha256"},
                            {"aes128-ctr"}, {"hmac-sha2-256"});
  KexInitMsg server = Offer({"ext-info-c", "kex-strict-c-v00@openssh.com", "curve25519-sha256"},
                            {"aes128-ctr"}, {"hmac-sha2-256"});
  auto n = ssh::kex::Negotiate(client, server);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->kex, "curve25519-sha256");
}

}  // namespace
