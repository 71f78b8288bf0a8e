// The SSH-2 transport layer (RFC 4253): version exchange, binary packets
// with sequence numbers, key exchange and re-keying in both roles, strict
// key exchange (kex-strict-*-v00@openssh.com) and EXT_INFO (RFC 8308).
//
// Concurrency: a Transport lives on its stream's executor, which runs one
// handler at a time (a loop run by one thread, or a strand); every member
// is called from coroutines running there. One
// coroutine at a time reads (ReadPacket); any number may write. A single
// writer coroutine owns the stream's write side and, while a key exchange
// is pending, holds back every packet but the key-exchange ones.
//
// On the data path the transport comes between the two connections: a
// channel (ssh/connection/channel.cpp) queues its data packets here, and
// on the far side ReadPacket hands each decrypted packet to the
// connection's dispatcher (ssh/connection/connection.cpp).
#pragma once

#include "base/asio.h"
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_event.h"
#include "base/bytes.h"
#include "base/error.h"
#include "ssh/crypto/packet_cipher.h"
#include "ssh/hostkeys/known_hosts.h"
#include "ssh/kex/key_exchange.h"
#include "ssh/kex/negotiate.h"
#include "ssh/keys/signer.h"
#include "ssh/transport/algorithms.h"
#include "ssh/transport/stream.h"
#include "ssh/wire/messages.h"

namespace ssh {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Expected;

using Role = kex::Role;

// The largest payload a packet can carry (crypto::kMaxPacketLength less
// the padding-length byte and the most padding any cipher adds).
inline constexpr size_t kMaxPayload = crypto::kMaxPacketLength - 1 - 4 - 32;

struct TransportConfig {
  Role role = Role::kClient;
  std::string local_version;  // without CR LF
  Algorithms algorithms;      // filled with defaults when empty
  TransportLimits limits;
  // Server: the host keys.
  std::vector<std::shared_ptr<keys::Signer>> host_keys;
  // Client: the host-key check and the dialled address it receives.
  hostkeys::HostKeyCallback host_key_callback;
  std::string dial_addr;
  // How long a disconnect or a graceful close waits for the queued packets
  // to be written before the socket is closed anyway.
  std::chrono::milliseconds close_grace{std::chrono::seconds(2)};
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  using Executor = Stream::Executor;

