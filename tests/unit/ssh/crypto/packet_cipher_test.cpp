// Binary packet protection: every cipher x MAC round trip, tampering, length
// and padding checks, and known answers from independent implementations.
#include "ssh/crypto/packet_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "ssh/crypto/packet_cipher_internal.h"

namespace {

using base::Bytes;
using base::ByteView;
using base::SecretBytes;
using ssh::crypto::DirectionKeys;
using ssh::crypto::kMaxPacketLength;
using ssh::crypto::NewPacketCipher;
using ssh::crypto::PacketCipher;

// Digits are read in pairs, so "0f21" gives 0x0f, 0x21; a last odd digit has no partner and is
// dropped. A pair that does not start with a number makes std::stoi throw.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Deterministic key material: n bytes counting up from start, wrapping past 0xff. Pattern(4, 0x40)
// is 40 41 42 43. Calls with equal arguments give equal bytes, which is how two separately built
// ciphers come to share keys.
SecretBytes Pattern(size_t n, uint8_t start) {
  SecretBytes s(n);
  for (size_t i = 0; i < n; ++i) s.data()[i] = static_cast<uint8_t>(start + i);
  return s;
}

struct Combo {
  std::string cipher;
  std::string mac;  // empty for AEAD ciphers and "none"
};

// One entry for an AEAD cipher, which authenticates by itself, and one per supported MAC for the
// others. "none" does not come from here: tests that want it append it, and the helpers below
// treat it specially.
std::vector<Combo> AllCombos() {
  std::vector<Combo> out;
  for (const auto& c : ssh::crypto::SupportedCiphers()) {
    // The lookup is dereferenced unchecked; TablesAgreeWithPreferenceLists tests that each listed
    // name has a table entry.
    if (ssh::crypto::FindCipher(c)->aead) {
      out.push_back({c, ""});
      continue;
    }
    for (const auto& m : ssh::crypto::SupportedMacs()) out.push_back({c, m});
  }
  return out;
}

std::string Name(const Combo& c) { return c.cipher + (c.mac.empty() ? "" : " + " + c.mac); }

// The same combo gives the same keys on each call, and lengths come from the tables, so a new
// cipher needs no change here. An AEAD combo leaves mac_key empty.
DirectionKeys KeysFor(const Combo& c) {
  DirectionKeys k;
  if (c.cipher == "none") return k;
  const auto* ci = ssh::crypto::FindCipher(c.cipher);
  k.key = Pattern(ci->key_len, 0x40);
  k.iv = Pattern(ci->iv_len, 0x10);
  if (!c.mac.empty()) k.mac_key = Pattern(ssh::crypto::FindMac(c.mac)->key_len, 0x80);
  return k;
}

// A refused combo is recorded as a test failure and comes back as null, so a caller that wants to
// stop there has to check the pointer itself. "none" bypasses the factory and ignores keys.
std::unique_ptr<PacketCipher> Make(const Combo& c, const DirectionKeys& keys) {
  if (c.cipher == "none") return ssh::crypto::NewNoneCipher();
  auto p = NewPacketCipher(c.cipher, c.mac, keys);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}
// Each call returns a fresh cipher in its starting state. Two calls therefore act as the sending
// and receiving ends of one direction, provided both then process the same packets in the same
// order.
std::unique_ptr<PacketCipher> Make(const Combo& c) { return Make(c, KeysFor(c)); }

// What the alignment covers, and its block size.
bool LengthInAlignment(const Combo& c) {
  if (c.cipher == "none") return true;
  // The order of the two tests matters: an AEAD combo has an empty MAC name, and the short circuit
  // keeps it from being looked up and dereferenced. For AEAD and encrypt-then-MAC modes the 4
  // length bytes stay outside the aligned part.
  return !ssh::crypto::FindCipher(c.cipher)->aead && !ssh::crypto::FindMac(c.mac)->etm;
}
size_t Block(const Combo& c) {
  if (c.cipher == "none") return 8;
  return ssh::crypto::FindCipher(c.cipher)->block_size;
}

// Reads one packet from the front of wire as the transport does: the header,
// the length, then the rest, all decrypted in place. Returns the payload and
// the bytes used.
struct Received {
  Bytes payload;
  size_t used = 0;
};
// Works on the caller's buffer, so the wire bytes are changed afterwards and a second attempt
// needs a fresh copy. The payload is copied out of the view that Open returns. Running out of
// bytes gives "short", a different error from a MAC failure, so tests that expect the latter also
// notice a length that was wrongly accepted.
base::Expected<Received> Receive(PacketCipher& rx, uint32_t seq, std::span<uint8_t> wire) {
  if (wire.size() < rx.HeaderSize()) return base::Fail("short");
  TRY(uint32_t len, rx.DecryptLength(seq, wire.first(rx.HeaderSize())));
  // Counted from the 4 length bytes, not from HeaderSize(), because header bytes beyond the length
  // already belong to packet_length. With aes256-ctr and hmac-sha2-256, a 23-byte payload has
  // length 28 and the total is 4 + 28 + 32 = 64.
  size_t total = 4 + size_t{len} + rx.MacSize();
  if (wire.size() < total) return base::Fail("short");
  TRY(ByteView payload, rx.Open(seq, wire.first(total)));
  return Received{Bytes(payload.begin(), payload.end()), total};
}

// Bad lengths, bad padding and bad MACs must be indistinguishable by their error, so all those
// tests compare against this one message and code.
void ExpectMacFailure(const base::Error& e) {
  EXPECT_EQ(e.Message(), "ssh: MAC failure");
  EXPECT_TRUE(e.Is(base::ErrorCode::kProtocol));
}

TEST(PacketCipherTest, RoundTripEveryCipherAndMac) {
  // Covers the empty payload, both sides of a 16-byte block boundary, and large packets.
  const size_t sizes[] = {0, 1, 15, 16, 17, 1000, 32768, 256 * 1024};
  std::vector<Combo> combos = AllCombos();
  combos.push_back({"none", ""});
  for (const auto& c : combos) {
    SCOPED_TRACE(Name(c));
    auto tx = Make(c);
    auto rx = Make(c);
    ASSERT_TRUE(tx && rx);
    // Two passes through the sizes, the second across the sequence-number
    // wrap; all packets appended to one stream.
    std::vector<uint32_t> seqs;
    std::vector<Bytes> payloads;
    Bytes wire;
    uint32_t seq = 0;
    for (int pass = 0; pass < 2; ++pass) {
      // With eight sizes, the second pass uses 0xfffffffc to 0xffffffff for the first four
      // packets, then 0 to 3 for the rest.
      if (pass == 1) seq = 0xfffffffc;
      for (size_t n : sizes) {
        Bytes p(n);
        // The contents depend on position, size and pass, so packets returned in the wrong order
        // or shifted do not compare equal.
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + n + pass);
        size_t before = wire.size();
        tx->Seal(seq, p, wire);
        // Seal appends to wire, so the growth is this packet alone; removing the length field and
        // the MAC or tag leaves packet_length.
        size_t packet_length = wire.size() - before - 4 - tx->MacSize();
        EXPECT_EQ((packet_length + (LengthInAlignment(c) ? 4 : 0)) % Block(c), 0u);
        // The least a packet holds is the padding_length byte, the payload and 4 bytes of padding.
        // The next check caps padding at what alignment needs. For an empty payload under aes-ctr
        // with a plain HMAC, 5 bytes become 12, since 4 + 12 fills one 16-byte block.
        EXPECT_GE(packet_length, 1 + n + 4);
        EXPECT_LT(packet_length, 1 + n + 4 + Block(c));
        seqs.push_back(seq++);
        payloads.push_back(std::move(p));
      }
    }
    std::span<uint8_t> rest(wire);
    for (size_t i = 0; i < payloads.size(); ++i) {
      SCOPED_TRACE("seq " + std::to_string(seqs[i]) + " size " +
                   std::to_string(payloads[i].size()));
      // One receiver opens the whole stream in sending order. aes-ctr and AES-GCM carry state from
      // packet to packet, so skipping or reordering one would make the following ones fail.
      auto r = Receive(*rx, seqs[i], rest);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->payload, payloads[i]);
      rest = rest.subspan(r->used);
    }
    EXPECT_TRUE(rest.empty());
  }
}

