// Channels, flow control and global requests (RFC 4254 sections 4 and 5).
#include "ssh/connection/connection.h"

#include <algorithm>
#include <cstring>

#include "base/buffer_pool.h"
#include "base/strings.h"
#include "base/spawn.h"
#include "ssh/wire/messages.h"

namespace ssh {

namespace {

Error eofError() { return Error("EOF", base::ErrorCode::kEof); }

// What the channels of every connection hold beyond their initial windows.
std::atomic<size_t> process_held{0};
// The first windows of every open channel of the process.
std::atomic<size_t> process_opened{0};

// a - b, or 0 when b is larger.
size_t Minus(size_t a, size_t b) { return a > b ? a - b : 0; }

// Channel data messages are built by hand: the data is copied once.
Bytes encodeData(uint32_t recipient, ByteView data, bool extended, uint32_t code) {
  wire::Writer w(data.size() + 16);
  w.Byte(extended ? wire::kMsgChannelExtendedData : wire::kMsgChannelData).Uint32(recipient);
  if (extended) w.Uint32(code);
  w.String(data);
  return w.Take();
}

}  // namespace

std::string OpenFailureReasonText(uint32_t reason) {
  switch (reason) {
    case kOpenAdministrativelyProhibited: return "administratively prohibited";
    case kOpenConnectFailed: return "connect failed";
    case kOpenUnknownChannelType: return "unknown channel type";
    case kOpenResourceShortage: return "resource shortage";
  }
  return base::Sprintf("unknown reason %u", reason);
}

// ---------------------------------------------------------------------------
// Channel

Channel::Channel(std::shared_ptr<Connection> conn, std::string type, uint32_t local_id,
                 uint32_t remote_id, uint32_t remote_window, uint32_t remote_max_packet,
                 const ChannelConfig& cfg)
    : conn_(conn),
      transport_(conn->TransportPtr()),
      type_(std::move(type)),
      local_id_(local_id),
      remote_id_(remote_id),
      remote_window_(remote_window),
      remote_max_packet_(remote_max_packet),
      local_window_(cfg.initial_window),
      window_(cfg.initial_window),
      max_window_(std::max(cfg.max_window, cfg.initial_window)),
      initial_window_(cfg.initial_window),
      max_packet_(cfg.max_packet),
      budget_(conn->budget_),
      read_wake_(transport_->get_executor()),
      write_wake_(transport_->get_executor()),
      state_wake_(transport_->get_executor()) {
  budget_->opened.fetch_add(initial_window_, std::memory_order_relaxed);
  process_opened.fetch_add(initial_window_, std::memory_order_relaxed);
}

Channel::~Channel() {
  budget_->held.fetch_sub(held_, std::memory_order_relaxed);
  process_held.fetch_sub(held_, std::memory_order_relaxed);
  budget_->opened.fetch_sub(initial_window_, std::memory_order_relaxed);
  process_opened.fetch_sub(initial_window_, std::memory_order_relaxed);
}

void Channel::updateHeld() {
  // Once the peer can send no more, the window granted no longer counts.
  bool peer_may_send = !(recv_eof_ || recv_close_ || sent_close_ || conn_ended_);
  size_t held = Minus(buffered_ + (peer_may_send ? local_window_ : 0), initial_window_);
  if (held == held_) return;
  if (held > held_) {
    budget_->held.fetch_add(held - held_, std::memory_order_relaxed);
    process_held.fetch_add(held - held_, std::memory_order_relaxed);
  } else {
    budget_->held.fetch_sub(held_ - held, std::memory_order_relaxed);
    process_held.fetch_sub(held_ - held, std::memory_order_relaxed);
  }
  held_ = held;
}

asio::awaitable<Expected<size_t>> Channel::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  CO_TRY_VOID(co_await WaitReadable());
  size_t n = 0;
  for (auto it = in_.begin(); n < buf.size() && it != in_.end(); ++it) {
    size_t take = std::min(buf.size() - n, it->buf.size() - it->off);
    std::memcpy(buf.data() + n, it->buf.data() + it->off, take);
    n += take;
  }
  Consume(n);
  co_return n;
}

