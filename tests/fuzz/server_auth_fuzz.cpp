// User authentication, server side (RFC 4252 sections 5 to 7), over a real
// key exchange, against the real public-key check: the input is a script
// of USERAUTH_REQUEST messages ("none", public-key queries, signed
// attempts, other methods, malformed and foreign payloads), and the harness
// makes the signatures when the script asks for them, correct or with one
// flaw. Success is reported only for a user and key for which a correct
// signature (over this session's identifier, by that key, for that user
// and "ssh-connection") was sent, and only when the check authorizes the
// key; a first attempt that is correct and authorized always succeeds.
//
// The check authorizes three of the five fixed keys, for the user "tunnel"
// only. Input: byte 0 (below 0xf0: the right service request, else a
// wrong one), then up to kMaxSteps steps of an operation byte and its
// fields; reads past the end give zeros.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "ssh/auth/server_auth.h"
#include "ssh/wire/codec.h"
#include "ssh/wire/messages.h"
#include "transport_pair.h"

namespace {

constexpr int kMaxSteps = 16;
constexpr size_t kMaxRaw = 256;
constexpr const char* kAuthorizedUser = "tunnel";
constexpr bool kAuthorized[5] = {true, true, false, false, true};

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  base::Bytes Take(size_t max) {
    size_t n = std::min<size_t>({Byte(), max, size_ - std::min(pos_, size_)});
    base::Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  std::string Text(size_t max) {
    base::Bytes b = Take(max);
    return std::string(b.begin(), b.end());
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Mostly the user of the step before (the server ends authentication when
// the user changes), sometimes another one or any text.
std::string PickUser(Script& s, std::string& current) {
  static const char* const kUsers[] = {kAuthorizedUser, "other", ""};
  uint8_t b = s.Byte();
  if (b % 8 == 7) {
    current = s.Text(32);
  } else if (b % 8 == 6) {
    current = kUsers[b / 8 % 3];
  }
  return current;
}

// A signature algorithm the key can make, chosen by the script.
std::string PickAlgorithm(Script& s, const ssh::keys::Signer& k) {
  auto algs = k.Algorithms();
  return algs[s.Byte() % algs.size()];
}

base::Bytes Request(const std::string& user, const std::string& service, const std::string& method,
                    base::Bytes method_data) {
  ssh::wire::UserauthRequestMsg m;
  m.user_name = user;
  m.service_name = service;
  m.method_name = method;
  m.method_data.value = std::move(method_data);
  return ssh::wire::Encode(m);
}

base::Bytes PublicKeyData(bool has_signature, std::string_view alg, base::ByteView blob,
                          const base::Bytes* sig = nullptr) {
  ssh::wire::Writer w;
  w.Bool(has_signature).String(alg).String(blob);
  if (sig) w.String(base::ByteView(*sig));
  return w.Take();
}

// What the script sent that may rightly authenticate: (user, key blob).
using Credentials = std::set<std::pair<std::string, base::Bytes>>;

struct Built {
  std::vector<base::Bytes> packets;
  Credentials valid;
  // The first request is a correct signature by an authorized key.
  bool first_is_authorized = false;
  size_t first_key = 0;
};

Built BuildScript(Script& s, base::ByteView session_id) {
  const auto& keys = fuzz::FixedSigners();
  Built out;
  std::string service = s.Byte() < 0xf0 ? "ssh-userauth" : "ssh-connection";
  out.packets.push_back(ssh::wire::Encode(ssh::wire::ServiceRequestMsg{service}));
  bool service_ok = service == "ssh-userauth";
  std::string current_user = kAuthorizedUser;
  for (int step = 0; step < kMaxSteps && !s.Done(); ++step) {
    uint8_t op = s.Byte();
    std::string user = PickUser(s, current_user);
    size_t k = s.Byte() % keys.size();
    const auto& key = *keys[k];
    base::Bytes blob = key.Public()->Blob();
    switch (op % 10) {
      case 0:
        out.packets.push_back(Request(user, "ssh-connection", "none", {}));
        break;
      case 1: {  // query
        std::string alg = PickAlgorithm(s, key);
        out.packets.push_back(Request(user, "ssh-connection", "publickey", PublicKeyData(false, alg, blob)));
        break;
      }
      case 2: {  // a correct signature
        std::string alg = PickAlgorithm(s, key);
        auto sig = key.Sign(ssh::auth::PublicKeySignedData(session_id, user, "ssh-connection", alg, blob),
                            ssh::auth::SignatureAlgorithmFor(alg));
        FUZZ_CHECK(sig.has_value(), "the harness signs");
        out.packets.push_back(Request(user, "ssh-connection", "publickey", PublicKeyData(true, alg, blob, &*sig)));
        out.valid.emplace(user, blob);
        if (step == 0 && service_ok && user == kAuthorizedUser && kAuthorized[k]) {
          out.first_is_authorized = true;
          out.first_key = k;
        }
        break;
      }
      case 3: {  // a signature with one flaw
        std::string alg = PickAlgorithm(s, key);
        base::Bytes sid(session_id.begin(), session_id.end());
        std::string signed_user = user;
        std::string signed_service = "ssh-connection";
        std::string signed_alg = alg;
        base::Bytes sent_blob = blob;
        const ssh::keys::Signer* signer = &key;
        uint8_t flaw = s.Byte();
        switch (flaw % 6) {
          case 0: sid[flaw % sid.size()] ^= 0x01; break;
          case 1: signed_user += "x"; break;
          case 2: signed_service = "ssh-userauth"; break;
          case 3: signed_alg = alg == "rsa-sha2-256" ? "rsa-sha2-512" : "rsa-sha2-256"; break;
          case 4: signer = keys[(k + 1 + flaw / 6 % (keys.size() - 1)) % keys.size()].get(); break;
          default: sid.push_back(flaw); break;
        }
        std::string sig_alg = signer == &key ? alg : signer->Algorithms()[0];
        auto sig = signer->Sign(ssh::auth::PublicKeySignedData(sid, signed_user, signed_service, signed_alg,
                                                               sent_blob),
                                sig_alg);
        FUZZ_CHECK(sig.has_value(), "the harness signs");
        out.packets.push_back(
            Request(user, "ssh-connection", "publickey", PublicKeyData(true, alg, sent_blob, &*sig)));
        break;
      }
      case 4: {  // other methods
        static const char* const kMethods[] = {"password", "keyboard-interactive", "hostbased", "gssapi-with-mic"};
        uint8_t m = s.Byte();
        std::string method = m % 5 == 4 ? s.Text(32) : kMethods[m % 5];
        out.packets.push_back(Request(user, "ssh-connection", method, s.Take(kMaxRaw)));
        break;
      }
      case 5:  // publickey with method data from the script
        out.packets.push_back(Request(user, "ssh-connection", "publickey", s.Take(kMaxRaw)));
        break;
      case 6: {  // a correct-looking request for another service
        std::string alg = PickAlgorithm(s, key);
        out.packets.push_back(Request(user, s.Text(32), "publickey", PublicKeyData(false, alg, blob)));
        break;
      }
      case 7: {  // an algorithm name that does not fit the key, or any name
        uint8_t b = s.Byte();
        std::string alg = b & 1 ? s.Text(48) : keys[(k + 1) % keys.size()]->Algorithms()[0];
        auto sig = key.Sign(ssh::auth::PublicKeySignedData(session_id, user, "ssh-connection", alg, blob),
                            key.Algorithms()[0]);
        FUZZ_CHECK(sig.has_value(), "the harness signs");
        out.packets.push_back(Request(user, "ssh-connection", "publickey", PublicKeyData(b & 2, alg, blob, &*sig)));
        break;
      }
      case 8: {  // a user-authentication payload of the script's bytes
        base::Bytes p = s.Take(kMaxRaw);
        p.insert(p.begin(), ssh::wire::kMsgUserauthRequest);
        out.packets.push_back(std::move(p));
        break;
      }
      default: {  // any other payload but the key-exchange ones
        base::Bytes p = s.Take(kMaxRaw);
        if (p.empty()) break;
        if (p[0] >= ssh::wire::kMsgKexInit && p[0] <= 49) p[0] = static_cast<uint8_t>(p[0] + 60);
        out.packets.push_back(std::move(p));
        break;
      }
    }
  }
  return out;
}

asio::awaitable<void> RunServer(std::shared_ptr<ssh::Transport> t, const ssh::auth::ServerAuthPolicy* policy,
                                ssh::ConnMetadata* meta,
                                std::optional<base::Expected<ssh::auth::ServerAuthResult>>* result) {
  *result = co_await ssh::auth::ServerAuthenticate(*t, *policy, *meta);
}

// The client's side only drains what the server writes.
asio::awaitable<void> DrainClient(std::shared_ptr<ssh::Transport> t) {
  for (;;) {
    auto p = co_await t->ReadPacket();
    if (!p) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto authorized = [] {
    std::vector<base::Bytes> v;
    for (size_t i = 0; i < fuzz::FixedSigners().size(); ++i) {
      if (kAuthorized[i]) v.push_back(fuzz::FixedSigners()[i]->Public()->Blob());
    }
    return v;
  }();
  Script script(data, size);
  ssh::Algorithms algs{{"curve25519-sha256"}, {"ssh-ed25519"}, {"aes128-gcm@openssh.com"}, {}};
  fuzz::TransportPair pair(algs);
  FUZZ_CHECK(pair.BothReady(), "the handshake completes");

  Built built = BuildScript(script, pair.client->SessionId());
  ssh::auth::ServerAuthPolicy policy;
  policy.public_key_callback = [](const ssh::ConnMetadata& meta,
                                  const ssh::keys::PublicKey& k) -> base::Expected<ssh::Permissions> {
    if (meta.user != kAuthorizedUser) return base::Fail("ssh: user not allowed");
    for (const auto& b : authorized) {
      if (b == k.Blob()) return {};
    }
    return base::Fail("ssh: key not authorized");
  };
  ssh::ConnMetadata meta;
  meta.session_id = pair.server->SessionId();
  std::optional<base::Expected<ssh::auth::ServerAuthResult>> result;
  asio::co_spawn(pair.io, RunServer(pair.server, &policy, &meta, &result), base::RethrowEscapes{});
  asio::co_spawn(pair.io, DrainClient(pair.client), base::RethrowEscapes{});
  for (auto& p : built.packets) (void)pair.client->QueuePacket(std::move(p));
  pair.Settle([&] { return result.has_value(); });

  FUZZ_CHECK(result.has_value(), "authentication ends");
  if (*result) {
    const auto& r = **result;
    FUZZ_CHECK(r.key != nullptr, "the key of a success");
    base::Bytes blob = r.key->Blob();
    FUZZ_CHECK(built.valid.count({r.user, blob}) == 1, "success only for a correct signature that was sent");
    FUZZ_CHECK(r.user == kAuthorizedUser && std::find(authorized.begin(), authorized.end(), blob) != authorized.end(),
               "success only for an authorized key");
  }
  if (built.first_is_authorized) {
    FUZZ_CHECK(result->has_value(), "a correct first attempt by an authorized key succeeds");
    FUZZ_CHECK((*result)->key->Blob() == fuzz::FixedSigners()[built.first_key]->Public()->Blob(),
               "the key that signed");
  }
  return 0;
}
