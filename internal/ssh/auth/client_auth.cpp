// Public-key user authentication, client side (RFC 4252 section 7).
#include "ssh/auth/client_auth.h"

#include <algorithm>

#include "base/strings.h"
#include "ssh/auth/server_auth.h"

namespace ssh::auth {

namespace {

// Logs a client in by sending one request at a time and reading its answer before the next.
// readReply reduces each answer to success, failure or PK_OK, and a failure brings a fresh method
// list that decides whether more signers are offered. A refused key only moves the loop on to the
// next signer, while a transport, decoding or signing error ends the whole login.
constexpr const char* kServiceConnection = "ssh-connection";

base::Error protocolError(std::string text) { return Error(std::move(text), base::ErrorCode::kProtocol); }

enum class Reply { kSuccess, kFailure, kPkOk };

struct AuthReply {
  Reply kind;
  // Filled only for kFailure; the other replies leave it empty.
  std::vector<std::string> methods;
};

// Reads the answer to a USERAUTH_REQUEST, skipping banners.
asio::awaitable<base::Expected<AuthReply>> readReply(Transport& t, bool pk_ok_allowed) {
  for (;;) {
    CO_TRY(Bytes p, co_await t.ReadPacket());
    switch (p[0]) {
      case wire::kMsgUserauthBanner:
        // Continues the for loop, not the switch, so several banners may come before the answer.
        continue;
      case wire::kMsgUserauthSuccess: {
        CO_TRY_VOID(wire::Decode<wire::UserauthSuccessMsg>(p));
        co_return AuthReply{Reply::kSuccess, {}};
      }
      case wire::kMsgUserauthFailure: {
        CO_TRY(auto f, wire::Decode<wire::UserauthFailureMsg>(p));
        co_return AuthReply{Reply::kFailure, std::move(f.authentications)};
      }
      case wire::kMsgUserauthPkOk:
        // PK_OK only answers a query, so after "none" or a signed request it falls through to the
        // protocol error.
        if (pk_ok_allowed) co_return AuthReply{Reply::kPkOk, {}};
        [[fallthrough]];
      default:
        co_return std::unexpected(
            protocolError(base::Sprintf("ssh: unexpected message %d during authentication", p[0])));
    }
  }
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The algorithm to offer for a signer: the first of its algorithms whose
// signature the server lists in server-sig-algs, or its first one.
std::string chooseAlgorithm(const Transport& t, const keys::Signer& signer) {
  auto algs = signer.Algorithms();
  // The empty name makes ClientAuthenticate skip this signer without sending a request.
  if (algs.empty()) return "";
  const auto& server_algs = t.ServerSigAlgs();
  if (server_algs) {
    for (const auto& a : algs) {
      if (contains(*server_algs, SignatureAlgorithmFor(a))) return a;
    }
  }
  return algs.front();
}

}  // namespace

asio::awaitable<base::Expected<void>> ClientAuthenticate(
    Transport& t, const std::string& user, const std::vector<std::shared_ptr<keys::Signer>>& signers) {
  // Payloads are built before each co_await: g++ 12 miscompiles some
  // temporaries inside co_await expressions.
  Bytes service_request = wire::Encode(wire::ServiceRequestMsg{"ssh-userauth"});
  CO_TRY_VOID(co_await t.WritePacket(std::move(service_request)));
  for (;;) {
    CO_TRY(Bytes p, co_await t.ReadPacket());
    if (p[0] == wire::kMsgUserauthBanner) continue;
    auto accept = wire::Decode<wire::ServiceAcceptMsg>(p);
    if (!accept) co_return std::unexpected(accept.error());
    break;
  }

  std::vector<std::string> attempted = {"none"};
  wire::UserauthRequestMsg none{user, kServiceConnection, "none", {}};
  Bytes none_packet = wire::Encode(none);
  CO_TRY_VOID(co_await t.WritePacket(std::move(none_packet)));
  CO_TRY(AuthReply reply, co_await readReply(t, false));
  if (reply.kind == Reply::kSuccess) co_return base::Expected<void>{};
  std::vector<std::string> methods = reply.methods;

  if (contains(methods, "publickey") && !signers.empty()) {
    attempted.emplace_back("publickey");
    for (const auto& signer : signers) {
      // The latest failure reply may have dropped "publickey"; the remaining keys are then not
      // tried.
      if (!contains(methods, "publickey")) break;
      std::string algorithm = chooseAlgorithm(t, *signer);
      if (algorithm.empty()) continue;
      const Bytes& blob = signer->Public()->Blob();

      wire::PublickeyQuery query{false, algorithm, blob};
      wire::UserauthRequestMsg query_msg{user, kServiceConnection, "publickey", {wire::EncodeRecord(query)}};
      Bytes query_packet = wire::Encode(query_msg);
      CO_TRY_VOID(co_await t.WritePacket(std::move(query_packet)));
      CO_TRY(AuthReply q, co_await readReply(t, true));
      if (q.kind == Reply::kSuccess) co_return base::Expected<void>{};
      if (q.kind == Reply::kFailure) {
        // A refused query counts as a failure in ServerAuthenticate. With its default of 6 tries
        // the sixth refused key gets a disconnect instead of a method list, and readReply then
        // returns the transport's error.
        methods = q.methods;
        continue;
      }

      // The server rebuilds these bytes from the signed request, so user, service, algorithm and
      // blob must be the same values as in signed_msg below. The session id ties the signature to
      // this connection.
      Bytes data = PublicKeySignedData(t.SessionId(), user, kServiceConnection, algorithm, blob);
      CO_TRY(Bytes sig, signer->Sign(data, SignatureAlgorithmFor(algorithm)));
      wire::PublickeySigned signed_req{true, algorithm, blob, std::move(sig)};
      wire::UserauthRequestMsg signed_msg{user, kServiceConnection, "publickey", {wire::EncodeRecord(signed_req)}};
      Bytes signed_packet = wire::Encode(signed_msg);
      CO_TRY_VOID(co_await t.WritePacket(std::move(signed_packet)));
      CO_TRY(AuthReply s, co_await readReply(t, false));
      if (s.kind == Reply::kSuccess) co_return base::Expected<void>{};
      methods = s.methods;
    }
  }
  co_return std::unexpected(Error("ssh: unable to authenticate, attempted methods " +
                                      base::ListText(attempted) + ", no supported methods remain",
                                  base::ErrorCode::kAuth));
}

}  // namespace ssh::auth
