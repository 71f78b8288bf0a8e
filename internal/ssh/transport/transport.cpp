// SSH-2 transport (RFC 4253 sections 4 to 9), strict key exchange
// (PROTOCOL 1.9 and draft-miller-sshm-strict-kex) and EXT_INFO (RFC 8308).
#include "ssh/transport/transport.h"

#include <algorithm>
#include <cstring>

#include "base/buffer_pool.h"
#include "base/strings.h"
#include "base/spawn.h"
#include "ssh/transport/version_line.h"

namespace ssh {

namespace {

// The input buffer grows with what has arrived: to the bytes held plus
// those the socket has waiting, plus this much room for the next read.
// What a packet's length field claims never sizes it, so a peer pays in
// bytes sent for the memory it holds.
constexpr size_t kReadStep = 4 * 1024;
// Bulk reads take up to this much at once.
constexpr size_t kBulkBuffer = 256 * 1024;
// An input buffer up to this size is let go while the connection is idle
// (nothing buffered, nothing waiting); larger ones belong to transfers and
// are kept, as they would only be grown again.
constexpr size_t kIdleRelease = 32 * 1024;
// What one queued packet costs besides its payload (the allocation and
// the queue slot), for the outbound bound.
constexpr size_t kQueueEntryCost = 64;
// Ordinary packets queued before writers wait for the socket.
constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// Sealed bytes handed to one socket write.
constexpr size_t kWriteBatch = 512 * 1024;

base::Error protocolError(std::string text) { return Error(std::move(text), base::ErrorCode::kProtocol); }

bool isKexMessage(uint8_t t) { return t == wire::kMsgKexInit || t == wire::kMsgNewKeys || (t >= 30 && t <= 49); }

base::Error ioError(const asio::error_code& ec) {
  if (ec == asio::error::eof) return Error("EOF", base::ErrorCode::kEof);
  if (ec == asio::error::operation_aborted) return Error("use of closed network connection", base::ErrorCode::kEof);
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    return Error("read: " + ec.message(), base::ErrorCode::kEof);
  return Error(ec.message(), base::ErrorCode::kIo);
}

}  // namespace

Transport::Transport(asio::ip::tcp::socket socket, TransportConfig config)
    : Transport(NewTcpStream(std::move(socket)), std::move(config)) {}

Transport::Transport(std::unique_ptr<Stream> stream, TransportConfig config)
    : stream_(std::move(stream)),
      executor_(stream_->GetExecutor()),
      config_(std::move(config)),
      writer_wake_(executor_),
      space_wake_(executor_),
      closed_wake_(executor_) {
  remote_ = stream_->RemoteEndpoint();
  local_version_ = config_.local_version.empty() ? kDefaultVersion : config_.local_version;
  algs_ = WithDefaults(config_.algorithms, config_.role == Role::kServer);
  in_cipher_ = crypto::NewNoneCipher();
  out_cipher_ = crypto::NewNoneCipher();
  last_kex_time_ = std::chrono::steady_clock::now();
}

Transport::~Transport() { stream_->Close(); }

const std::string& Transport::ClientVersion() const {
  return config_.role == Role::kClient ? local_version_ : peer_version_;
}
const std::string& Transport::ServerVersion() const {
  return config_.role == Role::kServer ? local_version_ : peer_version_;
}

// ---------------------------------------------------------------------------
// Version exchange (RFC 4253 section 4.2).

asio::awaitable<Expected<void>> Transport::exchangeVersions() {
  std::string line = local_version_ + "\r\n";
  auto [wec, wn] = co_await stream_->WriteAll(asio::buffer(line));
  (void)wn;
  if (wec) co_return std::unexpected(ioError(wec));

  VersionLineReader reader(config_.role == Role::kClient ? VersionSender::kServer : VersionSender::kClient,
                           config_.limits.max_banner_lines);
  for (;;) {
    size_t have = in_end_ - in_start_;
    CO_TRY(VersionLine step, reader.Next(ByteView(in_buf_.data() + in_start_, have)));
    in_start_ += step.consumed;
    if (step.kind == VersionLine::Kind::kVersion) {
      peer_version_ = std::move(step.version);
      co_return Expected<void>{};
    }
    if (step.kind == VersionLine::Kind::kNeedMore) CO_TRY_VOID(co_await fill(have + 1));
  }
}

Error Transport::readFailed(const asio::error_code& ec) {
  read_done_ = true;
  // CloseGracefully waits for the peer's end of the stream once ours is
  // sent, so that closing discards nothing the peer has yet to read.
  if (write_shut_) Close();
  return fatal_ ? *fatal_ : ioError(ec);
}

// Ensures at least need bytes are buffered.
asio::awaitable<Expected<void>> Transport::fill(size_t need) {
  while (in_end_ - in_start_ < need) {
    if (closed_) co_return std::unexpected(fatal_ ? *fatal_ : ioError(asio::error::operation_aborted));
    size_t have = in_end_ - in_start_;
    // What the socket has waiting sizes a small buffer; one already at
    // bulk size is read into as it is, without asking on every read.
    bool small = in_buf_.size() < kBulkBuffer;
    size_t waiting = small ? stream_->Available() : 0;
    if (small && have == 0 && waiting == 0) {
      // Idle: wait for bytes without holding a buffer for them.
      in_start_ = in_end_ = 0;
      if (in_buf_.size() <= kIdleRelease) Bytes().swap(in_buf_);
      asio::error_code wec = co_await stream_->WaitReadable();
      if (wec) co_return std::unexpected(readFailed(wec));
      if (closed_) continue;
      waiting = stream_->Available();
    }
    size_t want = std::min(std::max(need, kBulkBuffer), have + waiting + kReadStep);
    if (in_buf_.size() - in_start_ < want || in_end_ == in_buf_.size()) {
      // Compact, then grow to what has arrived.
      if (in_start_ > 0) {
        std::memmove(in_buf_.data(), in_buf_.data() + in_start_, have);
        in_end_ = have;
        in_start_ = 0;
      }
      if (in_buf_.size() < want) in_buf_.resize(want);
    }
    auto [rec, n] = co_await stream_->ReadSome(asio::buffer(in_buf_.data() + in_end_, in_buf_.size() - in_end_));
    if (rec) co_return std::unexpected(readFailed(rec));
    in_end_ += n;
  }
  co_return Expected<void>{};
}

// ---------------------------------------------------------------------------
// Binary packets (RFC 4253 section 6).

asio::awaitable<Expected<Bytes>> Transport::readRawPacket() {
  size_t header = in_cipher_->HeaderSize();
  CO_TRY_VOID(co_await fill(header));
  auto len = in_cipher_->DecryptLength(in_seq_, std::span<uint8_t>(in_buf_.data() + in_start_, header));
  if (!len) co_return std::unexpected(protocolFault(wire::kDisconnectProtocolError, len.error()).error());
  // The length is bounded by the cipher before anything is allocated for it.
  size_t total = 4 + size_t{*len} + in_cipher_->MacSize();
  CO_TRY_VOID(co_await fill(total));
  auto payload = in_cipher_->Open(in_seq_, std::span<uint8_t>(in_buf_.data() + in_start_, total));
  if (!payload) co_return std::unexpected(protocolFault(wire::kDisconnectMacError, payload.error()).error());
  Bytes out;
  if (payload->size() <= base::kPoolBlockSize) out = base::TakeBuffer();
  out.assign(payload->begin(), payload->end());
  in_start_ += total;
  if (in_start_ == in_end_) in_start_ = in_end_ = 0;
  last_read_seq_ = in_seq_;
  ++in_seq_;
  ++in_packets_total_;
  in_bytes_since_kex_ += total;
  if (out.empty())
    co_return std::unexpected(protocolFault(wire::kDisconnectProtocolError, protocolError("ssh: empty packet")).error());
  co_return out;
}

asio::awaitable<Expected<void>> Transport::Handshake() {
  CO_TRY_VOID(co_await exchangeVersions());
  startWriter();
  sendKexInit();
  while (!first_kex_done_) {
    CO_TRY(Bytes p, co_await readOne());
    if (!p.empty()) {
      // readOne refuses ordinary messages before the first NEWKEYS.
      co_return std::unexpected(protocolError("ssh: unexpected message during key exchange"));
    }
  }
  co_return Expected<void>{};
}

asio::awaitable<Expected<Bytes>> Transport::ReadPacket() {
  for (;;) {
    CO_TRY_VOID(co_await waitOutboundRoom());
    CO_TRY(Bytes p, co_await readOne());
    if (!p.empty()) co_return p;
  }
}

asio::awaitable<Expected<Bytes>> Transport::readOne() {
  if (fatal_) co_return std::unexpected(*fatal_);
  CO_TRY(Bytes p, co_await readRawPacket());
  uint8_t type = p[0];
  bool ext_info_window = expect_ext_info_;
  expect_ext_info_ = false;
  bool in_initial_kex = !first_kex_done_;

  bool peer_kexinit_received = kex_ && kex_->PeerKexInitReceived();
  if (!peer_kexinit_received && !first_kex_done_ && type != wire::kMsgKexInit) ++pre_kexinit_packets_;
  // Strict key exchange: nothing but the expected key-exchange messages
  // until the first NEWKEYS.
  if (in_initial_kex && strict_kex_ && !isKexMessage(type) && type != wire::kMsgDisconnect) {
    co_return std::unexpected(protocolFault(
        wire::kDisconnectProtocolError,
        protocolError(base::Sprintf("ssh: strict KEX violation: unexpected message %d during key exchange", type))).error());
  }

  switch (type) {
    case wire::kMsgDisconnect: {
      auto d = wire::Decode<wire::DisconnectMsg>(p);
      Error e = d ? Error(base::Sprintf("ssh: disconnect, reason %u: %s", d->reason_code,
                                        base::PeerText(d->description).c_str()),
                          base::ErrorCode::kDisconnect)
                        .WithDetail(static_cast<int>(d->reason_code))
                  : Error("ssh: disconnect", base::ErrorCode::kDisconnect);
      fatal_ = e;
      Close();
      co_return std::unexpected(e);
    }
    case wire::kMsgIgnore:
    case wire::kMsgDebug:
    case wire::kMsgUnimplemented:
      co_return Bytes{};
    case wire::kMsgExtInfo:
      if (ext_info_window && config_.role == Role::kClient) {
        auto info = wire::DecodeExtInfo(p);
        if (!info) co_return std::unexpected(protocolFault(wire::kDisconnectProtocolError, info.error()).error());
        for (const auto& [name, value] : info->extensions) {
          if (name != "server-sig-algs") continue;
          std::vector<std::string> algs;
          for (auto part : base::Split(base::AsText(value), ',')) {
            if (!part.empty() && algs.size() < wire::kMaxNameListEntries) algs.emplace_back(part);
          }
          server_sig_algs_ = std::move(algs);
        }
      }
      // An EXT_INFO anywhere else is not ours to act on.
      co_return Bytes{};
    default:
      break;
  }

  if (isKexMessage(type)) {
    auto r = handleKexPacket(p);
    if (!r) co_return std::unexpected(r.error());
    co_return Bytes{};
  }

  if (in_initial_kex) {
    co_return std::unexpected(protocolFault(
        wire::kDisconnectProtocolError,
        protocolError(base::Sprintf("ssh: unexpected message %d before key exchange completed", type))).error());
  }
  if (peer_kexinit_received && type >= 50) {
    // RFC 4253 section 7.1: after its KEXINIT the peer sends only
    // transport-generic and key-exchange messages until NEWKEYS.
    co_return std::unexpected(protocolFault(
        wire::kDisconnectProtocolError,
        protocolError(base::Sprintf("ssh: unexpected message %d during key exchange", type))).error());
  }
  maybeRekey();
  co_return p;
}

// ---------------------------------------------------------------------------
// Key exchange (RFC 4253 sections 7 and 8): the exchange itself is a
// kex::KeyExchange; the transport starts it, feeds it the peer's packets and
// queues what it answers.

void Transport::startKex() {
  kex::KeyExchangeConfig kc;
  kc.role = config_.role;
  kc.offer = kex::Offer{algs_.kex, algs_.host_keys, algs_.ciphers, algs_.macs};
  if (config_.role == Role::kServer) {
    kc.host_signers = config_.host_keys;
  } else if (config_.host_key_callback) {
    kc.host_key_check = [cb = config_.host_key_callback, addr = config_.dial_addr](const keys::PublicKey& key) {
      return cb(addr, key);
    };
  }
  kc.client_version = ClientVersion();
  kc.server_version = ServerVersion();
  kc.session_id = session_id_;
  kex_ = std::make_unique<kex::KeyExchange>(std::move(kc));
}

void Transport::queueKexPackets(std::vector<kex::OutPacket>& packets) {
  for (auto& p : packets) queueKex(std::move(p.payload), std::move(p.next_cipher));
  packets.clear();
}

void Transport::sendKexInit() {
  if (!kex_) startKex();
  std::vector<kex::OutPacket> out;
  kex_->Start(out);
  queueKexPackets(out);
}

void Transport::RequestRekey() {
  if (closed_ || !first_kex_done_ || kex_) return;
  sendKexInit();
}

void Transport::maybeRekey() {
  if (!first_kex_done_ || kex_ || closed_) return;
  bool bytes = in_bytes_since_kex_ >= config_.limits.rekey_bytes ||
               out_bytes_since_kex_ >= config_.limits.rekey_bytes;
  bool time = std::chrono::steady_clock::now() - last_kex_time_ >= config_.limits.rekey_interval;
  if (bytes || time) sendKexInit();
}

Expected<void> Transport::handleKexPacket(ByteView payload) {
  // A key-exchange message with no exchange running is refused by a fresh
  // one, with the same words as one out of order.
  if (!kex_) startKex();
  bool first_packet = in_packets_total_ == 1 && pre_kexinit_packets_ == 0;
  std::vector<kex::OutPacket> out;
  auto r = kex_->Receive(payload, first_packet, out);
  queueKexPackets(out);
  if (payload[0] == wire::kMsgKexInit && kex_->Negotiated()) negotiated_ = *kex_->Negotiated();
  if (!first_kex_done_) strict_kex_ = kex_->StrictKex();
  if (!r) return protocolFault(r.error().reason, std::move(r.error().error));
  if (kex_->Done()) onNewKeys();
  return {};
}

void Transport::onNewKeys() {
  in_cipher_ = kex_->TakeInCipher();
  if (strict_kex_) in_seq_ = 0;
  session_id_ = kex_->SessionId();
  if (config_.role == Role::kClient) server_host_key_ = kex_->ServerHostKey();
  kex_.reset();
  in_bytes_since_kex_ = 0;
  last_kex_time_ = std::chrono::steady_clock::now();
  ++kex_count_;
  if (!first_kex_done_) {
    first_kex_done_ = true;
    expect_ext_info_ = config_.role == Role::kClient;
  }
}

Expected<void> Transport::protocolFault(uint32_t reason, Error e) {
  if (!fatal_) fatal_ = e;
  Disconnect(reason, e.Message());
  return std::unexpected(std::move(e));
}

// ---------------------------------------------------------------------------
// The single writer.

void Transport::queueKex(Bytes payload, std::unique_ptr<crypto::PacketCipher> next_cipher) {
  if (closed_) return;
  kex_queue_.push_back(KexEntry{std::move(payload), std::move(next_cipher), false});
  writer_wake_.Notify();
}

Expected<void> Transport::QueuePacket(Bytes payload) {
  if (closed_ || disconnect_queued_ || closing_)
    return std::unexpected(fatal_ ? *fatal_ : Error("ssh: connection closed", base::ErrorCode::kEof));
  if (payload.size() > kMaxPayload)
    return base::Fail(base::Sprintf("ssh: packet of %zu bytes is larger than the maximum", payload.size()));
  queued_bytes_ += payload.size();
  queue_.push_back(std::move(payload));
  ++out_packets_queued_;
  writer_wake_.Notify();
  return {};
}

bool Transport::Writable() const {
  return closed_ || (queued_bytes_ < kMaxQueuedBytes &&
                     !(hold_ && queue_.size() >= config_.limits.max_pending_packets));
}

asio::awaitable<void> Transport::WaitWritable() {
  while (!Writable()) co_await space_wake_.Wait();
}

bool Transport::outboundFull() const {
  // A key exchange holds the queue back until our NEWKEYS is out, which
  // needs the peer's packets: reading never waits while one runs.
  if (hold_ || kex_) return false;
  return queued_bytes_ + queue_.size() * kQueueEntryCost >= config_.limits.max_outbound_bytes;
}

asio::awaitable<Expected<void>> Transport::waitOutboundRoom() {
  if (!outboundFull()) co_return Expected<void>{};
  // Bounded: a peer that stays behind this long is not reading.
  std::weak_ptr<Transport> weak = weak_from_this();
  stall_timer_ = std::make_shared<asio::steady_timer>(executor_, config_.limits.max_outbound_stall);
  stall_timer_->async_wait([weak](const asio::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->closed_ || !self->outboundFull()) return;
    if (!self->fatal_) self->fatal_ = Error("ssh: peer does not read what it asked for", base::ErrorCode::kTimeout);
    self->Close();
  });
  while (!closed_ && outboundFull()) co_await space_wake_.Wait();
  if (stall_timer_) stall_timer_->cancel();
  stall_timer_.reset();
  if (closed_) co_return std::unexpected(fatal_ ? *fatal_ : ioError(asio::error::operation_aborted));
  co_return Expected<void>{};
}