asio::awaitable<Expected<void>> Channel::WaitReadable() {
  while (in_.empty()) {
    if (recv_eof_ || recv_close_ || conn_ended_ || sent_close_) co_return std::unexpected(eofError());
    co_await read_wake_.Wait();
  }
  co_return Expected<void>{};
}

asio::any_io_executor Channel::GetExecutor() const { return transport_->get_executor(); }

size_t Channel::PeekBuffers(std::span<asio::const_buffer> out) const {
  size_t i = 0;
  for (auto it = in_.begin(); i < out.size() && it != in_.end(); ++it, ++i)
    out[i] = asio::const_buffer(it->buf.data() + it->off, it->buf.size() - it->off);
  return i;
}

void Channel::Consume(size_t n) {
  n = std::min(n, buffered_);
  buffered_ -= n;
  size_t left = n;
  while (left > 0) {
    Chunk& front = in_.front();
    size_t take = std::min(left, front.buf.size() - front.off);
    front.off += take;
    left -= take;
    if (front.off == front.buf.size()) {
      base::RecycleBuffer(std::move(front.buf));
      in_.pop_front();
    }
  }
  creditWindow(n);
}

void Channel::creditWindow(size_t n) {
  unacked_ += n;
  // Credit in large steps, but early enough that the sender never idles.
  if (unacked_ < window_ / 4 || sent_close_ || recv_close_ || conn_ended_) {
    updateHeld();
    return;
  }
  // The window is too small when the reader, keeping up, drains more than
  // half of it per round trip: the peer then spends part of each round trip
  // waiting for credit. Doubling reaches the path's bandwidth-delay product
  // in a few round trips; what a channel buffers stays below max_window_.
  size_t target = window_;
  auto now = std::chrono::steady_clock::now();
  auto rtt = transport_->RoundTrip();
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_credit_);
  last_credit_ = now;
  if (window_ < max_window_ && rtt.count() > 0 && elapsed.count() > 0 && buffered_ < window_ / 8) {
    double per_rtt = static_cast<double>(unacked_) * static_cast<double>(rtt.count()) /
                     static_cast<double>(elapsed.count());
    if (per_rtt >= static_cast<double>(window_) / 2) target += std::min(window_, max_window_ - window_);
  }
  // Beyond the initial window, only what the budgets leave free: the
  // connection's and the process's, this channel's own share included.
  // When they are used up the window shrinks back (never below what the
  // peer may already send), and regrows once there is room again.
  size_t outstanding = size_t{local_window_} + buffered_;
  size_t conn_held = budget_->held.load(std::memory_order_relaxed);
  size_t all_held = process_held.load(std::memory_order_relaxed);
  size_t free = std::min(Minus(budget_->limit, conn_held), Minus(budget_->process_limit, all_held));
  size_t cap = std::max<size_t>(initial_window_, held_ + initial_window_ + free);
  target = std::max(std::min(target, cap), outstanding);
  window_ = static_cast<uint32_t>(target);
  unacked_ = target - outstanding;
  if (unacked_ == 0 || unacked_ < window_ / 4) {
    updateHeld();
    return;
  }
  uint32_t add = static_cast<uint32_t>(unacked_);
  unacked_ = 0;
  local_window_ += add;
  updateHeld();
  (void)transport_->QueuePacket(wire::Encode(wire::ChannelWindowAdjustMsg{remote_id_, add}));
}

asio::awaitable<Expected<void>> Channel::Write(ByteView data) { return writeData(data, false, 0); }

asio::awaitable<Expected<void>> Channel::WriteExtended(uint32_t code, ByteView data) {
  return writeData(data, true, code);
}

bool Channel::TryWrite(ByteView data) {
  if (writeClosed() || data.empty() || data.size() > remote_window_ || data.size() > remote_max_packet_ ||
      !transport_->Writable())
    return false;
  if (!transport_->QueuePacket(encodeData(remote_id_, data, false, 0))) return false;
  remote_window_ -= data.size();
  return true;
}

asio::awaitable<Expected<size_t>> Channel::WaitWriteRoom() {
  for (;;) {
    while (remote_window_ == 0 && !writeClosed()) co_await write_wake_.Wait();
    // Queue room first, then the channel's state: see writeData.
    co_await transport_->WaitWritable();
    if (writeClosed()) co_return std::unexpected(eofError());
    if (remote_window_ > 0) co_return static_cast<size_t>(std::min<uint64_t>(remote_window_, remote_max_packet_));
  }
}

