// Public-key user authentication, server side (RFC 4252).
#include "ssh/auth/server_auth.h"

#include <type_traits>

#include "base/strings.h"
#include "ssh/crypto/hash.h"

namespace ssh::auth {

namespace {

constexpr const char* kServiceUserauth = "ssh-userauth";
constexpr const char* kServiceConnection = "ssh-connection";
// RFC 4251 section 6 and RFC 4250 section 4.6.1: algorithm and method
// names are at most 64 bytes.
constexpr size_t kMaxNameLength = 64;

base::Error protocolError(std::string text) { return Error(std::move(text), base::ErrorCode::kProtocol); }

std::string joinErrors(const std::vector<std::string>& errs) {
  std::string s = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) s += ", ";
    s += errs[i];
  }
  s += "]";
  return s;
}

}  // namespace

bool IsAcceptedPublicKeyAlgorithm(std::string_view algorithm) { return keys::IsAcceptedAlgorithm(algorithm); }

std::string SignatureAlgorithmFor(std::string_view algorithm) { return keys::SignatureAlgorithmFor(algorithm); }

std::string KeyFormatForAlgorithm(std::string_view algorithm) { return keys::KeyFormatForAlgorithm(algorithm); }

base::Bytes PublicKeySignedData(base::ByteView session_id, std::string_view user,
                                std::string_view service, std::string_view algorithm,
                                base::ByteView key_blob) {
  wire::PublickeySignedBlob blob;
  blob.session_identifier.assign(session_id.begin(), session_id.end());
  blob.user_name = user;
  blob.service_name = service;
  blob.algorithm = algorithm;
  blob.public_key.assign(key_blob.begin(), key_blob.end());
  return wire::EncodeRecord(blob);
}

namespace {

// The check's verdict on the last key offered, so a query and the signed
// attempt that follows it share one answer. Only a digest of the key blob
// is kept, whatever the blob's size.
struct LastVerdict {
  Bytes key_digest;
  base::Expected<Permissions> verdict = base::Fail("ssh: no key offered yet");
};

// What one "publickey" request comes to.
struct PublicKeyOutcome {
  enum class Kind { kFailure, kPkOk, kSuccess, kFatal };
  Kind kind = Kind::kFailure;
  std::string reason;                           // kFailure
  base::Error error;                            // kFatal
  std::shared_ptr<const keys::PublicKey> key;  // kPkOk, kSuccess
  std::string algorithm;                        // kPkOk: the name to echo
  Permissions permissions;                      // kSuccess

