// The SSH-2 connection protocol (RFC 4254): channels with flow control,
// channel requests, and global requests, for both roles.
//
// Concurrency: a Connection and its channels live on the strand of their
// transport; call every member from coroutines running on that strand. One
// dispatch coroutine reads the transport for as long as the connection
// lives and routes each message; the application sees new channels and
// global requests as ordered queues or per-type handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/async_event.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/queue.h"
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

struct ChannelConfig {
  // The receive window we grant at first and the largest data packet we
  // accept. A reader that never reads makes us hold no more than this.
  uint32_t initial_window = 256 * 1024;
  // The first window of a channel opened while the first windows of the
  // open channels already fill the connection's or the process's buffer
  // budget, so that many readers that never read pin little each.
  uint32_t pressed_window = 32 * 1024;
  uint32_t max_packet = 128 * 1024;
  // The window grows up to this while the peer keeps running out of window
  // faster than our reader drains the data (a long, fast path), so one
  // channel can fill its path's bandwidth-delay product. What a channel
  // buffers stays below its window.
  uint32_t max_window = 64 * 1024 * 1024;
};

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

// What the channels of one connection hold beyond their initial windows,
// counted against ConnectionConfig::buffer_budget.
struct BufferBudget {
  std::atomic<size_t> held{0};
  // The first windows of the open channels.
  std::atomic<size_t> opened{0};
  size_t limit = 0;
  size_t process_limit = 0;
};

// A request on a channel (RFC 4254 section 5.4).
struct ChannelRequest {
  std::string type;
  bool want_reply = false;
  Bytes data;
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // What happens to the peer's channel requests.
  enum class RequestPolicy {
    kDecline,  // failure reply when wanted (the default)
    kDrop,     // never answered
    kQueue,    // kept for NextRequest; the caller answers with Reply*
  };
  // What happens to extended data (stderr).
  enum class ExtendedPolicy {
    kDiscard,  // dropped, the window credited back
    kMerge,    // read by Read, in arrival order with ordinary data
  };

  Channel(std::shared_ptr<Connection> conn, std::string type, uint32_t local_id, uint32_t remote_id,
          uint32_t remote_window, uint32_t remote_max_packet, const ChannelConfig& cfg);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& Type() const { return type_; }
  uint32_t LocalId() const { return local_id_; }
  // Where every member must be called: the connection's executor.
  asio::any_io_executor GetExecutor() const;

  // Reads up to buf.size() bytes; waits for data. Fails with an
  // ErrorCode::kEof error reading "EOF" once the peer has sent EOF or
  // CLOSE and everything before it was read.
  asio::awaitable<Expected<size_t>> Read(std::span<uint8_t> buf);
  // Writes all of data, waiting for window space. One writer at a time.
  // Fails once the channel is closed ("EOF").
  asio::awaitable<Expected<void>> Write(ByteView data);
  asio::awaitable<Expected<void>> WriteExtended(uint32_t code, ByteView data);
  // Sends all of data as one data message now, when the peer's window and
  // packet size and the outbound queue have room for it; otherwise (or
  // once the channel is closed for writing) sends nothing and returns
  // false. Never waits: for short messages that may be dropped.
  bool TryWrite(ByteView data);
  // The relay interface, without intermediate copies.
  //
  // WaitReadable waits until data is buffered (failing as Read does at the
  // end of the stream); PeekBuffers fills out with views of the buffered
  // data in order and returns how many it filled. The views stay valid
  // until Consume, which drops n bytes and credits the window.
  asio::awaitable<Expected<void>> WaitReadable();
  size_t PeekBuffers(std::span<asio::const_buffer> out) const;
  void Consume(size_t n);
  // WaitWriteRoom waits for window and queue room and returns how many
  // bytes the next data packet may carry (EOF once the channel is closed
  // for writing). SendPacketData sends packet[kDataOffset..] as one data
  // message, at most that many bytes; the first kDataOffset bytes are
  // room for the message header, filled in here, so nothing is copied.
  static constexpr size_t kDataOffset = 9;
  asio::awaitable<Expected<size_t>> WaitWriteRoom();
  Expected<void> SendPacketData(Bytes packet);

  // Sends EOF (once): we write no more; reading goes on.
  Expected<void> CloseWrite();
  // Sends CLOSE (once); the channel is gone when the peer's CLOSE arrives.
  void Close();
  // Resolves when both sides have sent CLOSE or the connection ended.
  asio::awaitable<void> WaitClosed();
  bool PeerSentEof() const { return recv_eof_; }
  // Bytes received and not yet read.
  size_t Buffered() const { return buffered_; }
  // The receive window granted in all: the initial one, grown while the
  // reader keeps up, shrunk back while the buffer budgets are used up.
  uint32_t Window() const { return window_; }
  bool IsClosed() const { return sent_close_ || recv_close_; }

  void SetRequestPolicy(RequestPolicy p) { request_policy_ = p; }
  void SetExtendedPolicy(ExtendedPolicy p) { extended_policy_ = p; }
  // The next queued request (RequestPolicy::kQueue), or nullopt once the
  // channel is closed.
  asio::awaitable<std::optional<ChannelRequest>> NextRequest();
  // Answers a queued request that wanted a reply, in arrival order.
  void ReplyRequest(bool ok);
  // Sends a request; with want_reply waits for the answer (true for
  // success). Fails when the channel closes first.
  asio::awaitable<Expected<bool>> SendRequest(std::string type, bool want_reply, Bytes data);

