// A channel (RFC 4254 section 5): one relayed stream, with its reading,
// writing and relay interface.
//
// Data path, sending side: relay.cpp checks WriteRoom (or waits in
// WaitWriteRoom) for the peer's window, then SendPacketData frames the
// block (channel_data.h) and queues it on the transport (transport.cpp).
// Receiving side: the dispatcher (connection.cpp) hands each data packet
// to onData, which keeps it whole and wakes the readers; relay.cpp writes
// it out through PeekBuffers and Consume, and Consume credits the window
// (window.h).
//
// Concurrency: as for the Connection (connection.h), call every member on
// the transport's executor (GetExecutor).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/asio.h"
#include "base/wake_list.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/queue.h"
#include "ssh/connection/channel_data.h"
#include "ssh/connection/requests.h"
#include "ssh/connection/window.h"
#include "ssh/transport/transport.h"

namespace ssh {

class Connection;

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
  static constexpr size_t kDataOffset = kChannelDataOffset;
  asio::awaitable<Expected<size_t>> WaitWriteRoom();
  Expected<void> SendPacketData(Bytes packet);
  // The same without waiting, for relays that wait by callback while idle
  // (relay.cpp), so that an idle relay holds no coroutine: WriteRoom is
  // what WaitWriteRoom would return at once, 0 when it would wait.
  // Readable tells whether WaitReadable would return at once (data is
  // buffered, or the stream has ended). ListenReadable links w to be woken
  // when that may have changed: when data arrives, the peer's EOF or
  // CLOSE, our Close, the connection's end. The relay keeps w alive while
  // it is linked and unlinks it before it goes (StopListening).
  Expected<size_t> WriteRoom() const;
  bool Readable() const { return !in_.empty() || readEnded(); }
  void ListenReadable(base::WakeList::Waiter& w) { read_wake_.Add(w); }
  void StopListening(base::WakeList::Waiter& w) { read_wake_.Remove(w); }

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
  uint32_t Window() const { return window_.Granted(); }
  bool IsClosed() const { return sent_close_ || recv_close_; }

  // Channel requests; defined in requests.cpp.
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
  // What reading and writing fail with at the end of the stream.
  static Error eofError();
  // Message handlers called by the connection's dispatcher.
  // data lies inside packet, which it may take over (leaving it empty).
  Expected<void> onData(Bytes& packet, ByteView data, bool extended);
  void storeData(Bytes& packet, ByteView data);
  bool writeClosed() const { return sent_close_ || recv_close_ || conn_ended_ || sent_eof_; }
  bool readEnded() const { return recv_eof_ || recv_close_ || conn_ended_ || sent_close_; }
  Expected<void> onWindowAdjust(uint32_t n);
  void onEof();
  void onClose();
  Expected<void> onRequest(ChannelRequest req);
  void onReply(bool ok);
  void onConnectionEnd();
  // Marks CLOSE sent, and sends it unless the connection has ended.
  void sendClose();
  // After a close or the connection's end: recounts what the channel
  // holds and wakes every waiter, each to re-check its condition.
  void wakeAll();
  // Credits n drained bytes to the window, sending the peer what is due.
  void creditWindow(size_t n);
  void updateHeld();
  ReceiveWindow::Inflow inflow() const;
  asio::awaitable<Expected<void>> writeData(ByteView data, bool extended, uint32_t code);
  bool fullyClosed() const { return sent_close_ && recv_close_; }

  std::weak_ptr<Connection> conn_;
  std::shared_ptr<Transport> transport_;
  std::string type_;
  uint32_t local_id_;
  uint32_t remote_id_;
  uint64_t remote_window_;
  uint32_t remote_max_packet_;
  uint32_t max_packet_;
  ReceiveWindow window_;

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
  PendingReplies<bool> pending_replies_;

  base::WakeList read_wake_;
  base::WakeList write_wake_;
  // Requests, replies and the close: rare, so one list serves them all
  // (every waiter re-checks its own condition).
  base::WakeList state_wake_;
};

}  // namespace ssh
