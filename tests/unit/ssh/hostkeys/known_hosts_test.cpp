// Known-hosts lookups: the name for a dialled address, a table of file
// contents (plain, port form, hashed by ssh-keygen -H, wildcards, negation,
// markers, malformed lines), host certificates made by ssh-keygen -s against
// @cert-authority lines, and the callback that rereads the file.
#include "ssh/hostkeys/known_hosts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "../keys/keygen_tool.h"
#include "ssh/keys/authorized_keys.h"
#include "ssh/keys/signer.h"

namespace ssh::hostkeys {
namespace {

using keytest::Sh;
using keytest::Shell;

// The name drops port 22 and puts any other port in the bracket form, so "example.com:2222"
// becomes "[example.com]:2222" while "example.com:22" becomes "example.com". The brackets of an
// IPv6 address stay only when a port is kept: "[::1]:22" gives "::1". The bare "::1" has colons
// but no port, so splitting at the last colon would cut the address itself.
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

// The four results a lookup can have. A host that no usable line names is kUnknown; a host whose
// lines list only other keys is kMismatch, which callers must be able to tell apart because it can
// mean that the host's key has changed.
enum class Want { kPass, kUnknown, kMismatch, kRevoked };

class KnownHostsTest : public ::testing::Test {
 protected:
  // The two keys differ in type as well as in value. So the mismatch cases also show that a host
  // listed only with an ECDSA key refuses an Ed25519 key as a mismatch, not as unknown, and the
  // "declared type differs" row needs key_ to be Ed25519, since it puts an ECDSA type name before
  // its base64.
  void SetUp() override {
    auto a = keys::GenerateKey(keys::KeyKind::kEd25519);
    auto b = keys::GenerateKey(keys::KeyKind::kEcdsaP256);
    ASSERT_TRUE(a && b);
    key_ = (*a)->Public();
    other_ = (*b)->Public();
    k_ = key_->AuthorizedKeyText();
    o_ = other_->AuthorizedKeyText();
  }

  // Each refusal has its text and a code of its own to branch on.
  static void Expect(const base::Expected<void>& r, Want want) {
    // An ASSERT in this helper returns from the helper alone, so a table loop that calls it goes
    // on to its next row. ASSERT_FALSE comes before each use of error(), which exists only on a
    // refusal.
    switch (want) {
      case Want::kPass:
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // result that passed.
        EXPECT_TRUE(r) << r.error().Message();
        return;
      case Want::kUnknown:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "knownhosts: key is unknown");
        EXPECT_EQ(r.error().Code(), base::ErrorCode::kHostKeyUnknown);
        break;
      case Want::kMismatch:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "knownhosts: key mismatch");
        EXPECT_EQ(r.error().Code(), base::ErrorCode::kHostKeyMismatch);
        break;
      case Want::kRevoked:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "knownhosts: key is revoked");
        EXPECT_EQ(r.error().Code(), base::ErrorCode::kHostKeyRevoked);
        break;
    }
    // Reached by the three refusals only, as kPass has returned above. All three codes must also
    // count as members of the host-key group, for callers that do not care which one it was.
    EXPECT_TRUE(base::IsHostKeyFailure(r.error().Code()));
  }

  // Only the public halves are kept. The signers made in SetUp go away when it returns, and a
  // lookup compares public keys without ever signing.
  std::shared_ptr<const keys::PublicKey> key_, other_;
  std::string k_, o_;  // "type base64" of the presented key and of another
};

