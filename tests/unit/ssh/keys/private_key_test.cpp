// Private-key parsing against files made by ssh-keygen and openssl in every
// accepted form, the exact error texts for the refused ones, and sign /
// verify round trips of the resulting signers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "ssh/keys/public_key.h"
#include "ssh/keys/signer.h"
#include "ssh/wire/codec.h"
#include "keygen_tool.h"

namespace ssh::keys {
namespace {

using keytest::Shell;
using keytest::Sh;

struct KeyForm {
  const char* name;
  const char* keygen_args;  // ssh-keygen arguments before -f, or "" for openssl
  const char* openssl_algorithm;
  const char* type;
  const char* first_line;  // expected PEM BEGIN line
};

const KeyForm kForms[] = {
    {"ed25519 openssh", "-t ed25519", nullptr, "ssh-ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"ecdsa256 openssh", "-t ecdsa -b 256", nullptr, "ecdsa-sha2-nistp256", "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"ecdsa384 openssh", "-t ecdsa -b 384", nullptr, "ecdsa-sha2-nistp384", "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"ecdsa521 openssh", "-t ecdsa -b 521", nullptr, "ecdsa-sha2-nistp521", "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"rsa openssh", "-t rsa -b 2048", nullptr, "ssh-rsa", "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"rsa pem", "-t rsa -b 2048 -m PEM", nullptr, "ssh-rsa", "-----BEGIN RSA PRIVATE KEY-----"},
    {"ecdsa256 pem", "-t ecdsa -b 256 -m PEM", nullptr, "ecdsa-sha2-nistp256", "-----BEGIN EC PRIVATE KEY-----"},
    {"ecdsa384 pem", "-t ecdsa -b 384 -m PEM", nullptr, "ecdsa-sha2-nistp384", "-----BEGIN EC PRIVATE KEY-----"},
    {"ecdsa521 pem", "-t ecdsa -b 521 -m PEM", nullptr, "ecdsa-sha2-nistp521", "-----BEGIN EC PRIVATE KEY-----"},
    {"dsa pem", "-t dsa -m PEM", nullptr, "ssh-dss", "-----BEGIN DSA PRIVATE KEY-----"},
    {"rsa pkcs8", "-t rsa -b 3072 -m PKCS8", nullptr, "ssh-rsa", "-----BEGIN PRIVATE KEY-----"},
    {"ecdsa256 pkcs8", "-t ecdsa -b 256 -m PKCS8", nullptr, "ecdsa-sha2-nistp256", "-----BEGIN PRIVATE KEY-----"},
    {"ecdsa521 pkcs8", "-t ecdsa -b 521 -m PKCS8", nullptr, "ecdsa-sha2-nistp521", "-----BEGIN PRIVATE KEY-----"},
    {"ed25519 pkcs8", "", "ed25519", "ssh-ed25519", "-----BEGIN PRIVATE KEY-----"},
};

class PrivateKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_TOOL("ssh-keygen"); }

  // Makes the key of form f; returns the private-key file's path.
  std::string Make(const KeyForm& f, const std::string& file) {
    std::string path = dir_.File(file);
    if (f.openssl_algorithm) {
      EXPECT_EQ(Shell("openssl genpkey -algorithm " + std::string(f.openssl_algorithm) + " -out " + Sh(path)), 0);
    } else {
      EXPECT_EQ(Shell("ssh-keygen -q " + std::string(f.keygen_args) + " -N '' -C test -f " + Sh(path)), 0);
    }
    return path;
  }

  Expected<std::shared_ptr<Signer>> Load(const std::string& path) {
    std::string data = keytest::ReadFile(path);
    return ParsePrivateKey(base::AsBytes(data));
  }