  // Over a connected TCP socket.
  Transport(asio::ip::tcp::socket socket, TransportConfig config);
  // Over any stream (tests run over in-memory and failing ones).
  Transport(std::unique_ptr<Stream> stream, TransportConfig config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Version exchange and the first key exchange. On success the session
  // identifier is set and the packets that follow are protected.
  asio::awaitable<Expected<void>> Handshake();

  // The next packet for the layer above. Somebody must keep reading for
  // as long as the connection lives: key exchanges started by either side
  // make progress only while packets are read. IGNORE, DEBUG, UNIMPLEMENTED and
  // key-exchange messages are handled here (a re-key runs inline); a
  // DISCONNECT ends the transport with an ErrorCode::kDisconnect error
  // ("ssh: disconnect, reason %d: %s"); the end of the stream gives an
  // ErrorCode::kEof error reading "EOF". Protocol faults of the peer send a
  // DISCONNECT and close the transport.
  asio::awaitable<Expected<Bytes>> ReadPacket();

  // Queues a packet and waits while too many are pending (for example
  // during a key exchange). Fails once the transport is closed or closing,
  // and for a payload larger than kMaxPayload (nothing is queued then).
  asio::awaitable<Expected<void>> WritePacket(Bytes payload);
  // Waits until the outbound queue has room (WritePacket's wait without
  // the write), so a caller can re-check its own state and then queue with
  // QueuePacket without a suspension in between.
  asio::awaitable<void> WaitWritable();
  // Queues a packet without waiting; for small replies and control
  // messages. Fails as WritePacket does.
  Expected<void> QueuePacket(Bytes payload);
  // Whether WritePacket would queue without waiting.
  bool Writable() const;
  // Ordinary packets queued so far, and how many of them have been handed
  // to the socket in full: a packet queued as number n (QueuedPackets()
  // right after QueuePacket) is on the wire once WrittenPackets() >= n.
  uint64_t QueuedPackets() const { return out_packets_queued_; }
  uint64_t WrittenPackets() const { return out_packets_written_; }

  // Sends DISCONNECT (ahead of queued data) and closes the transport once
  // it is written, or after a short grace period.
  void Disconnect(uint32_t reason, std::string description);
  // Closes the socket at once; pending reads and writes fail.
  void Close();
  // Closes once everything queued (a DISCONNECT included) is written,
  // bounded by the same grace period as a DISCONNECT, or at once when
  // nothing is queued. Nothing more can be queued meanwhile; reading goes
  // on (a key exchange in progress can finish).
  void CloseGracefully();
  bool IsClosed() const { return closed_; }
  // Resolves when the transport has closed (for whatever reason).
  asio::awaitable<void> WaitClosed();

  // Starts a key exchange now (re-key); no-op while one is running.
  void RequestRekey();

  const Bytes& SessionId() const { return session_id_; }
  const std::string& LocalVersion() const { return local_version_; }
  const std::string& PeerVersion() const { return peer_version_; }
  const std::string& ClientVersion() const;
  const std::string& ServerVersion() const;
  Role GetRole() const { return config_.role; }
  // The algorithms of the last key exchange.
  const kex::Negotiated& Negotiated() const { return negotiated_; }
  bool StrictKex() const { return strict_kex_; }
  // Client: the server's host key from the last key exchange.
  std::shared_ptr<const keys::PublicKey> ServerHostKey() const { return server_host_key_; }
  // Client: "server-sig-algs" from the server's EXT_INFO, if it sent one.
  const std::optional<std::vector<std::string>>& ServerSigAlgs() const { return server_sig_algs_; }
  // The sequence number of the last packet read (for UNIMPLEMENTED).
  uint32_t LastReadSequence() const { return last_read_seq_; }
  // Number of completed key exchanges.
  uint64_t KexCount() const { return kex_count_; }
  const asio::ip::tcp::endpoint& RemoteEndpoint() const { return remote_; }
  Executor get_executor() { return executor_; }

 private:
  asio::awaitable<Expected<void>> exchangeVersions();
  asio::awaitable<Expected<void>> fill(size_t need);
  // Notes that reading has ended; returns the error to report.
  Error readFailed(const asio::error_code& ec);
  asio::awaitable<Expected<Bytes>> readRawPacket();
  // Handles one packet of the key exchange; returns whether it consumed it.
  Expected<void> handleKexPacket(ByteView payload);
  // Reads one packet; returns it when it is for the layer above, or an
  // empty buffer when the transport consumed it.
  asio::awaitable<Expected<Bytes>> readOne();
  // Makes the key exchange for the next round.
  void startKex();
  // Starts a key exchange with our KEXINIT (or sends it in one the peer started).
  void sendKexInit();
  void queueKexPackets(std::vector<kex::OutPacket>& packets);
  // Takes the results of a finished exchange.
  void onNewKeys();
  void queueKex(Bytes payload, std::unique_ptr<crypto::PacketCipher> next_cipher = nullptr);
  void sealEntry(ByteView payload);
  void maybeRekey();
  Expected<void> protocolFault(uint32_t reason, base::Error e);
  asio::awaitable<void> writerLoop();
  void startWriter();
  // Ends the transport with e (a task that failed by throwing).
  void failTask(base::Error e);
  // Closes after the grace period unless closed before.
  void armGraceTimer();
  // Whether the outbound queue is over its bound, so reading waits.
  bool outboundFull() const;
  asio::awaitable<Expected<void>> waitOutboundRoom();

  std::unique_ptr<Stream> stream_;
  Executor executor_;
  TransportConfig config_;
  asio::ip::tcp::endpoint remote_;
  std::string local_version_;
  std::string peer_version_;

  // Inbound.
  Bytes in_buf_;
  size_t in_start_ = 0;
  size_t in_end_ = 0;
  std::unique_ptr<crypto::PacketCipher> in_cipher_;
  uint32_t in_seq_ = 0;
  uint32_t last_read_seq_ = 0;
  uint64_t in_packets_total_ = 0;
  uint64_t in_bytes_since_kex_ = 0;

  // Outbound; touched only by the writer once queued.
  struct KexEntry {
    Bytes payload;
    // For NEWKEYS: the cipher that protects every packet after it.
    std::unique_ptr<crypto::PacketCipher> next_cipher;
    bool close_after = false;  // DISCONNECT: close once written
  };
  std::deque<Bytes> queue_;         // ordinary packets
  std::deque<KexEntry> kex_queue_;  // key-exchange packets, never held back
  size_t queued_bytes_ = 0;
  uint64_t out_packets_queued_ = 0;
  uint64_t out_packets_written_ = 0;
  bool closing_ = false;     // CloseGracefully: close once the queues are written
  bool write_shut_ = false;  // ... they are, and our end of the stream is sent
  bool read_done_ = false;   // reading failed or met the end of the stream
  std::shared_ptr<asio::steady_timer> stall_timer_;
  std::unique_ptr<crypto::PacketCipher> out_cipher_;
  uint32_t out_seq_ = 0;
  uint64_t out_bytes_since_kex_ = 0;
  bool hold_ = false;  // ordinary packets wait: our KEXINIT is out, NEWKEYS not yet
  bool writer_running_ = false;
  bool disconnect_queued_ = false;
  uint64_t pre_kexinit_packets_ = 0;
  Bytes out_buf_;
  base::AsyncEvent writer_wake_;
  base::AsyncEvent space_wake_;
  base::AsyncEvent closed_wake_;
  std::shared_ptr<asio::steady_timer> disconnect_timer_;

  // Key exchange: the one running, if any.
  std::unique_ptr<kex::KeyExchange> kex_;
  kex::Negotiated negotiated_;
  bool first_kex_done_ = false;
  bool strict_kex_ = false;
  bool expect_ext_info_ = false;
  uint64_t kex_count_ = 0;
  std::chrono::steady_clock::time_point last_kex_time_;
  Bytes session_id_;
  std::shared_ptr<const keys::PublicKey> server_host_key_;
  std::optional<std::vector<std::string>> server_sig_algs_;
  Algorithms algs_;

  bool closed_ = false;
  std::optional<base::Error> fatal_;
};

}  // namespace ssh
