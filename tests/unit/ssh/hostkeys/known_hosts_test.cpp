// Known-hosts lookups: the name for a dialled address, a table of file
// contents (plain, port form, hashed by ssh-keygen -H, wildcards, negation,
// markers, malformed lines), and the callback that rereads the file.
#include "ssh/hostkeys/known_hosts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "../keys/keygen_tool.h"
#include "ssh/keys/signer.h"

namespace ssh::hostkeys {
namespace {

using keytest::Sh;
using keytest::Shell;

TEST(KnownHostsNameTest, Forms) {
  struct Case {
    const char* addr;
    const char* name;
  };
  const Case cases[] = {
      {"example.com:22", "example.com"},
      {"example.com:2222", "[example.com]:2222"},
      {"10.0.0.1:22", "10.0.0.1"},
      {"[::1]:22", "::1"},
      {"[::1]:2222", "[::1]:2222"},
      {"[example.com]:2200", "[example.com]:2200"},
      {"example.com", "example.com"},
      {"::1", "::1"},
      {"[::1]", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(KnownHostsName(c.addr), c.name);
  }
}

enum class Want { kPass, kUnknown, kMismatch, kRevoked };

class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = keys::GenerateKey(keys::KeyKind::kEd25519);
    auto b = keys::GenerateKey(keys::KeyKind::kEcdsaP256);
    ASSERT_TRUE(a && b);
    key_ = (*a)->Public();
    other_ = (*b)->Public();
    k_ = key_->AuthorizedKeyText();
    o_ = other_->AuthorizedKeyText();
  }

  static void Expect(const base::Expected<void>& r, Want want) {
    switch (want) {
      case Want::kPass:
        EXPECT_TRUE(r) << r.error().Message();
        return;
      case Want::kUnknown:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "knownhosts: key is unknown");
        break;
      case Want::kMismatch:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "knownhosts: key mismatch");
        break;
      case Want::kRevoked:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "knownhosts: key is revoked");
        break;
    }
    EXPECT_TRUE(r.error().Is(base::ErrorCode::kHostKey));
  }

  std::shared_ptr<const keys::PublicKey> key_, other_;
  std::string k_, o_;  // "type base64" of the presented key and of another
};