  keytest::TempDir dir_;
};

TEST_F(PrivateKeyTest, ParsesEveryForm) {
  int i = 0;
  for (const auto& f : kForms) {
    SCOPED_TRACE(f.name);
    std::string path = Make(f, "k" + std::to_string(i++));
    std::string text = keytest::ReadFile(path);
    ASSERT_EQ(text.substr(0, text.find('\n')), f.first_line);
    auto signer = ParsePrivateKey(base::AsBytes(text));
    ASSERT_TRUE(signer) << signer.error().Message();
    auto pub = (*signer)->Public();
    EXPECT_EQ(pub->Type(), f.type);
    EXPECT_FALSE(pub->IsCertificate());

    if (f.openssl_algorithm) {
      // The raw Ed25519 public key is the last 32 bytes of the SPKI DER.
      std::string spki = keytest::Output("openssl pkey -in " + Sh(path) + " -pubout -outform DER");
      ASSERT_GE(spki.size(), 32u);
      wire::Writer w;
      w.String("ssh-ed25519").String(base::AsBytes(spki.substr(spki.size() - 32)));
      EXPECT_EQ(pub->Blob(), w.Data());
    } else {
      // ssh-keygen wrote the public half beside the key.
      std::string pub_line = keytest::ReadFile(path + ".pub");
      EXPECT_EQ(pub->AuthorizedKeyText(), pub_line.substr(0, pub_line.find(" test")));
    }

    std::string msg = "session identifier and request";
    if (pub->Type() == "ssh-dss") {
      EXPECT_EQ((*signer)->Algorithms(), std::vector<std::string>{"ssh-dss"});
      auto sig = (*signer)->Sign(base::AsBytes(msg), "ssh-dss");
      ASSERT_FALSE(sig);
      EXPECT_NE(sig.error().Message().find("SHA-1"), std::string::npos) << sig.error().Message();
      continue;
    }
    EXPECT_EQ((*signer)->Algorithms(), pub->SignatureAlgorithms());
    for (const auto& alg : (*signer)->Algorithms()) {
      SCOPED_TRACE(alg);
      auto sig = (*signer)->Sign(base::AsBytes(msg), alg);
      ASSERT_TRUE(sig) << sig.error().Message();
      wire::Reader r(*sig);
      EXPECT_EQ(*r.Text("alg"), alg);
      EXPECT_TRUE(pub->Verify(base::AsBytes(msg), *sig));
      EXPECT_FALSE(pub->Verify(base::AsBytes(msg + "x"), *sig));
    }
    // A signature algorithm of another key kind is refused.
    const char* other = pub->Type() == "ssh-ed25519" ? "rsa-sha2-256" : "ssh-ed25519";
    EXPECT_FALSE((*signer)->Sign(base::AsBytes(msg), other));
  }
}

TEST_F(PrivateKeyTest, TextBeforeTheBlockIsIgnored) {
  std::string path = Make(kForms[0], "k");
  std::string text = "Key for the tunnel:\nBEGIN is not here\n" + keytest::ReadFile(path) +
                     "-----BEGIN RSA PRIVATE KEY-----\ngarbage\n";
  auto signer = ParsePrivateKey(base::AsBytes(text));
  ASSERT_TRUE(signer) << signer.error().Message();
  EXPECT_EQ((*signer)->Public()->Type(), "ssh-ed25519");
}

// Replaces every line feed by the two characters backslash and n, as a key
// pasted into a one-line environment variable looks.
std::string Inline(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out;
}

TEST_F(PrivateKeyTest, RefusedFilesHaveExactErrors) {
  struct Case {
    const char* name;
    std::string command;  // makes file "f" in the directory; empty: contents set directly
    std::string contents;
    std::string error;
  };
  std::string f = Sh(dir_.File("f"));
  std::string ed = Make(kForms[0], "ed");
  std::string ed_text = keytest::ReadFile(ed);
  std::vector<Case> cases = {
      {"encrypted openssh", "ssh-keygen -q -t ed25519 -N secret -f " + f, "",
       "ssh: this private key is passphrase protected"},
      {"encrypted openssh rsa", "ssh-keygen -q -t rsa -b 2048 -N secret -f " + f, "",
       "ssh: this private key is passphrase protected"},
      {"encrypted pem rsa", "ssh-keygen -q -t rsa -b 2048 -m PEM -N secret -f " + f, "",
       "ssh: this private key is passphrase protected"},
      {"encrypted pem ec", "ssh-keygen -q -t ecdsa -m PEM -N secret -f " + f, "",
       "ssh: this private key is passphrase protected"},
      {"encrypted pkcs8", "ssh-keygen -q -t rsa -b 2048 -m PKCS8 -N secret -f " + f, "",
       "ssh: unsupported key type \"ENCRYPTED PRIVATE KEY\""},
      {"openssh dsa", "ssh-keygen -q -t dsa -N '' -f " + f, "", "ssh: unhandled key type"},
      {"public key pem", "openssl genpkey -algorithm ed25519 | openssl pkey -pubout -out " + f, "",
       "ssh: unsupported key type \"PUBLIC KEY\""},
      {"x25519 pkcs8", "openssl genpkey -algorithm x25519 -out " + f, "", "ssh: unhandled key type"},
      {"empty", "", "", "ssh: no key found"},
      {"prose", "", "no key in here\n", "ssh: no key found"},
      {"inline backslash n", "", Inline(ed_text), "ssh: no key found"},
      {"no end line", "", ed_text.substr(0, ed_text.find("-----END")), "ssh: no key found"},
      {"begin not at line start", "", "x" + ed_text, "ssh: no key found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.contents;
    if (!c.command.empty()) {
      std::filesystem::remove(dir_.File("f"));
      ASSERT_EQ(Shell(c.command), 0);
      text = keytest::ReadFile(dir_.File("f"));
    }
    auto r = ParsePrivateKey(base::AsBytes(text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// openssh-key-v1 files built by hand (PROTOCOL.key), for the structures
// ssh-keygen never writes.
struct OpensshFile {
  std::string cipher = "none";
  std::string kdf = "none";
  std::vector<Bytes> publics;
  uint32_t check1 = 0x01020304;
  uint32_t check2 = 0x01020304;
  Bytes private_keys;  // the key records and comments
  bool pad = true;
  bool bad_pad = false;

  std::string Pem() const {
    wire::Writer priv;
    priv.Uint32(check1).Uint32(check2).Raw(private_keys);
    if (pad) {
      Bytes b = priv.Take();
      for (uint8_t i = 1; b.size() % 8 != 0; ++i) b.push_back(bad_pad ? 0 : i);
      priv.Raw(b);
    }
    wire::Writer w;
    w.Raw(base::AsBytes(std::string_view("openssh-key-v1\0", 15)))
        .String(cipher)
        .String(kdf)
        .String(std::string_view())
        .Uint32(static_cast<uint32_t>(publics.size()));
    for (const auto& p : publics) w.String(p);
    w.String(priv.Data());
    std::string b64 = Base64Encode(w.Data());
    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
    return out + "-----END OPENSSH PRIVATE KEY-----\n";
  }
};

// The key record of a real unencrypted openssh ed25519 key (without the
// check-ints and padding) and its public blob.
void SplitOpensshKey(const std::string& pem, Bytes* pub, Bytes* record) {
  std::string body;
  size_t start = pem.find('\n') + 1;
  size_t end = pem.find("-----END");
  for (char c : pem.substr(start, end - start))
    if (c != '\n') body.push_back(c);
  auto der = Base64Decode(body);
  ASSERT_TRUE(der);
  wire::Reader r(*der);
  ASSERT_TRUE(r.Raw(15, "magic"));
  ASSERT_TRUE(r.Text("cipher"));
  ASSERT_TRUE(r.Text("kdf"));
  ASSERT_TRUE(r.String("kdfopts"));
  ASSERT_EQ(*r.Uint32("n"), 1u);
  auto p = r.String("pub");
  auto priv = r.String("priv");
  ASSERT_TRUE(p && priv);
  pub->assign(p->begin(), p->end());
  wire::Reader pr(*priv);
  ASSERT_TRUE(pr.Uint32("c1") && pr.Uint32("c2"));
  // An ed25519 record: type, public key, seed || public key, comment.
  wire::Writer w;
  for (const char* field : {"type", "pk", "sk", "comment"}) {
    auto v = pr.String(field);
    ASSERT_TRUE(v);
    w.String(*v);
  }
  *record = w.Take();
}

TEST_F(PrivateKeyTest, HandBuiltOpensshFiles) {
  Bytes pub, record;
  SplitOpensshKey(keytest::ReadFile(Make(kForms[0], "ed")), &pub, &record);
  ASSERT_FALSE(HasFatalFailure());

  OpensshFile good;
  good.publics = {pub};
  good.private_keys = record;
  {
    SCOPED_TRACE("rebuilt file parses");
    auto r = ParsePrivateKey(base::AsBytes(good.Pem()));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->Public()->Blob(), pub);
  }

  wire::Writer sk;
  sk.String("sk-ssh-ed25519@openssh.com").String(Bytes(32, 1)).String("ssh:").Byte(0).String("").String("").String("c");
  Bytes other_pub;
  {
    auto other = GenerateKey(KeyKind::kEd25519);
    ASSERT_TRUE(other);
    other_pub = (*other)->Public()->Blob();
  }
  struct Case {
    const char* name;
    OpensshFile file;
    std::string error;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto mutate, std::string error) {
    OpensshFile f = good;
    mutate(f);
    cases.push_back({name, f, std::move(error)});
  };
  add("two keys", [&](OpensshFile& f) { f.publics = {pub, pub}; f.private_keys.insert(f.private_keys.end(), record.begin(), record.end()); },
      "ssh: multi-key files are not supported");
  add("zero keys", [&](OpensshFile& f) { f.publics.clear(); }, "ssh: multi-key files are not supported");
  add("cipher", [&](OpensshFile& f) { f.cipher = "aes256-ctr"; }, "ssh: this private key is passphrase protected");
  add("kdf", [&](OpensshFile& f) { f.kdf = "bcrypt"; }, "ssh: this private key is passphrase protected");
  add("security key", [&](OpensshFile& f) { f.private_keys = sk.Data(); }, "ssh: unhandled key type");
  add("check-ints", [&](OpensshFile& f) { f.check2 ^= 1; }, "ssh: openssh private key check-ints differ");
  add("padding", [&](OpensshFile& f) { f.bad_pad = true; f.private_keys.push_back(0); },
      "ssh: openssh private key has bad padding");
  add("unpadded", [&](OpensshFile& f) { f.pad = false; },
      "ssh: openssh private key section is not padded");
  add("other public key", [&](OpensshFile& f) { f.publics = {other_pub}; },
      "ssh: openssh private key does not match its public key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePrivateKey(base::AsBytes(c.file.Pem()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(GenerateKeyTest, EveryKindSignsAndVerifies) {
  const KeyKind kinds[] = {KeyKind::kEd25519, KeyKind::kEcdsaP256, KeyKind::kEcdsaP384,
                           KeyKind::kEcdsaP521, KeyKind::kRsa2048, KeyKind::kRsa3072};
  for (KeyKind k : kinds) {
    SCOPED_TRACE(static_cast<int>(k));
    auto s = GenerateKey(k);
    ASSERT_TRUE(s) << s.error().Message();
    auto pub = PublicKey::Parse((*s)->Public()->Blob());
    ASSERT_TRUE(pub);
    for (const auto& alg : (*s)->Algorithms()) {
      auto sig = (*s)->Sign(base::AsBytes("data"), alg);
      ASSERT_TRUE(sig);
      EXPECT_TRUE((*pub)->Verify(base::AsBytes("data"), *sig));
    }
  }
}

}  // namespace
}  // namespace ssh::keys
