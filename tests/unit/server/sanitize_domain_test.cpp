// The tunnel key of a domain: trimmed, ".", ":" and "/" replaced by "-",
// lower case; nothing else changed.
#include <gtest/gtest.h>

#include "server/ssh_server.h"

namespace server {
namespace {

TEST(SanitizeDomainTest, Table) {
  struct Case {
    const char* domain;
    const char* key;
  };
  const Case cases[] = {
      {"app.example.org", "app-example-org"},
      {" App.Example.COM ", "app-example-com"},
      {"203.0.113.5", "203-0-113-5"},
      {"::1", "--1"},
      {"[::1]:8080", "[--1]-8080"},
      {"a/b:c.d", "a-b-c-d"},
      {"\tTabbed.Example\r\n", "tabbed-example"},
      {"   ", ""},
      {"", ""},
      {"inner space.x", "inner space-x"},
      {"under_score-dash", "under_score-dash"},
      {"UPPER", "upper"},
      {"x..y", "x--y"},
      {"\xc3\x89T\xc3\x89.example", "\xc3\x89t\xc3\x89-example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(SanitizeDomain(c.domain), c.key);
  }
}

}  // namespace
}  // namespace server