TEST(PacketCipherTest, SealedPacketsDifferInPadding) {
  for (const auto& c : AllCombos()) {
    SCOPED_TRACE(Name(c));
    // Same keys, same sequence number: only the random padding differs.
    auto a = Make(c);
    // A second cipher rather than a second Seal on the first: aes-ctr and AES-GCM advance their
    // state with each packet, and the outputs would then differ even with equal padding.
    auto b = Make(c);
    Bytes wa, wb;
    a->Seal(3, base::AsBytes("payload"), wa);
    b->Seal(3, base::AsBytes("payload"), wb);
    EXPECT_NE(wa, wb);
  }
}

TEST(PacketCipherTest, AnyFlippedBitFails) {
  std::vector<Combo> combos = AllCombos();
  Bytes payload(40, 0x61);
  for (const auto& c : combos) {
    SCOPED_TRACE(Name(c));
    const uint32_t seq = 5;
    Bytes sealed;
    Make(c)->Seal(seq, payload, sealed);
    for (size_t i = 0; i < sealed.size(); ++i) {
      // The lowest and highest bit of each byte, covering length, body and MAC or tag.
      for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
        SCOPED_TRACE("byte " + std::to_string(i) + " bit " + std::to_string(bit));
        // Both the copy and the receiver are new for each flip, because decryption overwrites the
        // buffer and may advance the cipher's state.
        Bytes wire = sealed;
        wire[i] ^= bit;
        auto rx = Make(c);
        auto len = rx->DecryptLength(seq, std::span<uint8_t>(wire).first(rx->HeaderSize()));
        // Some flips in the length field are caught here already: 0x01 in its last byte breaks the
        // alignment. Others pass: 0x80 in the last byte turns 48 into 176, still a multiple of 16,
        // and then Open has to refuse.
        if (!len) {
          ExpectMacFailure(len.error());
          continue;
        }
        // A changed length makes the transport read a different amount.
        wire.resize(4 + size_t{*len} + rx->MacSize());
        auto opened = rx->Open(seq, wire);
        ASSERT_FALSE(opened);
        ExpectMacFailure(opened.error());
      }
    }
  }
}