// The contents go to CheckKnownHosts as a string, so this table needs no file. Each row pairs a
// small known-hosts text with an address, and the key presented is key_ throughout.
TEST_F(KnownHostsTest, Table) {
  // The base64 part alone, so that a row can join it to its type name with tabs or set it behind a
  // wrong type name.
  const std::string kb64 = k_.substr(k_.find(' ') + 1);
  struct Case {
    const char* name;
    std::string contents;
    const char* addr;
    Want want;
  };
  // A line that cannot be used is skipped and does not fail the lookup, which is why bad base64, a
  // lone type name or an unknown marker end as kUnknown. A mismatch is not final either: when the
  // first line lists other_ and the second lists key_, the result is a pass. Revocation outranks
  // both, even from the last line, so a listed key cannot be accepted before the remaining lines
  // have been looked at. There is no fallback from "[example.com]:2222" to the bare name.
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
    // No time is passed here. The keys are plain ones, which have no validity period for a clock
    // to decide.
    Expect(CheckKnownHosts(c.contents, c.addr, *key_), c.want);
  }
}

// A hashed entry carries its own salt, so names cannot be compared as text: the lookup has to hash
// the dialled name again with the salt of each line. Having ssh-keygen write the entries checks
// that hash against another implementation.
TEST_F(KnownHostsTest, HashedBySshKeygen) {
  REQUIRE_TOOL("ssh-keygen");
  keytest::TempDir dir;
  std::string path = dir.File("known_hosts");
  keytest::WriteFile(path, "example.com " + k_ + "\n[example.com]:2222 " + o_ + "\n10.1.2.3 " + k_ + "\n");
  // ssh-keygen -H rewrites the file in place and keeps the plain text under a .old name, so the
  // hashed form is read back from the same path.
  ASSERT_EQ(Shell("ssh-keygen -q -H -f " + Sh(path)), 0);
  std::string hashed = keytest::ReadFile(path);
  // Both checks guard the rows below. If the names were still readable, those rows would pass
  // through plain matching and prove nothing about hashed entries.
  ASSERT_EQ(hashed.find("example.com"), std::string::npos) << hashed;
  ASSERT_NE(hashed.find("|1|"), std::string::npos);
  struct Case {
    const char* addr;
    // Borrowed from the fixture, which outlives the table.
    const keys::PublicKey* key;
    Want want;
  };
  // "Example.Com" can pass only if the name is lowered before it is hashed, because hashes of
  // differing spellings have nothing in common. For port 2222 the hashed text is
  // "[example.com]:2222" with its brackets, and that line lists other_. The same two keys
  // therefore swap results between the ports: key_ passes on 22 and mismatches on 2222.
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
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF, and char may be signed.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A mismatch counts as listed: ssh-keygen -F searches by name and does not know which key was
    // presented.
    bool listed = c.want != Want::kUnknown;
    // ssh-keygen -F exits with 0 when it finds the name and with another status when it does not.
    EXPECT_EQ(Shell("ssh-keygen -F " + Sh(name) + " -f " + Sh(path)) == 0, listed);
  }
}

// Host certificates signed by ssh-keygen, checked at fixed times against
// CA lines, revocations and the plain-key fallback.
class HostCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL("ssh-keygen");
    // The empty -N stops ssh-keygen from asking for a passphrase, which would stall an unattended
    // run. "host" is the key that gets certified and "ca" its usual signer; the other two serve
    // the rows where the wrong signer or the wrong plain key is listed.
    for (const char* name : {"host", "ca", "other_ca", "other_host"})
      ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -C '' -f " + Sh(dir_.File(name))), 0) << name;
    host_ = PubLine("host.pub");
    other_host_ = PubLine("other_host.pub");
    ca_ = PubLine("ca.pub");
    other_ca_ = PubLine("other_ca.pub");
  }

  // "type base64" of a .pub file in the directory.
  std::string PubLine(const std::string& file) {
    // The line is rebuilt from its two fields because a .pub file ends in a line feed and may hold
    // a comment. The tables add their own "\n", and a line feed from the file would split an entry
    // such as the host names, marker and key of a CA line.
    std::string text = keytest::ReadFile(dir_.File(file));
    std::string type = text.substr(0, text.find(' '));
    return type + " " + keytest::PubKeyBase64(text);
  }

  // The host key certified with ssh-keygen -s CA ARGS; name keeps the
  // files of each certificate apart.
  std::shared_ptr<const keys::PublicKey> Certify(const std::string& name, const std::string& args,
                                                 const std::string& ca = "ca") {
    // ssh-keygen writes a certificate next to its input and derives the name from it, so
    // "good.pub" yields "good-cert.pub". Copying host.pub under a new name for each certificate
    // keeps them from overwriting one another, while all of them certify the same host key.
    std::string pub = dir_.File(name + ".pub");
    keytest::WriteFile(pub, keytest::ReadFile(dir_.File("host.pub")));
    // args goes in unquoted so that one string can hold several options. The paths and the name
    // are quoted by Sh.
    int rc = Shell("ssh-keygen -q -s " + Sh(dir_.File(ca)) + " -I " + Sh(name) + " " + args + " " + Sh(pub));
    EXPECT_EQ(rc, 0) << name;
    auto parsed = keys::ParseAuthorizedKey(keytest::ReadFile(dir_.File(name + "-cert.pub")));
    EXPECT_TRUE(parsed) << name;
    // ASSERT cannot be used in a function that returns a value, so failure is reported with EXPECT
    // and a null pointer. Callers have to check for null before they dereference the result.
    if (!parsed) return nullptr;
    EXPECT_TRUE(parsed->key->IsCertificate());
    return parsed->key;
  }

  keytest::TempDir dir_;
  std::string host_, other_host_, ca_, other_ca_;
};

