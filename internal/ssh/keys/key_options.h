// The options field of an authorized-keys line (sshd(8) AUTHORIZED_KEYS
// FILE FORMAT) read into what they restrict, and the matchers those
// restrictions need: address pattern lists (from=), CIDR lists (a
// certificate's source-address), listen permissions (permitlisten=) and
// expiry times. Pure functions; nothing here reads a clock or a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ssh::keys {

using base::Expected;

// One permitlisten= entry: a host pattern ("*" and "?" wildcards; "*" for
// a bare port) and a port, nullopt for "*".
struct ListenPermit {
  std::string host;
  std::optional<uint32_t> port;
  bool operator==(const ListenPermit&) const = default;
};

// What the options of one line allow. Defaults are those of a line
// without options.
struct KeyOptions {
  bool cert_authority = false;
  // Cleared by "restrict" and "no-port-forwarding", set again by
  // "port-forwarding"; the last of them wins, as in sshd.
  bool port_forwarding = true;
  // from="...": the pattern list as written, quotes removed.
  std::optional<std::string> from;
  // principals="...": the comma-separated names, quotes removed.
  std::optional<std::string> principals;
  // expiry-time="...": seconds since the epoch; the earliest when given
  // more than once.
  std::optional<int64_t> expiry_time;
  // permitlisten="...": present once any is given; "none" permits nothing.
  std::optional<std::vector<ListenPermit>> permit_listen;
  // Accepted and without effect for a server that runs no commands and
  // opens no connections; kept so the caller can say so.
  bool has_command = false;
  bool has_permit_open = false;
};

// Reads the options of a line, as ParseAuthorizedKey splits them (each
// entry one option, quotes and backslash escapes kept). Option names are
// matched without regard to case; values must be double-quoted, a
// backslash escaping a quote inside. local_offset_seconds is the local
// zone's offset from UTC for expiry times written without "Z" (sshd reads
// those as local time), or kLocalZone. An unknown option, a value where none belongs or
// none where one is required, a malformed value, or a second
// from=/principals=/command= fails naming the option.
Expected<KeyOptions> ParseKeyOptions(const std::vector<std::string>& options, int64_t local_offset_seconds = 0);

// In place of an offset: the process's local zone (TZ), with the offset in
// force at the time written, so that a summer date in a zone with daylight
// saving time is read with the summer offset whatever the season now.
inline constexpr int64_t kLocalZone = INT64_MIN;

// "YYYYMMDD[Z]" (midnight) or "YYYYMMDDHHMM[SS][Z]" in seconds since the
// epoch; without "Z" (or "z") the time is local, local_offset_seconds east
// of UTC (or kLocalZone). Fields out of range (month 13, 30 February, hour 24) fail.
Expected<int64_t> ParseExpiryTime(std::string_view text, int64_t local_offset_seconds);

// OpenSSH's address match against a pattern list (from=): comma-separated
// entries, each an address pattern with "*" and "?" or a CIDR block
// ("10.0.0.0/8", "::1/128"), "!" before an entry negating it. True when
// some entry matches and no negated one does. An IPv4-mapped IPv6 address
// matches as IPv4, wildcards included; other addresses are matched in
// their shortest text form. An entry with "/" that is not a block (a bad
// length, bits set beyond it) fails, as sshd refuses the key; so does
// the whole list, whichever entries match.
Expected<bool> AddressMatchesPatternList(std::string_view address, std::string_view patterns);

// A certificate's source-address list: comma-separated addresses and CIDR
// blocks, no wildcards, no negation. A malformed entry fails.
Expected<bool> AddressInCidrList(std::string_view address, std::string_view list);

// OpenSSH's pattern match: "*" for any run of characters, "?" for one,
// letter case aside. The work stays within text length x pattern length
// steps (a single backtrack point).
bool PatternMatch(std::string_view text, std::string_view pattern);

// Whether a forward of host and port is permitted: some entry's host
// pattern matches host (letter case aside) and its port is "*" or port.
bool ListenPermitted(const std::vector<ListenPermit>& permits, std::string_view host, uint32_t port);

}  // namespace ssh::keys
