// One key exchange (RFC 4253 sections 7 and 8, RFC 5656, RFC 8731) as a
// state machine without I/O, for both roles: it takes the peer's
// key-exchange packets and returns the packets to send, and once both
// NEWKEYS have passed it yields the next inbound cipher and the session
// identifier. Strict key exchange (kex-strict-*-v00@openssh.com) and the
// EXT_INFO announcement (RFC 8308) of the first exchange belong here too.
//
// The transport owns sequencing, queuing and the decision when to re-key;
// it makes one KeyExchange per exchange and feeds it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/crypto/packet_cipher.h"
#include "ssh/kex/kex_method.h"
#include "ssh/kex/negotiate.h"
#include "ssh/keys/public_key.h"
#include "ssh/keys/signer.h"

namespace ssh::kex {

enum class Role { kClient, kServer };

// The local algorithm lists, in preference order (host-key algorithms with
// their certificate forms).
struct Offer {
  std::vector<std::string> kex;
  std::vector<std::string> host_keys;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
};

// Client: decides whether the server's host key is accepted; an error ends
// the exchange with that error.
using HostKeyCheck = std::function<base::Expected<void>(const keys::PublicKey& key)>;

struct KeyExchangeConfig {
  Role role = Role::kClient;
  Offer offer;
  // Server: the host keys.
  std::vector<std::shared_ptr<keys::Signer>> host_signers;
  // Client: the host-key check; an empty one refuses every key.
  HostKeyCheck host_key_check;
  // Both identification lines, without CR LF.
  std::string client_version;
  std::string server_version;
  // The session identifier of the connection; empty for its first exchange,
  // which alone carries the ext-info and strict-kex markers.
  Bytes session_id;
};

// Why an exchange failed: the error, and the DISCONNECT reason code to send.
struct Fault {
  uint32_t reason = 0;
  base::Error error;
};

template <class T>
using KexExpected = std::expected<T, Fault>;

// A packet to send. The NEWKEYS packet carries the cipher that protects
// every packet after it in our direction.
struct OutPacket {
  Bytes payload;
  std::unique_ptr<crypto::PacketCipher> next_cipher;
};

// The host signer for a host-key algorithm: the first of signers whose key
// format is the algorithm's and which can sign with it; nullptr when none.
std::shared_ptr<keys::Signer> FindHostSigner(const std::vector<std::shared_ptr<keys::Signer>>& signers,
                                             std::string_view host_key_algorithm);

// The signature algorithms a server announces in "server-sig-algs".
std::vector<std::string> ServerSigAlgs();

class KeyExchange {
 public:
  explicit KeyExchange(KeyExchangeConfig config);
  KeyExchange(const KeyExchange&) = delete;
  KeyExchange& operator=(const KeyExchange&) = delete;

  // Appends our KEXINIT to out, to start the exchange; nothing when it is
  // made already. Receiving the peer's KEXINIT first makes it as well.
  void Start(std::vector<OutPacket>& out);

  // Takes one key-exchange packet of the peer (KEXINIT, NEWKEYS or a
  // message numbered 30 to 49) and appends what to send in reply to out, in
  // order. first_packet says whether it is the first packet the peer sent
  // on the connection: strict key exchange requires that of its first
  // KEXINIT. Faults name the DISCONNECT reason; what out holds then is
  // still to be sent ahead of the DISCONNECT (our KEXINIT may be made
  // before the peer's is found wanting). After a fault the exchange is
  // dead.
  KexExpected<void> Receive(ByteView payload, bool first_packet, std::vector<OutPacket>& out);

  // Whether our KEXINIT is made and whether the peer's has arrived.
  bool KexInitSent() const { return kexinit_sent_; }
  bool PeerKexInitReceived() const { return peer_kexinit_received_; }
  // After the peer's NEWKEYS: the exchange is complete.
  bool Done() const { return phase_ == Phase::kDone; }

  // Set once the peer's KEXINIT is in.
  const std::optional<kex::Negotiated>& Negotiated() const { return negotiated_; }
  // Whether both sides asked for strict key exchange (first exchange only;
  // false otherwise).
  bool StrictKex() const { return strict_kex_; }
  // The session identifier: the first exchange's hash, or the one given.
  // Set once the exchange hash is known.
  const Bytes& SessionId() const { return session_id_; }
  // Client: the server's host key, once verified.
  const std::shared_ptr<const keys::PublicKey>& ServerHostKey() const { return server_host_key_; }
  // Once Done: the cipher for the packets after the peer's NEWKEYS.
  std::unique_ptr<crypto::PacketCipher> TakeInCipher() { return std::move(in_cipher_); }

 private:
  enum class Phase { kAwaitKexInit, kAwaitEcdh, kAwaitNewKeys, kDone };

  void makeKexInit(std::vector<OutPacket>& out);
  KexExpected<void> onKexInit(ByteView payload, bool first_packet, std::vector<OutPacket>& out);
  KexExpected<void> onEcdhInit(ByteView payload, std::vector<OutPacket>& out);
  KexExpected<void> onEcdhReply(ByteView payload, std::vector<OutPacket>& out);
  // The ciphers of both directions from H and K: ours is returned, the
  // inbound one kept for the peer's NEWKEYS.
  base::Expected<std::unique_ptr<crypto::PacketCipher>> deriveKeys(ByteView h, const base::SecretBytes& k);
  bool client() const { return config_.role == Role::kClient; }

  KeyExchangeConfig config_;
  bool first_exchange_;
  Phase phase_ = Phase::kAwaitKexInit;
  bool kexinit_sent_ = false;
  bool peer_kexinit_received_ = false;
  Bytes our_kexinit_;
  Bytes peer_kexinit_;
  std::unique_ptr<KexMethod> method_;
  std::optional<kex::Negotiated> negotiated_;
  bool ignore_next_packet_ = false;
  bool strict_kex_ = false;
  bool peer_wants_ext_info_ = false;
  Bytes session_id_;
  std::shared_ptr<keys::Signer> host_signer_;
  std::shared_ptr<const keys::PublicKey> server_host_key_;
  std::unique_ptr<crypto::PacketCipher> in_cipher_;
};

}  // namespace ssh::kex
