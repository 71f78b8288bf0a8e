// The connection (RFC 4254): the channel table, channel opens and closes,
// and the dispatch loop. On the receiving side of the data path this comes
// after the transport (transport.cpp), which hands over each decrypted
// packet, and before the channel (channel.cpp), which takes channel data
// over; the frame is decoded as wire::ChannelDataMsg. Requests go on to
// requests.cpp, flow control lives in window.cpp.
#include "ssh/connection/connection.h"

#include <algorithm>

#include "base/buffer_pool.h"
#include "base/strings.h"
#include "base/spawn.h"
#include "ssh/wire/messages.h"

namespace ssh {

// Falls out of the switch for a code outside the four, since the peer may send what it likes: 7
// becomes "unknown reason 7".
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
// NewChannel

NewChannel::NewChannel(std::weak_ptr<Connection> conn, std::string type, Bytes extra, uint32_t remote_id,
                       uint32_t remote_window, uint32_t remote_max_packet)
    : conn_(std::move(conn)),
      type_(std::move(type)),
      extra_(std::move(extra)),
      remote_id_(remote_id),
      remote_window_(remote_window),
      remote_max_packet_(remote_max_packet) {}

// Dropping the object counts as a refusal, so code that takes an open and forgets about it still
// gives the peer its answer.
NewChannel::~NewChannel() {
  if (!answered_) Reject(kOpenAdministrativelyProhibited, "channel refused");
}

// Answers once. The id, the table entry and the confirmation are made in that order within one
// call, with no suspension between them.
Expected<std::shared_ptr<Channel>> NewChannel::Accept() {
  if (answered_) return base::Fail("ssh: channel already answered");
  // Set before the connection is checked, so that after a failed Accept the destructor does not go
  // on to send a refusal.
  answered_ = true;
  auto conn = conn_.lock();
  if (!conn || conn->IsClosed()) return base::Fail("ssh: connection closed", base::ErrorCode::kEof);
  uint32_t id = conn->allocateId();
  ChannelConfig cfg = conn->config_.channel;
  // The same number goes into the channel's own window and into the confirmation below. If they
  // differed, our accounting would not match what the peer believes it may send.
  cfg.initial_window = conn->OpeningWindow();
  auto ch = std::make_shared<Channel>(conn, type_, id, remote_id_, remote_window_, remote_max_packet_, cfg);
  // In the table before the confirmation goes out, because the peer may send on the new id as soon
  // as it reads it.
  conn->registerChannel(ch);
  wire::ChannelOpenConfirmationMsg m;
  // Each side addresses a channel by the other's id. If the peer opened with 5 and we allocated 0,
  // this carries recipient 5 and sender 0, and the peer's later messages name 0.
  m.recipient_channel = remote_id_;
  m.sender_channel = id;
  m.initial_window_size = cfg.initial_window;
  m.maximum_packet_size = conn->config_.channel.max_packet;
  TRY_VOID(conn->send(wire::Encode(m)));
  return ch;
}

// Does nothing after an Accept or an earlier Reject, which lets the destructor and onChannelOpen
// call it without risking a second answer.
void NewChannel::Reject(uint32_t reason, std::string description) {
  if (answered_) return;
  answered_ = true;
  auto conn = conn_.lock();
  if (!conn || conn->IsClosed()) return;
  (void)conn->send(wire::Encode(wire::ChannelOpenFailureMsg{remote_id_, reason, std::move(description), "en"}));
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<Transport> transport, ConnectionConfig config)
    : transport_(std::move(transport)),
      config_(config),
      budget_(std::make_shared<BufferBudget>()),
      round_trip_(std::make_shared<RoundTripEstimate>()),
      new_channel_wake_(transport_->get_executor()),
      global_wake_(transport_->get_executor()),
      reply_wake_(transport_->get_executor()),
      open_wake_(transport_->get_executor()),
      ended_wake_(transport_->get_executor()) {
  budget_->limit = config_.buffer_budget;
  budget_->process_limit = config_.process_buffer_budget;
}

Connection::~Connection() { transport_->CloseGracefully(); }

// The ssh:: prefix is needed: without it the name would find this member again and recurse.
size_t Connection::ProcessHeldBytes() { return ssh::ProcessHeldBytes(); }

// Asked anew for each open, in both directions, since the answer depends on how full the budgets
// are at that moment.
uint32_t Connection::OpeningWindow() const {
  return FirstWindow(*budget_, config_.channel.initial_window, config_.channel.pressed_window);
}

// Must be called on a connection owned by a shared_ptr. A second call returns at once, so a single
// loop reads the transport.
void Connection::Start() {
  if (started_) return;
  started_ = true;
  // The escape handler holds a weak reference so that it does not itself prolong the connection's
  // life; the spawned loop holds the strong one.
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

// A second handler for the same type replaces the first. A handler takes precedence over the
// AcceptChannel queue.
void Connection::HandleChannelType(std::string type, ChannelHandler handler) {
  handlers_[std::move(type)] = std::move(handler);
}

void Connection::RemoveChannelHandler(const std::string& type) { handlers_.erase(type); }

// Yields opens that found no handler while queue_channels is set. Returns null once the connection
// has ended, as end() empties the queue.
asio::awaitable<std::unique_ptr<NewChannel>> Connection::AcceptChannel() {
  // Checked again after each wake, since another acceptor may have taken the entry or the wake may
  // have come from end().
  while (new_channels_.empty()) {
    if (ended_) co_return nullptr;
    co_await new_channel_wake_.Wait();
  }
  auto nc = std::move(new_channels_.front());
  new_channels_.pop_front();
  co_return nc;
}

// Leaves a PendingOpen in the table, sends the request and sleeps until dispatch fills in a
// channel or an error, or the connection ends.
asio::awaitable<Expected<std::shared_ptr<Channel>>> Connection::OpenChannel(std::string type, Bytes extra) {
  if (ended_) co_return std::unexpected(Error("ssh: connection closed", base::ErrorCode::kEof));
  // Opens still waiting for an answer hold a place too: with a limit of 10, 8 channels and 2
  // pending opens refuse the next one.
  if (channels_.size() + pending_opens_.size() >= config_.max_channels)
    co_return std::unexpected(Error("ssh: too many channels", base::ErrorCode::kGeneric));
  uint32_t id = allocateId();
  auto pending = std::make_shared<PendingOpen>();
  pending->type = type;
  // Kept with the open because the budgets may change before the answer comes; dispatch builds the
  // channel with this value, the one the peer was told.
  pending->window = OpeningWindow();
  // Entered before the write suspends: the answer can be dispatched before this coroutine resumes,
  // and it must find the entry. The entry also reserves the id.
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
  // Taken after the write completes, so time spent waiting to write does not count towards the
  // round trip.
  auto asked = std::chrono::steady_clock::now();
  // One wake list serves all opens, so a wake may be for another one. An answer that arrived
  // before the end still wins, as done is tested before ended_.
  while (!pending->done) {
    if (ended_) {
      pending_opens_.erase(id);
      co_return std::unexpected(end_reason_);
    }
    co_await open_wake_.Wait();
  }
  // A refusal is noted as well, since it took a round trip just as a confirmation does.
  round_trip_->Note(asked);
  if (pending->error) co_return std::unexpected(*pending->error);
  co_return pending->channel;
}

// Calling it again, or after the connection has failed, changes nothing: end() acts once and keeps
// the first reason.
void Connection::Close() {
  // end() closes the transport once what is queued has been written.
  end(Error("ssh: connection closed", base::ErrorCode::kEof));
}

asio::awaitable<void> Connection::Wait() {
  while (!ended_) co_await ended_wake_.Wait();
}

Expected<void> Connection::send(Bytes payload) { return transport_->QueuePacket(std::move(payload)); }

// Steps past ids held by open channels or pending opens: with next_id_ at 3 and ids 3 and 4 in
// use, it returns 5 and leaves 6 for next time.
uint32_t Connection::allocateId() {
  // Ids are reused only once both CLOSE messages have passed.
  while (channels_.count(next_id_) || pending_opens_.count(next_id_)) ++next_id_;
  return next_id_++;
}

// std::move is only a cast here, so LocalId still reads a live pointer; the assignment does the
// actual move.
void Connection::registerChannel(std::shared_ptr<Channel> ch) { channels_[ch->LocalId()] = std::move(ch); }

// Erasing may release the last reference, so a caller that still uses ch afterwards must hold its
// own.
void Connection::maybeForget(Channel& ch) {
  if (ch.fullyClosed()) channels_.erase(ch.LocalId());
}

// The pointer is borrowed from the table and stays good only while something holds the channel;
// null means the id is not open.
Channel* Connection::findChannel(uint32_t id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.get();
}

// The single way a connection ends, whether by Close, a read failure, a protocol error or an
// exception in dispatch. Waiters are woken after the state is final, so their re-checks see it.
void Connection::end(Error reason) {
  if (ended_) return;
  // Set first, so that a call back into end() from a channel or a hook returns at once and waiters
  // find the connection ended.
  ended_ = true;
  end_reason_ = std::move(reason);
  // Moved out so that the loop does not walk a table that a callback could change. The local map
  // also keeps the channels alive until this function returns.
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, ch] : channels) ch->onConnectionEnd();
  // Queued opens and requests are refused by their destructors, which
  // find the connection closed and send nothing.
  new_channels_.clear();
  global_requests_.clear();
  // Taken out of the member first, so a hook that touches the list cannot disturb the iteration.
  auto hooks = std::move(end_hooks_);
  for (auto& h : hooks) h();
  new_channel_wake_.Notify();
  global_wake_.Notify();
  reply_wake_.Notify();
  // Pending opens are left in their table: each waiting OpenChannel wakes, sees ended_, removes
  // its own entry and returns end_reason_.
  open_wake_.Notify();
  ended_wake_.Notify();
  // Whatever ended it, the socket goes now: what was queued before the end
  // (a last channel message, a reply) is still written, within a short
  // grace period, but nothing waits for the tasks that still hold us.
  transport_->CloseGracefully();
}