TEST_F(KnownHostsTest, Table) {
  const std::string kb64 = k_.substr(k_.find(' ') + 1);
  struct Case {
    const char* name;
    std::string contents;
    const char* addr;
    Want want;
  };
  const std::vector<Case> cases = {
      {"plain", "example.com " + k_ + "\n", "example.com:22", Want::kPass},
      {"comment after key", "example.com " + k_ + " added by hand\n", "example.com:22", Want::kPass},
      {"case-insensitive", "Example.COM " + k_ + "\n", "example.com:22", Want::kPass},
      {"upper-case address", "example.com " + k_ + "\n", "EXAMPLE.com:22", Want::kPass},
      {"one of several names", "a.example,example.com,10.0.0.1 " + k_ + "\n", "10.0.0.1:22", Want::kPass},
      {"port form", "[example.com]:2222 " + k_ + "\n", "example.com:2222", Want::kPass},
      {"port form needs port", "example.com " + k_ + "\n", "example.com:2222", Want::kUnknown},
      {"other port", "[example.com]:2222 " + k_ + "\n", "example.com:2223", Want::kUnknown},
      {"ipv6 port form", "[::1]:2222 " + k_ + "\n", "[::1]:2222", Want::kPass},
      {"unknown host", "other.example " + k_ + "\n", "example.com:22", Want::kUnknown},
      {"empty file", "", "example.com:22", Want::kUnknown},
      {"mismatch", "example.com " + o_ + "\n", "example.com:22", Want::kMismatch},
      {"second line lists key", "example.com " + o_ + "\nexample.com " + k_ + "\n", "example.com:22",
       Want::kPass},
      {"comments and blanks", "# example.com " + k_ + "\n\n   \n\t# x\nexample.com " + k_ + "\n",
       "example.com:22", Want::kPass},
      {"only commented", "#example.com " + k_ + "\n", "example.com:22", Want::kUnknown},
      {"crlf", "example.com " + k_ + "\r\nother " + o_ + "\r\n", "example.com:22", Want::kPass},
      {"tabs", "example.com\t" + k_.substr(0, k_.find(' ')) + "\t" + kb64 + "\n", "example.com:22", Want::kPass},
      {"no final line feed", "example.com " + k_, "example.com:22", Want::kPass},
      {"wildcard star", "*.example.com " + k_ + "\n", "host.example.com:22", Want::kPass},
      {"wildcard question", "host?.example.com " + k_ + "\n", "host7.example.com:22", Want::kPass},
      {"wildcard no match", "*.example.com " + k_ + "\n", "example.org:22", Want::kUnknown},
      {"wildcard port form", "[*.example.com]:2222 " + k_ + "\n", "a.example.com:2222", Want::kPass},
      {"negation", "*.example.com,!bad.example.com " + k_ + "\n", "bad.example.com:22", Want::kUnknown},
      {"negation other host", "*.example.com,!bad.example.com " + k_ + "\n", "good.example.com:22", Want::kPass},
      {"negation only", "!bad.example.com " + k_ + "\n", "good.example.com:22", Want::kUnknown},
      {"revoked", "@revoked example.com " + k_ + "\n", "example.com:22", Want::kRevoked},
      {"revoked beats listed", "example.com " + k_ + "\n@revoked * " + k_ + "\n", "example.com:22",
       Want::kRevoked},
      {"revoked other key", "example.com " + k_ + "\n@revoked example.com " + o_ + "\n", "example.com:22",
       Want::kPass},
      {"cert-authority ignored", "@cert-authority example.com " + k_ + "\n", "example.com:22", Want::kUnknown},
      {"unknown marker", "@trusted example.com " + k_ + "\n", "example.com:22", Want::kUnknown},
      {"two markers", "@revoked @cert-authority example.com " + k_ + "\n", "example.com:22", Want::kUnknown},
      {"declared type differs", "example.com ecdsa-sha2-nistp256 " + kb64 + "\n", "example.com:22",
       Want::kUnknown},
      {"bad base64", "example.com ssh-ed25519 AAAA*\n", "example.com:22", Want::kUnknown},
      {"missing key", "example.com ssh-ed25519\n", "example.com:22", Want::kUnknown},
      {"non-breaking space", "example.com\xc2\xa0" + k_ + "\n", "example.com:22", Want::kUnknown},
      {"bad hashed entry", "|1|AAAA|BBBB " + k_ + "\n", "example.com:22", Want::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Expect(CheckKnownHosts(c.contents, c.addr, *key_), c.want);
  }
}

TEST_F(KnownHostsTest, HashedBySshKeygen) {
  REQUIRE_TOOL("ssh-keygen");
  keytest::TempDir dir;
  std::string path = dir.File("known_hosts");
  keytest::WriteFile(path, "example.com " + k_ + "\n[example.com]:2222 " + o_ + "\n10.1.2.3 " + k_ + "\n");
  ASSERT_EQ(Shell("ssh-keygen -q -H -f " + Sh(path)), 0);
  std::string hashed = keytest::ReadFile(path);
  ASSERT_EQ(hashed.find("example.com"), std::string::npos) << hashed;
  ASSERT_NE(hashed.find("|1|"), std::string::npos);
  struct Case {
    const char* addr;
    const keys::PublicKey* key;
    Want want;
  };
  const Case cases[] = {
      {"example.com:22", key_.get(), Want::kPass},
      {"Example.Com:22", key_.get(), Want::kPass},
      {"example.com:22", other_.get(), Want::kMismatch},
      {"example.com:2222", other_.get(), Want::kPass},
      {"example.com:2222", key_.get(), Want::kMismatch},
      {"10.1.2.3:22", key_.get(), Want::kPass},
      {"example.org:22", key_.get(), Want::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Expect(CheckKnownHosts(hashed, c.addr, *c.key), c.want);
    // ssh-keygen -F agrees on whether the name is listed at all; like ssh,
    // it is given the lowered name.
    std::string name = KnownHostsName(c.addr);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool listed = c.want != Want::kUnknown;
    EXPECT_EQ(Shell("ssh-keygen -F " + Sh(name) + " -f " + Sh(path)) == 0, listed);
  }
}

TEST_F(KnownHostsTest, CallbackRereadsTheFile) {
  keytest::TempDir dir;
  std::string path = dir.File("known_hosts");
  HostKeyCallback cb = KnownHostsCallback(path);

  auto missing = cb("example.com:22", *key_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "knownhosts: open " + path + ": No such file or directory");
  EXPECT_TRUE(missing.error().Is(base::ErrorCode::kHostKey));

  keytest::WriteFile(path, "example.com " + o_ + "\n");
  Expect(cb("example.com:22", *key_), Want::kMismatch);
  keytest::WriteFile(path, "example.com " + k_ + "\n");
  Expect(cb("example.com:22", *key_), Want::kPass);

  // A directory cannot be read as a file.
  HostKeyCallback dir_cb = KnownHostsCallback(dir.Path().string());
  auto r = dir_cb("example.com:22", *key_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorCode::kHostKey));
}

}  // namespace
}  // namespace ssh::hostkeys