Expected<void> Channel::SendPacketData(Bytes packet) {
  if (writeClosed()) return std::unexpected(eofError());
  if (packet.size() < kDataOffset) return base::Fail("ssh: data packet without header room");
  size_t n = packet.size() - kDataOffset;
  if (n > remote_window_ || n > remote_max_packet_)
    return base::Fail("ssh: data packet larger than the peer allows");
  if (n == 0) {
    base::RecycleBuffer(std::move(packet));
    return {};
  }
  packet[0] = wire::kMsgChannelData;
  base::StoreBe32(packet.data() + 1, remote_id_);
  base::StoreBe32(packet.data() + 5, static_cast<uint32_t>(n));
  remote_window_ -= n;
  return transport_->QueuePacket(std::move(packet));
}

asio::awaitable<Expected<void>> Channel::writeData(ByteView data, bool extended, uint32_t code) {
  size_t off = 0;
  while (off < data.size()) {
    while (remote_window_ == 0 && !sent_close_ && !recv_close_ && !conn_ended_ && !sent_eof_)
      co_await write_wake_.Wait();
    // Wait for queue room first and check the channel after it: the channel
    // may have closed meanwhile, and nothing may follow our CLOSE.
    co_await transport_->WaitWritable();
    if (sent_close_ || recv_close_ || conn_ended_ || sent_eof_) co_return std::unexpected(eofError());
    if (remote_window_ == 0) continue;
    size_t n = std::min<uint64_t>({data.size() - off, remote_window_, remote_max_packet_});
    remote_window_ -= n;
    CO_TRY_VOID(transport_->QueuePacket(encodeData(remote_id_, data.subspan(off, n), extended, code)));
    off += n;
  }
  co_return Expected<void>{};
}

Expected<void> Channel::CloseWrite() {
  if (sent_close_ || conn_ended_) return std::unexpected(eofError());
  if (sent_eof_) return {};
  sent_eof_ = true;
  write_wake_.Notify();
  return transport_->QueuePacket(wire::Encode(wire::ChannelEofMsg{remote_id_}));
}

void Channel::Close() {
  if (sent_close_) return;
  sent_close_ = true;
  if (!conn_ended_) (void)transport_->QueuePacket(wire::Encode(wire::ChannelCloseMsg{remote_id_}));
  updateHeld();
  read_wake_.Notify();
  write_wake_.Notify();
  state_wake_.Notify();
  if (auto c = conn_.lock()) c->maybeForget(*this);
}

asio::awaitable<void> Channel::WaitClosed() {
  while (!fullyClosed() && !conn_ended_) co_await state_wake_.Wait();
}

asio::awaitable<std::optional<ChannelRequest>> Channel::NextRequest() {
  while (requests_.empty()) {
    if (recv_close_ || sent_close_ || conn_ended_) co_return std::nullopt;
    co_await state_wake_.Wait();
  }
  ChannelRequest r = std::move(requests_.front());
  requests_.pop_front();
  co_return r;
}

void Channel::ReplyRequest(bool ok) {
  if (replies_owed_ == 0) return;
  --replies_owed_;
  if (sent_close_ || conn_ended_) return;
  if (ok)
    (void)transport_->QueuePacket(wire::Encode(wire::ChannelSuccessMsg{remote_id_}));
  else
    (void)transport_->QueuePacket(wire::Encode(wire::ChannelFailureMsg{remote_id_}));
}

asio::awaitable<Expected<bool>> Channel::SendRequest(std::string type, bool want_reply, Bytes data) {
  if (sent_close_ || recv_close_ || conn_ended_) co_return std::unexpected(eofError());
  wire::ChannelRequestMsg m;
  m.recipient_channel = remote_id_;
  m.request_type = std::move(type);
  m.want_reply = want_reply;
  m.data.value = std::move(data);
  co_await transport_->WaitWritable();
  // The channel may have closed while we waited.
  if (sent_close_ || recv_close_ || conn_ended_) co_return std::unexpected(eofError());
  CO_TRY_VOID(transport_->QueuePacket(wire::Encode(m)));
  if (!want_reply) co_return true;
  auto slot = std::make_shared<std::optional<bool>>();
  pending_replies_.push_back(slot);
  while (!slot->has_value()) {
    if (recv_close_ || sent_close_ || conn_ended_) co_return std::unexpected(eofError());
    co_await state_wake_.Wait();
  }
  co_return **slot;
}

