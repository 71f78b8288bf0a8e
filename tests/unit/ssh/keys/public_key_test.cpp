// Public-key blobs and signatures: malformed blobs, refused algorithms,
// mutated signatures, and SSHSIG signatures exchanged with ssh-keygen -Y in
// both directions as an independent check of signing and verification.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "ssh/crypto/hash.h"
#include "ssh/keys/public_key.h"
#include "ssh/keys/signer.h"
#include "ssh/wire/codec.h"
#include "keygen_tool.h"

namespace ssh::keys {
namespace {

using keytest::Shell;
using keytest::Sh;

// Checks public-key parsing, signature verification, base64 and fingerprints with keys generated
// afresh on each run. Small builders write wire blobs field by field, so a test can put one wrong
// value among otherwise valid ones and tie the refusal to it. The last two tests run ssh-keygen in
// a temporary directory and compare its files and exit codes with this library's results, passing
// SSHSIG text through Armor and Dearmor. The tests share no state, and each generates its own
// keys.
std::shared_ptr<Signer> MustGenerate(KeyKind k) {
  auto s = GenerateKey(k);
  // ADD_FAILURE records the error but does not stop the test, so callers must still assert that
  // the returned pointer is not null before using it.
  if (!s) ADD_FAILURE() << s.error().Message();
  return s ? *s : nullptr;
}

// Two length-prefixed strings, a name and then raw bytes. An ed25519 public key blob has the same
// shape, so the parse tests use this for keys as well as for signatures.
Bytes SigBlob(std::string_view alg, ByteView sig) {
  wire::Writer w;
  w.String(alg).String(sig);
  return w.Take();
}

TEST(PublicKeyParseTest, MalformedBlobsAreRefused) {
  auto ed = MustGenerate(KeyKind::kEd25519);
  auto p256 = MustGenerate(KeyKind::kEcdsaP256);
  auto p384 = MustGenerate(KeyKind::kEcdsaP384);
  auto rsa = MustGenerate(KeyKind::kRsa2048);
  ASSERT_TRUE(ed && p256 && p384 && rsa);

  // The fields of the real keys, to rebuild variants.
  wire::Reader r384(p384->Public()->Blob());
  // Fields are read strictly in order, so the type and curve name have to be consumed before the
  // point can be reached.
  ASSERT_TRUE(r384.Text("t") && r384.Text("c"));
  auto q384 = r384.String("q");
  ASSERT_TRUE(q384);
  Bytes point384(q384->begin(), q384->end());
  wire::Reader r256(p256->Public()->Blob());
  ASSERT_TRUE(r256.Text("t") && r256.Text("c"));
  auto q256v = r256.String("q");
  ASSERT_TRUE(q256v);
  Bytes point256(q256v->begin(), q256v->end());
  wire::Reader rr(rsa->Public()->Blob());
  ASSERT_TRUE(rr.Text("t") && rr.Mpint("e"));
  auto nv = rr.Mpint("n");
  ASSERT_TRUE(nv);
  Bytes n(nv->begin(), nv->end());

  // Type, curve name and point are separate arguments so that the cases can make them disagree
  // with one another.
  auto ecBlob = [](std::string_view type, std::string_view curve, ByteView q) {
    wire::Writer w;
    w.String(type).String(curve).String(q);
    return w.Take();
  };
  // Both numbers are given as plain big-endian magnitudes, without the sign byte an mpint may
  // need.
  auto rsaBlob = [](ByteView e, ByteView mod) {
    wire::Writer w;
    w.String("ssh-rsa").MpintFromUnsigned(e).MpintFromUnsigned(mod);
    return w.Take();
  };
  // The last byte belongs to y. For a given x the curve holds only y and p - y, so flipping the
  // lowest bit of y takes the point off the curve, apart from a negligible chance.
  Bytes off_curve = point256;
  off_curve.back() ^= 1;
  // An uncompressed P-256 point is 65 bytes: a tag, 32 bytes of x and 32 of y. The first 33 bytes
  // are thus tag and x, and the tag becomes 2 or 3 by the parity of y. The result correctly
  // encodes the real key, so only its compressed form can be the reason for refusal.
  Bytes compressed(point256.begin(), point256.begin() + 33);
  compressed[0] = 0x02 | (point256.back() & 1);
  // 2049 bytes with a top byte of 1 make 2048 * 8 + 1 = 16385 bits. The last byte is 1 to keep the
  // modulus odd, so that evenness cannot be what gets it refused.
  Bytes huge_n(16384 / 8 + 1, 0);
  huge_n[0] = 1;
  huge_n.back() = 1;
  // 1023 / 8 + 1 is 128 bytes, and a top byte of 0x7f clears the highest bit, which leaves 1023
  // bits.
  Bytes small_n(1023 / 8 + 1, 0xff);
  small_n[0] = 0x7f;
  // RSA below 2048 bits is no longer trusted, though ssh-keygen makes it.
  Bytes n1024(1024 / 8, 0xff);
  // 256 bytes with the top bit cleared: 2047 bits, one short of the 2048 bits the generated key
  // has.
  Bytes n2047(2048 / 8, 0xff);
  n2047[0] = 0x7f;

  struct Case {
    const char* name;
    Bytes blob;
  };
  Bytes trailing = ed->Public()->Blob();
  trailing.push_back(0);
  // Each RSA case pairs one bad number with a good one: the exponent cases use the real modulus,
  // and the modulus cases use the bytes 1, 0, 1, which are 65537. The bytes 1, 0, 0 are 65536, an
  // even exponent.
  std::vector<Case> cases = {
      {"trailing byte", trailing},
      {"ed25519 31 bytes", SigBlob("ssh-ed25519", Bytes(31, 7))},
      {"ed25519 33 bytes", SigBlob("ssh-ed25519", Bytes(33, 7))},
      {"curve name differs from type", ecBlob("ecdsa-sha2-nistp256", "nistp384", point384)},
      {"P-384 point under nistp256", ecBlob("ecdsa-sha2-nistp256", "nistp256", point384)},
      {"point off the curve", ecBlob("ecdsa-sha2-nistp256", "nistp256", off_curve)},
      {"compressed point", ecBlob("ecdsa-sha2-nistp256", "nistp256", compressed)},
      {"point at infinity", ecBlob("ecdsa-sha2-nistp256", "nistp256", Bytes{0})},
      {"rsa e = 2^24 + 1", rsaBlob(Bytes{1, 0, 0, 1}, n)},
      {"rsa e even", rsaBlob(Bytes{1, 0, 0}, n)},
      {"rsa e = 1", rsaBlob(Bytes{1}, n)},
      {"rsa 16385-bit modulus", rsaBlob(Bytes{1, 0, 1}, huge_n)},
      {"rsa 1023-bit modulus", rsaBlob(Bytes{1, 0, 1}, small_n)},
      {"rsa 1024-bit modulus", rsaBlob(Bytes{1, 0, 1}, n1024)},
      {"rsa 2047-bit modulus", rsaBlob(Bytes{1, 0, 1}, n2047)},
      {"unknown type", SigBlob("ssh-foo", Bytes(32, 7))},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = PublicKey::Parse(c.blob);
    EXPECT_FALSE(k);
  }
  // Every truncation of a valid blob fails.
  for (const auto& s : {ed, p256, rsa}) {
    const Bytes& b = s->Public()->Blob();
    // Shows that the whole blob parses; without this the truncation loop would also pass for a key
    // that is refused at any length.
    ASSERT_TRUE(PublicKey::Parse(b));
    // Starts at the empty blob and stops one byte short of the full length.
    for (size_t len = 0; len < b.size(); ++len)
      EXPECT_FALSE(PublicKey::Parse(ByteView(b.data(), len))) << s->Public()->Type() << " cut at " << len;
  }
}

// A certificate blob built by hand (PROTOCOL.certkeys) for an ed25519 key.
Bytes CertBlob(ByteView ed25519_plain_blob, ByteView signature_key, std::string_view key_id = "id") {
  // Takes the bare key out of the plain blob, because a certificate carries it as a field of its
  // own, without the inner type name.
  wire::Reader r(ed25519_plain_blob);
  (void)r.Text("type");
  auto pk = r.String("pk");
  wire::Writer w;
  // The values after the key are serial 1, certificate type 1 (user), the key id, no principals, a
  // validity from 0 to the largest 64-bit time, then empty critical options, extensions and
  // reserved field. The signature is not written here; the caller has to append it.
  w.String("ssh-ed25519-cert-v01@openssh.com")
      .String(Bytes(32, 9))
      .String(*pk)
      .Uint64(1)
      .Uint32(1)
      .String(key_id)
      .String(std::string_view())
      .Uint64(0)
      .Uint64(~uint64_t{0})
      .String(std::string_view())
      .String(std::string_view())
      .String(std::string_view())
      .String(signature_key);
  return w.Take();
}

TEST(PublicKeyParseTest, CertificateSignatureKeyMustBePlain) {
  auto user = MustGenerate(KeyKind::kEd25519);
  auto ca = MustGenerate(KeyKind::kEd25519);
  ASSERT_TRUE(user && ca);
  // Signed correctly, so only the nesting can be the reason for refusal.
  auto sign = [&](Bytes tbs) {
    auto sig = ca->Sign(tbs, "ssh-ed25519");
    wire::Writer w;
    // The certificate body goes in raw because its fields are already encoded; a length prefix
    // would shift them all. The signature covers every byte before it.
    w.Raw(tbs).String(*sig);
    return w.Take();
  };
  Bytes good = sign(CertBlob(user->Public()->Blob(), ca->Public()->Blob()));
  auto cert = PublicKey::Parse(good);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_TRUE((*cert)->IsCertificate());
  // The key inside the certificate must equal the user's plain key, not the CA's.
  EXPECT_EQ((*cert)->Underlying(), *user->Public());
  EXPECT_TRUE(VerifyCertificateSignature(**cert));

  // Here the signature key field holds the complete certificate made above instead of the CA's
  // plain key blob.
  Bytes nested = sign(CertBlob(user->Public()->Blob(), good));
  auto bad = PublicKey::Parse(nested);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("certificate"), std::string::npos) << bad.error().Message();

