// Client side of user authentication (RFC 4252): "none" to learn the
// server's methods, then "publickey" with each signer (a query first, then
// the signed request; RFC 8332 and RFC 8308 choose the RSA signature).
#pragma once

#include "base/asio.h"
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/keys/signer.h"
#include "ssh/transport/transport.h"

namespace ssh::auth {

// Authenticates as user. Fails with "ssh: unable to authenticate,
// attempted methods %v, no supported methods remain" when the server
// accepts none of the signers, or with the transport's error.
asio::awaitable<base::Expected<void>> ClientAuthenticate(
    Transport& t, const std::string& user, const std::vector<std::shared_ptr<keys::Signer>>& signers);

}  // namespace ssh::auth
