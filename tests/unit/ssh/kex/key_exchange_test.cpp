// The key exchange as a state machine: two machines talking in memory,
// both roles, and tables of packets out of order, malformed or refused.
#include "ssh/kex/key_exchange.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "ssh/wire/codec.h"
#include "ssh/wire/messages.h"

namespace {

using base::Bytes;
using base::ByteView;
using ssh::kex::Fault;
using ssh::kex::KeyExchange;
using ssh::kex::KeyExchangeConfig;
using ssh::kex::OutPacket;
using ssh::kex::Role;
using ssh::keys::KeyKind;

std::shared_ptr<ssh::keys::Signer> Key(KeyKind kind) {
  auto k = ssh::keys::GenerateKey(kind);
  EXPECT_TRUE(k) << k.error().Message();
  return *k;
}

// One key is made on first use and shared by the whole run. ServerConfig signs with it and
// ClientConfig accepts only its blob, so the two agree because they get the same object.
const std::shared_ptr<ssh::keys::Signer>& Ed25519Host() {
  static auto k = Key(KeyKind::kEd25519);
  return k;
}

// The lists are in order of preference, and tests depend on what they hold: the ECDSA host key is
// there for a server that has no Ed25519 key, and aes256-ctr is absent, so a client that offers
// nothing else finds no common cipher.
ssh::kex::Offer DefaultOffer() {
  return {{"curve25519-sha256", "ecdh-sha2-nistp256"},
          {"ssh-ed25519", "ecdsa-sha2-nistp256"},
          {"chacha20-poly1305@openssh.com", "aes128-ctr"},
          {"hmac-sha2-256-etm@openssh.com"}};
}

KeyExchangeConfig ServerConfig(Bytes session_id = {}) {
  KeyExchangeConfig c;
  c.role = Role::kServer;
  c.offer = DefaultOffer();
  c.host_signers = {Ed25519Host()};
  c.client_version = "SSH-2.0-client";
  c.server_version = "SSH-2.0-server";
  // An empty identifier means a first exchange. A non-empty one makes this a re-key, which keeps
  // that identifier and sends no strict or ext-info markers.
  c.session_id = std::move(session_id);
  return c;
}

KeyExchangeConfig ClientConfig(Bytes session_id = {}) {
  KeyExchangeConfig c;
  c.role = Role::kClient;
  c.offer = DefaultOffer();
  auto blob = Ed25519Host()->Public()->Blob();
  // The lambda keeps its own copy of the blob, as the callback runs long after this function has
  // returned. Keys are compared by their wire form.
  c.host_key_check = [blob](const ssh::keys::PublicKey& k) -> base::Expected<void> {
    if (k.Blob() == blob) return {};
    return base::Fail("knownhosts: key is unknown", base::ErrorCode::kHostKey);
  };
  // Both version strings go into the exchange hash, so they have to match ServerConfig's exactly.
  // A difference would show up only later, as a host key signature error.
  c.client_version = "SSH-2.0-client";
  c.server_version = "SSH-2.0-server";
  c.session_id = std::move(session_id);
  return c;
}

// What one side sent, in order, with the ciphers its NEWKEYS carried.
struct Sent {
  std::vector<Bytes> payloads;
  std::unique_ptr<ssh::crypto::PacketCipher> out_cipher;
  // The ciphers are moved out, since they have a single owner, and the list is emptied so that
  // Talk can hand the same vector to the next call without sending packets twice.
  void Take(std::vector<OutPacket>& out) {
    for (auto& p : out) {
      payloads.push_back(p.payload);
      if (p.next_cipher) out_cipher = std::move(p.next_cipher);
    }
    out.clear();
  }
};

// At most one of the two faults is set, because Talk returns at the first one.
struct Outcome {
  std::optional<Fault> client_fault;
  std::optional<Fault> server_fault;
  Sent client_sent;
  Sent server_sent;
};

// Delivers packets both ways until neither side has anything left, a side
// faults, or a bound on the rounds is reached. edit may rewrite or drop
// (by returning false) a packet on its way.
using Edit = std::function<bool(Role from, size_t index, Bytes& payload)>;

// Each round delivers at most one packet to each side. index counts everything a side has sent, so
// in a normal exchange 0 is its KEXINIT and 1 its ECDH packet. What the machines return goes
// through send, which both queues it and records it.
Outcome Talk(KeyExchange& client, KeyExchange& server, Edit edit = nullptr, bool server_starts = false) {
  Outcome r;
  std::deque<Bytes> to_server, to_client;
  size_t c_index = 0, s_index = 0;
  std::vector<OutPacket> out;
  auto send = [&](Role from, std::vector<OutPacket>& packets) {
    Sent& s = from == Role::kClient ? r.client_sent : r.server_sent;
    size_t& index = from == Role::kClient ? c_index : s_index;
    auto& q = from == Role::kClient ? to_server : to_client;
    for (auto& p : packets) {
      // edit works on a copy. The receiver sees the changed packet while Sent keeps what the
      // sender really made, so tests can inspect the true output even after tampering.
      Bytes payload = p.payload;
      // EXT_INFO and the like are the transport's, not the exchange's.
      bool kex_message = payload[0] == 20 || payload[0] == 21 || (payload[0] >= 30 && payload[0] <= 49);
      if ((!edit || edit(from, index, payload)) && kex_message) q.push_back(std::move(payload));
      // The count rises for dropped and undelivered packets too, so an index always means the
      // position in what was sent.
      ++index;
    }
    s.Take(packets);
  };
  // Without this the server makes its KEXINIT only when the client's arrives. With it, both
  // KEXINITs are under way before either is read.
  if (server_starts) {
    server.Start(out);
    send(Role::kServer, out);
  }
  client.Start(out);
  send(Role::kClient, out);
  bool client_first = true, server_first = true;
  // The bound keeps a faulty pair that answers each other forever from hanging the test.
  for (int round = 0; round < 50 && (!to_server.empty() || !to_client.empty()); ++round) {
    if (!to_server.empty()) {
      Bytes p = std::move(to_server.front());
      to_server.pop_front();
      // std::exchange passes true for the first packet and false for all later ones. Strict key
      // exchange depends on this flag, since it wants KEXINIT as the very first packet.
      auto res = server.Receive(p, std::exchange(server_first, false), out);
      // The output is sent before the result is looked at, because Receive can produce packets and
      // still fault, as with a KEXINIT that breaks the strict rule.
      send(Role::kServer, out);
      if (!res) {
        r.server_fault = res.error();
        return r;
      }
    }
    if (!to_client.empty()) {
      Bytes p = std::move(to_client.front());
      to_client.pop_front();
      auto res = client.Receive(p, std::exchange(client_first, false), out);
      send(Role::kClient, out);
      if (!res) {
        r.client_fault = res.error();
        return r;
      }
    }
  }
  return r;
}

// Whether what from's cipher seals, to's opens.
void ExpectCiphersAgree(ssh::crypto::PacketCipher& from, ssh::crypto::PacketCipher& to) {
  Bytes payload = {94, 1, 2, 3, 4, 5};
  Bytes sealed;
  from.Seal(7, payload, sealed);
  // The header is decrypted in place and must come before Open, as a receiver learns from it how
  // much to read. Both sides have to use the same sequence number, here 7, since it enters the
  // encryption or the MAC.
  auto len = to.DecryptLength(7, std::span<uint8_t>(sealed.data(), to.HeaderSize()));
  ASSERT_TRUE(len) << len.error().Message();
  // The length does not count its own four bytes, nor the MAC.
  ASSERT_EQ(4 + size_t{*len} + to.MacSize(), sealed.size());
  auto opened = to.Open(7, std::span<uint8_t>(sealed.data(), sealed.size()));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), payload);
}