  // A changed field breaks the CA signature but not the parse.
  Bytes tampered = good;
  // Each 4 is a length prefix: type name, nonce and key take 36 bytes each, which makes 108, then
  // 8 for the serial, 4 for the certificate type and 4 for the length of the key id, so the id
  // starts at 124. The next assertion catches a change of layout in CertBlob.
  size_t at = 4 + 32 + 4 + 32 + 4 + 32 + 8 + 4 + 4;  // first byte of the key id
  ASSERT_EQ(tampered[at], 'i');
  tampered[at] = 'j';
  auto t = PublicKey::Parse(tampered);
  ASSERT_TRUE(t);
  EXPECT_FALSE(VerifyCertificateSignature(**t));
}

TEST(VerifyTest, RefusesShaOneAndForeignAlgorithms) {
  // A valid PKCS #1 v1.5 SHA-1 signature, made directly with OpenSSL.
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  ASSERT_NE(raw, nullptr);
  std::shared_ptr<EVP_PKEY> pkey(raw, crypto::PkeyFree{});
  auto pub = PublicKey::FromPkey(pkey);
  ASSERT_TRUE(pub);
  std::string data = "exchange hash";
  crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, pkey.get()), 1);
  size_t len = 0;
  // With a null output buffer this call only reports the size needed; the second call writes the
  // signature and sets the length.
  ASSERT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, base::AsBytes(data).data(), data.size()), 1);
  Bytes sig(len);
  ASSERT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, base::AsBytes(data).data(), data.size()), 1);
  auto r = (*pub)->Verify(base::AsBytes(data), SigBlob("ssh-rsa", sig));
  ASSERT_FALSE(r);
  // The message must name the algorithm, which shows that the refusal is about ssh-rsa and not
  // about some other failure.
  EXPECT_NE(r.error().Message().find("ssh-rsa"), std::string::npos) << r.error().Message();
  // The same bytes under a SHA-2 name do not verify either.
  EXPECT_FALSE((*pub)->Verify(base::AsBytes(data), SigBlob("rsa-sha2-256", sig)));

  auto ed = MustGenerate(KeyKind::kEd25519);
  auto p256 = MustGenerate(KeyKind::kEcdsaP256);
  auto p384 = MustGenerate(KeyKind::kEcdsaP384);
  ASSERT_TRUE(ed && p256 && p384);
  auto edsig = ed->Sign(base::AsBytes(data), "ssh-ed25519");
  ASSERT_TRUE(edsig);
  // Unwraps the signature blob to its raw bytes so that they can be wrapped again under other
  // names.
  wire::Reader er(*edsig);
  (void)er.Text("alg");
  auto ed_raw = er.String("sig");
  ASSERT_TRUE(ed_raw);
  Bytes raw_ed(ed_raw->begin(), ed_raw->end());
  // The right bytes under another name, and a P-256 signature for a P-384 key.
  EXPECT_FALSE(ed->Public()->Verify(base::AsBytes(data), SigBlob("ecdsa-sha2-nistp256", raw_ed)));
  EXPECT_FALSE(ed->Public()->Verify(base::AsBytes(data), SigBlob("ssh-dss", raw_ed)));
  auto psig = p256->Sign(base::AsBytes(data), "ecdsa-sha2-nistp256");
  ASSERT_TRUE(psig);
  EXPECT_FALSE(p384->Public()->Verify(base::AsBytes(data), *psig));
  // The same signature passes with its own key, so the refusal just above comes from the key and
  // not from a broken signature.
  EXPECT_TRUE(p256->Public()->Verify(base::AsBytes(data), *psig));
  // Trailing bytes after the signature blob.
  Bytes longer = *psig;
  longer.push_back(0);
  EXPECT_FALSE(p256->Public()->Verify(base::AsBytes(data), longer));
  // ECDSA r = 0.
  wire::Writer zero;
  // An mpint of length zero encodes the number 0, so this is r = 0 followed by s = 1.
  zero.Uint32(0).MpintFromUnsigned(Bytes{1});
  EXPECT_FALSE(p256->Public()->Verify(base::AsBytes(data), SigBlob("ecdsa-sha2-nistp256", zero.Data())));
}

