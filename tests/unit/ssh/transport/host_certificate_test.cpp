// Host certificates (PROTOCOL.certkeys) in the key exchange: a server with a
// certificate signer beside its plain key, certificates made by ssh-keygen
// -s, and clients that ask for the certificate algorithms or only for the
// plain ones, checked against a @cert-authority line.
#include <gtest/gtest.h>

#include "ssh/hostkeys/known_hosts.h"
#include "ssh/keys/authorized_keys.h"
#include "ssh/transport/transport.h"
#include "tests/unit/ssh/keys/keygen_tool.h"
#include "tests/unit/ssh/pair_fixture.h"

namespace {

using keytest::Sh;
using keytest::Shell;
using ssh::keys::KeyKind;
using ssh::test::Fixture;
using ssh::test::Key;
using ssh::test::RunPair;

// The host key of kind with a host certificate for 127.0.0.1 from the CA
// in dir ("ca"), as a certificate signer.
std::shared_ptr<ssh::keys::Signer> CertifiedHost(const keytest::TempDir& dir,
                                                 const std::shared_ptr<ssh::keys::Signer>& host) {
  std::string pub = dir.File("host.pub");
  keytest::WriteFile(pub, host->Public()->AuthorizedKeyText() + "\n");
  EXPECT_EQ(Shell("ssh-keygen -q -s " + Sh(dir.File("ca")) + " -I host -h -n 127.0.0.1 -V -5m:+1h " + Sh(pub)), 0);
  auto cert = ssh::keys::ParseAuthorizedKey(keytest::ReadFile(dir.File("host-cert.pub")));
  EXPECT_TRUE(cert) << cert.error().Message();
  if (!cert) return nullptr;
  auto signer = ssh::keys::NewCertSigner(cert->key, host);
  EXPECT_TRUE(signer) << signer.error().Message();
  return signer ? *signer : nullptr;
}

TEST(HostCertificateTest, Negotiation) {
  REQUIRE_TOOL("ssh-keygen");
  keytest::TempDir dir;
  for (const char* name : {"ca", "other_ca"})
    ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -C '' -f " + Sh(dir.File(name))), 0);
  auto caLine = [&](const char* name) {
    std::string text = keytest::ReadFile(dir.File(std::string(name) + ".pub"));
    return "@cert-authority * " + text.substr(0, text.find(' ')) + " " + keytest::PubKeyBase64(text) + "\n";
  };
  const std::string trusted = caLine("ca");
  const std::string untrusted = caLine("other_ca");

  struct Case {
    const char* name;
    KeyKind kind;
    bool with_cert;                        // the server offers a certificate too
    std::vector<std::string> client_algs;  // empty: the client's defaults
    std::string known_hosts;               // empty: the plain host key listed
    std::string host_key_alg;              // negotiated; empty: handshake fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ed25519 certificate", KeyKind::kEd25519, true, {}, trusted, "ssh-ed25519-cert-v01@openssh.com", ""},
      {"ecdsa certificate", KeyKind::kEcdsaP256, true, {}, trusted, "ecdsa-sha2-nistp256-cert-v01@openssh.com", ""},
      {"rsa certificate, sha2-512", KeyKind::kRsa2048, true, {}, trusted, "rsa-sha2-512-cert-v01@openssh.com", ""},
      {"rsa certificate, sha2-256", KeyKind::kRsa2048, true, {"rsa-sha2-256-cert-v01@openssh.com"}, trusted,
       "rsa-sha2-256-cert-v01@openssh.com", ""},
      {"client asks for the plain key", KeyKind::kEd25519, true, {"ssh-ed25519"}, "", "ssh-ed25519", ""},
      {"server without certificate", KeyKind::kEd25519, false, {}, "", "ssh-ed25519", ""},
      {"certified key listed as plain", KeyKind::kEd25519, true, {}, "", "ssh-ed25519-cert-v01@openssh.com", ""},
      {"untrusted CA", KeyKind::kEd25519, true, {}, untrusted, "",
       "ssh: handshake failed: knownhosts: key is unknown; host certificate refused: no @cert-authority line "
       "for 127.0.0.1 lists its CA"},
      {"certificate only, not offered", KeyKind::kEd25519, false, {"ssh-ed25519-cert-v01@openssh.com"}, trusted,
       "", "ssh: handshake failed: ssh: no common algorithm for host key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.host = Key(c.kind);
    auto scfg = f.Server();
    if (c.with_cert) {
      auto cert_signer = CertifiedHost(dir, f.host);
      ASSERT_TRUE(cert_signer);
      scfg->host_keys = {cert_signer, f.host};
    }
    auto ccfg = f.Client();
    ccfg.algorithms.host_keys = c.client_algs;
    std::string known_hosts =
        c.known_hosts.empty() ? "127.0.0.1 " + f.host->Public()->AuthorizedKeyText() + "\n" : c.known_hosts;
    ccfg.host_key_callback = [known_hosts](std::string_view addr, const ssh::keys::PublicKey& key) {
      // The dialled port is ephemeral: checked as if it were 22.
      std::string host(addr.substr(0, addr.rfind(':')));
      return ssh::hostkeys::CheckKnownHosts(known_hosts, host + ":22", key);
    };
    auto r = RunPair(scfg, ccfg);
    if (c.host_key_alg.empty()) {
      ASSERT_FALSE(r.client);
      EXPECT_TRUE(r.client.error().Message().starts_with(c.error)) << r.client.error().Message();
      continue;
    }
    ASSERT_TRUE(r.client) << r.client.error().Message();
    ASSERT_TRUE(r.server) << r.server.error().Message();
    auto& t = (*r.client)->GetTransport();
    EXPECT_EQ(t.Negotiated().host_key, c.host_key_alg);
    ASSERT_TRUE(t.ServerHostKey());
    EXPECT_EQ(t.ServerHostKey()->IsCertificate(), c.host_key_alg.ends_with("-cert-v01@openssh.com"));
    EXPECT_EQ(t.ServerHostKey()->Underlying(), *f.host->Public());
  }
}

}  // namespace