// Reads and handles one packet at a time, in arrival order, until the transport fails or a packet
// breaks the protocol.
asio::awaitable<void> Connection::dispatchLoop() {
  // Keeps the connection alive while the loop is suspended in a read, even if its other owners
  // have let go.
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
    // Goes back to the pool whatever dispatch made of it; when a channel took the packet over,
    // what is left here is empty.
    base::RecycleBuffer(std::move(*p));
    if (!r) {
      // Before end(), which starts closing the transport, so that the peer is told the reason.
      transport_->Disconnect(wire::kDisconnectProtocolError, r.error().Message());
      end(r.error());
      break;
    }
  }
}

// Takes the packet by reference to its owner because onData may keep the buffer; packet is a view
// into the same bytes. An error returned from here ends the whole connection, so refusals of a
// single channel return success.
Expected<void> Connection::dispatch(Bytes& owned) {
  ByteView packet = owned;
  uint8_t type = packet[0];
  switch (type) {
    case wire::kMsgGlobalRequest:
      return onGlobalRequest(packet);
    case wire::kMsgRequestSuccess:
    case wire::kMsgRequestFailure:
      return onGlobalReply(packet);
    case wire::kMsgChannelOpen:
      return onChannelOpen(packet);
    case wire::kMsgChannelOpenConfirmation: {
      TRY(auto m, wire::Decode<wire::ChannelOpenConfirmationMsg>(packet));
      auto it = pending_opens_.find(m.recipient_channel);
      if (it == pending_opens_.end())
        return base::Fail("ssh: confirmation for an unknown channel", base::ErrorCode::kProtocol);
      auto pending = it->second;
      // The id moves from the pending table to the channel table without a suspension in between,
      // so allocateId cannot hand it out meanwhile. The waiting OpenChannel shares the PendingOpen
      // and still sees the result.
      pending_opens_.erase(it);
      ChannelConfig cfg = config_.channel;
      cfg.initial_window = pending->window;
      auto ch = std::make_shared<Channel>(shared_from_this(), pending->type, m.recipient_channel,
                                          m.sender_channel, m.initial_window_size,
                                          std::max<uint32_t>(m.maximum_packet_size, 1), cfg);
      // Registered here and not when OpenChannel resumes, because the next packet may already be
      // data for this channel.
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
      // Fails this open alone. The numeric reason travels as the error's detail, so callers can
      // tell refusals apart without parsing the text.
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

  // These message numbers are consecutive, and each message has the recipient channel right after
  // its type byte, so the lookup is done once for the group.
  if (type >= wire::kMsgChannelWindowAdjust && type <= wire::kMsgChannelFailure) {
    wire::Reader r(packet.subspan(1));
    TRY(uint32_t id, r.Uint32("recipient_channel"));
    // An id stays in the table until both sides have sent CLOSE, so a message for an absent one is
    // a protocol error and not a late arrival.
    Channel* ch = findChannel(id);
    if (!ch)
      return base::Fail(base::Sprintf("ssh: message %d for unknown channel %u", type, id),
                        base::ErrorCode::kProtocol);
    switch (type) {
      case wire::kMsgChannelWindowAdjust: {
        TRY(auto m, wire::Decode<wire::ChannelWindowAdjustMsg>(packet));
        return ch->onWindowAdjust(m.bytes_to_add);
      }
      // Decoded in place (the data is a view into the packet): the channel
      // keeps the packet, or copies a small one's data out.
      case wire::kMsgChannelData: {
        TRY(auto m, wire::Decode<wire::ChannelDataMsg>(packet));
        return ch->onData(owned, m.data, false);
      }
      case wire::kMsgChannelExtendedData: {
        TRY(auto m, wire::Decode<wire::ChannelExtendedDataMsg>(packet));
        return ch->onData(owned, m.data, true);
      }
      case wire::kMsgChannelEof: {
        TRY_VOID(wire::Decode<wire::ChannelEofMsg>(packet));
        ch->onEof();
        return {};
      }
      case wire::kMsgChannelClose: {
        TRY_VOID(wire::Decode<wire::ChannelCloseMsg>(packet));
        // Holds the channel through maybeForget, which may erase the table's reference while ch is
        // still in use.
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
        // Success and failure carry nothing beyond the channel number, so the type byte is the
        // whole answer.
        ch->onReply(type == wire::kMsgChannelSuccess);
        return {};
    }
  }

  // Anything else after authentication is not ours to serve.
  if (type >= wire::kMsgUserauthRequest && type < wire::kMsgGlobalRequest) return {};
  // Names the packet by its sequence number, which is still the last one read because the loop
  // waits for dispatch before reading on.
  return send(wire::Encode(wire::UnimplementedMsg{transport_->LastReadSequence()}));
}

// Offers an open to the handler for its type, then to the queue, and otherwise refuses it. A
// refusal leaves the connection running; a malformed message ends it.
Expected<void> Connection::onChannelOpen(ByteView packet) {
  TRY(auto m, wire::Decode<wire::ChannelOpenMsg>(packet));
  // Built before the limit is checked so that every refusal goes through Reject. The type is
  // copied, not moved, as the lookup and the refusal text below still need it.
  auto nc = std::make_unique<NewChannel>(weak_from_this(), m.channel_type, std::move(m.type_specific_data.value),
                                         m.sender_channel, m.initial_window_size,
                                         std::max<uint32_t>(m.maximum_packet_size, 1));
  // Queued opens count as well: with a limit of 10, 6 channels, 1 pending open and 3 queued ones
  // refuse the next.
  if (channels_.size() + pending_opens_.size() + new_channels_.size() >= config_.max_channels) {
    nc->Reject(kOpenResourceShortage, "too many channels");
    return {};
  }
  auto h = handlers_.find(m.channel_type);
  if (h != handlers_.end()) {
    // The handler now owns the open and may answer later; if it drops it unanswered, the
    // destructor refuses it.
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