Expected<void> Channel::onData(Bytes& packet, ByteView data, bool extended) {
  if (recv_eof_ || recv_close_)
    return base::Fail("ssh: channel data after EOF", base::ErrorCode::kProtocol);
  if (data.size() > local_window_)
    return base::Fail(base::Sprintf("ssh: channel %u: data exceeds the window", local_id_),
                      base::ErrorCode::kProtocol);
  if (data.size() > max_packet_)
    return base::Fail(base::Sprintf("ssh: channel %u: data exceeds the maximum packet", local_id_),
                      base::ErrorCode::kProtocol);
  local_window_ -= static_cast<uint32_t>(data.size());
  if (data.empty()) return {};
  if (sent_close_ || (extended && extended_policy_ == ExtendedPolicy::kDiscard)) {
    // Nobody will read it: credit it back at once so the peer never stalls.
    creditWindow(data.size());
    return {};
  }
  storeData(packet, data);
  read_wake_.Notify();
  return {};
}

void Channel::storeData(Bytes& packet, ByteView data) {
  buffered_ += data.size();
  // Small packets are gathered into the last chunk while it has room, so
  // many tiny packets never hold a block each.
  if (!in_.empty()) {
    Bytes& back = in_.back().buf;
    if (back.capacity() - back.size() >= data.size()) {
      back.insert(back.end(), data.begin(), data.end());
      return;
    }
  }
  // A packet mostly made of data is kept as it came; otherwise its data is
  // copied out, so memory stays close to the bytes buffered.
  if (packet.capacity() <= 2 * data.size() + 64) {
    size_t off = static_cast<size_t>(data.data() - packet.data());
    in_.push_back(Chunk{std::move(packet), off});
    packet.clear();
    return;
  }
  Chunk c;
  c.buf.reserve(std::max<size_t>(data.size(), 4096));
  c.buf.assign(data.begin(), data.end());
  in_.push_back(std::move(c));
}

Expected<void> Channel::onWindowAdjust(uint32_t n) {
  if (remote_window_ + n > UINT32_MAX)
    return base::Fail(base::Sprintf("ssh: channel %u: window adjust overflows the window", local_id_),
                      base::ErrorCode::kProtocol);
  remote_window_ += n;
  write_wake_.Notify();
  return {};
}

void Channel::onEof() {
  recv_eof_ = true;
  updateHeld();
  read_wake_.Notify();
}

void Channel::onClose() {
  recv_close_ = true;
  if (!sent_close_) {
    // Answer the peer's CLOSE with ours (RFC 4254 section 5.3).
    sent_close_ = true;
    if (!conn_ended_) (void)transport_->QueuePacket(wire::Encode(wire::ChannelCloseMsg{remote_id_}));
  }
  updateHeld();
  read_wake_.Notify();
  write_wake_.Notify();
  state_wake_.Notify();
}

Expected<void> Channel::onRequest(ChannelRequest req) {
  switch (request_policy_) {
    case RequestPolicy::kDrop:
      return {};
    case RequestPolicy::kDecline:
      if (req.want_reply && !sent_close_)
        return transport_->QueuePacket(wire::Encode(wire::ChannelFailureMsg{remote_id_}));
      return {};
    case RequestPolicy::kQueue:
      if (requests_.size() >= 64)
        return base::Fail("ssh: too many unanswered channel requests", base::ErrorCode::kProtocol);
      if (req.want_reply) ++replies_owed_;
      requests_.push_back(std::move(req));
      state_wake_.Notify();
      return {};
  }
  return {};
}

void Channel::onReply(bool ok) {
  // Replies nobody asked for are dropped.
  if (pending_replies_.empty()) return;
  *pending_replies_.front() = ok;
  pending_replies_.pop_front();
  state_wake_.Notify();
}