TEST(PacketCipherTest, WrongSequenceNumberFails) {
  for (const auto& c : AllCombos()) {
    SCOPED_TRACE(Name(c));
    // AES-GCM orders packets by its invocation counter, not by seq.
    if (c.cipher.find("-gcm@") != std::string::npos) continue;
    Bytes wire;
    Make(c)->Seal(100, base::AsBytes("data"), wire);
    // With HMAC the length still decrypts correctly and Open refuses, as the MAC covers the
    // sequence number. With chacha20-poly1305 the number is the nonce, so the length itself
    // decrypts to something else. Keys and length are fixed, so the outcome does not vary between
    // runs despite the random padding.
    auto r = Receive(*Make(c), 101, wire);
    ASSERT_FALSE(r);
    ExpectMacFailure(r.error());
  }
}

TEST(PacketCipherTest, DecryptLengthRefusesBadLengths) {
  std::vector<Combo> combos = AllCombos();
  combos.push_back({"none", ""});
  for (const auto& c : combos) {
    SCOPED_TRACE(Name(c));
    const uint32_t seq = 9;
    Bytes sealed;
    Make(c)->Seal(seq, Bytes(100, 1), sealed);
    Bytes probe = sealed;
    auto rx = Make(c);
    // Decrypts a copy to learn the true length, since forge needs the sealed header untouched.
    auto good = rx->DecryptLength(seq, std::span<uint8_t>(probe).first(rx->HeaderSize()));
    ASSERT_TRUE(good);
    // Every mode encrypts the length, if at all, with a stream: XOR with the
    // difference forges any length.
    auto forge = [&](uint32_t len) {
      Bytes h(sealed.begin(), sealed.begin() + rx->HeaderSize());
      // The sealed bytes are keystream ^ good, so XOR with good ^ len leaves keystream ^ len. The
      // length is big-endian, hence the shifts 24, 16, 8, 0. For "none" the keystream is in effect
      // zero and the same arithmetic holds.
      uint32_t diff = len ^ *good;
      for (int i = 0; i < 4; ++i) h[i] ^= static_cast<uint8_t>(diff >> (24 - 8 * i));
      return h;
    };
    size_t extra = LengthInAlignment(c) ? 4 : 0;
    uint32_t block = static_cast<uint32_t>(Block(c));
    // Largest length not above n that meets the alignment rule. For n = 100 and block 16: with the
    // length field counted, 104 rounds down to 96 and gives 92; without it, the result is 96.
    auto aligned_down = [&](uint32_t n) { return static_cast<uint32_t>((n + extra) / block * block - extra); };
    uint32_t largest = aligned_down(kMaxPacketLength);
    // Several cases isolate one check. Zero is aligned when the length field is not counted, and
    // four is aligned for "none" (4 + 4 = 8), so a minimum has to refuse them. The step above the
    // largest aligned length keeps the alignment and breaks the upper limit alone.
    struct Case {
      const char* name;
      uint32_t len;
      bool ok;
    } cases[] = {
        {"zero", 0, false},
        {"one", 1, false},
        {"four", 4, false},
        {"misaligned by one", *good + 1, false},
        {"misaligned by four", *good + 4, false},
        {"misaligned by half a block", *good + block / 2, false},
        {"largest aligned", largest, true},
        {"next aligned above the limit", largest + block, false},
        {"limit plus one", kMaxPacketLength + 1, false},
        {"2^31-1", 0x7fffffff, false},
        {"2^31", 0x80000000, false},
        {"2^32-1", 0xffffffff, false},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      Bytes h = forge(k.len);
      // A new cipher per case, so that it stands at the same point of the keystream as the one
      // that sealed the header.
      auto r = Make(c)->DecryptLength(seq, h);
      if (k.ok) {
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, k.len);
      } else {
        ASSERT_FALSE(r);
        ExpectMacFailure(r.error());
      }
    }
  }
}