asio::awaitable<Expected<void>> Transport::WritePacket(Bytes payload) {
  co_await WaitWritable();
  co_return QueuePacket(std::move(payload));
}

void Transport::Disconnect(uint32_t reason, std::string description) {
  if (closed_ || disconnect_queued_) return;
  disconnect_queued_ = true;
  wire::DisconnectMsg m{reason, std::move(description), ""};
  kex_queue_.push_back(KexEntry{wire::Encode(m), nullptr, true});
  if (!writer_running_) {
    Close();
    return;
  }
  writer_wake_.Notify();
  armGraceTimer();
}

void Transport::armGraceTimer() {
  // Do not wait for ever on a peer that does not read.
  if (disconnect_timer_) return;
  std::weak_ptr<Transport> weak = weak_from_this();
  disconnect_timer_ = std::make_shared<asio::steady_timer>(executor_, config_.close_grace);
  disconnect_timer_->async_wait([weak](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->Close();
  });
}

void Transport::Close() {
  if (closed_) return;
  closed_ = true;
  if (disconnect_timer_) disconnect_timer_->cancel();
  if (stall_timer_) stall_timer_->cancel();
  stream_->Close();
  writer_wake_.Notify();
  space_wake_.Notify();
  closed_wake_.Notify();
}

void Transport::CloseGracefully() {
  if (closed_) return;
  if (!writer_running_) {
    Close();
    return;
  }
  // A queued DISCONNECT closes by itself (with its own grace period).
  if (disconnect_queued_ || closing_) return;
  closing_ = true;
  writer_wake_.Notify();
  armGraceTimer();
}