void Channel::onConnectionEnd() {
  conn_ended_ = true;
  updateHeld();
  read_wake_.Notify();
  write_wake_.Notify();
  state_wake_.Notify();
}

// ---------------------------------------------------------------------------
// NewChannel and GlobalRequest

NewChannel::NewChannel(std::weak_ptr<Connection> conn, std::string type, Bytes extra, uint32_t remote_id,
                       uint32_t remote_window, uint32_t remote_max_packet)
    : conn_(std::move(conn)),
      type_(std::move(type)),
      extra_(std::move(extra)),
      remote_id_(remote_id),
      remote_window_(remote_window),
      remote_max_packet_(remote_max_packet) {}

NewChannel::~NewChannel() {
  if (!answered_) Reject(kOpenAdministrativelyProhibited, "channel refused");
}

Expected<std::shared_ptr<Channel>> NewChannel::Accept() {
  if (answered_) return base::Fail("ssh: channel already answered");
  answered_ = true;
  auto conn = conn_.lock();
  if (!conn || conn->IsClosed()) return base::Fail("ssh: connection closed", base::ErrorCode::kEof);
  uint32_t id = conn->allocateId();
  ChannelConfig cfg = conn->config_.channel;
  cfg.initial_window = conn->OpeningWindow();
  auto ch = std::make_shared<Channel>(conn, type_, id, remote_id_, remote_window_, remote_max_packet_, cfg);
  conn->registerChannel(ch);
  wire::ChannelOpenConfirmationMsg m;
  m.recipient_channel = remote_id_;
  m.sender_channel = id;
  m.initial_window_size = cfg.initial_window;
  m.maximum_packet_size = conn->config_.channel.max_packet;
  TRY_VOID(conn->send(wire::Encode(m)));
  return ch;
}

void NewChannel::Reject(uint32_t reason, std::string description) {
  if (answered_) return;
  answered_ = true;
  auto conn = conn_.lock();
  if (!conn || conn->IsClosed()) return;
  (void)conn->send(wire::Encode(wire::ChannelOpenFailureMsg{remote_id_, reason, std::move(description), "en"}));
}

GlobalRequest::GlobalRequest(std::weak_ptr<Connection> conn, std::string name, bool want_reply, Bytes data)
    : conn_(std::move(conn)), name_(std::move(name)), want_reply_(want_reply), data_(std::move(data)) {}

GlobalRequest::~GlobalRequest() {
  if (!answered_) Reply(false);
}

void GlobalRequest::Reply(bool ok, Bytes data) {
  if (answered_) return;
  answered_ = true;
  if (!want_reply_) return;
  auto conn = conn_.lock();
  if (!conn || conn->IsClosed()) return;
  if (ok) {
    wire::RequestSuccessMsg m;
    m.data.value = std::move(data);
    (void)conn->send(wire::Encode(m));
  } else {
    (void)conn->send(wire::Encode(wire::RequestFailureMsg{}));
  }
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<Transport> transport, ConnectionConfig config)
    : transport_(std::move(transport)),
      config_(config),
      budget_(std::make_shared<BufferBudget>()),
      new_channel_wake_(transport_->get_executor()),
      global_wake_(transport_->get_executor()),
      reply_wake_(transport_->get_executor()),
      open_wake_(transport_->get_executor()),
      ended_wake_(transport_->get_executor()) {
  budget_->limit = config_.buffer_budget;
  budget_->process_limit = config_.process_buffer_budget;
}

Connection::~Connection() { transport_->CloseGracefully(); }

size_t Connection::ProcessHeldBytes() { return process_held.load(std::memory_order_relaxed); }

uint32_t Connection::OpeningWindow() const {
  size_t full = config_.channel.initial_window;
  size_t conn_used = budget_->held.load(std::memory_order_relaxed) + budget_->opened.load(std::memory_order_relaxed);
  size_t all_used = process_held.load(std::memory_order_relaxed) + process_opened.load(std::memory_order_relaxed);
  if (conn_used + full <= budget_->limit && all_used + full <= budget_->process_limit) return config_.channel.initial_window;
  return std::min(config_.channel.initial_window, config_.channel.pressed_window);
}