TEST(PacketCipherTest, BadPaddingFailsLikeAMac) {
  std::vector<Combo> combos = AllCombos();
  combos.push_back({"none", ""});
  for (const auto& c : combos) {
    SCOPED_TRACE(Name(c));
    // Both sizes are aligned for 8- and 16-byte blocks: 4 + 28 = 32 where the length field counts,
    // 32 where it does not. The length check therefore passes and the padding check decides.
    size_t body_len = LengthInAlignment(c) ? 28 : 32;
    struct Case {
      const char* name;
      size_t padding;
      bool ok;
    } cases[] = {
        {"no padding", 0, false},
        {"three bytes", 3, false},
        {"four bytes", 4, true},
        {"all but the padding_length byte", body_len - 1, true},
        {"padding_length equal to packet_length", body_len, false},
        {"255", 255, false},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      Bytes body(body_len, 0x33);
      // The first body byte is padding_length. The payload is what remains after it and the
      // padding, so a value equal to body_len claims one byte more than exists.
      body[0] = static_cast<uint8_t>(k.padding);
      auto tx = Make(c);
      Bytes wire;
      // SealBody takes the body as given, bad padding included, and protects it with a valid MAC
      // or tag, so authentication cannot be what fails. The reference cast throws if a cipher is
      // not a FramedCipher.
      dynamic_cast<ssh::crypto::internal::FramedCipher&>(*tx).SealBody(2, body, wire);
      auto r = Receive(*Make(c), 2, wire);
      if (k.ok) {
        ASSERT_TRUE(r) << r.error().Message();
        // For a 28-byte body, 4 bytes of padding leave 23 of payload, and 27 leave an empty
        // payload, which is still valid.
        EXPECT_EQ(r->payload.size(), body_len - 1 - k.padding);
      } else {
        ASSERT_FALSE(r);
        ExpectMacFailure(r.error());
      }
    }
  }
}

TEST(PacketCipherTest, ShortPacketsFail) {
  for (const auto& c : AllCombos()) {
    SCOPED_TRACE(Name(c));
    Bytes wire;
    Make(c)->Seal(0, {}, wire);
    // Nothing at all, less than a length field, and a packet lacking its last byte. Open is called
    // directly because Receive would stop at its own "short" check; Open has to check the size
    // itself.
    for (size_t n : {size_t{0}, size_t{3}, wire.size() - 1}) {
      Bytes cut(wire.begin(), wire.begin() + n);
      auto r = Make(c)->Open(0, cut);
      ASSERT_FALSE(r);
      ExpectMacFailure(r.error());
    }
  }
}

