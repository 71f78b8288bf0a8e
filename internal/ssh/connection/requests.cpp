// Global requests (RFC 4254 section 4) and channel requests (section 5.4),
// with their replies. Beside the data path: the dispatcher
// (connection.cpp) calls in here, and what is sent goes straight to the
// transport (transport.cpp).
#include "ssh/connection/requests.h"

#include "ssh/connection/connection.h"
#include "ssh/wire/messages.h"

namespace ssh {

// ---------------------------------------------------------------------------
// Global requests

GlobalRequest::GlobalRequest(std::weak_ptr<Connection> conn, std::string name, bool want_reply, Bytes data)
    : conn_(std::move(conn)), name_(std::move(name)), want_reply_(want_reply), data_(std::move(data)) {}

// Replies carry no request id and are matched by order alone, so a request dropped in silence
// would shift later replies onto the wrong requests.
GlobalRequest::~GlobalRequest() {
  if (!answered_) Reply(false);
}

void GlobalRequest::Reply(bool ok, Bytes data) {
  if (answered_) return;
  // Set before the early returns below, so the destructor never tries a second reply, even when
  // none was wanted or the connection is gone.
  answered_ = true;
  if (!want_reply_) return;
  // The request holds only a weak reference and may outlive its connection; the reply is then
  // dropped.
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

asio::awaitable<std::unique_ptr<GlobalRequest>> Connection::NextGlobalRequest() {
  // The queue is tested before ended_, so requests queued before the connection ended are still
  // handed out; nullptr comes only once the queue is empty.
  while (global_requests_.empty()) {
    if (ended_) co_return nullptr;
    co_await global_wake_.Wait();
  }
  auto r = std::move(global_requests_.front());
  global_requests_.pop_front();
  co_return r;
}

asio::awaitable<Expected<GlobalReply>> Connection::SendGlobalRequest(std::string name, bool want_reply,
                                                                     Bytes data) {
  if (ended_) co_return std::unexpected(Error("ssh: connection closed", base::ErrorCode::kEof));
  wire::GlobalRequestMsg m;
  m.request_name = std::move(name);
  m.want_reply = want_reply;
  m.data.value = std::move(data);
  PendingReplies<GlobalReply>::Slot slot;
  // The slot is taken before the write suspends, so a reply that arrives before this coroutine
  // resumes still finds it. Resolve drops the queue's reference, while the one held here keeps the
  // value alive.
  if (want_reply) slot = pending_globals_.Expect();
  Bytes packet = wire::Encode(m);
  CO_TRY_VOID(co_await transport_->WritePacket(std::move(packet)));
  if (!want_reply) co_return GlobalReply{true, {}};
  // Started after the write, so time spent in WritePacket stays out of the round-trip sample that
  // sizes the receive windows.
  auto asked = std::chrono::steady_clock::now();
  while (!slot->has_value()) {
    if (ended_) co_return std::unexpected(end_reason_);
    co_await reply_wake_.Wait();
  }
  round_trip_->Note(asked);
  co_return std::move(**slot);
}

Expected<void> Connection::onGlobalRequest(ByteView packet) {
  TRY(auto m, wire::Decode<wire::GlobalRequestMsg>(packet));
  // Built before the checks below, so each early return destroys it and thereby sends the failure
  // reply if one is wanted.
  auto req = std::make_unique<GlobalRequest>(weak_from_this(), std::move(m.request_name), m.want_reply,
                                             std::move(m.data.value));
  if (!config_.queue_global_requests) return {};  // declined by the destructor
  if (global_requests_.size() >= config_.max_queued_requests)
    return base::Fail("ssh: too many queued global requests", base::ErrorCode::kProtocol);
  global_requests_.push_back(std::move(req));
  global_wake_.Notify();
  return {};
}

Expected<void> Connection::onGlobalReply(ByteView packet) {
  GlobalReply reply;
  // The first byte is the message number, so the packet must not be empty.
  reply.ok = packet[0] == wire::kMsgRequestSuccess;
  if (reply.ok) {
    TRY(auto m, wire::Decode<wire::RequestSuccessMsg>(packet));
    reply.data = std::move(m.data.value);
  } else {
    // Decoded only to reject a malformed packet; a failure carries no data.
    TRY_VOID(wire::Decode<wire::RequestFailureMsg>(packet));
  }
  // Replies nobody asked for are dropped.
  if (pending_globals_.Resolve(std::move(reply))) reply_wake_.Notify();
  return {};
}

// ---------------------------------------------------------------------------
// Channel requests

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
  // Replies name no request, so call this in arrival order and only for requests with want_reply
  // set. With three queued and the middle one wanting none, replies_owed_ is 2 and a third call
  // does nothing.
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
  // Nothing suspends between queueing the packet and taking the slot, so slots keep the order of
  // sending, and a failed QueuePacket leaves no slot behind.
  auto slot = pending_replies_.Expect();
  while (!slot->has_value()) {
    if (recv_close_ || sent_close_ || conn_ended_) co_return std::unexpected(eofError());
    co_await state_wake_.Wait();
  }
  co_return **slot;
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
      // With 64 requests waiting, the next one returns a protocol error before replies_owed_ is
      // raised.
      if (requests_.size() >= 64)
        return base::Fail("ssh: too many unanswered channel requests", base::ErrorCode::kProtocol);
      if (req.want_reply) ++replies_owed_;
      requests_.push_back(std::move(req));
      // SendRequest waits on the same state_wake_, which is why waiters test their own condition
      // again after each wake.
      state_wake_.Notify();
      return {};
  }
  return {};
}

void Channel::onReply(bool ok) {
  // Replies nobody asked for are dropped.
  if (pending_replies_.Resolve(ok)) state_wake_.Notify();
}

}  // namespace ssh
