// One line of an OpenSSH authorized-keys file (sshd(8) AUTHORIZED_KEYS FILE
// FORMAT): options, key type, base64 blob, comment.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/keys/public_key.h"

namespace ssh::keys {

struct AuthorizedKey {
  std::shared_ptr<const PublicKey> key;
  std::vector<std::string> options;  // as written, quotes kept
  std::string comment;
};

// Parses one line (no line feed). Leading blanks are skipped. When the first
// word is not a key type it is an options field (quoted strings may hold
// blanks and commas). The declared key type must equal the blob's type.
// Errors name the reason ("ssh: no key found" for an empty or comment line).
Expected<AuthorizedKey> ParseAuthorizedKey(std::string_view line);

}  // namespace ssh::keys