TEST(VerifyTest, MutatedSignaturesNeverVerify) {
  std::string data = "signed data";
  for (KeyKind k : {KeyKind::kEd25519, KeyKind::kEcdsaP256, KeyKind::kEcdsaP521, KeyKind::kRsa2048}) {
    auto s = MustGenerate(k);
    ASSERT_TRUE(s);
    SCOPED_TRACE(s->Public()->Type());
    auto sig = s->Sign(base::AsBytes(data), s->Algorithms().front());
    ASSERT_TRUE(sig);
    ASSERT_TRUE(s->Public()->Verify(base::AsBytes(data), *sig));
    int verified = 0;
    // Flips one bit at a time over the whole blob, including the length prefixes and the algorithm
    // name, not just the raw signature. Bit 10, for example, is byte 1 with mask 4.
    for (size_t bit = 0; bit < sig->size() * 8; ++bit) {
      Bytes m = *sig;
      m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      if (s->Public()->Verify(base::AsBytes(data), m)) ++verified;
    }
    for (size_t len = 0; len < sig->size(); ++len)
      if (s->Public()->Verify(base::AsBytes(data), ByteView(sig->data(), len))) ++verified;
    // Successes are counted and checked once per key type, which gives one failure with a total
    // instead of one for every bit.
    EXPECT_EQ(verified, 0);
  }
}