// Each certificate departs from "good" in one property, so a refusal points at a single rule. A
// refused certificate does not end the lookup: the plain host key is tried next, and if that fails
// too, the reason for the refusal is appended to the plain result. Revocation is the exception and
// ends it at once.
TEST_F(HostCertTest, Table) {
  // Validity from 2020-01-01 to 2030-01-01 (UTC); checked at a time inside.
  const std::string window = "-V 20200101000000Z:20300101000000Z";
  // The time is an argument of the check, so these rows give the same results whatever the clock
  // says, even after the certificates' validity has ended.
  constexpr uint64_t kInside = 1700000000;     // 2023-11-14
  constexpr uint64_t kBefore = 1500000000;     // 2017-07-14
  constexpr uint64_t kAfter = 2000000000;      // 2033-05-18
  auto good = Certify("good", "-h -n 127.0.0.1,example.com " + window);
  // Without -n the certificate has an empty principal list, which the table expects to admit any
  // host.
  auto no_principals = Certify("no_principals", "-h " + window);
  auto other_principal = Certify("other_principal", "-h -n 127.0.0.2,other.example " + window);
  // Leaving out -h makes a user certificate. Its principal and CA are right, so only the
  // certificate type can cause the refusal.
  auto user = Certify("user", "-n 127.0.0.1 " + window);
  // A critical option must be understood by whoever checks the certificate, so one that is not
  // supported refuses it, unlike an ordinary extension.
  auto critical = Certify("critical", "-h -n 127.0.0.1 -O force-command=/bin/true " + window);
  auto by_other_ca = Certify("by_other_ca", "-h -n 127.0.0.1 " + window, "other_ca");
  // The rows below take raw pointers from these and the loop dereferences them, so a failed
  // Certify has to stop the test here.
  ASSERT_TRUE(good && no_principals && other_principal && user && critical && by_other_ca);

  const std::string ca_line = "@cert-authority [127.0.0.1]:2222 " + ca_ + "\n";
  // The message has two parts: what the plain-key lookup found, then why the certificate did not
  // count. Rows with a mismatch or a revocation spell out their own first part.
  const std::string refused = "knownhosts: key is unknown; host certificate refused: ";
  struct Case {
    const char* name;
    std::string contents;
    const keys::PublicKey* key;
    const char* addr;
    uint64_t now;
    std::string error;  // empty: passes
    // Rows that leave this out expect the plain lookup to find no line for the host. A mismatch or
    // a revocation names its own code.
    base::ErrorCode code = base::ErrorCode::kHostKeyUnknown;  // of a refusal
  };
  // "CA as a plain line" is a mismatch because, without the marker, the CA key is just another
  // host key for that name, and the certified key differs from it. An expired certificate still
  // passes when the host key has a plain line of its own. With the CA revoked, that same plain
  // line no longer helps.
  const std::vector<Case> cases = {
      {"CA matches", ca_line, good.get(), "127.0.0.1:2222", kInside, ""},
      {"CA line with wildcard", "@cert-authority * " + ca_ + "\n", good.get(), "127.0.0.1:2222", kInside, ""},
      {"CA among several lines", "@cert-authority [127.0.0.1]:2222 " + other_ca_ + "\n" + ca_line, good.get(),
       "127.0.0.1:2222", kInside, ""},
      {"second principal, port 22", "@cert-authority example.com " + ca_ + "\n", good.get(), "example.com:22",
       kInside, ""},
      {"principal matched in lower case", "@cert-authority example.com " + ca_ + "\n", good.get(),
       "EXAMPLE.com:22", kInside, ""},
      {"empty principals admit any host", ca_line, no_principals.get(), "127.0.0.1:2222", kInside, ""},
      {"wrong CA", "@cert-authority [127.0.0.1]:2222 " + other_ca_ + "\n", good.get(), "127.0.0.1:2222", kInside,
       refused + "no @cert-authority line for [127.0.0.1]:2222 lists its CA"},
      {"signed by another CA", ca_line, by_other_ca.get(), "127.0.0.1:2222", kInside,
       refused + "no @cert-authority line for [127.0.0.1]:2222 lists its CA"},
      {"CA line for another host", "@cert-authority [127.0.0.1]:2223 " + ca_ + "\n", good.get(),
       "127.0.0.1:2222", kInside, refused + "no @cert-authority line for [127.0.0.1]:2222 lists its CA"},
      {"CA line negates the host", "@cert-authority *,!127.0.0.1 " + ca_ + "\n", good.get(), "127.0.0.1:22",
       kInside, refused + "no @cert-authority line for 127.0.0.1 lists its CA"},
      {"CA as a plain line", "[127.0.0.1]:2222 " + ca_ + "\n", good.get(), "127.0.0.1:2222", kInside,
       "knownhosts: key mismatch; host certificate refused: no @cert-authority line for [127.0.0.1]:2222 "
       "lists its CA",
       base::ErrorCode::kHostKeyMismatch},
      {"expired", ca_line, good.get(), "127.0.0.1:2222", kAfter, refused + "certificate has expired"},
      {"not yet valid", ca_line, good.get(), "127.0.0.1:2222", kBefore, refused + "certificate is not yet valid"},
      {"wrong principal", ca_line, other_principal.get(), "127.0.0.1:2222", kInside,
       refused + "principal \"127.0.0.1\" not listed"},
      {"user certificate", ca_line, user.get(), "127.0.0.1:2222", kInside,
       refused + "certificate is not a host certificate"},
      {"critical option", ca_line, critical.get(), "127.0.0.1:2222", kInside,
       refused + "critical option \"force-command\" is not supported"},
      {"revoked CA", ca_line + "@revoked * " + ca_ + "\n", good.get(), "127.0.0.1:2222", kInside,
       "knownhosts: host certificate refused: its CA key is revoked", base::ErrorCode::kHostKeyRevoked},
      {"revoked CA beats a plain line", ca_line + "[127.0.0.1]:2222 " + host_ + "\n@revoked * " + ca_ + "\n",
       good.get(), "127.0.0.1:2222", kInside, "knownhosts: host certificate refused: its CA key is revoked",
       base::ErrorCode::kHostKeyRevoked},
      {"revoked certified key", ca_line + "@revoked * " + host_ + "\n", good.get(), "127.0.0.1:2222", kInside,
       "knownhosts: key is revoked", base::ErrorCode::kHostKeyRevoked},
      {"fallback to plain key", "[127.0.0.1]:2222 " + host_ + "\n", good.get(), "127.0.0.1:2222", kInside, ""},
      {"fallback after a refused certificate", ca_line + "[127.0.0.1]:2222 " + host_ + "\n", good.get(),
       "127.0.0.1:2222", kAfter, ""},
      {"fallback finds another key", "[127.0.0.1]:2222 " + other_host_ + "\n", good.get(), "127.0.0.1:2222",
       kInside,
       "knownhosts: key mismatch; host certificate refused: no @cert-authority line for [127.0.0.1]:2222 "
       "lists its CA",
       base::ErrorCode::kHostKeyMismatch},
      {"nothing listed", "", good.get(), "127.0.0.1:2222", kInside,
       refused + "no @cert-authority line for [127.0.0.1]:2222 lists its CA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckKnownHosts(c.contents, c.addr, *c.key, c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    // This ASSERT is in the test body, so a certificate wrongly accepted ends the whole table, not
    // only its row.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(r.error().Code(), c.code);
  }

  // A CA line vouches for certificates only, never for the plain key.
  auto plain = CheckKnownHosts(ca_line + "@cert-authority [127.0.0.1]:2222 " + host_ + "\n", "127.0.0.1:2222",
                               good->Underlying(), kInside);
  // The second CA line names the host key itself and Underlying() presents that bare key, so a
  // lookup that ignored the marker would pass it. The expected text has no "host certificate
  // refused" part because no certificate was presented.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "knownhosts: key is unknown");
  EXPECT_EQ(plain.error().Code(), base::ErrorCode::kHostKeyUnknown);
}

// The callback takes no time argument, so the validity periods are set relative to the moment of
// signing.
TEST_F(HostCertTest, CallbackUsesTheCurrentTime) {
  // The period starts five minutes back, so that it has already begun when the callback looks at
  // the clock. The other certificate ended an hour ago and can only be refused.
  auto current = Certify("current", "-h -n 127.0.0.1 -V -5m:+1h");
  auto expired = Certify("expired", "-h -n 127.0.0.1 -V -2h:-1h");
  ASSERT_TRUE(current && expired);
  std::string path = dir_.File("known_hosts");
  keytest::WriteFile(path, "@cert-authority [127.0.0.1]:2222 " + ca_ + "\n");
  HostKeyCallback cb = KnownHostsCallback(path);
  auto ok = cb("127.0.0.1:2222", *current);
  EXPECT_TRUE(ok) << ok.error().Message();
  auto r = cb("127.0.0.1:2222", *expired);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "knownhosts: key is unknown; host certificate refused: certificate has expired");
}