void Connection::Start() {
  if (started_) return;
  started_ = true;
  std::weak_ptr<Connection> weak = weak_from_this();
  asio::co_spawn(transport_->get_executor(),
                 [self = shared_from_this()]() { return self->dispatchLoop(); },
                 base::OnEscape{[weak](std::string what) {
                   // A bug met in dispatch ends this connection, not the process.
                   if (auto self = weak.lock()) {
                     self->transport_->Close();
                     self->end(Error("ssh: dispatch failed: " + what));
                   }
                 }});
}

void Connection::HandleChannelType(std::string type, ChannelHandler handler) {
  handlers_[std::move(type)] = std::move(handler);
}

void Connection::RemoveChannelHandler(const std::string& type) { handlers_.erase(type); }

asio::awaitable<std::unique_ptr<NewChannel>> Connection::AcceptChannel() {
  while (new_channels_.empty()) {
    if (ended_) co_return nullptr;
    co_await new_channel_wake_.Wait();
  }
  auto nc = std::move(new_channels_.front());
  new_channels_.pop_front();
  co_return nc;
}

asio::awaitable<std::unique_ptr<GlobalRequest>> Connection::NextGlobalRequest() {
  while (global_requests_.empty()) {
    if (ended_) co_return nullptr;
    co_await global_wake_.Wait();
  }
  auto r = std::move(global_requests_.front());
  global_requests_.pop_front();
  co_return r;
}

asio::awaitable<Expected<std::shared_ptr<Channel>>> Connection::OpenChannel(std::string type, Bytes extra) {
  if (ended_) co_return std::unexpected(Error("ssh: connection closed", base::ErrorCode::kEof));
  if (channels_.size() + pending_opens_.size() >= config_.max_channels)
    co_return std::unexpected(Error("ssh: too many channels", base::ErrorCode::kGeneric));
  uint32_t id = allocateId();
  auto pending = std::make_shared<PendingOpen>();
  pending->type = type;
  pending->window = OpeningWindow();
  pending_opens_[id] = pending;
  wire::ChannelOpenMsg m;
  m.channel_type = std::move(type);
  m.sender_channel = id;
  m.initial_window_size = pending->window;
  m.maximum_packet_size = config_.channel.max_packet;
  m.type_specific_data.value = std::move(extra);
  Bytes packet = wire::Encode(m);
  auto sent = co_await transport_->WritePacket(std::move(packet));
  if (!sent) {
    pending_opens_.erase(id);
    co_return std::unexpected(sent.error());
  }
  auto asked = std::chrono::steady_clock::now();
  while (!pending->done) {
    if (ended_) {
      pending_opens_.erase(id);
      co_return std::unexpected(end_reason_);
    }
    co_await open_wake_.Wait();
  }
  transport_->NoteRoundTrip(asked);
  if (pending->error) co_return std::unexpected(*pending->error);
  co_return pending->channel;
}

asio::awaitable<Expected<GlobalReply>> Connection::SendGlobalRequest(std::string name, bool want_reply,
                                                                     Bytes data) {
  if (ended_) co_return std::unexpected(Error("ssh: connection closed", base::ErrorCode::kEof));
  wire::GlobalRequestMsg m;
  m.request_name = std::move(name);
  m.want_reply = want_reply;
  m.data.value = std::move(data);
  std::shared_ptr<PendingGlobal> slot;
  if (want_reply) {
    slot = std::make_shared<PendingGlobal>();
    pending_globals_.push_back(slot);
  }
  Bytes packet = wire::Encode(m);
  CO_TRY_VOID(co_await transport_->WritePacket(std::move(packet)));
  if (!want_reply) co_return GlobalReply{true, {}};
  auto asked = std::chrono::steady_clock::now();
  while (!slot->reply) {
    if (ended_) co_return std::unexpected(end_reason_);
    co_await reply_wake_.Wait();
  }
  transport_->NoteRoundTrip(asked);
  co_return std::move(*slot->reply);
}

void Connection::Close() {
  // end() closes the transport once what is queued has been written.
  end(Error("ssh: connection closed", base::ErrorCode::kEof));
}

asio::awaitable<void> Connection::Wait() {
  while (!ended_) co_await ended_wake_.Wait();
}

Expected<void> Connection::send(Bytes payload) { return transport_->QueuePacket(std::move(payload)); }

