// ServerAuthenticate over a real key exchange (the fuzz targets' in-process
// transport pair), driven by scripts of client messages: what the client
// gets back, how the run ends, how often the public-key check is asked,
// and what is kept of peer text.
#include "ssh/auth/server_auth.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "ssh/wire/codec.h"
#include "ssh/wire/messages.h"
#include "tests/fuzz/transport_pair.h"

namespace ssh::auth {
namespace {

using base::Bytes;

// Plays a client against ServerAuthenticate and compares the whole run with a table. A script
// builds request packets from the session id, since signatures cover it; Authenticate sends them
// one by one over an in-process transport pair and collects the replies, the final result and the
// number of key checks in an Outcome. Two coroutines, server and client, share that Outcome and
// run on the pair's io context until both are done. The order of requests within a script matters,
// because earlier requests decide how later ones are treated.
constexpr const char* kUser = "tunnel";
// Fixed keys: 0 (Ed25519) and 4 (RSA 2048) are authorized, 1 (P-256) is not.
const keys::Signer& Listed() { return *fuzz::FixedSigners()[0]; }
const keys::Signer& ListedRsa() { return *fuzz::FixedSigners()[4]; }
const keys::Signer& Unlisted() { return *fuzz::FixedSigners()[1]; }

Bytes ServiceRequest(std::string name = "ssh-userauth") { return wire::Encode(wire::ServiceRequestMsg{std::move(name)}); }

// The service name is fixed, so between two requests only the user, the method and its data can
// differ. The data goes in as raw bytes, which lets a case pass malformed contents.
Bytes Request(std::string_view user, std::string_view method, Bytes data = {}) {
  wire::UserauthRequestMsg m;
  m.user_name = std::string(user);
  m.service_name = "ssh-connection";
  m.method_name = std::string(method);
  m.method_data.value = std::move(data);
  return wire::Encode(m);
}

// Builds the publickey method data. The leading flag says whether a signature follows: a null sig
// gives a query, anything else a signed attempt with the signature as the last string.
Bytes KeyData(std::string_view alg, base::ByteView blob, const Bytes* sig = nullptr) {
  wire::Writer w;
  w.Bool(sig != nullptr).String(alg).String(blob);
  if (sig) w.String(base::ByteView(*sig));
  return w.Take();
}

Bytes Query(std::string_view user, const keys::Signer& k) {
  return Request(user, "publickey", KeyData(k.Algorithms()[0], k.Public()->Blob()));
}

// A signed attempt; junk replaces the signature by random-looking bytes of
// the right form.
Bytes Signed(base::ByteView session_id, std::string_view user, const keys::Signer& k, bool junk = false) {
  // The same algorithm name goes into the signed data, the Sign call and the request; if they
  // differed, a good signature would fail for the wrong reason.
  std::string alg = k.Algorithms()[0];
  Bytes blob = k.Public()->Blob();
  auto sig = k.Sign(PublicKeySignedData(session_id, user, "ssh-connection", alg, blob), alg);
  EXPECT_TRUE(sig);
  if (junk) {
    // A signature is two strings, the algorithm name and the raw bytes. The name has to be read
    // first to bring the reader to the bytes.
    wire::Reader r(*sig);
    (void)r.String("alg");
    auto raw = r.String("sig");
    Bytes flipped(raw->begin(), raw->end());
    // XOR with a value other than zero changes every byte (0x00 becomes 0x5a) and keeps the
    // length, so the signature still parses and only its verification can fail.
    for (auto& b : flipped) b ^= 0x5a;
    wire::Writer w;
    w.String(alg).String(base::ByteView(flipped));
    sig = w.Take();
  }
  return Request(user, "publickey", KeyData(alg, blob, &*sig));
}

struct Outcome {
  // Empty until ServerAuthenticate returns; the inner Expected then tells success from failure.
  std::optional<base::Expected<ServerAuthResult>> result;
  std::vector<std::string> replies;  // "accept", "failure", "pk_ok", "success", "disconnect: TEXT"
  int checks = 0;                    // calls of the public-key check
  std::string user;                  // meta.user at the end
};

// Runs ServerAuthenticate against the packets script(session id) makes
// after the key exchange.
Outcome Authenticate(const std::function<std::vector<Bytes>(base::ByteView)>& script, ServerAuthPolicy policy = {}) {
  ssh::Algorithms algs{{"curve25519-sha256"}, {"ssh-ed25519"}, {"aes128-gcm@openssh.com"}, {}};
  fuzz::TransportPair pair(algs);
  EXPECT_TRUE(pair.BothReady());
  Outcome run;
  // The policy was passed by value, so replacing its callback leaves the caller's copy as it was.
  // The callback writes to run, which outlives both coroutines because Settle is called before
  // this function returns.
  policy.public_key_callback = [&run](const ConnMetadata& meta, const keys::PublicKey& k) -> base::Expected<Permissions> {
    ++run.checks;
    // The user name has to match as well as the key, so a listed key under another name would be
    // refused here.
    if (meta.user == kUser && (k.Blob() == Listed().Public()->Blob() || k.Blob() == ListedRsa().Public()->Blob()))
      return {};
    return base::Fail("unknown public key");
  };
  ConnMetadata meta;
  asio::co_spawn(
      pair.io,
      [&]() -> asio::awaitable<void> { run.result = co_await ServerAuthenticate(*pair.server, policy, meta); },
      base::RethrowEscapes{});
  // One packet at a time, each after the reply to the one before (a
  // DISCONNECT may overtake replies still queued).
  std::vector<Bytes> packets = script(pair.client->SessionId());
  bool client_done = false;
  asio::co_spawn(
      pair.io,
      [&, t = pair.client]() -> asio::awaitable<void> {
        for (auto& packet : packets) {
          EXPECT_TRUE(t->QueuePacket(std::move(packet)));
          // Exactly one reply is awaited for a packet. If the server ends the run without
          // answering, this read fails and the remaining packets are not sent.
          auto p = co_await t->ReadPacket();
          if (!p) {
            // Only a DISCONNECT leaves an entry. Other errors end the loop silently, which is why
            // the cases ended by a bad signature or a malformed request list nothing after
            // "accept".
            if (p.error().Is(base::ErrorCode::kDisconnect)) run.replies.push_back("disconnect: " + p.error().Message());
            break;
          }
          // The first byte of a packet is its message number.
          switch ((*p)[0]) {
            case wire::kMsgServiceAccept:
              run.replies.emplace_back("accept");
              break;
            case wire::kMsgUserauthFailure:
              run.replies.emplace_back("failure");
              break;
            case wire::kMsgUserauthPkOk:
              run.replies.emplace_back("pk_ok");
              break;
            case wire::kMsgUserauthSuccess:
              run.replies.emplace_back("success");
              break;
            default: run.replies.push_back("type " + std::to_string((*p)[0])); break;
          }
        }
        client_done = true;
      },
      base::RethrowEscapes{});
  // Both conditions are needed: the server may have its result while the client has yet to read
  // the last reply.
  pair.Settle([&] { return run.result.has_value() && client_done; });
  run.user = meta.user;
  EXPECT_TRUE(run.result.has_value());
  return run;
}

std::vector<std::string> Repeat(const std::string& s, int n) { return std::vector<std::string>(n, s); }

// Takes the first list by value, so the caller's list is not changed.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kTooMany = "disconnect: ssh: disconnect, reason 2: too many authentication failures";
const std::string kUserChange = "disconnect: ssh: disconnect, reason 2: change of username or service not allowed";

TEST(ServerAuthTest, Scripts) {
  const std::string huge(262000, 'a');
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(base::ByteView)> script;
    // One entry for each packet that was answered, so the list is shorter than the script when the
    // run ends early.
    std::vector<std::string> replies;
    bool success;
    std::string error_has;  // in the error of a failed run
    int checks;             // calls of the check
    // In the case that sets this to 4, four service requests are accepted, the fifth is answered
    // with the disconnect, and the other five of the ten are not sent.
    int max_requests = 128;
  };
  const std::vector<Case> cases = {
      {"query then signed attempt ask the check once",
       [](base::ByteView sid) {
         // Both requests carry the same key for the same user, yet the check runs once: the answer
         // found for the query is used again for the signed attempt.
         return std::vector<Bytes>{ServiceRequest(), Query(kUser, Listed()), Signed(sid, kUser, Listed())};
       },
       {"accept", "pk_ok", "success"},
       true,
       "",
       1},
      {"service asked for again before each attempt",
       [](base::ByteView sid) {
         // "none" does not reach the check, so the two calls are for the unlisted and the listed
         // key. The repeated service requests neither end the run nor count as failed attempts.
         return std::vector<Bytes>{ServiceRequest(), Request(kUser, "none"), ServiceRequest(),
                                   Signed(sid, kUser, Unlisted()), ServiceRequest(), Signed(sid, kUser, Listed())};
       },
       {"accept", "failure", "accept", "failure", "accept", "success"},
       true,
       "",
       2},
      {"service requests count against the request limit",
       [](base::ByteView) { return std::vector<Bytes>(10, ServiceRequest()); }, Concat(Repeat("accept", 4), {kTooMany}),
       false, "too many authentication failures", 0, 4},
      {"another service before authenticating ends it",
       [](base::ByteView) {
         return std::vector<Bytes>{ServiceRequest(), ServiceRequest("ssh-connection")};
       },
       {"accept"},
       false,
       "ssh: requested service \"ssh-connection\" before authenticating",
       0},
      {"unlisted key with a junk signature fails like any unlisted key",
       [](base::ByteView sid) {
         // Five attempts get a failure and the sixth gets the disconnect. The key is the same in
         // all six, so the check is asked once, and the refusal comes before the signature
         // matters: the reasons say "unknown public key".
         std::vector<Bytes> v{ServiceRequest()};
         for (int i = 0; i < 6; ++i) v.push_back(Signed(sid, kUser, Unlisted(), true));
         return v;
       },
       Concat(Concat({"accept"}, Repeat("failure", 5)), {kTooMany}), false,
       "[unknown public key, unknown public key, unknown public key, unknown public key, unknown public key, "
       "unknown public key, ssh: disconnect, reason 2: too many authentication failures]",
       1},
      {"listed key with a junk signature ends it",
       [](base::ByteView sid) {
         // Here the check accepts the key, so the signature is verified next. Its failure is an
         // error that ends the run, unlike the refusal of an unlisted key, which lets the client
         // try again.
         return std::vector<Bytes>{ServiceRequest(), Signed(sid, kUser, Listed(), true)};
       },
       {"accept"},
       false,
       "ssh: signature verification failed",
       1},
      {"listed RSA key with a junk signature ends it",
       [](base::ByteView sid) {
         return std::vector<Bytes>{ServiceRequest(), Signed(sid, kUser, ListedRsa(), true)};
       },
       {"accept"},
       false,
       "ssh: signature verification failed",
       1},
      {"user name change ends it",
       [](base::ByteView sid) {
         // The signature is made for "root" and matches its own request, so what ends the run is
         // the name differing from the earlier query. The check is not asked a second time.
         return std::vector<Bytes>{ServiceRequest(), Query(kUser, Listed()), Signed(sid, "root", Listed())};
       },
       {"accept", "pk_ok", kUserChange},
       false,
       R"(ssh: change of username or service not allowed: "tunnel" -> "root")",
       1},
      {"long user name refused and not kept",
       [huge](base::ByteView sid) {
         // The overlong name fails twice without reaching the check, and it is not remembered:
         // otherwise the good attempt under kUser would count as a change of user name. The single
         // check belongs to that last attempt.
         return std::vector<Bytes>{ServiceRequest(), Request(huge, "none"), Query(huge, Listed()),
                                   Signed(sid, kUser, Listed())};
       },
       {"accept", "failure", "failure", "success"},
       true,
       "",
       1},
      {"names beyond their limits are cut in the reasons",
       [huge](base::ByteView) {
         // Three overlong algorithm names and three overlong method names add up to the same limit
         // of six failures. None reaches the check, and the error gives the length in place of the
         // full text.
         std::vector<Bytes> v{ServiceRequest()};
         for (int i = 0; i < 3; ++i)
           v.push_back(Request(kUser, "publickey", KeyData(huge, Listed().Public()->Blob())));
         for (int i = 0; i < 3; ++i) v.push_back(Request(kUser, huge));
         return v;
       },
       Concat(Concat({"accept"}, Repeat("failure", 5)), {kTooMany}), false, "(262000 bytes)", 0},
      // Each field is judged before what follows it is known to be well
      // formed, as the requests arrive.
      {"unaccepted algorithm fails ahead of a truncated rest",
       [](base::ByteView sid) {
         // The last byte of the key blob is missing, but the algorithm comes earlier in the data
         // and is refused first. That makes it an ordinary failure, after which the good attempt
         // succeeds.
         Bytes data = KeyData("ssh-dss", Listed().Public()->Blob());
         data.pop_back();
         return std::vector<Bytes>{ServiceRequest(), Request(kUser, "publickey", data), Signed(sid, kUser, Listed())};
       },
       {"accept", "failure", "success"},
       true,
       "",
       1},
      {"unreadable key fails ahead of a missing signature",
       [](base::ByteView sid) {
         // The flag promises a signature that is not there. The blob cannot be read as a key, and
         // that is decided first, so the run goes on.
         wire::Writer w;
         w.Bool(true).String(std::string_view("ssh-ed25519")).String(std::string_view("not a key"));
         return std::vector<Bytes>{ServiceRequest(), Request(kUser, "publickey", w.Take()),
                                   Signed(sid, kUser, Listed())};
       },
       {"accept", "failure", "success"},
       true,
       "",
       1},
      {"truncated key after an accepted algorithm ends it",
       [](base::ByteView) {
         // The same cut as with "ssh-dss", but now the algorithm is accepted, so reading goes on
         // to the truncated key and the request is malformed. No key was read, so the check is not
         // asked.
         Bytes data = KeyData(Listed().Algorithms()[0], Listed().Public()->Blob());
         data.pop_back();
         return std::vector<Bytes>{ServiceRequest(), Request(kUser, "publickey", data)};
       },
       {"accept"},
       false,
       "ssh: malformed publickey request",
       0},
      {"bytes after a query's key end it once the key was checked",
       [](base::ByteView) {
         // The key is complete and gets checked before the extra byte is noticed, hence one call
         // although the request ends the run.
         Bytes data = KeyData(Listed().Algorithms()[0], Listed().Public()->Blob());
         data.push_back(0);
         return std::vector<Bytes>{ServiceRequest(), Request(kUser, "publickey", data)};
       },
       {"accept"},
       false,
       "ssh: malformed publickey request",
       1},
      {"no flag byte ends it",
       [](base::ByteView) {
         return std::vector<Bytes>{ServiceRequest(), Request(kUser, "publickey")};
       },
       {"accept"},
       false,
       "ssh: malformed publickey request",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerAuthPolicy policy;
    policy.max_requests = c.max_requests;
    Outcome run = Authenticate(c.script, policy);
    // Must stop the test here, because the lines below dereference the result.
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.replies, c.replies);
    EXPECT_EQ(run.result->has_value(), c.success) << (run.result->has_value() ? "" : run.result->error().Message());
    // The expectation above does not stop the test, so the result is tested again before it is
    // dereferenced.
    if (c.success && run.result->has_value()) {
      EXPECT_EQ((*run.result)->user, kUser);
      EXPECT_EQ(run.user, kUser);
    } else if (!run.result->has_value()) {
      const std::string& msg = run.result->error().Message();
      EXPECT_NE(msg.find(c.error_has), std::string::npos) << msg.substr(0, 400);
      // Every reason is cut: six failures and a disconnect fit in a few KB.
      EXPECT_LT(msg.size(), 4096u) << msg.substr(0, 400);
    }
    EXPECT_EQ(run.checks, c.checks);
  }
}

}  // namespace
}  // namespace ssh::auth