TEST(PacketCipherTest, FactoryRefusesUnknownNamesAndWrongKeySizes) {
  // Sized for aes128-ctr with hmac-sha2-256: a 16-byte key, a 16-byte IV and a 32-byte MAC key.
  // The cases below keep these keys and change the names, so for example aes256-ctr finds 16 key
  // bytes where it needs 32.
  DirectionKeys good = KeysFor({"aes128-ctr", "hmac-sha2-256"});
  struct Case {
    const char* name;
    std::string cipher, mac;
    DirectionKeys keys;
  } cases[] = {
      {"unknown cipher", "aes128-cbc", "hmac-sha2-256", good},
      {"unknown MAC", "aes128-ctr", "hmac-sha1", good},
      {"MAC missing", "aes128-ctr", "", good},
      {"short key", "aes256-ctr", "hmac-sha2-256", good},
      {"short MAC key", "aes128-ctr", "hmac-sha2-512", good},
      {"wrong IV size", "aes128-gcm@openssh.com", "", good},
      {"short chacha key", "chacha20-poly1305@openssh.com", "", good},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(NewPacketCipher(k.cipher, k.mac, k.keys));
  }
  // The control: the same keys are accepted under their own names, so the refusals above come from
  // what each case changed.
  EXPECT_TRUE(NewPacketCipher("aes128-ctr", "hmac-sha2-256", good));
  // An AEAD cipher ignores the MAC.
  EXPECT_TRUE(NewPacketCipher("aes128-gcm@openssh.com", "whatever",
                              KeysFor({"aes128-gcm@openssh.com", ""})));
}

TEST(PacketCipherTest, TablesAgreeWithPreferenceLists) {
  for (const auto& c : ssh::crypto::SupportedCiphers()) EXPECT_NE(ssh::crypto::FindCipher(c), nullptr) << c;
  for (const auto& m : ssh::crypto::SupportedMacs()) EXPECT_NE(ssh::crypto::FindMac(m), nullptr) << m;
  // A fixed count, so adding or removing a cipher has to be matched here. The next line likewise
  // pins the MAC that is listed first.
  EXPECT_EQ(ssh::crypto::SupportedCiphers().size(), 5u);
  EXPECT_EQ(ssh::crypto::SupportedMacs().front(), "hmac-sha2-256-etm@openssh.com");
}

// The OpenSSL IV mapping against RFC 8439 vectors, whose 96-bit nonces start
// with four zero bytes and so are also 64-bit nonces.
TEST(ChaChaLayoutTest, Rfc8439Vectors) {
  // Takes data by value, encrypts it in place and returns it. nonce8 must not exceed 8 bytes, the
  // size of the array it is copied into.
  auto run = [](ByteView key, uint64_t counter, ByteView nonce8, Bytes data) {
    std::array<uint8_t, 8> n{};
    std::copy(nonce8.begin(), nonce8.end(), n.begin());
    // The four leading zero bytes of the RFC's nonce are not passed: in the 64-bit layout they are
    // the upper half of the block counter, which is zero for the small counters used here.
    auto iv = ssh::crypto::internal::ChaChaIv(counter, n);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    // EXPECT rather than ASSERT, so that a failure still reaches the call that frees the context.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, data.data(), &outl, data.data(), static_cast<int>(data.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    return data;
  };
  // Section 2.4.2: encryption with block counter 1.
  std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  Bytes ct = run(Pattern(32, 0).view(), 1, Hex("0000004a00000000"), base::ToBytes(text));
  EXPECT_EQ(ct, Hex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab"
                    "8f593dabcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b6"
                    "5e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d"));
  // Section 2.6.2: the Poly1305 key is block 0 of the key stream.
  Bytes poly = run(Pattern(32, 0x80).view(), 0, Hex("0001020304050607"), Bytes(32));
  EXPECT_EQ(poly, Hex("8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646"));
}