uint32_t Connection::allocateId() {
  // Ids are reused only once both CLOSE messages have passed.
  while (channels_.count(next_id_) || pending_opens_.count(next_id_)) ++next_id_;
  return next_id_++;
}

void Connection::registerChannel(std::shared_ptr<Channel> ch) { channels_[ch->LocalId()] = std::move(ch); }

void Connection::maybeForget(Channel& ch) {
  if (ch.fullyClosed()) channels_.erase(ch.LocalId());
}

Channel* Connection::findChannel(uint32_t id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.get();
}

void Connection::end(Error reason) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = std::move(reason);
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, ch] : channels) ch->onConnectionEnd();
  // Queued opens and requests are refused by their destructors, which
  // find the connection closed and send nothing.
  new_channels_.clear();
  global_requests_.clear();
  auto hooks = std::move(end_hooks_);
  for (auto& h : hooks) h();
  new_channel_wake_.Notify();
  global_wake_.Notify();
  reply_wake_.Notify();
  open_wake_.Notify();
  ended_wake_.Notify();
  // Whatever ended it, the socket goes now: what was queued before the end
  // (a last channel message, a reply) is still written, within a short
  // grace period, but nothing waits for the tasks that still hold us.
  transport_->CloseGracefully();
}

asio::awaitable<void> Connection::dispatchLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto p = co_await transport_->ReadPacket();
    if (!p) {
      end(p.error());
      break;
    }
    if (ended_) {
      // Closed on our side: the transport still reads while it flushes
      // (a key exchange may be running), but nobody serves the rest.
      base::RecycleBuffer(std::move(*p));
      continue;
    }
    auto r = dispatch(*p);
    base::RecycleBuffer(std::move(*p));
    if (!r) {
      transport_->Disconnect(wire::kDisconnectProtocolError, r.error().Message());
      end(r.error());
      break;
    }
  }
}

