// One key exchange in both roles (RFC 4253 sections 7 and 8, RFC 5656
// section 4, RFC 8731), strict key exchange (PROTOCOL 1.9 and
// draft-miller-sshm-strict-kex) and the server's EXT_INFO (RFC 8308).
#include "ssh/kex/key_exchange.h"

#include <algorithm>

#include "base/strings.h"
#include "ssh/crypto/random.h"
#include "ssh/keys/algorithm_names.h"
#include "ssh/wire/codec.h"
#include "ssh/wire/messages.h"

namespace ssh::kex {

namespace {

// Drives one key exchange as a state machine fed by Receive, with packets to send appended to out
// in order. The phases run from awaiting KEXINIT through the ECDH message and NEWKEYS to done, and
// a message that does not fit its phase is a fault. onKexInit negotiates and creates method_;
// onEcdhInit on a server, or onEcdhReply on a client, computes the secret and the exchange hash;
// deriveKeys then builds both ciphers. The outgoing cipher travels with our NEWKEYS packet, while
// the incoming one waits in in_cipher_.
constexpr const char* kExtInfoClient = "ext-info-c";
constexpr const char* kExtInfoServer = "ext-info-s";
constexpr const char* kStrictClient = "kex-strict-c-v00@openssh.com";
constexpr const char* kStrictServer = "kex-strict-s-v00@openssh.com";

base::Error protocolError(std::string text) { return base::Error(std::move(text), base::ErrorCode::kProtocol); }

std::unexpected<Fault> fault(uint32_t reason, base::Error e) { return std::unexpected(Fault{reason, std::move(e)}); }

}  // namespace

// The key type alone is not enough, since one RSA key can serve both rsa-sha2-256 and
// rsa-sha2-512, so the signer must also offer the algorithm. The first match wins, which makes the
// order of signers count.
std::shared_ptr<keys::Signer> FindHostSigner(const std::vector<std::shared_ptr<keys::Signer>>& signers,
                                             std::string_view host_key_algorithm) {
  std::string format = keys::KeyFormatForAlgorithm(host_key_algorithm);
  for (const auto& hk : signers) {
    auto offered = hk->Algorithms();
    if (hk->Public()->Type() == format &&
        std::find(offered.begin(), offered.end(), host_key_algorithm) != offered.end())
      return hk;
  }
  return nullptr;
}

std::vector<std::string> ServerSigAlgs() { return keys::AcceptedSignatureAlgorithms(); }

// An empty session id marks the first exchange of a connection; a rekey passes in the existing id.
// The flag is kept apart because session_id_ is filled in before the last tests of
// first_exchange_. The initializers read config_, as the parameter has been moved from, so config_
// must be declared before these members.
KeyExchange::KeyExchange(KeyExchangeConfig config)
    : config_(std::move(config)), first_exchange_(config_.session_id.empty()), session_id_(config_.session_id) {}

// Does nothing when our KEXINIT is already out, be it from an earlier Start or from onKexInit
// answering a peer that spoke first.
void KeyExchange::Start(std::vector<OutPacket>& out) {
  if (!kexinit_sent_) makeKexInit(out);
}

void KeyExchange::makeKexInit(std::vector<OutPacket>& out) {
  const Offer& offer = config_.offer;
  wire::KexInitMsg m;
  crypto::RandomBytes(std::span<uint8_t>(m.cookie.data(), m.cookie.size()));
  m.kex_algorithms = offer.kex;
  if (first_exchange_) {
    // Both markers go only into the first KEXINIT of a connection.
    m.kex_algorithms.emplace_back(client() ? kExtInfoClient : kExtInfoServer);
    m.kex_algorithms.emplace_back(client() ? kStrictClient : kStrictServer);
  }
  if (client()) {
    m.server_host_key_algorithms = offer.host_keys;
  } else {
    // A server offers the host-key algorithms it has a key for.
    for (const auto& alg : offer.host_keys)
      if (FindHostSigner(config_.host_signers, alg)) m.server_host_key_algorithms.push_back(alg);
  }
  m.encryption_algorithms_client_to_server = offer.ciphers;
  m.encryption_algorithms_server_to_client = offer.ciphers;
  m.mac_algorithms_client_to_server = offer.macs;
  m.mac_algorithms_server_to_client = offer.macs;
  m.compression_algorithms_client_to_server = {"none"};
  m.compression_algorithms_server_to_client = {"none"};
  // Encoded once and kept: the exchange hash covers these exact bytes, and a second KEXINIT would
  // have another random cookie.
  our_kexinit_ = wire::Encode(m);
  kexinit_sent_ = true;
  // Of the packets pushed here, only NEWKEYS carries a cipher; the others pass null.
  out.push_back(OutPacket{our_kexinit_, nullptr});
}

KexExpected<void> KeyExchange::Receive(ByteView payload, bool first_packet, std::vector<OutPacket>& out) {
  if (payload.empty()) return fault(wire::kDisconnectProtocolError, protocolError("ssh: empty packet"));
  uint8_t type = payload[0];
  if (type == wire::kMsgKexInit) {
    // The peer's KEXINIT is taken once, and only at the start. Our own may already have been sent
    // by then.
    if (peer_kexinit_received_ || phase_ != Phase::kAwaitKexInit)
      return fault(wire::kDisconnectProtocolError, protocolError("ssh: unexpected KEXINIT"));
    return onKexInit(payload, first_packet, out);
  }
  if (type == wire::kMsgNewKeys) {
    if (phase_ != Phase::kAwaitNewKeys)
      return fault(wire::kDisconnectProtocolError, protocolError("ssh: unexpected NEWKEYS"));
    phase_ = Phase::kDone;
    // Frees the method and with it the ephemeral private key, which nothing needs once the keys
    // are derived.
    method_.reset();
    return {};
  }
  if (phase_ != Phase::kAwaitEcdh)
    return fault(wire::kDisconnectProtocolError,
                 protocolError(base::Sprintf("ssh: unexpected key-exchange message %d", type)));
  // Tested before role and type, so a dropped guess need not be a message we would accept. The
  // phase stays at kAwaitEcdh, and the next packet is taken as the real one. KEXINIT and NEWKEYS
  // are handled above and do not use up the flag.
  if (ignore_next_packet_) {
    // The peer guessed the method wrong (RFC 4253 section 7): drop its guess.
    ignore_next_packet_ = false;
    return {};
  }
  // The role is part of the test: a client receiving an INIT, or a server receiving a REPLY, falls
  // through to the fault.
  if (type == wire::kMsgKexEcdhInit && !client()) return onEcdhInit(payload, out);
  if (type == wire::kMsgKexEcdhReply && client()) return onEcdhReply(payload, out);
  return fault(wire::kDisconnectProtocolError,
               protocolError(base::Sprintf("ssh: unexpected key-exchange message %d", type)));
}

KexExpected<void> KeyExchange::onKexInit(ByteView payload, bool first_packet, std::vector<OutPacket>& out) {
  auto msg = wire::Decode<wire::KexInitMsg>(payload);
  if (!msg) return fault(wire::kDisconnectProtocolError, msg.error());
  // Copied because payload is only a view, and the raw bytes are hashed later, when the ECDH
  // message arrives.
  peer_kexinit_.assign(payload.begin(), payload.end());
  peer_kexinit_received_ = true;
  // Must come before negotiation, which needs both sides' lists.
  if (!kexinit_sent_) makeKexInit(out);
  // Decoding our own bytes gives both sides the same form, so Negotiate gets the client's lists
  // first whichever role we have.
  auto ours = wire::Decode<wire::KexInitMsg>(our_kexinit_);
  if (!ours) return fault(wire::kDisconnectProtocolError, ours.error());
  const wire::KexInitMsg& client_init = client() ? *ours : *msg;
  const wire::KexInitMsg& server_init = client() ? *msg : *ours;

  if (first_exchange_) {
    // Each side looks for the other role's marker. The position check has to follow, as only this
    // message reveals whether strict mode applies.
    strict_kex_ = client() ? Contains(server_init.kex_algorithms, kStrictServer)
                           : Contains(client_init.kex_algorithms, kStrictClient);
    if (strict_kex_ && !first_packet)
      return fault(wire::kDisconnectProtocolError,
                   protocolError("ssh: strict KEX violation: KEXINIT was not the first packet"));
    peer_wants_ext_info_ = !client() && Contains(client_init.kex_algorithms, kExtInfoClient);
  }

  auto neg = Negotiate(client_init, server_init);
  if (!neg) return fault(wire::kDisconnectKeyExchangeFailed, neg.error());
  negotiated_ = *neg;
  method_ = NewKexMethod(negotiated_->kex);
  if (!method_)
    return fault(wire::kDisconnectKeyExchangeFailed, protocolError("ssh: unsupported key exchange " + negotiated_->kex));

  if (msg->first_kex_packet_follows) {
    // The guess holds only if the peer's first key-exchange and host-key names are the negotiated
    // ones. A peer that lists ecdh-sha2-nistp256 first when curve25519-sha256 is negotiated
    // guessed wrong, so its next packet is dropped.
    bool right = !msg->kex_algorithms.empty() && msg->kex_algorithms[0] == negotiated_->kex &&
                 !msg->server_host_key_algorithms.empty() &&
                 msg->server_host_key_algorithms[0] == negotiated_->host_key;
    ignore_next_packet_ = !right;
  }

  if (client()) {
    out.push_back(OutPacket{wire::Encode(wire::KexEcdhInitMsg{method_->PublicValue()}), nullptr});
  } else {
    // Resolved now so that onEcdhInit can use host_signer_ without a null test.
    host_signer_ = FindHostSigner(config_.host_signers, negotiated_->host_key);
    if (!host_signer_)
      return fault(wire::kDisconnectKeyExchangeFailed, protocolError("ssh: no host key for " + negotiated_->host_key));
  }
  phase_ = Phase::kAwaitEcdh;
  return {};
}

KexExpected<void> KeyExchange::onEcdhInit(ByteView payload, std::vector<OutPacket>& out) {
  auto msg = wire::Decode<wire::KexEcdhInitMsg>(payload);
  if (!msg) return fault(wire::kDisconnectProtocolError, msg.error());
  auto k = method_->SharedSecret(msg->client_ephemeral);
  if (!k) return fault(wire::kDisconnectKeyExchangeFailed, k.error());
  const Bytes& host_blob = host_signer_->Public()->Blob();
  // The client's values go first whatever our role: here the peer's KEXINIT leads, while in
  // onEcdhReply ours does. Swapping them would give a hash the client does not share, and its
  // signature check would fail.
  Bytes h = ExchangeHash(method_->Hash(), config_.client_version, config_.server_version, peer_kexinit_,
                         our_kexinit_, host_blob, msg->client_ephemeral, method_->PublicValue(), *k);
  // Has to precede deriveKeys, which mixes session_id_ into each key. On a rekey the id stays that
  // of the first exchange, and only h is new.
  if (first_exchange_) session_id_ = h;
  auto sig = host_signer_->Sign(h, keys::SignatureAlgorithmFor(negotiated_->host_key));
  if (!sig) return fault(wire::kDisconnectKeyExchangeFailed, sig.error());
  // Done before anything is queued, so a failure here sends neither a reply nor NEWKEYS.
  auto cipher = deriveKeys(h, *k);
  if (!cipher) return fault(wire::kDisconnectKeyExchangeFailed, cipher.error());
  // The reply must go ahead of NEWKEYS, which is the last message sent under the old keys.
  out.push_back(OutPacket{wire::Encode(wire::KexEcdhReplyMsg{host_blob, method_->PublicValue(), *sig}), nullptr});
  out.push_back(OutPacket{wire::Encode(wire::NewKeysMsg{}), std::move(*cipher)});
  if (first_exchange_ && peer_wants_ext_info_) {
    // RFC 8308 section 2.4: the first packet after our first NEWKEYS.
    wire::ExtInfo info;
    info.extensions.emplace_back("server-sig-algs", base::ToBytes(wire::JoinNames(ServerSigAlgs())));
    out.push_back(OutPacket{wire::EncodeExtInfo(info), nullptr});
  }
  phase_ = Phase::kAwaitNewKeys;
  return {};
}

// Checks the key's type, then the caller's verdict on the key, then the signature. The callback
// only says that the key is acceptable for this server; the signature over h shows that the server
// holds its private half. session_id_ and server_host_key_ are set only after all three pass.
KexExpected<void> KeyExchange::onEcdhReply(ByteView payload, std::vector<OutPacket>& out) {
  auto msg = wire::Decode<wire::KexEcdhReplyMsg>(payload);
  if (!msg) return fault(wire::kDisconnectProtocolError, msg.error());
  auto key = keys::PublicKey::Parse(msg->host_key);
  if (!key) return fault(wire::kDisconnectKeyExchangeFailed, key.error());
  const std::string& host_key_alg = negotiated_->host_key;
  if ((*key)->Type() != keys::KeyFormatForAlgorithm(host_key_alg))
    return fault(wire::kDisconnectKeyExchangeFailed,
                 protocolError("ssh: host key type " + (*key)->Type() + " does not match algorithm " + host_key_alg));
  // With no callback the exchange fails; it does not fall back to accepting the key.
  if (!config_.host_key_check)
    return fault(wire::kDisconnectHostKeyNotVerifiable,
                 base::Error("ssh: no host key check configured", base::ErrorCode::kHostKey));
  auto checked = config_.host_key_check(**key);
  if (!checked) return fault(wire::kDisconnectHostKeyNotVerifiable, checked.error());

  auto k = method_->SharedSecret(msg->server_ephemeral);
  if (!k) return fault(wire::kDisconnectKeyExchangeFailed, k.error());
  Bytes h = ExchangeHash(method_->Hash(), config_.client_version, config_.server_version, our_kexinit_,
                         peer_kexinit_, msg->host_key, method_->PublicValue(), msg->server_ephemeral, *k);
  // The signature must be made with the negotiated algorithm (for a host
  // certificate, the plain algorithm it stands for), and a certificate's
  // certified key makes it.
  wire::Reader sr(msg->signature);
  auto sig_alg = sr.Text("signature algorithm");
  // With rsa-sha2-512 negotiated, for example, a signature naming rsa-sha2-256 is refused, even
  // though the same RSA key can make both.
  if (!sig_alg || *sig_alg != keys::SignatureAlgorithmFor(host_key_alg))
    return fault(wire::kDisconnectKeyExchangeFailed, protocolError("ssh: host key signature algorithm mismatch"));
  auto verified = (*key)->Verify(h, msg->signature);
  if (!verified)
    return fault(wire::kDisconnectKeyExchangeFailed, base::Wrap("ssh: host key signature error", verified.error()));
  if (first_exchange_) session_id_ = h;
  server_host_key_ = *key;
  auto cipher = deriveKeys(h, *k);
  if (!cipher) return fault(wire::kDisconnectKeyExchangeFailed, cipher.error());
  out.push_back(OutPacket{wire::Encode(wire::NewKeysMsg{}), std::move(*cipher)});
  phase_ = Phase::kAwaitNewKeys;
  return {};
}

// Returns the outgoing cipher and stores the incoming one in in_cipher_. Both are built before
// either is handed over, so a failure leaves in_cipher_ as it was. It needs method_, negotiated_
// and session_id_ to be set.
base::Expected<std::unique_ptr<crypto::PacketCipher>> KeyExchange::deriveKeys(ByteView h,
                                                                              const base::SecretBytes& k) {
  auto hash = method_->Hash();
  auto make = [&](const std::string& cipher_name, const std::string& mac_name, char iv_letter, char key_letter,
                  char mac_letter) -> base::Expected<std::unique_ptr<crypto::PacketCipher>> {
    const crypto::CipherInfo* ci = crypto::FindCipher(cipher_name);
    if (!ci) return base::Fail("ssh: unsupported cipher " + cipher_name);
    crypto::DirectionKeys keys;
    keys.iv = DeriveKey(hash, k, h, iv_letter, session_id_, ci->iv_len);
    keys.key = DeriveKey(hash, k, h, key_letter, session_id_, ci->key_len);
    // An AEAD cipher authenticates packets itself, so no MAC is looked up and no MAC key is
    // derived.
    if (!ci->aead) {
      const crypto::MacInfo* mi = crypto::FindMac(mac_name);
      if (!mi) return base::Fail("ssh: unsupported MAC " + mac_name);
      keys.mac_key = DeriveKey(hash, k, h, mac_letter, session_id_, mi->key_len);
    }
    return crypto::NewPacketCipher(cipher_name, mac_name, keys);
  };
  const kex::Negotiated& n = *negotiated_;
  // The letters stand for IV, cipher key and MAC key, and belong to a direction, not a role, so
  // both ends derive the same keys for the same traffic.
  TRY(auto c2s, make(n.cipher_c2s, n.mac_c2s, 'A', 'C', 'E'));
  TRY(auto s2c, make(n.cipher_s2c, n.mac_s2c, 'B', 'D', 'F'));
  // A client sends with c2s and receives with s2c; a server does the reverse.
  if (client()) {
    in_cipher_ = std::move(s2c);
    return c2s;
  }
  in_cipher_ = std::move(c2s);
  return s2c;
}

}  // namespace ssh::kex
