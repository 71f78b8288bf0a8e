// Authorized-keys lines (sshd(8) AUTHORIZED_KEYS FILE FORMAT) and OpenSSH
// certificates made by ssh-keygen -s, parsed from their .pub line and used
// through NewCertSigner.
#include "ssh/keys/authorized_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/keys/signer.h"
#include "ssh/wire/codec.h"
#include "keygen_tool.h"

namespace ssh::keys {
namespace {

using keytest::Shell;
using keytest::Sh;

// Parses authorized-keys lines, first from a table of good and malformed forms and then from
// certificates that ssh-keygen makes on the spot. The certificate test creates a CA and a user key
// per row, signs the user key, and parses the resulting line. It checks the certificate's fields,
// then pairs it with the private key through NewCertSigner and verifies the signatures that come
// out.
TEST(AuthorizedKeyTest, LineForms) {
  auto ed = GenerateKey(KeyKind::kEd25519);
  auto p256 = GenerateKey(KeyKind::kEcdsaP256);
  ASSERT_TRUE(ed && p256);
  const std::string key = (*ed)->Public()->AuthorizedKeyText();
  const std::string b64 = key.substr(key.find(' ') + 1);
  // 20 skips "ecdsa-sha2-nistp256", 19 characters, and the blank after it, leaving the base64
  // blob.
  const std::string ec_b64 = (*p256)->Public()->AuthorizedKeyText().substr(20);

  struct Case {
    const char* name;
    std::string line;
    bool ok;
    std::vector<std::string> options;
    std::string comment;
  };
  // Quotes protect commas and blanks: command="echo a, b",no-pty gives two options, not three.
  // Options keep their quotes and backslashes as written, while a comment loses its outer blanks
  // and a trailing carriage return.
  const std::vector<Case> cases = {
      {"plain", key, true, {}, ""},
      {"comment", key + " user@host", true, {}, "user@host"},
      {"comment with blanks", key + "  my laptop key ", true, {}, "my laptop key"},
      {"leading blanks", " \t " + key, true, {}, ""},
      {"tabs between fields", "ssh-ed25519\t" + b64 + "\tc", true, {}, "c"},
      {"crlf", key + " c\r", true, {}, "c"},
      {"restrict", "restrict " + key, true, {"restrict"}, ""},
      {"several options", "no-pty,restrict,permitopen=\"localhost:80\" " + key + " c", true,
       {"no-pty", "restrict", "permitopen=\"localhost:80\""}, "c"},
      {"quoted comma and blank", "command=\"echo a, b\",no-pty " + key, true,
       {"command=\"echo a, b\"", "no-pty"}, ""},
      {"escaped quote", "command=\"echo \\\"hi, there\\\"\" " + key, true, {"command=\"echo \\\"hi, there\\\"\""},
       ""},
      {"restrict without type", "restrict " + b64, false, {}, ""},
      {"declared type differs", "ecdsa-sha2-nistp256 " + b64, false, {}, ""},
      {"declared ed25519 for ecdsa blob", "ssh-ed25519 " + ec_b64, false, {}, ""},
      {"unterminated quote", "command=\"echo " + key, false, {}, ""},
      {"empty option", "no-pty,," + key, false, {}, ""},
      {"type only", "ssh-ed25519", false, {}, ""},
      {"bad base64", "ssh-ed25519 AAAA$$$$", false, {}, ""},
      {"non-breaking space", "ssh-ed25519\xc2\xa0" + b64, false, {}, ""},
      {"empty", "", false, {}, ""},
      {"comment line", "# " + key, false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseAuthorizedKey(c.line);
    // Stops on a wrong outcome, so past the continue below r is known to hold a value.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(*r->key, *(*ed)->Public());
    EXPECT_EQ(r->options, c.options);
    EXPECT_EQ(r->comment, c.comment);
  }
  EXPECT_EQ(ParseAuthorizedKey("").error().Message(), "ssh: no key found");
  EXPECT_EQ(ParseAuthorizedKey("  # comment").error().Message(), "ssh: no key found");
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_TOOL("ssh-keygen"); }

  // Returns the private key's path; ssh-keygen puts the public half beside it with .pub added. The
  // empty passphrase prevents a prompt. The name also becomes the key comment, which the test
  // reads back later. Only the path is quoted, so name and args must be fit for the shell as they
  // are.
  std::string Keygen(const std::string& name, const std::string& args) {
    std::string path = dir_.File(name);
    EXPECT_EQ(Shell("ssh-keygen -q " + args + " -N '' -C " + name + " -f " + Sh(path)), 0);
    return path;
  }
  // Gives null when parsing fails, because a fatal assertion can't be used in a function that
  // returns a value. Callers therefore assert on the result before using it.
  std::shared_ptr<Signer> Load(const std::string& path) {
    auto s = ParsePrivateKey(base::AsBytes(keytest::ReadFile(path)));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  keytest::TempDir dir_;
};

TEST_F(CertificateTest, SignedByKeygen) {
  struct Row {
    const char* user_args;
    const char* ca_args;
    // Expected names in order of preference. They follow the user key, not the CA: an RSA CA adds
    // nothing to the ECDSA row, while an RSA user key yields two names, SHA-512 first.
    std::vector<std::string> algorithms;
  };
  const std::vector<Row> rows = {
      {"-t ed25519", "-t ed25519", {"ssh-ed25519-cert-v01@openssh.com"}},
      {"-t ecdsa -b 256", "-t rsa -b 2048", {"ecdsa-sha2-nistp256-cert-v01@openssh.com"}},
      {"-t ecdsa -b 384", "-t ecdsa -b 521", {"ecdsa-sha2-nistp384-cert-v01@openssh.com"}},
      {"-t rsa -b 2048", "-t ed25519",
       {"rsa-sha2-512-cert-v01@openssh.com", "rsa-sha2-256-cert-v01@openssh.com"}},
  };
  std::string other_path = Keygen("other", "-t ed25519");
  auto other = Load(other_path);
  ASSERT_TRUE(other);
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user_args);
    // The row number keeps file names apart, as in ca0 and ca1; ssh-keygen would otherwise ask
    // before overwriting a key.
    std::string n = std::to_string(i++);
    std::string ca = Keygen("ca" + n, row.ca_args);
    std::string user = Keygen("user" + n, row.user_args);
    // Writes the certificate to the user path plus -cert.pub. The key id, principals and validity
    // given here are what the checks below expect to find in it.
    ASSERT_EQ(Shell("ssh-keygen -q -s " + Sh(ca) + " -I key-" + n + " -n tunnel,ops -V +1h " + Sh(user + ".pub")), 0);
    std::string line = keytest::ReadFile(user + "-cert.pub");
    line = line.substr(0, line.find('\n'));
    auto parsed = ParseAuthorizedKey(line);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    auto cert = parsed->key;
    ASSERT_TRUE(cert->IsCertificate());
    EXPECT_EQ(cert->Cert()->key_id, "key-" + n);
    EXPECT_EQ(cert->Cert()->valid_principals, (std::vector<std::string>{"tunnel", "ops"}));
    // 1 is a user certificate, which ssh-keygen makes unless told to sign a host key.
    EXPECT_EQ(cert->Cert()->type, 1u);
    EXPECT_LT(cert->Cert()->valid_after, cert->Cert()->valid_before);
    EXPECT_EQ(parsed->comment, "user" + n);
    auto ca_pub = ParseAuthorizedKey(keytest::ReadFile(ca + ".pub"));
    ASSERT_TRUE(ca_pub);
    EXPECT_EQ(*cert->Cert()->signature_key, *ca_pub->key);
    auto v = VerifyCertificateSignature(*cert);
    EXPECT_TRUE(v) << v.error().Message();

    auto signer = Load(user);
    ASSERT_TRUE(signer);
    EXPECT_EQ(cert->Underlying(), *signer->Public());
    auto cs = NewCertSigner(cert, signer);
    ASSERT_TRUE(cs) << cs.error().Message();
    // Compares the pointers, not the keys behind them: the signer must hand back the very
    // certificate it was given.
    EXPECT_EQ((*cs)->Public(), cert);
    EXPECT_EQ((*cs)->Algorithms(), row.algorithms);
    for (const auto& alg : (*cs)->Algorithms()) {
      std::string sig_alg = SignatureAlgorithmForCert(alg);
      ASSERT_FALSE(sig_alg.empty());
      EXPECT_EQ(CertAlgorithmFor(sig_alg), alg);
      auto sig = (*cs)->Sign(base::AsBytes("data"), sig_alg);
      ASSERT_TRUE(sig) << sig.error().Message();
      // A signature blob starts with its algorithm name, which must be the plain one even though a
      // certificate signer made it.
      wire::Reader r(*sig);
      EXPECT_EQ(*r.Text("alg"), sig_alg);
      // The certificate verifies with its certified key.
      EXPECT_TRUE(cert->Verify(base::AsBytes("data"), *sig));
      EXPECT_FALSE((*cs)->Sign(base::AsBytes("data"), alg)) << "certificate names are not signature algorithms";
    }

    // The other key is valid but isn't the one certified, so pairing it with this certificate must
    // fail.
    auto wrong = NewCertSigner(cert, other);
    ASSERT_FALSE(wrong);
    EXPECT_FALSE(NewCertSigner(signer->Public(), signer)) << "a plain key is not a certificate";
  }
}

}  // namespace
}  // namespace ssh::keys