// The callback is made before the file exists and the same object is used after each rewrite. It
// must therefore hold only the path: contents read early or cached would give a stale answer in
// the later steps.
TEST_F(KnownHostsTest, CallbackRereadsTheFile) {
  keytest::TempDir dir;
  std::string path = dir.File("known_hosts");
  HostKeyCallback cb = KnownHostsCallback(path);

  auto missing = cb("example.com:22", *key_);
  ASSERT_FALSE(missing);
  // A file that cannot be opened refuses the key with its own message. It is not treated as an
  // empty list, which would report an unknown key and hide the real trouble.
  EXPECT_EQ(missing.error().Message(), "knownhosts: open " + path + ": No such file or directory");
  EXPECT_TRUE(missing.error().Is(base::ErrorCode::kHostKey));

  keytest::WriteFile(path, "example.com " + o_ + "\n");
  Expect(cb("example.com:22", *key_), Want::kMismatch);
  keytest::WriteFile(path, "example.com " + k_ + "\n");
  Expect(cb("example.com:22", *key_), Want::kPass);

  // A directory cannot be read as a file.
  HostKeyCallback dir_cb = KnownHostsCallback(dir.Path().string());
  // On POSIX systems a directory can be opened for reading and only the read fails, so this takes
  // another path than the missing file. Only the code is checked, not the text.
  auto r = dir_cb("example.com:22", *key_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorCode::kHostKey));
}

}  // namespace
}  // namespace ssh::hostkeys