Expected<void> Connection::dispatch(Bytes& owned) {
  ByteView packet = owned;
  uint8_t type = packet[0];
  switch (type) {
    case wire::kMsgGlobalRequest: {
      TRY(auto m, wire::Decode<wire::GlobalRequestMsg>(packet));
      auto req = std::make_unique<GlobalRequest>(weak_from_this(), std::move(m.request_name), m.want_reply,
                                                 std::move(m.data.value));
      if (!config_.queue_global_requests) return {};  // declined by the destructor
      if (global_requests_.size() >= config_.max_queued_requests)
        return base::Fail("ssh: too many queued global requests", base::ErrorCode::kProtocol);
      global_requests_.push_back(std::move(req));
      global_wake_.Notify();
      return {};
    }
    case wire::kMsgRequestSuccess:
    case wire::kMsgRequestFailure: {
      GlobalReply reply;
      reply.ok = type == wire::kMsgRequestSuccess;
      if (reply.ok) {
        TRY(auto m, wire::Decode<wire::RequestSuccessMsg>(packet));
        reply.data = std::move(m.data.value);
      } else {
        TRY_VOID(wire::Decode<wire::RequestFailureMsg>(packet));
      }
      // Replies nobody asked for are dropped.
      if (pending_globals_.empty()) return {};
      pending_globals_.front()->reply = std::move(reply);
      pending_globals_.pop_front();
      reply_wake_.Notify();
      return {};
    }
    case wire::kMsgChannelOpen:
      return onChannelOpen(packet);
    case wire::kMsgChannelOpenConfirmation: {
      TRY(auto m, wire::Decode<wire::ChannelOpenConfirmationMsg>(packet));
      auto it = pending_opens_.find(m.recipient_channel);
      if (it == pending_opens_.end())
        return base::Fail("ssh: confirmation for an unknown channel", base::ErrorCode::kProtocol);
      auto pending = it->second;
      pending_opens_.erase(it);
      ChannelConfig cfg = config_.channel;
      cfg.initial_window = pending->window;
      auto ch = std::make_shared<Channel>(shared_from_this(), pending->type, m.recipient_channel,
                                          m.sender_channel, m.initial_window_size,
                                          std::max<uint32_t>(m.maximum_packet_size, 1), cfg);
      registerChannel(ch);
      pending->channel = ch;
      pending->done = true;
      open_wake_.Notify();
      return {};
    }
    case wire::kMsgChannelOpenFailure: {
      TRY(auto m, wire::Decode<wire::ChannelOpenFailureMsg>(packet));
      auto it = pending_opens_.find(m.recipient_channel);
      if (it == pending_opens_.end())
        return base::Fail("ssh: open failure for an unknown channel", base::ErrorCode::kProtocol);
      auto pending = it->second;
      pending_opens_.erase(it);
      pending->error = Error("ssh: rejected: " + OpenFailureReasonText(m.reason_code) + " (" +
                                 base::PeerText(m.description) + ")",
                             base::ErrorCode::kRejected)
                           .WithDetail(static_cast<int>(m.reason_code));
      pending->done = true;
      open_wake_.Notify();
      return {};
    }
    default:
      break;
  }

  if (type >= wire::kMsgChannelWindowAdjust && type <= wire::kMsgChannelFailure) {
    wire::Reader r(packet.subspan(1));
    TRY(uint32_t id, r.Uint32("recipient_channel"));
    Channel* ch = findChannel(id);
    if (!ch)
      return base::Fail(base::Sprintf("ssh: message %d for unknown channel %u", type, id),
                        base::ErrorCode::kProtocol);
    switch (type) {
      case wire::kMsgChannelWindowAdjust: {
        TRY(auto m, wire::Decode<wire::ChannelWindowAdjustMsg>(packet));
        return ch->onWindowAdjust(m.bytes_to_add);
      }
      case wire::kMsgChannelData: {
        // Decoded in place: the channel keeps the packet, or copies a
        // small one's data out.
        TRY(ByteView data, r.String("data"));
        TRY_VOID(r.Done("channel data"));
        return ch->onData(owned, data, false);
      }
      case wire::kMsgChannelExtendedData: {
        TRY(uint32_t code, r.Uint32("data_type_code"));
        (void)code;
        TRY(ByteView data, r.String("data"));
        TRY_VOID(r.Done("channel extended data"));
        return ch->onData(owned, data, true);
      }
      case wire::kMsgChannelEof: {
        TRY_VOID(wire::Decode<wire::ChannelEofMsg>(packet));
        ch->onEof();
        return {};
      }
      case wire::kMsgChannelClose: {
        TRY_VOID(wire::Decode<wire::ChannelCloseMsg>(packet));
        auto keep = channels_[id];
        ch->onClose();
        maybeForget(*ch);
        return {};
      }
      case wire::kMsgChannelRequest: {
        TRY(auto m, wire::Decode<wire::ChannelRequestMsg>(packet));
        return ch->onRequest(ChannelRequest{std::move(m.request_type), m.want_reply, std::move(m.data.value)});
      }
      case wire::kMsgChannelSuccess:
      case wire::kMsgChannelFailure:
        ch->onReply(type == wire::kMsgChannelSuccess);
        return {};
    }
  }

  // Anything else after authentication is not ours to serve.
  if (type >= wire::kMsgUserauthRequest && type < wire::kMsgGlobalRequest) return {};
  return send(wire::Encode(wire::UnimplementedMsg{transport_->LastReadSequence()}));
}

Expected<void> Connection::onChannelOpen(ByteView packet) {
  TRY(auto m, wire::Decode<wire::ChannelOpenMsg>(packet));
  auto nc = std::make_unique<NewChannel>(weak_from_this(), m.channel_type, std::move(m.type_specific_data.value),
                                         m.sender_channel, m.initial_window_size,
                                         std::max<uint32_t>(m.maximum_packet_size, 1));
  if (channels_.size() + pending_opens_.size() + new_channels_.size() >= config_.max_channels) {
    nc->Reject(kOpenResourceShortage, "too many channels");
    return {};
  }
  auto h = handlers_.find(m.channel_type);
  if (h != handlers_.end()) {
    h->second(std::move(nc));
    return {};
  }
  if (config_.queue_channels) {
    new_channels_.push_back(std::move(nc));
    new_channel_wake_.Notify();
    return {};
  }
  nc->Reject(kOpenUnknownChannelType, "unknown channel type: " + base::PeerText(m.channel_type));
  return {};
}

}  // namespace ssh