 private:
  friend class Connection;
  // Message handlers called by the connection's dispatcher.
  // data lies inside packet, which it may take over (leaving it empty).
  Expected<void> onData(Bytes& packet, ByteView data, bool extended);
  void storeData(Bytes& packet, ByteView data);
  bool writeClosed() const { return sent_close_ || recv_close_ || conn_ended_ || sent_eof_; }
  Expected<void> onWindowAdjust(uint32_t n);
  void onEof();
  void onClose();
  Expected<void> onRequest(ChannelRequest req);
  void onReply(bool ok);
  void onConnectionEnd();
  void creditWindow(size_t n);
  // Counts what the channel holds beyond its initial window (buffered, or
  // granted and not yet arrived) against the budgets.
  void updateHeld();
  asio::awaitable<Expected<void>> writeData(ByteView data, bool extended, uint32_t code);
  bool fullyClosed() const { return sent_close_ && recv_close_; }

  std::weak_ptr<Connection> conn_;
  std::shared_ptr<Transport> transport_;
  std::string type_;
  uint32_t local_id_;
  uint32_t remote_id_;
  uint64_t remote_window_;
  uint32_t remote_max_packet_;
  uint32_t local_window_;  // what the peer may still send
  uint32_t window_;        // the window granted in all, grown up to max_window_
  uint32_t max_window_;
  uint32_t initial_window_;
  uint32_t max_packet_;
  size_t unacked_ = 0;  // read but not yet credited back
  // Counted against the connection's and the process's budgets.
  std::shared_ptr<BufferBudget> budget_;
  size_t held_ = 0;
  // When the window was last credited: the time a credit's worth of data
  // took to drain, against the round trip, sizes the window.
  std::chrono::steady_clock::time_point last_credit_ = std::chrono::steady_clock::now();

  // Received data: each chunk's bytes from off on are unread. Chunks are
  // received packets taken over whole, or small ones gathered together.
  struct Chunk {
    Bytes buf;
    size_t off = 0;
  };
  base::Queue<Chunk> in_;
  size_t buffered_ = 0;
  bool recv_eof_ = false;
  bool recv_close_ = false;
  bool sent_eof_ = false;
  bool sent_close_ = false;
  bool conn_ended_ = false;

  RequestPolicy request_policy_ = RequestPolicy::kDecline;
  ExtendedPolicy extended_policy_ = ExtendedPolicy::kDiscard;
  base::Queue<ChannelRequest> requests_;
  size_t replies_owed_ = 0;
  base::Queue<std::shared_ptr<std::optional<bool>>> pending_replies_;

  base::AsyncEvent read_wake_;
  base::AsyncEvent write_wake_;
  // Requests, replies and the close: rare, so one event serves them all
  // (every waiter re-checks its own condition).
  base::AsyncEvent state_wake_;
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

// A global request from the peer. Replies must be given in arrival order;
// dropping it unanswered sends the failure reply when one is wanted.
class GlobalRequest {
 public:
  GlobalRequest(std::weak_ptr<Connection> conn, std::string name, bool want_reply, Bytes data);
  ~GlobalRequest();
  GlobalRequest(const GlobalRequest&) = delete;
  GlobalRequest& operator=(const GlobalRequest&) = delete;

  const std::string& Name() const { return name_; }
  bool WantReply() const { return want_reply_; }
  const Bytes& Data() const { return data_; }
  // Sends REQUEST_SUCCESS with data, or REQUEST_FAILURE; nothing when no
  // reply is wanted.
  void Reply(bool ok, Bytes data = {});

 private:
  std::weak_ptr<Connection> conn_;
  std::string name_;
  bool want_reply_;
  Bytes data_;
  bool answered_ = false;
};

struct GlobalReply {
  bool ok = false;
  Bytes data;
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

  Transport& GetTransport() { return *transport_; }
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
  struct PendingGlobal {
    std::optional<GlobalReply> reply;
  };

  asio::awaitable<void> dispatchLoop();
  // packet may be taken over (channel data), leaving it empty.
  Expected<void> dispatch(Bytes& packet);
  Expected<void> onChannelOpen(ByteView packet);
  Channel* findChannel(uint32_t id);
  uint32_t allocateId();
  void registerChannel(std::shared_ptr<Channel> ch);
  void maybeForget(Channel& ch);
  void end(Error reason);
  Expected<void> send(Bytes payload);

  std::shared_ptr<Transport> transport_;
  ConnectionConfig config_;
  std::shared_ptr<BufferBudget> budget_;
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
  std::deque<std::shared_ptr<PendingGlobal>> pending_globals_;

  base::AsyncEvent new_channel_wake_;
  base::AsyncEvent global_wake_;
  base::AsyncEvent reply_wake_;
  base::AsyncEvent open_wake_;
  base::AsyncEvent ended_wake_;
};

}  // namespace ssh