std::vector<uint8_t> Types(const Sent& s) {
  std::vector<uint8_t> out;
  // An empty payload is shown as 0, which is no message number, so it stands out in a comparison.
  for (const auto& p : s.payloads) out.push_back(p.empty() ? 0 : p[0]);
  return out;
}

// Each method is paired with one cipher and run twice, once for each side starting. An empty mac
// marks a cipher that authenticates by itself, for which no MAC is negotiated.
TEST(KeyExchangeTest, BothRolesAgreeOnEveryMethodAndCipher) {
  struct Case {
    const char* kex;
    const char* cipher;
    const char* mac;
  } cases[] = {
      {"curve25519-sha256", "chacha20-poly1305@openssh.com", ""},
      {"curve25519-sha256@libssh.org", "aes128-gcm@openssh.com", ""},
      {"ecdh-sha2-nistp256", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
      {"ecdh-sha2-nistp384", "aes256-ctr", "hmac-sha2-512"},
      {"ecdh-sha2-nistp521", "aes256-gcm@openssh.com", ""},
  };
  for (const auto& c : cases) {
    for (bool server_starts : {false, true}) {
      SCOPED_TRACE(std::string(c.kex) + " " + c.cipher + (server_starts ? " server first" : " client first"));
      auto sc = ServerConfig();
      auto cc = ClientConfig();
      for (auto* o : {&sc.offer, &cc.offer}) {
        o->kex = {c.kex};
        o->ciphers = {c.cipher};
        // A MAC is offered even when the cipher needs none. The expected result is still an empty
        // name, so this also shows that the offered MAC is passed over.
        o->macs = {*c.mac ? c.mac : "hmac-sha2-256"};
      }
      KeyExchange server(std::move(sc)), client(std::move(cc));
      Outcome r = Talk(client, server, nullptr, server_starts);
      ASSERT_FALSE(r.client_fault) << r.client_fault->error.Message();
      ASSERT_FALSE(r.server_fault) << r.server_fault->error.Message();
      ASSERT_TRUE(client.Done());
      ASSERT_TRUE(server.Done());
      EXPECT_EQ(client.Negotiated()->kex, c.kex);
      EXPECT_EQ(client.Negotiated()->mac_c2s, c.mac);
      EXPECT_FALSE(client.SessionId().empty());
      EXPECT_EQ(client.SessionId(), server.SessionId());
      EXPECT_TRUE(client.StrictKex());
      EXPECT_TRUE(server.StrictKex());
      ASSERT_NE(client.ServerHostKey(), nullptr);
      EXPECT_EQ(client.ServerHostKey()->Blob(), Ed25519Host()->Public()->Blob());
      // KEXINIT is 20, ECDH_INIT 30, ECDH_REPLY 31 and NEWKEYS 21; the 7 that the server adds is
      // EXT_INFO.
      EXPECT_EQ(Types(r.client_sent), (std::vector<uint8_t>{20, 30, 21}));
      // The server announces its signature algorithms after its first NEWKEYS.
      EXPECT_EQ(Types(r.server_sent), (std::vector<uint8_t>{20, 31, 21, 7}));
      // An outgoing cipher travels with the NEWKEYS packet that puts it into use, while the
      // incoming one is fetched from the machine once it is done. Each direction has keys of its
      // own, so both pairs are tried.
      auto client_in = client.TakeInCipher();
      auto server_in = server.TakeInCipher();
      ASSERT_TRUE(client_in && server_in && r.client_sent.out_cipher && r.server_sent.out_cipher);
      ExpectCiphersAgree(*r.client_sent.out_cipher, *server_in);
      ExpectCiphersAgree(*r.server_sent.out_cipher, *client_in);
    }
  }
}

// A machine runs one exchange, so the re-key uses two new ones that are linked to the first pair
// only by the session identifier in their configurations.
TEST(KeyExchangeTest, ReKeyKeepsTheSessionAndDropsTheMarkers) {
  KeyExchange s1(ServerConfig()), c1(ClientConfig());
  Outcome first = Talk(c1, s1);
  ASSERT_TRUE(c1.Done() && s1.Done());
  Bytes session = c1.SessionId();
  KeyExchange s2(ServerConfig(session)), c2(ClientConfig(session));
  Outcome second = Talk(c2, s2, nullptr, true);
  ASSERT_FALSE(second.client_fault || second.server_fault);
  ASSERT_TRUE(c2.Done() && s2.Done());
  EXPECT_EQ(c2.SessionId(), session);
  EXPECT_EQ(s2.SessionId(), session);
  EXPECT_FALSE(c2.StrictKex());
  // No EXT_INFO, and neither KEXINIT names a marker.
  EXPECT_EQ(Types(second.server_sent), (std::vector<uint8_t>{20, 31, 21}));
  // The list must equal the offer exactly. A first exchange adds marker names to it, so one extra
  // entry would fail here.
  for (const Bytes* p : {&second.client_sent.payloads[0], &second.server_sent.payloads[0]}) {
    auto m = ssh::wire::Decode<ssh::wire::KexInitMsg>(*p);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kex_algorithms, DefaultOffer().kex);
  }
  // A working pair of ciphers shows that both sides derived the new keys from the same kept
  // identifier.
  ExpectCiphersAgree(*second.client_sent.out_cipher, *s2.TakeInCipher());
}