TEST(VerifyTest, ShortRsaSignatureIsPadded) {
  auto s = MustGenerate(KeyKind::kRsa2048);
  ASSERT_TRUE(s);
  // About one signature in 256 starts with a zero byte.
  for (int i = 0; i < 20000; ++i) {
    // The message has to change each time: this RSA scheme is deterministic, so signing the same
    // text again would give the same first byte.
    std::string data = "message " + std::to_string(i);
    auto sig = s->Sign(base::AsBytes(data), "rsa-sha2-256");
    ASSERT_TRUE(sig);
    wire::Reader r(*sig);
    (void)r.Text("alg");
    auto raw = r.String("sig");
    ASSERT_TRUE(raw);
    // The signer must keep leading zeros and emit the full 256 bytes of a 2048-bit key; the
    // shortened form below is made by hand.
    ASSERT_EQ(raw->size(), 256u);
    if ((*raw)[0] != 0) continue;
    // Drops the zero byte, which leaves 255 bytes with the same numeric value. The verifier has to
    // accept that length too.
    Bytes shortened(raw->begin() + 1, raw->end());
    EXPECT_TRUE(s->Public()->Verify(base::AsBytes(data), SigBlob("rsa-sha2-256", shortened)));
    return;
  }
  FAIL() << "no signature with a leading zero byte";
}

