// The SSH-2 connection protocol (RFC 4254), for both roles: the channel
// table, channel opens and closes, and the dispatch of every message that
// arrives after authentication.
//
// Data path: the transport (transport.cpp) decrypts a packet and hands it
// to the dispatch loop here, which finds its channel and passes channel
// data on to the channel (channel.cpp, framing in channel_data.h). The
// parts are:
//   channel_data.h  the CHANNEL_DATA frame, filled in place
//   channel.h       a channel: reading, writing, the relay interface
//   window.h        receive windows, the buffer budgets, the round trip
//   requests.h      global and channel requests and their replies
//   relay.h         the copy loops between a socket and a channel
//
// Concurrency: a Connection and its channels live on their transport's
// executor, which runs one handler at a time (a loop run by one thread, or
// a strand); call every member from coroutines running there. One
// dispatch coroutine reads the transport for as long as the connection
// lives and routes each message; the application sees new channels and
// global requests as ordered queues or per-type handlers.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/async_event.h"
#include "base/bytes.h"
#include "base/error.h"
#include "ssh/connection/channel.h"
#include "ssh/connection/requests.h"
#include "ssh/connection/window.h"
#include "ssh/transport/transport.h"

namespace ssh {

class Connection;
class RemoteForwards;

// Reason codes of SSH_MSG_CHANNEL_OPEN_FAILURE (RFC 4254 section 5.1).
enum OpenFailureReason : uint32_t {
  kOpenAdministrativelyProhibited = 1,
  kOpenConnectFailed = 2,
  kOpenUnknownChannelType = 3,
  kOpenResourceShortage = 4,
};

// "administratively prohibited", ..., "unknown reason %d".
std::string OpenFailureReasonText(uint32_t reason);

struct ConnectionConfig {
  ChannelConfig channel;
  // Channel opens of types without a handler go to AcceptChannel when
  // true; otherwise they are refused with reason 3 and "unknown channel
  // type: %v".
  bool queue_channels = false;
  // Global requests go to NextGlobalRequest when true; otherwise they are
  // declined (a failure reply when one is wanted).
  bool queue_global_requests = false;
  // Channels open at once, in both directions together.
  size_t max_channels = 16384;
  // Queued and unanswered requests of the peer before it is cut off.
  size_t max_queued_requests = 1024;
  // Received bytes the channels may hold beyond their initial windows
  // (buffered unread, or granted to the peer and not yet arrived), for
  // this connection and for every connection of the process together. A
  // window grows only within both; once they are used up, a channel
  // holding more than its initial window credits nothing more until its
  // reader has drained it below that, so the peer stops sending on it.
  // Every channel keeps its initial window, so none starves.
  size_t buffer_budget = 32 * 1024 * 1024;
  size_t process_buffer_budget = 256 * 1024 * 1024;
};

// A channel open from the peer, waiting for an answer. Dropping it
// unanswered refuses it (reason 1, "channel refused").
class NewChannel {
 public:
  NewChannel(std::weak_ptr<Connection> conn, std::string type, Bytes extra, uint32_t remote_id,
             uint32_t remote_window, uint32_t remote_max_packet);
  ~NewChannel();
  NewChannel(const NewChannel&) = delete;
  NewChannel& operator=(const NewChannel&) = delete;

  const std::string& ChannelType() const { return type_; }
  const Bytes& ExtraData() const { return extra_; }
  // Confirms the channel; fails when the connection is gone.
  Expected<std::shared_ptr<Channel>> Accept();
  // Refuses it with reason, description and the language tag "en".
  void Reject(uint32_t reason, std::string description);

 private:
  std::weak_ptr<Connection> conn_;
  std::string type_;
  Bytes extra_;
  uint32_t remote_id_;
  uint32_t remote_window_;
  uint32_t remote_max_packet_;
  bool answered_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using ChannelHandler = std::function<void(std::unique_ptr<NewChannel>)>;

  Connection(std::shared_ptr<Transport> transport, ConnectionConfig config);
  ~Connection();

  // Starts the dispatch coroutine. Call once.
  void Start();

  // Routes channel opens of one type to handler, in arrival order.
  void HandleChannelType(std::string type, ChannelHandler handler);
  void RemoveChannelHandler(const std::string& type);