// Packets composed independently (pyca/cryptography following the OpenSSH
// protocol notes and RFCs; paramiko 2.12 for aes-ctr with HMAC) from the
// keys of KeysFor: payload, then padding of a fixed byte.
TEST(PacketCipherTest, OpensPacketsOfIndependentImplementations) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  // 9 bytes here plus 14 characters make 23. Adding the padding_length byte and 4 of padding gives
  // 28, already aligned with the length field (32); the encrypt-then-MAC packet below leaves that
  // field out and pads to 32, its 0x20.
  Bytes paramiko_payload = Hex("5e000000070000000e");
  for (char ch : std::string("hello paramiko")) paramiko_payload.push_back(static_cast<uint8_t>(ch));
  struct Case {
    const char* name;
    Combo combo;
    std::vector<std::pair<uint32_t, const char*>> packets;  // seq, wire bytes
    Bytes payload;
  } cases[] = {
      {"chacha20-poly1305",
       {"chacha20-poly1305@openssh.com", ""},
       {{0, "c173cccb824a5ee7c420d227b676343787308d04ca217f9f3548c28b066bebe72180cf1db17a34c9fa66"
            "49ec60ab41490f34437eaf51d3bd34f1f41b5173d423b30f534d"}},
       base::ToBytes(fox)},
      {"chacha20-poly1305 with a large sequence number",
       {"chacha20-poly1305@openssh.com", ""},
       {{0x01020304, "e096b8ebac736d317704688a940b3971d4c5ccdc0945c72874c7c35d243cc9dc03bd96e4304b"
                     "683e18e13b14d254e981dd045abd29054c3ea98b05c1cd162b16b628a57c"}},
       base::ToBytes(fox)},
      {"aes128-gcm, two packets",
       {"aes128-gcm@openssh.com", ""},
       {{0, "000000300f210bb8d236588290a3fed2fb8615469287e7f2b94856781b548954fc6727d2315318c433e7"
            "6e1d95751193dc93abc51244e9400e176205772265186af85684"},
        {1, "00000030191616d609e87212ad6e5d9d1821ddd1bc977169bff721fe3e439ba145424f47724330ad0a84"
            "ad5acb8d6749eeca6ab6b4a729e5e5d079363aa08f69e587b5cb"}},
       base::ToBytes(fox)},
      {"aes256-ctr + hmac-sha2-256",
       {"aes256-ctr", "hmac-sha2-256"},
       {{7, "8c5b77e3b60d5e2cf2137fb15f4f6aea82575bf1239582adfbde1a718ba30fffbf9a3b5f6f8be99bd7f3"
            "329c5e3b5af5fe3b602a073a7ffb27799e3b89a6e47c6ddce077cd830dc96a0cd46e39f0784157aae8fc"
            "d66d06dc786e9686862192e7"},
        {8, "c8af8e7cb5614301b78dabd0cf4d50c0c501967a2a6aceb5b703060e97b24d59df9ada710fc16ed911c7"
            "67b34586e83fb48eca615d02be1b9abc2fc692fd0dc781febfa55d7e0e32fab4fc2fba47f3f17a4195b0"
            "948ed22f409b790406748a1f"}},
       base::ToBytes(fox)},
      {"aes256-ctr + hmac-sha2-512",
       {"aes256-ctr", "hmac-sha2-512"},
       {{7, "8c5b77e3b60d5e2cf2137fb15f4f6aea82575bf1239582adfbde1a718ba30fffbf9a3b5f6f8be99bd7f3"
            "329c5e3b5af5fe3b602a073a7ffb27799e3b89a6e47c35074453ab5aebde851c2bda0b441b3f6174f449"
            "d9ba22b7c3bc96032d0e8b2c921d226ba5a0f182c4bcb468295536a4203e73669d9d0d097d541b3bbf6d"
            "ac92"}},
       base::ToBytes(fox)},
      {"aes256-ctr + hmac-sha2-256-etm",
       {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
       {{7, "00000030880f1fba86284320b1092aba4e4b3de6d05e43e7239998b8abc74f738db55db0bd972c5f7782"
            "f6c29bf6278224056fc83e71024a994f8d06a9608841db73569a5c3e6c601712cf99058e44bbe3b5eda1"},
        {8, "00000030a03552157d1150c81e48e403a193c948e8c9e138855f5e09e78ffed6da430282c30684346"
            "66ddbb4b70d1c04bd9b376ce92ae5c4699cfd18c164a3b7a4d1660247bcbdc8fa604525e2e485c43837"
            "840f"}},
       base::ToBytes(fox)},
      {"aes256-ctr + hmac-sha2-512-etm",
       {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
       {{7, "00000030880f1fba86284320b1092aba4e4b3de6d05e43e7239998b8abc74f738db55db0bd972c5f7782"
            "f6c29bf6278224056fc89709e2d54687b9134e9794dfc528f4446a036ef106e3ca5ba881500364519e72"
            "16c03034bf98318aec341d4b82fa602f0f2f08784769cd56c8aa44aae0b63add"}},
       base::ToBytes(fox)},
      {"paramiko aes256-ctr + hmac-sha2-256",
       {"aes256-ctr", "hmac-sha2-256"},
       {{0, "8c5b77c3a2073649d2650ad83c2a22ed9c5443bf73929fb4b6dd0473fbd02f90c99691aabd0b0eeca4d5"
            "26f52978165cc41c21bac83f6dabed2ccc462632f4c7"}},
       paramiko_payload},
      {"paramiko aes256-ctr + hmac-sha2-256-etm",
       {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
       {{0, "00000020840577dfa65e3649d26c62bd504825a880595efe6e9a86badbb46f1cfbd02f9065aefd41f039"
            "55c334f6ec353fa1c80905bab72af88703a7c3ae8cfc29bc1acd"}},
       paramiko_payload},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DirectionKeys keys = KeysFor(k.combo);
    // The independent side used these key sizes.
    if (k.combo.cipher == "aes128-gcm@openssh.com") keys.iv = SecretBytes(Hex("000102030000000000000000"));
    if (!k.combo.mac.empty()) keys.mac_key = Pattern(keys.mac_key.size(), 0x40);
    // Shared by all packets of a case, so the second one also checks that the key stream or
    // invocation counter continues where the first left off.
    auto rx = Make(k.combo, keys);
    for (const auto& [seq, hex] : k.packets) {
      Bytes wire = Hex(hex);
      auto r = Receive(*rx, seq, wire);
      ASSERT_TRUE(r) << r.error().Message();
      // The recorded packet must be consumed exactly, which ties the decrypted length and MAC size
      // to the other implementation's.
      EXPECT_EQ(r->used, wire.size());
      EXPECT_EQ(r->payload, k.payload);
    }
  }
}

// The invocation counter is the last 8 bytes of the nonce, big-endian, and
// advances once per packet whatever the sequence number.
TEST(AesGcmTest, InvocationCounterIncrements) {
  Combo c{"aes128-gcm@openssh.com", ""};
  struct Case {
    const char* name;
    const char* iv;
    const char* next;
  } cases[] = {
      {"plain increment", "a1a2a3a4000000000000000f", "a1a2a3a40000000000000010"},
      {"carry across 32 bits", "a1a2a3a400000000ffffffff", "a1a2a3a40000000100000000"},
      {"wrap without touching the fixed field", "a1a2a3a4ffffffffffffffff",
       "a1a2a3a40000000000000000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DirectionKeys keys = KeysFor(c);
    keys.iv = SecretBytes(Hex(k.iv));
    DirectionKeys next_keys = KeysFor(c);
    next_keys.iv = SecretBytes(Hex(k.next));
    auto tx = Make(c, keys);
    Bytes first, second;
    tx->Seal(10, base::AsBytes("one"), first);
    // The same sequence number again, so a difference in nonce between the two packets can come
    // from the counter alone.
    tx->Seal(10, base::AsBytes("two"), second);
    // This receiver starts at the expected next nonce and has never seen the first packet. Opening
    // the second proves that one Seal moved the sender from iv to next, including the carry from
    // 00000000ffffffff to 0000000100000000.
    auto r = Receive(*Make(c, next_keys), 10, second);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->payload, base::ToBytes("two"));
    EXPECT_FALSE(Receive(*Make(c, keys), 10, second));
  }
}

}  // namespace