TEST(Base64Test, StrictDecoding) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  };
  // "Zh==" and "Zm9=" have the right length and padding, but their last letter carries bits that
  // belong to no output byte: h is 33, whose low four bits are 0001, where g is 32 with zeros
  // there. Accepting them would give one value several spellings. The expected output is read only
  // for the accepted rows.
  const Case cases[] = {
      {"", true, ""},         {"Zg==", true, "f"},    {"Zm8=", true, "fo"},   {"Zm9v", true, "foo"},
      {"Zm9vYg==", true, "foob"},
      {"Zg", false, ""},      {"Zg=", false, ""},     {"Zh==", false, ""},    {"Zm9=", false, ""},
      {"Zg==Zg==", false, ""}, {"Z===", false, ""},   {"Zm 9v", false, ""},  {"Zm9v\n", false, ""},
      {"Zm-v", false, ""},    {"=Zm9", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Base64Decode(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(base::AsText(*r), c.out);
      // Encoding the result must give back the exact input, so each accepted text is the one
      // spelling of its bytes.
      EXPECT_EQ(Base64Encode(*r), c.in);
    }
  }
}

// SSHSIG (OpenSSH PROTOCOL.sshsig): a normal SSH signature over a
// wrapper of the message hash.
constexpr std::string_view kSshsigMagic = "SSHSIG";

// Rebuilds the bytes that are actually signed: the magic without a length prefix, the namespace,
// an empty reserved string, the hash name and the SHA-512 digest of the message. Unlike the
// signature file, it holds neither version nor public key.
Bytes SshsigSignedData(std::string_view ns, ByteView message) {
  wire::Writer w;
  w.Raw(base::AsBytes(kSshsigMagic))
      .String(ns)
      .String(std::string_view())
      .String("sha512")
      .String(crypto::Digest(crypto::HashAlg::kSha512, message));
  return w.Take();
}

// Breaks the base64 into lines of 70 characters; 150 characters give lines of 70, 70 and 10.
std::string Armor(ByteView blob) {
  std::string b64 = Base64Encode(blob);
  std::string out = "-----BEGIN SSH SIGNATURE-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END SSH SIGNATURE-----\n";
}

// Takes the text between the first line break and the END marker and strips the line breaks, which
// Base64Decode refuses. Text that does not decode gives empty bytes.
Bytes Dearmor(const std::string& text) {
  std::string b64;
  size_t start = text.find('\n') + 1;
  size_t end = text.find("-----END");
  for (char c : text.substr(start, end - start))
    if (c != '\n') b64.push_back(c);
  auto r = Base64Decode(b64);
  return r ? *r : Bytes{};
}