  static PublicKeyOutcome Failure(std::string reason) {
    PublicKeyOutcome o;
    o.reason = std::move(reason);
    return o;
  }
  static PublicKeyOutcome Fatal(base::Error e) {
    PublicKeyOutcome o;
    o.kind = Kind::kFatal;
    o.error = std::move(e);
    return o;
  }
  static PublicKeyOutcome Accepted(Kind kind, std::shared_ptr<const keys::PublicKey> key, std::string algorithm) {
    PublicKeyOutcome o;
    o.kind = kind;
    o.key = std::move(key);
    o.algorithm = std::move(algorithm);
    return o;
  }
};

// How many fields of a publickey record (wire::PublickeyQuery or
// wire::PublickeySigned, which share their first three) a step needs.
constexpr size_t kThroughAlgorithm = 2;  // has_signature, algorithm
constexpr size_t kThroughPublicKey = 3;  // ... public_key

// Checks one "publickey" request, each field before the ones after it are
// known to be well formed: names and key first, then whether the key is
// authorized, and only for an authorized key the signature (a signature
// that does not verify ends the connection).
template <class Request>
PublicKeyOutcome checkPublicKey(const wire::PartialRecord<Request>& pk, const wire::UserauthRequestMsg& req,
                                base::ByteView session_id, const ServerAuthPolicy& policy,
                                const ConnMetadata& meta, LastVerdict& last) {
  using Kind = PublicKeyOutcome::Kind;
  auto malformed = [] { return PublicKeyOutcome::Fatal(protocolError("ssh: malformed publickey request")); };
  const Request& rec = pk.record;
  if (pk.decoded < kThroughAlgorithm) return malformed();
  // An over-long name is refused before anything else is judged or kept.
  if (rec.algorithm.size() > kMaxNameLength || !IsAcceptedPublicKeyAlgorithm(rec.algorithm))
    return PublicKeyOutcome::Failure("ssh: algorithm " + base::QuotePeer(rec.algorithm) + " not accepted");
  if (pk.decoded < kThroughPublicKey) return malformed();
  const std::string& alg = rec.algorithm;
  auto key = keys::PublicKey::Parse(rec.public_key);
  if (!key) return PublicKeyOutcome::Failure(key.error().Message());
  if ((*key)->Type() != KeyFormatForAlgorithm(alg))
    return PublicKeyOutcome::Failure("ssh: public key type " + base::QuotePeer((*key)->Type()) +
                                     " not compatible with selected algorithm " + base::QuotePeer(alg));

  Bytes digest = crypto::Digest(crypto::HashAlg::kSha256, (*key)->Blob());
  if (digest != last.key_digest) {
    last.verdict = policy.public_key_callback ? policy.public_key_callback(meta, **key)
                                              : base::Expected<Permissions>(base::Fail("ssh: no public key check"));
    last.key_digest = std::move(digest);
  }
  // The signature, or bytes after the last field.
  if (pk.error) return malformed();

  if constexpr (std::is_same_v<Request, wire::PublickeyQuery>) {
    if (!last.verdict) return PublicKeyOutcome::Failure(last.verdict.error().Message());
    return PublicKeyOutcome::Accepted(Kind::kPkOk, *key, alg);
  } else {
    wire::Reader sr(rec.signature);
    auto sig_alg = sr.String("signature algorithm");
    if (!sig_alg) return PublicKeyOutcome::Fatal(protocolError("ssh: malformed signature"));
    if (base::AsText(*sig_alg) != SignatureAlgorithmFor(alg))
      return PublicKeyOutcome::Failure("ssh: signature " + base::QuotePeer(base::AsText(*sig_alg)) +
                                       " not compatible with selected algorithm " + base::QuotePeer(alg));
    // A key that is not authorized fails without its signature being
    // checked: verifying costs far more than the check.
    if (!last.verdict) return PublicKeyOutcome::Failure(last.verdict.error().Message());
    Bytes signed_data = PublicKeySignedData(session_id, req.user_name, req.service_name, alg, (*key)->Blob());
    if (auto ok = (*key)->Verify(signed_data, rec.signature); !ok) return PublicKeyOutcome::Fatal(ok.error());
    auto o = PublicKeyOutcome::Accepted(Kind::kSuccess, *key, alg);
    o.permissions = *last.verdict;
    return o;
  }
}

// The flag byte picks the record (any non-zero byte is TRUE, RFC 4251
// section 5).
PublicKeyOutcome checkPublicKey(const wire::UserauthRequestMsg& req, base::ByteView session_id,
                                const ServerAuthPolicy& policy, const ConnMetadata& meta, LastVerdict& last) {
  const Bytes& data = req.method_data.value;
  if (data.empty()) return PublicKeyOutcome::Fatal(protocolError("ssh: malformed publickey request"));
  if (data[0] != 0)
    return checkPublicKey(wire::DecodeRecordPrefix<wire::PublickeySigned>(data), req, session_id, policy, meta,
                          last);
  return checkPublicKey(wire::DecodeRecordPrefix<wire::PublickeyQuery>(data), req, session_id, policy, meta, last);
}

}  // namespace

