// Key agreement (X25519, ECDH on the NIST curves), the mpint form of K, the
// exchange hash and the key derivation.
#include "ssh/kex/kex_method.h"

#include <gtest/gtest.h>

#include <string>

#include "ssh/kex/kex_internal.h"
#include "ssh/wire/codec.h"

namespace {

using base::Bytes;
using base::ByteView;
using base::SecretBytes;
using ssh::crypto::HashAlg;

Bytes Hex(std::string_view h) {
  Bytes out;
  // Two digits make one byte, so "7f01" gives 7f, 01. A last odd digit is left out, an empty
  // string gives no bytes, and std::stoi throws when a pair does not begin with a hex digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Copies the secret into plain Bytes so that the checks can compare and print it.
Bytes ToBytes(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

// The sizes follow from the encodings: an X25519 value is 32 bytes, and an uncompressed point is
// one prefix byte and two coordinates. For P-521 a coordinate takes 66 bytes, as 521 bits do not
// fit in 65, so the total is 1 + 2 * 66 = 133.
TEST(KexMethodTest, TableNamesAndHashes) {
  struct Case {
    const char* name;
    HashAlg hash;
    size_t public_size;
  } cases[] = {
      {"curve25519-sha256", HashAlg::kSha256, 32},
      {"curve25519-sha256@libssh.org", HashAlg::kSha256, 32},
      {"ecdh-sha2-nistp256", HashAlg::kSha256, 65},
      {"ecdh-sha2-nistp384", HashAlg::kSha384, 97},
      {"ecdh-sha2-nistp521", HashAlg::kSha512, 133},
  };
  std::vector<std::string> names;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    names.push_back(k.name);
    auto m = ssh::kex::NewKexMethod(k.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Hash(), k.hash);
    EXPECT_EQ(m->PublicValue().size(), k.public_size);
  }
  // The vectors are compared in order, so the rows above must stand in the order of
  // SupportedKex(). That order is part of the check because SSH name lists express preference.
  EXPECT_EQ(ssh::kex::SupportedKex(), names);
  EXPECT_EQ(ssh::kex::NewKexMethod("diffie-hellman-group1-sha1"), nullptr);
  // The marker ext-info-c travels in the same KEXINIT list as the methods, but it names no method
  // and must not produce one.
  EXPECT_EQ(ssh::kex::NewKexMethod("ext-info-c"), nullptr);
}

// The keys are random, so the shapes of K come by chance. The top bit is set in about half of the
// X25519, P-256 and P-384 secrets, while a zero first byte turns up about once in 256. On P-521
// the first of the 66 bytes holds a single bit and is zero about half the time.
TEST(KexMethodTest, BothSidesDeriveTheSameSecret) {
  for (const auto& name : ssh::kex::SupportedKex()) {
    SCOPED_TRACE(name);
    // Many rounds, so that secrets with a leading zero byte or a set top bit
    // occur on the way.
    for (int round = 0; round < 50; ++round) {
      auto a = ssh::kex::NewKexMethod(name);
      auto b = ssh::kex::NewKexMethod(name);
      auto ka = a->SharedSecret(b->PublicValue());
      auto kb = b->SharedSecret(a->PublicValue());
      ASSERT_TRUE(ka) << ka.error().Message();
      ASSERT_TRUE(kb) << kb.error().Message();
      EXPECT_EQ(ToBytes(*ka), ToBytes(*kb));
      // A well-formed mpint: the reader accepts it and nothing is left over.
      ssh::wire::Reader r(ka->view());
      auto v = r.Mpint("K");
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_TRUE(r.Empty());
    }
  }
}

TEST(Curve25519Test, Rfc7748Vector) {
  // Fixed private keys replace the random ones, so the results can be compared with published
  // values. The public values are checked first: if a key were read wrongly, it would show there
  // and not only in the secret.
  auto alice = ssh::kex::internal::NewCurve25519WithPrivate(
      Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = ssh::kex::internal::NewCurve25519WithPrivate(
      Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(alice->PublicValue(),
            Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bob->PublicValue(),
            Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  auto k = alice->SharedSecret(bob->PublicValue());
  ASSERT_TRUE(k) << k.error().Message();
  // The 32 bytes as a big-endian integer; the top bit is clear, no padding.
  EXPECT_EQ(ToBytes(*k),
            Hex("000000204a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
}

// The 32-byte values are points of small order, some in a second spelling. Multiplied by a private
// key they all give zero, so K would not depend on our key at all. X25519 ignores the top bit and
// reduces modulo p, so p counts as zero and p+1 as one. Comparing only with the plain spellings
// would let those through. The last three rows fail on length alone.
TEST(Curve25519Test, RefusesLowOrderAndMalformedPeerValues) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"zero", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"one", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"order 8 (a)", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"},
      {"order 8 (b)", "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"},
      {"p-1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"p+1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"zero with the top bit set", "0000000000000000000000000000000000000000000000000000000000000080"},
      {"p+1 with the top bit set", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {"empty", ""},
      {"31 bytes", "09000000000000000000000000000000000000000000000000000000000000"},
      {"33 bytes", "090000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto m = ssh::kex::NewKexMethod("curve25519-sha256");
    auto r = m->SharedSecret(Hex(k.value));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorCode::kProtocol));
  }
}

TEST(EcdhTest, RefusesBadPoints) {
  auto p256 = ssh::kex::NewKexMethod("ecdh-sha2-nistp256");
  auto p384 = ssh::kex::NewKexMethod("ecdh-sha2-nistp384");
  Bytes good = ssh::kex::NewKexMethod("ecdh-sha2-nistp256")->PublicValue();
  Bytes off_curve = good;
  // Changing the low bit of y keeps the length and the prefix intact, so only a check of the curve
  // equation can catch it.
  off_curve.back() ^= 1;
  Bytes compressed(good.begin(), good.begin() + 33);
  // The prefix carries the true parity of y, so this is a correct short form of a real point, 1 +
  // 32 bytes. It is refused for its form, not for its value; the hybrid form below is built in the
  // same way.
  compressed[0] = 0x02 | (good.back() & 1);
  Bytes hybrid = good;
  hybrid[0] = 0x06 | (good.back() & 1);
  Bytes zeros(65, 0);
  zeros[0] = 0x04;
  // x = p, the field prime, with the y of a real point.
  Bytes x_is_p = good;
  // Modulo p this x equals 0, so the coordinate has to be compared with p before any reduction.
  Bytes prime = Hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  std::copy(prime.begin(), prime.end(), x_is_p.begin() + 1);
  struct Case {
    const char* name;
    Bytes value;
  } cases[] = {
      {"off the curve", off_curve},
      {"a P-384 point", p384->PublicValue()},
      {"infinity", Bytes{0x00}},
      {"compressed", compressed},
      {"hybrid encoding", hybrid},
      {"origin", zeros},
      {"x out of the field", x_is_p},
      {"empty", {}},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = p256->SharedSecret(k.value);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorCode::kProtocol));
  }
  // And the method still works with a good point afterwards.
  EXPECT_TRUE(p256->SharedSecret(good));
}

// An mpint is a four-byte length and the shortest big-endian form, with a zero byte in front when
// the top bit would read as a sign. So 0000ff01 loses two zero bytes, gains one because ff has its
// top bit set, and is written as length 3 and 00ff01.
TEST(SharedSecretTest, MpintEncoding) {
  struct Case {
    const char* name;
    const char* magnitude;
    const char* mpint;
  } cases[] = {
      {"top bit clear", "7f01", "000000027f01"},
      {"top bit set gets a zero byte", "8001", "00000003008001"},
      {"leading zeros dropped", "00007f01", "000000027f01"},
      {"leading zeros dropped, then top bit set", "0000ff01", "0000000300ff01"},
      {"zero is empty", "000000", "00000000"},
      {"nothing is empty", "", "00000000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ToBytes(ssh::kex::internal::EncodeSharedSecret(Hex(k.magnitude))), Hex(k.mpint));
  }
}

TEST(KeyDerivationTest, ExtendsWithEarlierBlocks) {
  // The magnitude starts with 80, so its mpint gains a zero byte: 4 + 1 + 10 = 15 bytes. All 15 go
  // into the hashes below, length included.
  SecretBytes k = ssh::kex::internal::EncodeSharedSecret(Hex("80112233445566778899"));
  Bytes h = ssh::crypto::Digest(HashAlg::kSha256, base::AsBytes("exchange hash"));
  Bytes sid = ssh::crypto::Digest(HashAlg::kSha256, base::AsBytes("session id"));
  // Every block hashes K and H first and differs only in what follows: the letter and session
  // identifier for the first block, the earlier output for later ones.
  auto hash = [&](std::vector<ByteView> parts) {
    Bytes all(k.view().begin(), k.view().end());
    all.insert(all.end(), h.begin(), h.end());
    for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
    return ssh::crypto::Digest(HashAlg::kSha256, all);
  };
  const uint8_t letter = 'C';
  Bytes k1 = hash({ByteView(&letter, 1), sid});
  Bytes k2 = hash({k1});
  Bytes k1k2 = k1;
  k1k2.insert(k1k2.end(), k2.begin(), k2.end());
  // The third block hashes K1 and K2 together. Feeding it K2 alone would go unnoticed up to 64
  // bytes of output.
  Bytes k3 = hash({k1k2});
  Bytes expected = k1k2;
  expected.insert(expected.end(), k3.begin(), k3.end());

  // A SHA-256 block is 32 bytes. 16 cuts the first block, 32 uses it up, 33 needs one byte of the
  // second, 64 fills two, 80 cuts the third and 96 uses all three.
  for (size_t len : {size_t{16}, size_t{32}, size_t{33}, size_t{64}, size_t{80}, size_t{96}}) {
    SCOPED_TRACE(len);
    SecretBytes out = ssh::kex::DeriveKey(HashAlg::kSha256, k, h, 'C', sid, len);
    EXPECT_EQ(ToBytes(out), Bytes(expected.begin(), expected.begin() + len));
  }
  // The letter and the session identifier matter.
  EXPECT_NE(ToBytes(ssh::kex::DeriveKey(HashAlg::kSha256, k, h, 'D', sid, 32)), k1);
  // H stands in for the session identifier here. In a first exchange the two are equal, but after
  // a re-key they differ, so mixing them up would break keys only then.
  EXPECT_NE(ToBytes(ssh::kex::DeriveKey(HashAlg::kSha256, k, h, 'C', h, 32)), k1);
}

TEST(ExchangeHashTest, StringsThenTheMpintAsIs) {
  auto a = ssh::kex::NewKexMethod("curve25519-sha256");
  auto b = ssh::kex::NewKexMethod("curve25519-sha256");
  auto k = a->SharedSecret(b->PublicValue());
  ASSERT_TRUE(k);
  // Arbitrary bytes are enough, since the hash takes both KEXINIT payloads and the host key as
  // opaque strings.
  Bytes ic = {20, 1, 2}, is = {20, 3}, ks = {0, 0, 0, 1, 'x'};
  Bytes h = ssh::kex::ExchangeHash(HashAlg::kSha256, "SSH-2.0-a", "SSH-2.0-b", ic, is, ks,
                                   a->PublicValue(), b->PublicValue(), *k);
  ssh::wire::Writer w;
  w.String(std::string_view("SSH-2.0-a")).String(std::string_view("SSH-2.0-b"));
  w.String(ByteView(ic)).String(ByteView(is)).String(ByteView(ks));
  // K is appended with Raw because it already starts with its own length; String would put a
  // second one in front. The client's value precedes the server's, as with the versions and the
  // KEXINITs.
  w.String(ByteView(a->PublicValue())).String(ByteView(b->PublicValue())).Raw(k->view());
  EXPECT_EQ(h, ssh::crypto::Digest(HashAlg::kSha256, w.Data()));
}

}  // namespace