TEST(SshsigInteropTest, SignaturesCrossCheckWithSshKeygen) {
  REQUIRE_TOOL("ssh-keygen");
  keytest::TempDir dir;
  struct Row {
    const char* args;
  };
  // The last row writes its private key as PEM, so ParsePrivateKey is tried on that format as well
  // as on ssh-keygen's default one.
  const char* rows[] = {"-t ed25519", "-t ecdsa -b 256", "-t ecdsa -b 384", "-t ecdsa -b 521",
                        "-t rsa -b 2048", "-t rsa -b 3072 -m PEM"};
  std::string msg_path = dir.File("msg");
  std::string message = "tunnel handshake transcript\n";
  keytest::WriteFile(msg_path, message);
  int i = 0;
  for (const char* args : rows) {
    SCOPED_TRACE(args);
    std::string key = dir.File("k" + std::to_string(i++));
    // The empty passphrase keeps ssh-keygen from prompting, which would stall the test.
    ASSERT_EQ(Shell("ssh-keygen -q " + std::string(args) + " -N '' -f " + Sh(key)), 0);
    auto signer = ParsePrivateKey(base::AsBytes(keytest::ReadFile(key)));
    ASSERT_TRUE(signer) << signer.error().Message();
    auto pub = (*signer)->Public();

    // ssh-keygen signs, we verify.
    std::filesystem::remove(msg_path + ".sig");
    // The signature is written to msg.sig, the same path for every key. The old file is removed
    // beforehand so that a leftover cannot be taken for this key's signature.
    ASSERT_EQ(Shell("ssh-keygen -Y sign -f " + Sh(key) + " -n tunnel " + Sh(msg_path)), 0);
    Bytes blob = Dearmor(keytest::ReadFile(msg_path + ".sig"));
    wire::Reader r(blob);
    auto magic = r.Raw(6, "magic");
    ASSERT_TRUE(magic);
    EXPECT_EQ(base::AsText(*magic), kSshsigMagic);
    EXPECT_EQ(*r.Uint32("version"), 1u);
    auto sig_pub = r.String("publickey");
    ASSERT_TRUE(sig_pub);
    // The four-iterator form of std::equal also compares the lengths, so a key that is only a
    // prefix of the other does not match.
    EXPECT_TRUE(std::equal(sig_pub->begin(), sig_pub->end(), pub->Blob().begin(), pub->Blob().end()));
    EXPECT_EQ(*r.Text("namespace"), "tunnel");
    EXPECT_TRUE(r.String("reserved"));
    EXPECT_EQ(*r.Text("hash"), "sha512");
    auto sig = r.String("signature");
    ASSERT_TRUE(sig);
    // Built from the message itself and not from the file just read, so verification also proves
    // that both sides hash and wrap the message alike.
    Bytes signed_data = SshsigSignedData("tunnel", base::AsBytes(message));
    auto v = pub->Verify(signed_data, *sig);
    EXPECT_TRUE(v) << v.error().Message();
    // The namespace is part of the signed bytes, so a signature made for one namespace must fail
    // under another.
    EXPECT_FALSE(pub->Verify(SshsigSignedData("other", base::AsBytes(message)), *sig));

    // We sign, ssh-keygen verifies; every algorithm the signer offers.
    keytest::WriteFile(dir.File("allowed"), "tester " + pub->AuthorizedKeyText() + "\n");
    for (const auto& alg : (*signer)->Algorithms()) {
      SCOPED_TRACE(alg);
      auto ours = (*signer)->Sign(signed_data, alg);
      ASSERT_TRUE(ours);
      wire::Writer w;
      // The fields must follow the same order as the reads above: magic, version, public key,
      // namespace, reserved, hash name, signature.
      w.Raw(base::AsBytes(kSshsigMagic))
          .Uint32(1)
          .String(pub->Blob())
          .String("tunnel")
          .String(std::string_view())
          .String("sha512")
          .String(*ours);
      keytest::WriteFile(dir.File("ours.sig"), Armor(w.Data()));
      std::string verify = "ssh-keygen -Y verify -f " + Sh(dir.File("allowed")) + " -I tester -n tunnel -s " +
                           Sh(dir.File("ours.sig"));
      // The message reaches ssh-keygen on standard input, so the same command can be run again
      // with different content.
      EXPECT_EQ(Shell(verify + " < " + Sh(msg_path)), 0);
      keytest::WriteFile(dir.File("other"), "another message\n");
      // A nonzero exit for another message shows that the zero above depends on the content and is
      // not what the command returns for any input.
      EXPECT_NE(Shell(verify + " < " + Sh(dir.File("other"))), 0);
    }
  }
}

TEST(FingerprintTest, MatchesSshKeygen) {
  REQUIRE_TOOL("ssh-keygen");
  keytest::TempDir dir;
  int i = 0;
  for (const char* args : {"-t ed25519", "-t ecdsa -b 384", "-t rsa -b 2048"}) {
    SCOPED_TRACE(args);
    std::string key = dir.File("k" + std::to_string(i++));
    ASSERT_EQ(Shell("ssh-keygen -q " + std::string(args) + " -N '' -f " + Sh(key)), 0);
    std::string line = keytest::Output("ssh-keygen -l -E sha256 -f " + Sh(key + ".pub"));
    std::istringstream in(line);
    // The listing starts with the key size and then the fingerprint, so the second word is the one
    // to compare.
    std::string bits, fp;
    in >> bits >> fp;
    auto b = Base64Decode(keytest::PubKeyBase64(keytest::ReadFile(key + ".pub")));
    ASSERT_TRUE(b);
    auto k = PublicKey::Parse(*b);
    ASSERT_TRUE(k);
    // Compared with the word exactly as printed, so Fingerprint must include the hash name prefix
    // and use the same base64 form as ssh-keygen.
    EXPECT_EQ((*k)->Fingerprint(), fp);
  }
}

}  // namespace
}  // namespace ssh::keys