  // The next channel open from the peer (queue_channels), or nullptr once
  // the connection has ended.
  asio::awaitable<std::unique_ptr<NewChannel>> AcceptChannel();
  // The next global request (queue_global_requests), or nullptr once the
  // connection has ended.
  asio::awaitable<std::unique_ptr<GlobalRequest>> NextGlobalRequest();

  // Opens a channel and waits for the answer. A refusal reads
  // "ssh: rejected: %s (%s)" with the reason's text and the description
  // (ErrorCode::kRejected, the reason code as Detail()).
  asio::awaitable<Expected<std::shared_ptr<Channel>>> OpenChannel(std::string type, Bytes extra);
  // Sends a global request; with want_reply waits for the answer.
  asio::awaitable<Expected<GlobalReply>> SendGlobalRequest(std::string name, bool want_reply,
                                                           Bytes data);

  // Ends the connection: the transport closes, every channel and queue ends.
  void Close();
  bool IsClosed() const { return ended_; }
  // Why the connection ended (valid once IsClosed()).
  const Error& EndReason() const { return end_reason_; }
  // Resolves when the connection has ended.
  asio::awaitable<void> Wait();

  // Runs hook (once) when the connection ends.
  void OnEnd(std::function<void()> hook) { end_hooks_.push_back(std::move(hook)); }
  // The remote forwards of this connection (client side), made on first use.
  std::shared_ptr<RemoteForwards>& RemoteForwardTable() { return remote_forwards_; }

  // The transport the connection runs on, borrowed (the connection keeps it
  // alive); TransportPtr shares its ownership.
  Transport& GetTransport() const { return *transport_; }
  const std::shared_ptr<Transport>& TransportPtr() const { return transport_; }
  const ConnectionConfig& Config() const { return config_; }
  // What this connection's channels hold beyond their initial windows,
  // and the same for every connection of the process.
  size_t HeldBytes() const { return budget_->held.load(std::memory_order_relaxed); }
  static size_t ProcessHeldBytes();
  // The first window the next channel gets: ChannelConfig::initial_window
  // while the first windows of the open channels and what they hold
  // beyond them leave room for it in both budgets, else pressed_window.
  uint32_t OpeningWindow() const;

 private:
  friend class Channel;
  friend class NewChannel;
  friend class GlobalRequest;

  struct PendingOpen {
    std::string type;
    uint32_t window = 0;  // the first window we offered
    std::shared_ptr<Channel> channel;
    std::optional<Error> error;
    bool done = false;
  };

  asio::awaitable<void> dispatchLoop();
  // packet may be taken over (channel data), leaving it empty.
  Expected<void> dispatch(Bytes& packet);
  Expected<void> onChannelOpen(ByteView packet);
  // Global requests and replies (requests.cpp).
  Expected<void> onGlobalRequest(ByteView packet);
  Expected<void> onGlobalReply(ByteView packet);
  Channel* findChannel(uint32_t id);
  uint32_t allocateId();
  void registerChannel(std::shared_ptr<Channel> ch);
  void maybeForget(Channel& ch);
  void end(Error reason);
  Expected<void> send(Bytes payload);

  std::shared_ptr<Transport> transport_;
  ConnectionConfig config_;
  std::shared_ptr<BufferBudget> budget_;
  // Sampled from channel opens and global requests; read by the channels'
  // windows.
  std::shared_ptr<RoundTripEstimate> round_trip_;
  bool started_ = false;
  bool ended_ = false;
  Error end_reason_;

  std::map<uint32_t, std::shared_ptr<Channel>> channels_;
  std::map<uint32_t, std::shared_ptr<PendingOpen>> pending_opens_;
  uint32_t next_id_ = 0;

  std::map<std::string, ChannelHandler> handlers_;
  std::vector<std::function<void()>> end_hooks_;
  std::shared_ptr<RemoteForwards> remote_forwards_;
  std::deque<std::unique_ptr<NewChannel>> new_channels_;
  std::deque<std::unique_ptr<GlobalRequest>> global_requests_;
  PendingReplies<GlobalReply> pending_globals_;

  base::AsyncEvent new_channel_wake_;
  base::AsyncEvent global_wake_;
  base::AsyncEvent reply_wake_;
  base::AsyncEvent open_wake_;
  base::AsyncEvent ended_wake_;
};

}  // namespace ssh
