// The options field of authorized-keys lines as sshd(8) reads it, and the
// matchers behind from=, a certificate's source-address, permitlisten= and
// expiry-time=.
#include "ssh/keys/key_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/keys/authorized_keys.h"
#include "ssh/keys/signer.h"

namespace ssh::keys {
namespace {

using Permits = std::vector<ListenPermit>;

// Field by field, so that a failing row says which field differs.
void ExpectOptions(const KeyOptions& got, const KeyOptions& want) {
  EXPECT_EQ(got.cert_authority, want.cert_authority);
  EXPECT_EQ(got.port_forwarding, want.port_forwarding);
  EXPECT_EQ(got.from, want.from);
  EXPECT_EQ(got.principals, want.principals);
  EXPECT_EQ(got.expiry_time, want.expiry_time);
  EXPECT_EQ(got.permit_listen, want.permit_listen);
  EXPECT_EQ(got.has_command, want.has_command);
  EXPECT_EQ(got.has_permit_open, want.has_permit_open);
}

KeyOptions With(void (*set)(KeyOptions&)) {
  KeyOptions o;
  set(o);
  return o;
}

TEST(KeyOptionsTest, Accepted) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    KeyOptions want;
    int64_t local_offset = 0;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"restrict", {"restrict"}, With([](KeyOptions& o) { o.port_forwarding = false; })},
      {"names without regard to case", {"ReStRiCt", "CERT-AUTHORITY"}, With([](KeyOptions& o) {
         o.port_forwarding = false;
         o.cert_authority = true;
       })},
      {"no-port-forwarding", {"no-port-forwarding"}, With([](KeyOptions& o) { o.port_forwarding = false; })},
      {"port-forwarding after restrict", {"restrict", "port-forwarding"}, {}},
      {"restrict after port-forwarding", {"port-forwarding", "restrict"},
       With([](KeyOptions& o) { o.port_forwarding = false; })},
      {"no-port-forwarding last", {"restrict", "Port-Forwarding", "no-port-forwarding"},
       With([](KeyOptions& o) { o.port_forwarding = false; })},
      {"port-forwarding last", {"No-Port-Forwarding", "port-forwarding"}, {}},
      {"flags without effect",
       {"no-agent-forwarding", "agent-forwarding", "no-X11-forwarding", "x11-forwarding", "no-pty", "pty",
        "no-user-rc", "user-rc", "no-touch-required", "verify-required"},
       {}},
      {"cert-authority", {"cert-authority"}, With([](KeyOptions& o) { o.cert_authority = true; })},
      {"command", {"command=\"echo hi\""}, With([](KeyOptions& o) { o.has_command = true; })},
      {"command with escaped quotes and comma", {"Command=\"echo \\\"a, b\\\"\""},
       With([](KeyOptions& o) { o.has_command = true; })},
      {"empty command", {"command=\"\""}, With([](KeyOptions& o) { o.has_command = true; })},
      {"environment, twice", {"environment=\"A=b\"", "ENVIRONMENT=\"PATH=/bin:/x=y\""}, {}},
      {"environment with empty value", {"environment=\"A=\""}, {}},
      {"from", {"from=\"10.*,!10.9.*\""}, With([](KeyOptions& o) { o.from = "10.*,!10.9.*"; })},
      {"from with CIDR blocks", {"FROM=\"10.0.0.0/8,::1/128,!192.168.0.0/16\""},
       With([](KeyOptions& o) { o.from = "10.0.0.0/8,::1/128,!192.168.0.0/16"; })},
      {"principals", {"principals=\"alice,bob\""}, With([](KeyOptions& o) { o.principals = "alice,bob"; })},
      {"escaped quote in a value, other backslashes kept", {"principals=\"a\\\"b,c\\d\\\\x\""},
       With([](KeyOptions& o) { o.principals = "a\"b,c\\d\\\\x"; })},
      {"expiry-time", {"expiry-time=\"20300101Z\""}, With([](KeyOptions& o) { o.expiry_time = 1893456000; })},
      {"earliest expiry-time kept", {"expiry-time=\"20300101Z\"", "expiry-time=\"20240101Z\"",
                                     "Expiry-Time=\"20250101Z\""},
       With([](KeyOptions& o) { o.expiry_time = 1704067200; })},
      {"local expiry-time", {"expiry-time=\"202401010100\""}, With([](KeyOptions& o) { o.expiry_time = 1704067200; }),
       3600},
      {"permitopen", {"permitopen=\"localhost:80\"", "permitopen=\"[::1]:*\"", "PermitOpen=\"10.0.0.1:65535\""},
       With([](KeyOptions& o) { o.has_permit_open = true; })},
      {"permitlisten bare port", {"permitlisten=\"8080\""},
       With([](KeyOptions& o) { o.permit_listen = Permits{{"*", 8080}}; })},
      {"permitlisten forms",
       {"permitlisten=\"localhost:0\"", "PERMITLISTEN=\"[::1]:*\"", "permitlisten=\"*.example:443\"",
        "permitlisten=\"*:*\""},
       With([](KeyOptions& o) {
         o.permit_listen = Permits{{"localhost", 0}, {"::1", std::nullopt}, {"*.example", 443}, {"*", std::nullopt}};
       })},
      {"permitlisten none", {"permitlisten=\"none\""}, With([](KeyOptions& o) { o.permit_listen = Permits{}; })},
      {"permitlisten none then a port", {"permitlisten=\"none\"", "permitlisten=\"9000\""},
       With([](KeyOptions& o) { o.permit_listen = Permits{{"*", 9000}}; })},
      {"tunnel", {"tunnel=\"0\"", "tunnel=\"any\"", "Tunnel=\"2147483645\""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseKeyOptions(c.options, c.local_offset);
    ASSERT_TRUE(r) << r.error().Message();
    ExpectOptions(*r, c.want);
  }
}

TEST(KeyOptionsTest, Refused) {
  struct Case {
    std::vector<std::string> options;
    std::string error;  // a part of the message
  };
  const std::vector<Case> cases = {
      {{"foo"}, "unknown option \"foo\""},
      {{"restrict", "no-pty", "bogus=\"x\""}, "unknown option \"bogus\""},
      {{"no-pty\""}, "unknown option \"no-pty\\\"\""},
      {{"no-port-forwardingx"}, "unknown option"},
      {{""}, "unknown option \"\""},
      {{"restrict=\"x\""}, "option \"restrict\" takes no value"},
      {{"No-Pty="}, "option \"no-pty\" takes no value"},
      {{"cert-authority=\"yes\""}, "option \"cert-authority\" takes no value"},
      {{"from"}, "option \"from\" needs a quoted value"},
      {{"from=10.0.0.1"}, "option \"from\" needs a quoted value"},
      {{"command="}, "option \"command\" needs a quoted value"},
      {{"permitlisten=8080"}, "option \"permitlisten\" needs a quoted value"},
      {{"command=\"a\"b"}, "bad value for option \"command\": text after the closing quote"},
      {{"command=\"a\\\""}, "bad value for option \"command\": no closing quote"},
      // A doubled backslash is not an escape of its own: its second half
      // still escapes the quote after it, as sshd reads it.
      {{"command=\"a\\\\\""}, "bad value for option \"command\": no closing quote"},
      {{"command=\"a\"", "COMMAND=\"b\""}, "more than one \"command\" option"},
      {{"from=\"10.*\"", "from=\"10.*\""}, "more than one \"from\" option"},
      {{"principals=\"a\"", "principals=\"b\""}, "more than one \"principals\" option"},
      {{"environment=\"=x\""}, "bad value for option \"environment\""},
      {{"environment=\"PATH\""}, "bad value for option \"environment\""},
      {{"from=\"10.0.0.0/33\""}, "bad value for option \"from\""},
      {{"from=\"10.*,!10.0.0.1/8\""}, "bad value for option \"from\""},
      {{"from=\"host.example/24\""}, "bad value for option \"from\""},
      {{"principals=\"\""}, "bad value for option \"principals\""},
      {{"expiry-time=\"20230230\""}, "bad value for option \"expiry-time\""},
      {{"expiry-time=\"2023\""}, "bad value for option \"expiry-time\""},
      {{"permitopen=\"localhost\""}, "bad value for option \"permitopen\""},
      {{"permitopen=\"localhost:0\""}, "bad value for option \"permitopen\""},
      {{"permitopen=\"localhost:65536\""}, "bad value for option \"permitopen\""},
      {{"permitopen=\":80\""}, "bad value for option \"permitopen\""},
      {{"permitopen=\"[::1]80\""}, "bad value for option \"permitopen\""},
      {{"permitopen=\"[::1:80\""}, "bad value for option \"permitopen\""},
      {{"permitlisten=\"65536\""}, "bad value for option \"permitlisten\""},
      {{"permitlisten=\"host:port\""}, "bad value for option \"permitlisten\""},
      {{"permitlisten=\"host:-1\""}, "bad value for option \"permitlisten\""},
      {{"permitlisten=\"[::1]\""}, "bad value for option \"permitlisten\""},
      {{"permitlisten=\"::1:80\""}, "bad value for option \"permitlisten\""},
      {{"permitlisten=\"\""}, "bad value for option \"permitlisten\""},
      {{"tunnel=\"eth0\""}, "bad value for option \"tunnel\""},
      {{"tunnel=\"-1\""}, "bad value for option \"tunnel\""},
      {{"tunnel=\"2147483646\""}, "bad value for option \"tunnel\""},
      {{"tunnel=\"\""}, "bad value for option \"tunnel\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    auto r = ParseKeyOptions(c.options);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_TRUE(r.error().Is(base::ErrorCode::kParse));
  }
}

TEST(KeyOptionsTest, ExpiryTime) {
  struct Case {
    const char* text;
    int64_t local_offset;
    std::optional<int64_t> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"20300101Z", 0, 1893456000},
      {"20300101z", 0, 1893456000},
      {"20300101", 0, 1893456000},
      {"20300101Z", 7200, 1893456000},   // UTC whatever the local zone
      {"20240101", -18000, 1704085200},  // midnight five hours west of UTC
      {"20240101", 3600, 1704063600},
      {"202401010100", 3600, 1704067200},
      {"20231231235959Z", 0, 1704067199},
      {"20231231235959", -1, 1704067200},
      {"200002291234Z", 0, 951827640},
      {"20000229123456Z", 0, 951827696},
      {"20240229", 0, 1709164800},
      {"19700101Z", 0, 0},
      {"19691231Z", 0, -86400},
      {"99991231235959Z", 0, 253402300799},
      {"20230301", 0, 1677628800},
      {"20230229", 0, std::nullopt},  // not a leap year
      {"19000229", 0, std::nullopt},  // a century, not a leap year
      {"21000229", 0, std::nullopt},
      {"20230230", 0, std::nullopt},
      {"20230431", 0, std::nullopt},
      {"20230001", 0, std::nullopt},
      {"20231301", 0, std::nullopt},
      {"20230100", 0, std::nullopt},
      {"20230132", 0, std::nullopt},
      {"202301012400", 0, std::nullopt},
      {"202301011260", 0, std::nullopt},
      {"20230101120060", 0, std::nullopt},
      {"2023010", 0, std::nullopt},
      {"202301011", 0, std::nullopt},
      {"2023010112", 0, std::nullopt},
      {"2023010112000", 0, std::nullopt},
      {"202301011200000", 0, std::nullopt},
      {"2023-01-01", 0, std::nullopt},
      {"+2023010", 0, std::nullopt},
      {"20230101ZZ", 0, std::nullopt},
      {"Z20230101", 0, std::nullopt},
      {"20230101 ", 0, std::nullopt},
      {"Z", 0, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at offset " + std::to_string(c.local_offset));
    auto r = ParseExpiryTime(c.text, c.local_offset);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? std::to_string(*r) : r.error().Message());
    if (r) {
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_TRUE(r.error().Is(base::ErrorCode::kParse));
    }
  }
}

// 1 match, 0 no match, -1 refused.
int Outcome(const Expected<bool>& r) { return r ? (*r ? 1 : 0) : -1; }

TEST(KeyOptionsTest, AddressPatternList) {
  struct Case {
    const char* address;
    const char* patterns;
    int want;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", "10.1.2.3", 1},
      {"10.1.2.3", "10.1.2.4", 0},
      {"10.1.2.3", "10.1.2.*", 1},
      {"10.1.2.3", "10.1.?.3", 1},
      {"10.1.2.3", "10.1.?.4", 0},
      {"10.1.2.3", "*", 1},
      {"10.1.2.3", "10.1.2.3*", 1},
      {"10.1.2.3", "10.1", 0},
      {"10.1.2.3", "192.168.*", 0},
      {"10.1.2.3", "192.168.*,10.*", 1},
      {"10.1.2.3", "10.0.0.0/8", 1},
      {"11.1.2.3", "10.0.0.0/8", 0},
      {"10.1.2.3", "10.1.2.3/32", 1},
      {"10.1.2.3", "10.1.2.2/31", 1},
      {"10.1.2.3", "10.1.2.4/31", 0},
      {"10.1.2.3", "0.0.0.0/0", 1},
      {"10.1.2.3", "10.0.0.0/8,!10.1.2.3", 0},
      {"10.1.2.3", "!10.1.2.3,10.0.0.0/8", 0},
      {"10.1.2.3", "!10.1.0.0/16,*", 0},
      {"10.1.2.3", "!10.9.*,10.*", 1},
      {"10.9.0.1", "!10.9.*,10.*", 0},
      {"10.1.2.3", "!10.9.*", 0},
      {"10.1.2.3", "", 0},
      {"::1", "::1", 1},
      {"::1", "::1/128", 1},
      {"::1", "::/0", 1},
      {"::1", "0:0::1", 1},
      {"2001:db8::5", "2001:db8::/32", 1},
      {"2001:db9::5", "2001:db8::/32", 0},
      {"2001:DB8::5", "2001:db8::*", 1},
      {"fe80::1", "FE80::*", 1},
      {"2001:db8:0:0::5", "2001:db8::?", 1},  // matched in its shortest form
      {"::1", "10.0.0.0/8", 0},
      {"10.1.2.3", "::/0", 0},
      {"::ffff:10.1.2.3", "10.0.0.0/8", 1},
      {"::ffff:10.1.2.3", "10.1.*", 1},
      {"::FFFF:10.1.2.3", "!10.1.2.3,*", 0},
      {"::ffff:10.1.2.3", "::/0", 0},
      {"localhost", "local*", 1},
      {"localhost", "10.0.0.0/8", 0},
      {"10.1.2.3", "10.0.0.0/33", -1},
      {"10.1.2.3", "10.0.0.1/8", -1},  // bits set beyond the length
      {"::1", "::1/64", -1},
      {"::1", "::/129", -1},
      {"10.1.2.3", "10.0.0.0/", -1},
      {"10.1.2.3", "10.0.0.0/x", -1},
      {"10.1.2.3", "10.0.0.0/-1", -1},
      {"10.1.2.3", "10.0.0.0/8/8", -1},
      {"10.1.2.3", "10.0.0.*/8", -1},
      {"10.1.2.3", "/8", -1},
      {"10.1.2.3", "!300.0.0.0/8", -1},
      {"10.1.2.3", "10.*,10.0.0.0/99", -1},  // refused even after a match
      {"10.1.2.3", "!10.1.2.3,10.0.0.0/99", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " in " + c.patterns);
    auto r = AddressMatchesPatternList(c.address, c.patterns);
    EXPECT_EQ(Outcome(r), c.want) << (r ? "" : r.error().Message());
  }
}

TEST(KeyOptionsTest, SourceAddressList) {
  struct Case {
    const char* address;
    const char* list;
    int want;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", "10.1.2.3", 1},
      {"10.1.2.4", "10.1.2.3", 0},
      {"10.1.2.3", "10.0.0.0/8", 1},
      {"10.1.2.3", "192.168.0.0/16,10.1.0.0/16", 1},
      {"172.16.0.1", "192.168.0.0/16,10.1.0.0/16", 0},
      {"::1", "::1", 1},
      {"::2", "::1", 0},
      {"2001:db8::1", "2001:DB8::/32", 1},
      {"::ffff:10.1.2.3", "10.0.0.0/8", 1},
      {"10.1.2.3", "::/0", 0},
      {"10.1.2.3", "10.*", -1},
      {"10.1.2.3", "10.1.2.?", -1},
      {"10.1.2.3", "!10.0.0.0/8", -1},
      {"10.1.2.3", "10.0.0.0/8,!10.1.2.3", -1},
      {"10.1.2.3", "10.0.0.0/33", -1},
      {"10.1.2.3", "10.0.0.1/8", -1},
      {"10.1.2.3", "10.1.2.3,10.0.0.0/99", -1},  // refused even after a match
      {"10.1.2.3", "host.example", -1},
      {"10.1.2.3", "10.1.2.3,", -1},
      {"10.1.2.3", "10.1.2.3, 10.1.2.4", -1},
      {"10.1.2.3", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " in " + c.list);
    auto r = AddressInCidrList(c.address, c.list);
    EXPECT_EQ(Outcome(r), c.want) << (r ? "" : r.error().Message());
  }
}

TEST(KeyOptionsTest, ListenPermitted) {
  const Permits permits = {{"*", 8080}, {"localhost", std::nullopt}, {"10.0.0.?", 22}, {"::1", 443}};
  struct Case {
    const char* host;
    uint32_t port;
    bool want;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", 8080, true},   {"anything", 8080, true},  {"0.0.0.0", 8081, false},
      {"localhost", 1, true},    {"LocalHost", 65535, true}, {"localhostx", 1, false},
      {"10.0.0.5", 22, true},    {"10.0.0.55", 22, false},  {"10.0.0.5", 23, false},
      {"::1", 443, true},        {"::2", 443, false},       {"", 8080, true},
      {"*x", 8080, true},        {"*", 22, false},          {"10.0.0.*", 22, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    EXPECT_EQ(ListenPermitted(permits, c.host, c.port), c.want);
  }
  EXPECT_FALSE(ListenPermitted({}, "localhost", 8080)) << "permitlisten=\"none\" permits nothing";
}

// Whole lines: the tokenizer's entries read as options.
TEST(KeyOptionsTest, AuthorizedKeyLines) {
  auto ed = GenerateKey(KeyKind::kEd25519);
  ASSERT_TRUE(ed);
  const std::string key = (*ed)->Public()->AuthorizedKeyText();

  struct Case {
    const char* name;
    std::string line;
    std::optional<KeyOptions> want;  // nullopt: the options are refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"restricted", "from=\"10.9.9.9\",restrict,no-port-forwarding,permitlisten=\"none\" " + key + " c",
       With([](KeyOptions& o) {
         o.from = "10.9.9.9";
         o.port_forwarding = false;
         o.permit_listen = Permits{};
       }),
       ""},
      {"listen permits", "restrict,port-forwarding,permitlisten=\"localhost:8080\",permitlisten=\"[::1]:*\" " + key,
       With([](KeyOptions& o) { o.permit_listen = Permits{{"localhost", 8080}, {"::1", std::nullopt}}; }), ""},
      {"quoted blank, comma and escaped quote", "command=\"echo \\\"hi, there\\\"\",no-pty\t" + key,
       With([](KeyOptions& o) { o.has_command = true; }), ""},
      {"from, expiry and principals",
       "From=\"10.0.0.0/8,!10.9.*\",expiry-time=\"20300101Z\",principals=\"tunnel,ops\" " + key,
       With([](KeyOptions& o) {
         o.from = "10.0.0.0/8,!10.9.*";
         o.expiry_time = 1893456000;
         o.principals = "tunnel,ops";
       }),
       ""},
      {"cert-authority", "cert-authority,principals=\"a b\" " + key, With([](KeyOptions& o) {
         o.cert_authority = true;
         o.principals = "a b";
       }),
       ""},
      {"unknown option", "restrict,bogus " + key, std::nullopt, "unknown option \"bogus\""},
      {"malformed block", "from=\"10.0.0.1/8\" " + key, std::nullopt, "bad value for option \"from\""},
      {"unquoted value", "permitlisten=8080 " + key, std::nullopt, "needs a quoted value"},
      {"text after the quote", "command=\"a\"b " + key, std::nullopt, "text after the closing quote"},
      {"second command", "command=\"a\",command=\"b\" " + key, std::nullopt, "more than one \"command\" option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = ParseAuthorizedKey(c.line);
    ASSERT_TRUE(line) << line.error().Message();
    EXPECT_EQ(*line->key, *(*ed)->Public());
    auto r = ParseKeyOptions(line->options);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? "" : r.error().Message());
    if (r) {
      ExpectOptions(*r, *c.want);
    } else {
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace ssh::keys