asio::awaitable<base::Expected<ServerAuthResult>> ServerAuthenticate(Transport& t,
                                                                     const ServerAuthPolicy& policy,
                                                                     ConnMetadata& meta) {
  // Payloads are built before each co_await: g++ 12 miscompiles some
  // temporaries inside co_await expressions.
  auto acceptService = [](const Bytes& p) -> base::Expected<Bytes> {
    auto req = wire::Decode<wire::ServiceRequestMsg>(p);
    if (!req) return std::unexpected(req.error());
    if (req->service_name != kServiceUserauth)
      return base::Fail(protocolError("ssh: requested service " + base::QuotePeer(req->service_name) +
                                      " before authenticating"));
    return wire::Encode(wire::ServiceAcceptMsg{kServiceUserauth});
  };
  {
    CO_TRY(Bytes p, co_await t.ReadPacket());
    CO_TRY(Bytes accept, acceptService(p));
    CO_TRY_VOID(co_await t.WritePacket(std::move(accept)));
  }

  // All that is kept between requests: the user name of the first request
  // (every later one must name the same), the last key's verdict, and one
  // cut reason per failure (failures are capped).
  std::optional<std::string> user;
  LastVerdict last;
  std::vector<std::string> errors;
  int failures = 0;
  int none_attempts = 0;
  int requests = 0;

  auto disconnectWith = [&](const char* description, base::ErrorCode code) -> base::Error {
    t.Disconnect(wire::kDisconnectProtocolError, description);
    errors.push_back(std::string("ssh: disconnect, reason 2: ") + description);
    return Error(joinErrors(errors), code);
  };

  for (;;) {
    if (failures >= policy.max_auth_tries || requests >= policy.max_requests)
      co_return std::unexpected(disconnectWith("too many authentication failures", base::ErrorCode::kLimit));

    auto p = co_await t.ReadPacket();
    if (!p) {
      if (p.error().Is(base::ErrorCode::kEof) || p.error().Is(base::ErrorCode::kDisconnect)) {
        // The description is the peer's; keep a bounded part of it.
        if (p.error().Is(base::ErrorCode::kDisconnect))
          errors.push_back(base::PeerText(p.error().Message(), 4 * base::kPeerTextLimit));
        co_return std::unexpected(Error(joinErrors(errors), base::ErrorCode::kAuth));
      }
      co_return std::unexpected(p.error());
    }
    ++requests;
    // Some clients (paramiko) ask for the service again before each
    // attempt; it is granted again, as sshd does, until one succeeds.
    if (!p->empty() && (*p)[0] == wire::kMsgServiceRequest) {
      CO_TRY(Bytes accept, acceptService(*p));
      CO_TRY_VOID(co_await t.WritePacket(std::move(accept)));
      continue;
    }
    auto req = wire::Decode<wire::UserauthRequestMsg>(*p);
    if (!req) co_return std::unexpected(req.error());
    if (req->service_name != kServiceConnection)
      co_return std::unexpected(protocolError(
          "ssh: client attempted to negotiate for unknown service: " + base::PeerText(req->service_name)));

    if (user && *user != req->user_name) {
      // As sshd: one user (and service) per authentication.
      errors.push_back("ssh: change of username or service not allowed: " + base::QuotePeer(*user) + " -> " +
                       base::QuotePeer(req->user_name));
      co_return std::unexpected(
          disconnectWith("change of username or service not allowed", base::ErrorCode::kProtocol));
    }

    std::string auth_err;
    bool counted = true;
    if (req->user_name.size() > kMaxUserNameLength) {
      // Refused without being kept; nothing can authenticate under it.
      auth_err = base::Sprintf("ssh: user name of %zu bytes not accepted", req->user_name.size());
    } else {
      if (!user) {
        user = req->user_name;
        meta.user = *user;
      }
      if (req->method_name == "none") {
        ++none_attempts;
        auth_err = "ssh: no auth passed yet";
        if (failures == 0 && none_attempts == 1) counted = false;
      } else if (req->method_name == "publickey") {
        PublicKeyOutcome o = checkPublicKey(*req, t.SessionId(), policy, meta, last);
        if (o.kind == PublicKeyOutcome::Kind::kFatal) co_return std::unexpected(std::move(o.error));
        if (o.kind == PublicKeyOutcome::Kind::kPkOk) {
          Bytes pk_ok = wire::Encode(wire::UserauthPkOkMsg{std::move(o.algorithm), o.key->Blob()});
          CO_TRY_VOID(co_await t.WritePacket(std::move(pk_ok)));
          continue;
        }
        if (o.kind == PublicKeyOutcome::Kind::kSuccess) {
          Bytes success = wire::Encode(wire::UserauthSuccessMsg{});
          CO_TRY_VOID(co_await t.WritePacket(std::move(success)));
          co_return ServerAuthResult{*user, o.key, std::move(o.permissions)};
        }
        auth_err = std::move(o.reason);
      } else if (req->method_name == "password") {
        auth_err = "ssh: password auth not configured";
      } else if (req->method_name == "keyboard-interactive") {
        auth_err = "ssh: keyboard-interactive auth not configured";
      } else {
        auth_err = "ssh: unknown method " + base::QuotePeer(req->method_name);
      }
    }

    errors.push_back(std::move(auth_err));
    if (counted) ++failures;
    // The last allowed failure gets the disconnect instead of a reply.
    if (failures >= policy.max_auth_tries) continue;
    wire::UserauthFailureMsg failure;
    failure.authentications.emplace_back("publickey");
    Bytes failure_packet = wire::Encode(failure);
    CO_TRY_VOID(co_await t.WritePacket(std::move(failure_packet)));
  }
}

}  // namespace ssh::auth
