// Server side of user authentication (RFC 4252) with the "publickey"
// method only (RFC 4252 section 7, RFC 8332 for RSA SHA-2 signatures).
#pragma once

#include "base/asio.h"
#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "ssh/keys/public_key.h"
#include "ssh/transport/transport.h"

namespace ssh {

// What the public-key check sees of a connection.
struct ConnMetadata {
  std::string user;
  std::string remote_addr;  // "host:port", an IPv6 host in brackets
  std::string client_version;
  std::string server_version;
  base::Bytes session_id;
};

// What the public-key check granted a connection, handed to the
// application with the authenticated connection: the application's own
// record of what the key may do (empty when it keeps none).
//
// Not an aggregate, and made from a grant only of a type that is not an
// Expected: whether a Permissions can be made from an
// Expected<Permissions> is asked by the Expected's own constructors, and
// the std::any's catch-all constructor would answer by asking about the
// Expected again (clang cannot parse that; g++ happens to).
struct Permissions {
  Permissions() = default;
  template <typename Grant>
    requires(!std::is_same_v<Grant, Permissions> && !base::IsExpected<Grant> && std::is_copy_constructible_v<Grant>)
  explicit Permissions(Grant g) : grant(std::move(g)) {}

  std::any grant;
};

using PublicKeyCallback =
    std::function<base::Expected<Permissions>(const ConnMetadata&, const keys::PublicKey&)>;

namespace auth {

struct ServerAuthPolicy {
  PublicKeyCallback public_key_callback;
  int max_auth_tries = 6;
  // Requests of any kind (queries included) after which the server gives
  // up, so a client cannot keep one unauthenticated connection busy.
  int max_requests = 128;
};

struct ServerAuthResult {
  std::string user;
  // The key whose signature was verified.
  std::shared_ptr<const keys::PublicKey> key;
  // What the check returned for that key.
  Permissions permissions;
};

// User names longer than this are refused (a counted failure) without
// being kept.
inline constexpr size_t kMaxUserNameLength = 256;

// Runs the "ssh-userauth" service on t after the first key exchange: only
// "publickey" is offered; a repeated service request for "ssh-userauth" is
// accepted again (it counts against max_requests); the first "none" attempt
// before any failure is not counted; public-key queries get PK_OK when the
// check accepts the key; a signed attempt by a key the check refuses fails
// with the check's reason, its signature unchecked; a signed attempt by an
// accepted key succeeds when the signature verifies (a bad signature ends
// the connection); after max_auth_tries counted failures a DISCONNECT with
// reason 2 and "too many authentication failures" replaces the last failure
// reply. Every request must name the user of the first one: another user
// ends authentication with a DISCONNECT ("change of username or service not
// allowed"). Algorithm names longer than 64 bytes are refused before the
// key is read. A failed authentication returns the reasons of every attempt
// as "[a, b, ...]", peer text in them cut (base::QuotePeer). meta.user is
// set to the user of the first request when it arrives.
asio::awaitable<base::Expected<ServerAuthResult>> ServerAuthenticate(Transport& t,
                                                                     const ServerAuthPolicy& policy,
                                                                     ConnMetadata& meta);

// The user-authentication algorithms accepted for signatures, certificate
// forms included.
bool IsAcceptedPublicKeyAlgorithm(std::string_view algorithm);
// The key format an authentication algorithm name belongs to
// ("rsa-sha2-256" -> "ssh-rsa", "rsa-sha2-512-cert-v01@openssh.com" ->
// "ssh-rsa-cert-v01@openssh.com").
std::string KeyFormatForAlgorithm(std::string_view algorithm);
// The signature algorithm inside a signature for an authentication
// algorithm name (the certificate suffix removed).
std::string SignatureAlgorithmFor(std::string_view algorithm);

// The data a user-authentication signature covers (RFC 4252 section 7).
base::Bytes PublicKeySignedData(base::ByteView session_id, std::string_view user,
                                std::string_view service, std::string_view algorithm,
                                base::ByteView key_blob);

}  // namespace auth
}  // namespace ssh