void Transport::failTask(Error e) {
  if (!fatal_) fatal_ = std::move(e);
  Close();
}

asio::awaitable<void> Transport::WaitClosed() {
  while (!closed_) co_await closed_wake_.Wait();
}

void Transport::startWriter() {
  if (writer_running_) return;
  writer_running_ = true;
  std::weak_ptr<Transport> weak = weak_from_this();
  asio::co_spawn(executor_, [self = shared_from_this()]() { return self->writerLoop(); },
                 base::OnEscape{[weak](std::string what) {
                   if (auto self = weak.lock()) {
                     self->writer_running_ = false;
                     self->failTask(Error("ssh: writer failed: " + what));
                   }
                 }});
}

void Transport::sealEntry(ByteView payload) {
  out_cipher_->Seal(out_seq_, payload, out_buf_);
  ++out_seq_;
}

asio::awaitable<void> Transport::writerLoop() {
  while (!closed_) {
    out_buf_.clear();
    bool close_after = false;
    bool popped = false;
    while (!kex_queue_.empty() && out_buf_.size() < kWriteBatch) {
      KexEntry e = std::move(kex_queue_.front());
      kex_queue_.pop_front();
      sealEntry(e.payload);
      uint8_t type = e.payload[0];
      if (type == wire::kMsgKexInit) hold_ = true;
      if (type == wire::kMsgNewKeys) {
        out_cipher_ = std::move(e.next_cipher);
        if (strict_kex_) out_seq_ = 0;
        out_bytes_since_kex_ = 0;
        hold_ = false;
      }
      if (e.close_after) {
        close_after = true;
        break;
      }
    }
    uint64_t batch_packets = 0;
    if (!close_after && !hold_) {
      while (!queue_.empty() && out_buf_.size() < kWriteBatch) {
        Bytes p = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= p.size();
        sealEntry(p);
        base::RecycleBuffer(std::move(p));
        popped = true;
        ++batch_packets;
      }
    }
    if (popped) space_wake_.Notify();
    if (out_buf_.empty()) {
      if (closing_ && kex_queue_.empty() && queue_.empty()) {
        // CloseGracefully: everything queued is out. Closing a socket with
        // unread input resets the connection, and a reset makes the peer
        // drop what it has received and not yet read: send our end of the
        // stream and close once the peer's arrives (or the grace period
        // ends), unless it already has.
        if (read_done_) {
          Close();
          break;
        }
        write_shut_ = true;
        stream_->ShutdownSend();
        while (!closed_) co_await closed_wake_.Wait();
        break;
      }
      co_await writer_wake_.Wait();
      continue;
    }
    size_t n = out_buf_.size();
    auto [ec, written] = co_await stream_->WriteAll(asio::buffer(out_buf_));
    (void)written;
    if (ec) {
      if (!fatal_) fatal_ = ioError(ec);
      Close();
      break;
    }
    out_bytes_since_kex_ += n;
    out_packets_written_ += batch_packets;
    if (close_after) {
      Close();
      break;
    }
    maybeRekey();
  }
  writer_running_ = false;
}

}  // namespace ssh