TEST(KeyExchangeTest, ServerOffersAndSignsWithTheKeysItHas) {
  auto ecdsa = Key(KeyKind::kEcdsaP256);
  auto sc = ServerConfig();
  // The offer still puts ssh-ed25519 first, but the server may announce only algorithms it has a
  // key for. Its list shrinks to the ECDSA name, and the client's second choice is what gets
  // negotiated.
  sc.host_signers = {ecdsa};
  auto cc = ClientConfig();
  auto blob = ecdsa->Public()->Blob();
  // The default check accepts only the Ed25519 key and would refuse this one.
  cc.host_key_check = [blob](const ssh::keys::PublicKey& k) -> base::Expected<void> {
    if (k.Blob() == blob) return {};
    return base::Fail("unknown");
  };
  KeyExchange server(std::move(sc)), client(std::move(cc));
  Outcome r = Talk(client, server);
  ASSERT_FALSE(r.client_fault || r.server_fault);
  auto m = ssh::wire::Decode<ssh::wire::KexInitMsg>(r.server_sent.payloads[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->server_host_key_algorithms, (std::vector<std::string>{"ecdsa-sha2-nistp256"}));
  EXPECT_EQ(client.Negotiated()->host_key, "ecdsa-sha2-nistp256");
  EXPECT_EQ(client.ServerHostKey()->Blob(), blob);
}

TEST(KeyExchangeTest, FaultsInAnExchange) {
  // Rewrites the n-th packet of one side.
  auto rewrite = [](Role side, size_t n, std::function<void(Bytes&)> f) -> Edit {
    // The lambda captures by value because it is called long after rewrite has returned.
    return [=](Role from, size_t index, Bytes& p) {
      if (from == side && index == n) f(p);
      return true;
    };
  };
  // A row breaks one thing, either in the configurations before the start or in a packet on its
  // way. The client starts, so the server is the first to hold both KEXINITs, and a failed
  // negotiation shows there. When both sides offer the same unsupported method, negotiation
  // succeeds and the fault comes from creating the method, hence kProtocol and not
  // kNoCommonAlgorithm.
  struct Case {
    const char* name;
    std::function<void(KeyExchangeConfig& client, KeyExchangeConfig& server)> setup;
    Edit edit;
    Role faulting;
    uint32_t reason;
    base::ErrorCode code;
    std::string text;  // the start of the error
  } cases[] = {
      {"client KEXINIT cut short", nullptr, rewrite(Role::kClient, 0, [](Bytes& p) { p.resize(30); }),
       Role::kServer, ssh::wire::kDisconnectProtocolError, base::ErrorCode::kProtocol, "ssh: "},
      {"server KEXINIT with junk after it", nullptr, rewrite(Role::kServer, 0, [](Bytes& p) { p.push_back(0); }),
       Role::kClient, ssh::wire::kDisconnectProtocolError, base::ErrorCode::kProtocol, "ssh: junk at end"},
      {"ECDH_INIT with a short public value", nullptr,
       rewrite(Role::kClient, 1, [](Bytes& p) { p = ssh::wire::Encode(ssh::wire::KexEcdhInitMsg{Bytes(31, 9)}); }),
       Role::kServer, ssh::wire::kDisconnectKeyExchangeFailed, base::ErrorCode::kProtocol,
       "ssh: key exchange: bad peer public value"},
      {"ECDH_REPLY with a bad signature", nullptr, rewrite(Role::kServer, 1, [](Bytes& p) { p.back() ^= 1; }),
       Role::kClient, ssh::wire::kDisconnectKeyExchangeFailed, base::ErrorCode::kAuth,
       "ssh: host key signature error"},
      {"host key refused",
       [](KeyExchangeConfig& c, KeyExchangeConfig&) {
         c.host_key_check = [](const ssh::keys::PublicKey&) -> base::Expected<void> {
           return base::Fail("knownhosts: key mismatch", base::ErrorCode::kHostKeyMismatch);
         };
       },
       nullptr, Role::kClient, ssh::wire::kDisconnectHostKeyNotVerifiable, base::ErrorCode::kHostKeyMismatch,
       "knownhosts: key mismatch"},
      {"no host-key check", [](KeyExchangeConfig& c, KeyExchangeConfig&) { c.host_key_check = nullptr; }, nullptr,
       Role::kClient, ssh::wire::kDisconnectHostKeyNotVerifiable, base::ErrorCode::kHostKey,
       "ssh: no host key check configured"},
      {"no common cipher", [](KeyExchangeConfig& c, KeyExchangeConfig&) { c.offer.ciphers = {"aes256-ctr"}; },
       nullptr, Role::kServer, ssh::wire::kDisconnectKeyExchangeFailed, base::ErrorCode::kNoCommonAlgorithm,
       "ssh: no common algorithm for client to server cipher"},
      {"no host key for the client's algorithms",
       [](KeyExchangeConfig& c, KeyExchangeConfig&) { c.offer.host_keys = {"rsa-sha2-512"}; }, nullptr,
       Role::kServer, ssh::wire::kDisconnectKeyExchangeFailed, base::ErrorCode::kNoCommonAlgorithm,
       "ssh: no common algorithm for host key"},
      {"unknown key-exchange method on both sides",
       [](KeyExchangeConfig& c, KeyExchangeConfig& s) { c.offer.kex = s.offer.kex = {"diffie-hellman-group1-sha1"}; },
       nullptr, Role::kServer, ssh::wire::kDisconnectKeyExchangeFailed, base::ErrorCode::kProtocol,
       "ssh: unsupported key exchange diffie-hellman-group1-sha1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cc = ClientConfig();
    auto sc = ServerConfig();
    if (c.setup) c.setup(cc, sc);
    KeyExchange client(std::move(cc)), server(std::move(sc));
    Outcome r = Talk(client, server, c.edit);
    const auto& f = c.faulting == Role::kClient ? r.client_fault : r.server_fault;
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->reason, c.reason);
    EXPECT_EQ(f->error.Code(), c.code) << f->error.Message();
    // rfind with position 0 tests whether the message starts with the text, so a row can leave out
    // details that follow.
    EXPECT_EQ(f->error.Message().rfind(c.text, 0), 0u) << f->error.Message();
    EXPECT_FALSE(client.Done());
    // The side that did not fault must not be done either. With a bad signature the server has
    // already sent its NEWKEYS, but it still waits for the client's.
    EXPECT_FALSE(server.Done());
  }
}

// The client's KEXINIT, and the ECDH_INIT that follows it, from a real client.
struct ClientOpening {
  Bytes kexinit;
  Bytes ecdh_init;
};
// An ECDH_INIT exists only after the client has read a server's KEXINIT, so a throwaway server
// supplies one. The client must not have been started before. server_offer decides which method
// the client settles on, and so which public value the second packet holds.
ClientOpening OpenClient(KeyExchange& client, ssh::kex::Offer server_offer = DefaultOffer()) {
  auto sc = ServerConfig();
  sc.offer = std::move(server_offer);
  KeyExchange peer(std::move(sc));
  std::vector<OutPacket> out;
  client.Start(out);
  peer.Start(out);
  ClientOpening o{out[0].payload, {}};
  // With the client's packet removed, the server's KEXINIT moves to the front. It is copied before
  // the list is cleared, because Receive appends its output to that list.
  out.erase(out.begin());
  Bytes server_kexinit = out[0].payload;
  out.clear();
  EXPECT_TRUE(client.Receive(server_kexinit, true, out));
  o.ecdh_init = out.at(0).payload;
  return o;
}

TEST(KeyExchangeTest, PacketsOutOfOrder) {
  KeyExchange feeder(ClientConfig());
  ClientOpening o = OpenClient(feeder);
  Bytes newkeys = ssh::wire::Encode(ssh::wire::NewKeysMsg{});
  // A reply with one empty string and nothing else is enough: the message number alone must refuse
  // it.
  Bytes reply = {31, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Role role;
    // A client machine can be fed the captured client KEXINIT, since the message has the same form
    // from both sides.
    std::vector<Bytes> packets;  // the last one faults
    std::string text;
  } cases[] = {
      {"NEWKEYS first", Role::kServer, {newkeys}, "ssh: unexpected NEWKEYS"},
      {"ECDH_INIT before KEXINIT", Role::kServer, {o.ecdh_init}, "ssh: unexpected key-exchange message 30"},
      {"a second KEXINIT", Role::kServer, {o.kexinit, o.kexinit}, "ssh: unexpected KEXINIT"},
      {"NEWKEYS before ECDH_INIT", Role::kServer, {o.kexinit, newkeys}, "ssh: unexpected NEWKEYS"},
      {"ECDH_REPLY sent to the server", Role::kServer, {o.kexinit, reply}, "ssh: unexpected key-exchange message 31"},
      {"ECDH_INIT sent to the client", Role::kClient, {o.kexinit, o.ecdh_init},
       "ssh: unexpected key-exchange message 30"},
      {"a KEXINIT after ECDH_INIT", Role::kServer, {o.kexinit, o.ecdh_init, o.kexinit}, "ssh: unexpected KEXINIT"},
      {"a message numbered 40", Role::kServer, {o.kexinit, Bytes{40}}, "ssh: unexpected key-exchange message 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyExchange k(c.role == Role::kServer ? ServerConfig() : ClientConfig());
    std::vector<OutPacket> out;
    // All packets but the last must be accepted, which proves that the machine reached the
    // intended state. The first is flagged as such, or the strict rule would refuse it and hide
    // the fault under test.
    for (size_t i = 0; i + 1 < c.packets.size(); ++i) {
      auto r = k.Receive(c.packets[i], i == 0, out);
      ASSERT_TRUE(r) << r.error().error.Message();
    }
    auto r = k.Receive(c.packets.back(), c.packets.size() == 1, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, ssh::wire::kDisconnectProtocolError);
    EXPECT_EQ(r.error().error.Code(), base::ErrorCode::kProtocol);
    EXPECT_EQ(r.error().error.Message(), c.text);
  }
}

TEST(KeyExchangeTest, StrictKexWantsKexInitFirst) {
  KeyExchange feeder(ClientConfig());
  ClientOpening o = OpenClient(feeder);
  auto without_strict = ssh::wire::Decode<ssh::wire::KexInitMsg>(o.kexinit);
  ASSERT_TRUE(without_strict);
  // Only this marker goes, so the third row differs from the second in nothing but strict mode.
  std::erase(without_strict->kex_algorithms, "kex-strict-c-v00@openssh.com");
  struct Case {
    const char* name;
    Bytes kexinit;
    bool first_packet;
    Bytes session_id;  // non-empty: a re-key
    bool ok;
    bool strict;
  } cases[] = {
      {"strict, first packet", o.kexinit, true, {}, true, true},
      {"strict, after another packet", o.kexinit, false, {}, false, true},
      {"not strict, after another packet", ssh::wire::Encode(*without_strict), false, {}, true, false},
      {"re-key, after other packets", o.kexinit, false, Bytes{1, 2, 3}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyExchange server(ServerConfig(c.session_id));
    std::vector<OutPacket> out;
    auto r = server.Receive(c.kexinit, c.first_packet, out);
    // Our KEXINIT is made either way, and goes out ahead of any DISCONNECT.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].payload[0], ssh::wire::kMsgKexInit);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().reason, ssh::wire::kDisconnectProtocolError);
      EXPECT_EQ(r.error().error.Message(), "ssh: strict KEX violation: KEXINIT was not the first packet");
    }
    EXPECT_EQ(server.StrictKex(), c.strict);
  }
}

TEST(KeyExchangeTest, AWrongGuessIsDropped) {
  // The client lists curve25519 first; a server with only ecdh-nistp256
  // makes that guess wrong.
  ssh::kex::Offer nist_only = DefaultOffer();
  nist_only.kex = {"ecdh-sha2-nistp256"};
  struct Case {
    const char* name;
    ssh::kex::Offer server_offer;
    bool guess_dropped;
  } cases[] = {
      {"right guess", DefaultOffer(), false},
      {"wrong guess", nist_only, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cc = ClientConfig();
    cc.offer.kex = {"curve25519-sha256", "ecdh-sha2-nistp256"};
    KeyExchange feeder(std::move(cc));
    ClientOpening o = OpenClient(feeder, c.server_offer);
    auto init = ssh::wire::Decode<ssh::wire::KexInitMsg>(o.kexinit);
    ASSERT_TRUE(init);
    // The client here does not guess by itself. The flag is set in its decoded KEXINIT, which
    // announces that a guessed packet follows directly.
    init->first_kex_packet_follows = true;
    auto sc = ServerConfig();
    sc.offer = c.server_offer;
    KeyExchange server(std::move(sc));
    std::vector<OutPacket> out;
    ASSERT_TRUE(server.Receive(ssh::wire::Encode(*init), true, out));
    // A guess that does not decode: dropped unread, or refused.
    Bytes guess = {30, 0, 0, 0, 3, 1};
    // The string claims three bytes and has one, so any attempt to decode it fails. Success can
    // therefore only mean that the packet was thrown away unread, as happens when the server has
    // settled on another method.
    auto r = server.Receive(guess, false, out);
    EXPECT_EQ(r.has_value(), c.guess_dropped);
    if (!c.guess_dropped) {
      EXPECT_EQ(r.error().reason, ssh::wire::kDisconnectProtocolError);
    }
  }
}

TEST(KeyExchangeTest, ExtInfoOnlyForAClientThatAsks) {
  auto cc = ClientConfig();
  KeyExchange client(std::move(cc)), server(ServerConfig());
  // Strip ext-info-c from the client's KEXINIT (the cookie is left as it is).
  Edit strip = [](Role from, size_t index, Bytes& p) {
    // Only the copy on its way to the server changes. The strict marker stays in the list, so the
    // missing EXT_INFO can have no other cause.
    if (from == Role::kClient && index == 0) {
      auto m = ssh::wire::Decode<ssh::wire::KexInitMsg>(p);
      std::erase(m->kex_algorithms, "ext-info-c");
      p = ssh::wire::Encode(*m);
    }
    return true;
  };
  Outcome r = Talk(client, server, strip);
  // The client's exchange hash covers what it sent, so the exchange fails
  // on the signature; what the server sent is what matters here.
  EXPECT_EQ(Types(r.server_sent), (std::vector<uint8_t>{20, 31, 21}));

  KeyExchange client2(ClientConfig()), server2(ServerConfig());
  Outcome r2 = Talk(client2, server2);
  ASSERT_EQ(Types(r2.server_sent), (std::vector<uint8_t>{20, 31, 21, 7}));
  // Talk records the EXT_INFO but does not deliver it to the client's machine, so it is read from
  // what the server sent, where it is the fourth packet.
  auto info = ssh::wire::DecodeExtInfo(r2.server_sent.payloads[3]);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->extensions.size(), 1u);
  EXPECT_EQ(info->extensions[0].first, "server-sig-algs");
  EXPECT_EQ(base::AsText(info->extensions[0].second), ssh::wire::JoinNames(ssh::kex::ServerSigAlgs()));
}

}  // namespace
