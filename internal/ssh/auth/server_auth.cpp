// Public-key user authentication, server side (RFC 4252).
#include "ssh/auth/server_auth.h"

#include <map>

#include "base/strings.h"

namespace ssh::auth {

namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";
constexpr const char* kServiceUserauth = "ssh-userauth";
constexpr const char* kServiceConnection = "ssh-connection";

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

bool IsAcceptedPublicKeyAlgorithm(std::string_view algorithm) {
  static const char* kAccepted[] = {
      "ssh-ed25519",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "rsa-sha2-512",
      "rsa-sha2-256",
      "ssh-ed25519-cert-v01@openssh.com",
      "ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "ecdsa-sha2-nistp384-cert-v01@openssh.com",
      "ecdsa-sha2-nistp521-cert-v01@openssh.com",
      "rsa-sha2-512-cert-v01@openssh.com",
      "rsa-sha2-256-cert-v01@openssh.com",
  };
  for (const char* a : kAccepted) {
    if (algorithm == a) return true;
  }
  return false;
}

std::string SignatureAlgorithmFor(std::string_view algorithm) {
  if (algorithm.size() > kCertSuffix.size() &&
      algorithm.substr(algorithm.size() - kCertSuffix.size()) == kCertSuffix)
    return std::string(algorithm.substr(0, algorithm.size() - kCertSuffix.size()));
  return std::string(algorithm);
}

std::string KeyFormatForAlgorithm(std::string_view algorithm) {
  std::string sig = SignatureAlgorithmFor(algorithm);
  bool cert = sig.size() != algorithm.size();
  std::string format = (sig == "rsa-sha2-256" || sig == "rsa-sha2-512") ? "ssh-rsa" : sig;
  return cert ? format + std::string(kCertSuffix) : format;
}

base::Bytes PublicKeySignedData(base::ByteView session_id, std::string_view user,
                                std::string_view service, std::string_view algorithm,
                                base::ByteView key_blob) {
  wire::Writer w;
  w.String(session_id);
  w.Byte(wire::kMsgUserauthRequest);
  w.String(user);
  w.String(service);
  w.String(std::string_view("publickey"));
  w.Bool(true);
  w.String(algorithm);
  w.String(key_blob);
  return w.Take();
}

asio::awaitable<base::Expected<ServerAuthResult>> ServerAuthenticate(Transport& t,
                                                                     const ServerAuthPolicy& policy,
                                                                     ConnMetadata& meta) {
  {
    CO_TRY(Bytes p, co_await t.ReadPacket());
    auto req = wire::Decode<wire::ServiceRequestMsg>(p);
    if (!req) co_return std::unexpected(req.error());
    if (req->service_name != kServiceUserauth)
      co_return std::unexpected(protocolError("ssh: requested service " + base::Quote(req->service_name) +
                                              " before authenticating"));
    // Payloads are built before each co_await: g++ 12 miscompiles some
    // temporaries inside co_await expressions.
    Bytes accept = wire::Encode(wire::ServiceAcceptMsg{kServiceUserauth});
    CO_TRY_VOID(co_await t.WritePacket(std::move(accept)));
  }

  // The check's verdict per offered key, so a query and the signed attempt
  // that follows it share one answer.
  std::map<std::pair<std::string, Bytes>, base::Expected<void>> verdicts;
  std::vector<std::string> errors;
  int failures = 0;
  int none_attempts = 0;
  int requests = 0;

  auto disconnectTooMany = [&]() -> base::Error {
    t.Disconnect(wire::kDisconnectProtocolError, "too many authentication failures");
    errors.push_back("ssh: disconnect, reason 2: too many authentication failures");
    return Error(joinErrors(errors), base::ErrorCode::kAuth);
  };

  for (;;) {
    if (failures >= policy.max_auth_tries || requests >= policy.max_requests)
      co_return std::unexpected(disconnectTooMany());

    auto p = co_await t.ReadPacket();
    if (!p) {
      if (p.error().Is(base::ErrorCode::kEof) || p.error().Is(base::ErrorCode::kDisconnect)) {
        if (p.error().Is(base::ErrorCode::kDisconnect)) errors.push_back(p.error().Message());
        co_return std::unexpected(Error(joinErrors(errors), base::ErrorCode::kAuth));
      }
      co_return std::unexpected(p.error());
    }
    auto req = wire::Decode<wire::UserauthRequestMsg>(*p);
    if (!req) co_return std::unexpected(req.error());
    ++requests;
    if (req->service_name != kServiceConnection)
      co_return std::unexpected(protocolError(
          "ssh: client attempted to negotiate for unknown service: " + req->service_name));
    meta.user = req->user_name;

    std::optional<std::string> auth_err;  // empty optional: success
    bool counted = true;
    if (req->method_name == "none") {
      ++none_attempts;
      auth_err = "ssh: no auth passed yet";
      if (failures == 0 && none_attempts == 1) counted = false;
    } else if (req->method_name == "publickey") {
      const Bytes& data = req->method_data.value;
      if (data.empty()) co_return std::unexpected(protocolError("ssh: malformed publickey request"));
      bool has_signature = data[0] != 0;
      wire::Reader r(data);
      (void)r.Byte("has_signature");
      auto algorithm = r.Text("algorithm");
      auto blob = r.String("public_key");
      if (!algorithm || !blob) co_return std::unexpected(protocolError("ssh: malformed publickey request"));
      Bytes key_blob(blob->begin(), blob->end());
      if (!IsAcceptedPublicKeyAlgorithm(*algorithm)) {
        auth_err = "ssh: algorithm " + base::Quote(*algorithm) + " not accepted";
      } else if (auto key = keys::PublicKey::Parse(key_blob); !key) {
        auth_err = key.error().Message();
      } else if ((*key)->Type() != KeyFormatForAlgorithm(*algorithm)) {
        auth_err = "ssh: public key type " + base::Quote((*key)->Type()) +
                   " not compatible with selected algorithm " + base::Quote(*algorithm);
      } else {
        auto vkey = std::make_pair(req->user_name, key_blob);
        auto it = verdicts.find(vkey);
        if (it == verdicts.end()) {
          it = verdicts.emplace(vkey, policy.public_key_callback
                                          ? policy.public_key_callback(meta, **key)
                                          : base::Expected<void>(base::Fail("ssh: no public key check")))
                   .first;
        }
        const base::Expected<void>& verdict = it->second;
        if (!has_signature) {
          if (!r.Empty()) co_return std::unexpected(protocolError("ssh: malformed publickey request"));
          if (verdict) {
            Bytes pk_ok = wire::Encode(wire::UserauthPkOkMsg{*algorithm, key_blob});
            CO_TRY_VOID(co_await t.WritePacket(std::move(pk_ok)));
            continue;
          }
          auth_err = verdict.error().Message();
        } else {
          auto sig = r.String("signature");
          if (!sig || !r.Empty()) co_return std::unexpected(protocolError("ssh: malformed publickey request"));
          wire::Reader sr(*sig);
          auto sig_alg = sr.Text("signature algorithm");
          if (!sig_alg) co_return std::unexpected(protocolError("ssh: malformed signature"));
          if (*sig_alg != SignatureAlgorithmFor(*algorithm)) {
            auth_err = "ssh: signature " + base::Quote(*sig_alg) +
                       " not compatible with selected algorithm " + base::Quote(*algorithm);
          } else {
            Bytes signed_data = PublicKeySignedData(t.SessionId(), req->user_name,
                                                    req->service_name, *algorithm, key_blob);
            auto ok = (*key)->Verify(signed_data, *sig);
            if (!ok) {
              // A signature that does not verify ends the connection.
              co_return std::unexpected(ok.error());
            }
            if (verdict) {
              Bytes success = wire::Encode(wire::UserauthSuccessMsg{});
              CO_TRY_VOID(co_await t.WritePacket(std::move(success)));
              co_return ServerAuthResult{req->user_name, *key};
            }
            auth_err = verdict.error().Message();
          }
        }
      }
    } else if (req->method_name == "password") {
      auth_err = "ssh: password auth not configured";
    } else if (req->method_name == "keyboard-interactive") {
      auth_err = "ssh: keyboard-interactive auth not configured";
    } else {
      auth_err = "ssh: unknown method " + base::Quote(req->method_name);
    }

    errors.push_back(*auth_err);
    if (counted) ++failures;
    // The last allowed failure gets the disconnect instead of a reply.
    if (failures >= policy.max_auth_tries) continue;
    wire::UserauthFailureMsg failure;
    failure.authentications.push_back("publickey");
    Bytes failure_packet = wire::Encode(failure);
    CO_TRY_VOID(co_await t.WritePacket(std::move(failure_packet)));
  }
}

}  // namespace ssh::auth
